"""zephlar.lint: the rules through the Python API, rule selection, limits, field catalogues."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

import zephlar
from zephlar import Diagnostic, Fix, lint
from zephlar.lint import Linter
from zephlar.core import parse

# The catalogue the rules' examples are written against (rules.def says so).
EXAMPLE_FIELDS = {
    **dict.fromkeys(["close", "open", "volume", "returns", "vwap"], "matrix"),
    **dict.fromkeys(["sector", "industry", "subindustry"], "group"),
    **dict.fromkeys(["news_sentiment", "analyst_targets"], "vector"),
}


def codes(found: list[Diagnostic]) -> list[str]:
    return [d.code for d in found]


@pytest.mark.parametrize("rule", zephlar.rules(), ids=lambda rule: rule.code)
def test_each_rule_flags_its_example_and_not_its_clean_twin(rule: zephlar.Rule) -> None:
    limits = {rule.measure: rule.example_limit} if rule.measure else None
    assert rule.code in codes(lint(rule.flagged, fields=EXAMPLE_FIELDS, limits=limits))
    assert rule.code not in codes(lint(rule.clean, fields=EXAMPLE_FIELDS, limits=limits))
    assert rule.code not in codes(
        lint(rule.flagged, fields=EXAMPLE_FIELDS, limits=limits, ignore=[rule.code])
    )


def test_a_diagnostic_carries_code_place_message_help_and_fix() -> None:
    assert lint("x = rank(close);\n  Scale(x)") == [
        Diagnostic(
            code="O001",
            severity="error",
            line=2,
            column=3,
            end_line=2,
            end_column=8,
            message="unknown operator `Scale`",
            help="did you mean `scale`?",
            fix=Fix(2, 3, 2, 8, "scale"),
        )
    ]


@pytest.mark.parametrize(
    ("text", "line", "column", "end_column", "message"),
    [
        ("rank(close) b", 1, 13, 13, "expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op"),
        ("x = 1;\ny = ;", 2, 5, 5, "expected pratt_expr"),
        ("ts_mean(close)", 1, 1, 15, "operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"),
    ],
)
def test_a_rejected_text_gives_one_parse_diagnostic(
    text: str, line: int, column: int, end_column: int, message: str
) -> None:
    [found] = lint(text)
    assert (found.code, found.severity, found.line, found.column, found.end_column, found.message) == (
        "P001", "error", line, column, end_column, message
    )
    with pytest.raises(ValueError) as info:
        parse(text)
    assert message in str(info.value)


def test_an_alpha_without_its_text_has_no_places() -> None:
    [found] = lint(parse("ts_men(close, 5)"))
    assert (found.code, found.line, found.column, found.fix) == ("O001", None, None, None)
    # With the text it was parsed from, the linter places the findings again.
    text = "ts_men(close, 5)"
    [placed] = Linter()(parse(text), text)
    assert (placed.line, placed.column, placed.end_column) == (1, 1, 7)


@pytest.mark.parametrize(
    ("select", "ignore", "expected"),
    [
        (None, None, ["B001", "O001", "D004"]),
        (["O"], None, ["O001"]),
        (["B", "unknown-operator"], None, ["B001", "O001"]),
        (None, ["B001", "D"], ["O001"]),
        (["ALL"], ["unused-assignment"], ["O001", "D004"]),
        ([], None, []),
    ],
)
def test_select_and_ignore_take_codes_prefixes_and_names(
    select: list[str] | None, ignore: list[str] | None, expected: list[str]
) -> None:
    assert codes(lint("x = 1; foo(2)", select=select, ignore=ignore)) == expected


@pytest.mark.parametrize("bad", [["X9"], ["unknown-rule"], [""]])
def test_unknown_selectors_are_errors(bad: list[str]) -> None:
    with pytest.raises(ValueError, match="unknown rule"):
        lint("close", select=bad)


@pytest.mark.parametrize("key", ["depth", "C001", "max-depth", "c001"])
def test_limits_are_keyed_by_measure_code_or_name(key: str) -> None:
    assert codes(lint("rank(abs(close))", limits={key: 2})) == ["C001"]
    assert codes(lint("rank(abs(close))", limits={key: 3})) == []


def test_bad_limits_are_errors() -> None:
    with pytest.raises(ValueError, match="unknown limit"):
        lint("close", limits={"height": 3})
    with pytest.raises(TypeError):
        lint("close", limits={"depth": True})


def test_measures_of_an_alpha() -> None:
    assert zephlar.measure("x = ts_mean(close, 5); group_neutralize(rank(x), sector)") == {
        "depth": 3, "nodes": 7, "calls": 3, "operators": 3, "fields": 2,
        "constants": 1, "constant-share": 1 / 7, "length": 56,
    }
    assert "length" not in zephlar.measure(parse("close"))
    with pytest.raises(ValueError):
        zephlar.measure("rank(")


# --- Field catalogues -----------------------------------------------------------


CSV_CATALOGUE = (
    "name,kind,description,dataset\n"
    "close,matrix,Daily close price,pv1\n"
    'sector,group,"Sector, by GICS",fundamental\n'
    "news_sentiment,vector,Scores of the day's news,news\n"
)


@pytest.mark.parametrize(
    ("name", "content"),
    [
        ("fields.csv", CSV_CATALOGUE),
        ("fields.csv", "\ufeffname,kind\nclose,matrix\nsector,Group\nnews_sentiment,vector\n"),
        (
            "fields.jsonl",
            "\n".join(
                json.dumps(record)
                for record in [
                    {"name": "close", "kind": "matrix", "dataset": "pv1"},
                    {"name": "sector", "kind": "group"},
                    {"name": "news_sentiment", "kind": "vector", "description": "news"},
                ]
            ),
        ),
    ],
)
def test_a_catalogue_file_is_read_from_csv_or_json_lines(tmp_path: Path, name: str, content: str) -> None:
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    found = lint("group_rank(news_sentiment, sectr) + clos", fields=path)
    assert [(d.code, d.message) for d in found] == [
        ("F002", "`news_sentiment` is a vector field, but a matrix is expected here"),
        ("F001", "unknown data field `sectr`"),
        ("F001", "unknown data field `clos`"),
    ]
    assert [d.help for d in found][1:] == ["did you mean `sector`?", "did you mean `close`?"]
    assert lint("group_rank(close, sector)", fields=str(path)) == []


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("name,type\nclose,matrix\n", "must name the columns"),
        ("name,kind\nclose,scalar\n", "has kind 'scalar'"),
        ("name,kind\n,matrix\n", "without a name"),
        ('{"name": "close", "kind": "matrix"}\n[1]\n', ":2: a field record must be a JSON object"),
        ('{"name": "close", "kind": "matrix"}\n{bad\n', ":2: invalid JSON"),
    ],
)
def test_a_bad_catalogue_names_its_fault(tmp_path: Path, content: str, message: str) -> None:
    path = tmp_path / "fields.csv"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError, match=message):
        lint("close", fields=path)


def test_a_mapping_catalogue_checks_its_kinds() -> None:
    with pytest.raises(ValueError, match="kind 'scalar'"):
        lint("close", fields={"close": "scalar"})
    assert codes(lint("close = 1; close", fields={"close": "matrix"})) == ["F003", "D004"]
    assert codes(lint("clsoe", fields={})) == []  # an empty catalogue turns nothing on


def test_a_catalogue_file_changed_on_disk_is_read_again(tmp_path: Path) -> None:
    path = tmp_path / "fields.csv"
    path.write_text("name,kind\nclose,matrix\n", encoding="utf-8")
    assert codes(lint("rank(volume)", fields=path)) == ["F001"]
    path.write_text("name,kind\nclose,matrix\nvolume,matrix\n", encoding="utf-8")
    assert codes(lint("rank(volume)", fields=path)) == []


def test_wrong_argument_types_raise_type_error() -> None:
    with pytest.raises(TypeError):
        lint(42)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        lint("close", select=[1])  # type: ignore[list-item]
