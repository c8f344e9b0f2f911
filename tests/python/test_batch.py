"""zephlar.check_batch and zephlar.check_stream: every row is what parse gives for its entry, in input
order, from every kind of input, on any thread count; nulls and bad entries get rows of their own.
"""

from __future__ import annotations

import io
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from test_properties import SETTINGS, alphas, any_text

import zephlar
from zephlar._stages import _check_texts
from zephlar.batch import COLUMN_TYPES, COLUMNS
from zephlar.core import parse

CORPUS = Path(__file__).parents[2] / "bench" / "corpus"

# Rejected by each stage, accepted with fields of each kind, and odd texts.
TEXTS = [
    "x = ts_mean(close, 20); group_neutralize(rank(x), sector)",
    "vec_sum(news) + ts_rank(volume, 5)",
    "ts_mean(close)",
    "bucket(rank(x), range='0,1,0.1', range='0,1,0.1')",
    "a)",
    "(a\n(b",
    "a +",
    "",
    "'abc'",
    "densify(sector)",
    "x = 1;\ny = (2 +\n 3) * x; rank(y) + é",
    "(" * 300 + "a" + ")" * 300,
]


def stage_of(message: str) -> str:
    """The stage a message comes from: the messages of the pre-scan, the calls and the signal check
    are fixed texts; everything else comes from the grammar."""
    if message.startswith(("多余的右括号", "缺少右括号")):
        return "brackets"
    if message.startswith(("operator `", "重复的关键字参数")):
        return "operator"
    if message.startswith("signal must be Matrix-compatible"):
        return "signal"
    return "grammar"


NULL_ROW = dict.fromkeys(COLUMNS)


def expected_row(entry: object) -> dict[str, Any]:
    """The row of one entry, from parse."""
    if entry is None:
        return NULL_ROW
    try:
        alpha = parse(entry)  # type: ignore[arg-type]
    except (TypeError, UnicodeEncodeError) as error:
        return {**NULL_ROW, "ok": False, "error": str(error), "stage": "input"}
    except ValueError as error:
        return {
            **NULL_ROW,
            "ok": False,
            "error": error.args[0],
            "line": error.line,  # type: ignore[attr-defined]
            "column": error.column,  # type: ignore[attr-defined]
            "stage": stage_of(error.message),  # type: ignore[attr-defined]
        }
    fields = alpha.fields
    return {
        **NULL_ROW,
        "ok": True,
        "operators": alpha.operators,
        "matrix_fields": fields["matrix"],
        "vector_fields": fields["vector"],
        "group_fields": fields["group"],
        "lint": [
            {key: getattr(d, key) for key in ("code", "severity", "line", "column", "end_line", "end_column", "message")}
            for d in zephlar.lint(entry)  # type: ignore[arg-type]
        ],
        "fingerprint": zephlar.normalize(entry).fingerprint,  # type: ignore[arg-type]
    }


def rows(result: pa.Table | dict[str, list[Any]]) -> list[dict[str, Any]]:
    if isinstance(result, pa.Table):
        assert result.column_names == list(COLUMNS)
        return result.to_pylist()
    assert list(result) == list(COLUMNS)
    assert len({len(column) for column in result.values()}) == 1
    return [dict(zip(result, values)) for values in zip(*result.values())]


def corpus() -> list[str]:
    texts = []
    for path in sorted(CORPUS.glob("*.txt")):
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                texts.append(line)
    return texts


# ---- Every kind of input --------------------------------------------------------------------------

MIXED = [*TEXTS, None, *TEXTS[:3]]

INPUTS = {
    "list": lambda texts: list(texts),
    "tuple": lambda texts: tuple(texts),
    "generator": lambda texts: (text for text in texts),
    "numpy object array": lambda texts: np.array(texts, dtype=object),
    "pandas object Series": lambda texts: pd.Series(texts, dtype=object),
    "pandas str Series": lambda texts: pd.Series(texts, dtype="str"),
    "pandas Arrow string Series": lambda texts: pd.Series(texts, dtype="string[pyarrow]"),
    "pyarrow string": lambda texts: pa.array(texts, pa.string()),
    "pyarrow large_string": lambda texts: pa.array(texts, pa.large_string()),
    "pyarrow string_view": lambda texts: pa.array(texts, pa.string_view()),
    "pyarrow sliced": lambda texts: pa.array(["pad", *texts, "pad"])[1:-1],
    "pyarrow chunked": lambda texts: pa.chunked_array([texts[:5], [], texts[5:]], pa.string()),
    "polars Series": lambda texts: pl.Series(texts, dtype=pl.String),
}


@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
def test_every_input_kind_gives_the_rows_of_parse(make):
    assert rows(zephlar.check_batch(make(MIXED))) == [expected_row(text) for text in MIXED]


def test_a_null_only_arrow_array_gives_null_rows():
    assert rows(zephlar.check_batch(pa.nulls(3))) == [NULL_ROW] * 3


def test_the_corpus_on_several_chunks_and_threads():
    texts = corpus() * 700  # over 80,000 rows: several blocks of the native layer
    expected = [expected_row(text) for text in texts]
    for threads in (1, 2, 0):
        assert rows(zephlar.check_batch(texts, threads=threads)) == expected
    assert rows(zephlar.check_batch(pa.array(texts), threads=2)) == expected


# ---- Entries that are no text ---------------------------------------------------------------------

BAD = [5, 2.5, b"rank(x)", ["rank(x)"], float("nan"), "a\ud800b", "\udfff"]


@pytest.mark.parametrize("entry", BAD, ids=repr)
def test_an_entry_that_is_no_text_gets_its_own_row(entry):
    result = rows(zephlar.check_batch(["rank(x)", entry, "a +"]))
    assert result == [expected_row("rank(x)"), expected_row(entry), expected_row("a +")]
    assert result[1]["stage"] == "input" and result[1]["ok"] is False


def test_invalid_utf8_in_an_arrow_array_gets_its_own_row():
    data = b"rank(x)" + b"ab\xff" + b"\xed\xa0\x80"
    offsets = np.array([0, 7, 10, 13], dtype=np.int32)
    array = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
    result = rows(zephlar.check_batch(array))
    assert result[0] == expected_row("rank(x)")
    assert result[1] == {
        **NULL_ROW,
        "ok": False,
        "error": "not valid UTF-8: cannot decode byte 0xff at byte 2",
        "stage": "input",
    }
    assert result[2]["error"] == "not valid UTF-8: cannot decode byte 0xed at byte 0"


# ---- Arguments ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("texts", "threads", "error", "message"),
    [
        ("rank(x)", None, TypeError, "not a single str"),
        (b"rank(x)", None, TypeError, "not a single bytes"),
        (5, None, TypeError, "not iterable"),
        (["x"], -1, ValueError, "threads must be 0"),
        (["x"], 1.5, TypeError, "threads must be None or an int"),
        (["x"], True, TypeError, "threads must be None or an int"),
        (pa.array([1, 2]), None, TypeError, "Arrow array of strings, not of type 'l'"),
        (pa.array([b"x"]), None, TypeError, "Arrow array of strings, not of type 'z'"),
    ],
)
def test_bad_arguments_raise(texts, threads, error, message):
    with pytest.raises(error, match=message):
        zephlar.check_batch(texts, threads=threads)


def test_threads_is_keyword_only():
    with pytest.raises(TypeError):
        zephlar.check_batch(["x"], 2)  # type: ignore[misc]


def test_empty_batches():
    for texts in ([], pa.array([], pa.string()), pa.chunked_array([], pa.string())):
        table = zephlar.check_batch(texts)
        assert table.num_rows == 0 and table.column_names == list(COLUMNS)


def test_without_pyarrow_the_result_is_a_dict_of_the_same_columns(monkeypatch):
    texts = [*TEXTS, None, 7]
    table = zephlar.check_batch(texts)
    monkeypatch.setitem(sys.modules, "pyarrow", None)  # import pyarrow now fails
    lists = zephlar.check_batch(texts)
    assert isinstance(lists, dict)
    assert lists == table.to_pydict()
    assert rows(lists) == [expected_row(text) for text in texts]


def test_the_native_layer_gives_only_the_columns_asked_for():
    texts = [*TEXTS, None, 3, "x = 1; Scale(close)"]  # the last has lint findings
    whole = zephlar.check_batch(texts).to_pydict()
    for columns in (("ok",), ("error", "stage"), ("ok", "operators", "group_fields"), ("lint",), ("fingerprint",)):
        assert _check_texts(texts, 2, False, columns) == {name: whole[name] for name in columns}


def test_the_result_types():
    schema = zephlar.check_batch(["x"]).schema
    names = pa.list_(pa.string())
    assert schema == pa.schema(
        [
            ("ok", pa.bool_()),
            ("error", pa.string()),
            ("line", pa.int32()),
            ("column", pa.int32()),
            ("stage", pa.string()),
            ("operators", names),
            ("matrix_fields", names),
            ("vector_fields", names),
            ("group_fields", names),
            (
                "lint",
                pa.list_(
                    pa.struct(
                        [
                            ("code", pa.string()),
                            ("severity", pa.string()),
                            ("line", pa.int32()),
                            ("column", pa.int32()),
                            ("end_line", pa.int32()),
                            ("end_column", pa.int32()),
                            ("message", pa.string()),
                        ]
                    )
                ),
            ),
            ("fingerprint", pa.string()),
        ]
    )


def sql_type(type_: pa.DataType) -> str:
    if pa.types.is_list(type_):
        return f"array<{sql_type(type_.value_type)}>"
    if pa.types.is_struct(type_):
        return "struct<" + ", ".join(f"{field.name}: {sql_type(field.type)}" for field in type_) + ">"
    return {pa.bool_(): "boolean", pa.int32(): "int", pa.string(): "string"}[type_]


def test_the_declared_column_types_are_those_of_the_result():
    schema = zephlar.check_batch(["x"]).schema
    assert COLUMN_TYPES == {field.name: sql_type(field.type) for field in schema}
    assert COLUMNS == tuple(schema.names)


# ---- Streams --------------------------------------------------------------------------------------


def streamed(results) -> list[dict[str, Any]]:
    return [row for result in results for row in rows(result)]


def test_a_stream_of_texts_is_checked_chunk_by_chunk():
    texts = MIXED * 3
    results = list(zephlar.check_stream(iter(texts), chunk_size=7, threads=2))
    assert [result.num_rows for result in results] == [7] * (len(texts) // 7) + [len(texts) % 7]
    assert streamed(results) == [expected_row(text) for text in texts]


def test_a_text_file_is_checked_line_by_line():
    lines = ["rank(close)", "ts_mean(close)", "a +", "x = 1; x"]
    with io.StringIO("\n".join(lines) + "\n") as file:
        result = streamed(zephlar.check_stream(file, chunk_size=3))
    assert result == [expected_row(line) for line in lines]


def test_a_stream_of_arrow_arrays_and_texts():
    reader = pa.RecordBatchReader.from_batches(
        pa.schema([("alpha", pa.string())]),
        [pa.record_batch({"alpha": TEXTS[:4]}), pa.record_batch({"alpha": TEXTS[4:]})],
    )
    columns = (batch.column("alpha") for batch in reader)
    results = list(zephlar.check_stream(columns))
    assert [result.num_rows for result in results] == [4, len(TEXTS) - 4]
    assert streamed(results) == [expected_row(text) for text in TEXTS]
    mixed = ["rank(x)", pa.array(["a)", None]), "a +"]
    assert streamed(zephlar.check_stream(mixed)) == [
        expected_row(text) for text in ["rank(x)", "a)", None, "a +"]
    ]


def test_a_chunked_array_streams_by_its_chunks():
    chunked = pa.chunked_array([TEXTS[:3], TEXTS[3:]])
    results = list(zephlar.check_stream(chunked))
    assert [result.num_rows for result in results] == [3, len(TEXTS) - 3]
    assert streamed(results) == [expected_row(text) for text in TEXTS]


# ---- Property: the batch is parse, text by text ---------------------------------------------------

entries = st.one_of(
    st.builds(lambda generated: generated[0], alphas()),
    any_text,
    st.sampled_from(TEXTS),
    st.none(),
    st.integers(),
)


@settings(SETTINGS, max_examples=60)
@given(
    st.lists(entries, max_size=40),
    st.sampled_from([None, 0, 1, 2, 3, 7]),
    st.booleans(),
)
def test_check_batch_equals_parse_per_text(texts, threads, as_arrow):
    if as_arrow:
        strings = [text for text in texts if text is None or isinstance(text, str)]
        strings = [text for text in strings if text is None or not _has_surrogate(text)]
        result = zephlar.check_batch(pa.array(strings, pa.string()), threads=threads)
        assert rows(result) == [expected_row(text) for text in strings]
    else:
        result = zephlar.check_batch(texts, threads=threads)
        assert rows(result) == [expected_row(text) for text in texts]


def _has_surrogate(text: str) -> bool:
    return any(0xD800 <= ord(c) <= 0xDFFF for c in text)


def test_a_failing_source_still_gives_the_rows_it_read():
    def source():
        yield "rank(close)"
        yield pa.array(["a)"])
        yield "a +"
        yield None
        raise OSError("the source broke")

    results = []
    with pytest.raises(OSError, match="the source broke"):
        for result in zephlar.check_stream(source(), chunk_size=10):
            results.append(result)
    assert streamed(results) == [expected_row(text) for text in ["rank(close)", "a)", "a +", None]]
