"""What the language server knows of a document, without the protocol: the
alphas of a file, the roles of names while text is half typed, and the reuse
of checked alphas across edits."""

from __future__ import annotations

import pytest

from zephlar.lint import Linter
from zephlar.lsp import document as doc


@pytest.mark.parametrize(
    ("path", "text", "units"),
    [
        ("a.txt", "# head\nrank(x)\n\n  \nb\r\n#c\n", [(7, "rank(x)"), (19, "b")]),
        ("a.TXT", "a\nb", [(0, "a"), (2, "b")]),
        ("a.alpha", "x = 1;\n# note\nx\n", [(0, "x = 1;\n# note\nx\n")]),
        ("untitled", "", [(0, "")]),
    ],
)
def test_units_as_zephlar_check_reads_files(path, text, units):
    assert doc.split_units(text, doc.one_alpha_per_line(path)) == units


ROLES = [
    # text, name -> role of each name in order
    ("x = ts_mean(close, 5); rank(x, rate=0)",
     [("x", "target"), ("ts_mean", "operator"), ("close", "field"), ("rank", "operator"), ("x", "variable"),
      ("rate", "keyword")]),
    # A use before the assignment reads a field; the assignment's own value does not see it.
    ("y + 1; y = y; y", [("y", "field"), ("y", "target"), ("y", "field"), ("y", "variable")]),
    # Comments, strings and placeholders hold no names.
    ("a /* b */ + f(c, s='d') // e", [("a", "field"), ("f", "operator"), ("c", "field"), ("s", "keyword")]),
    # Half typed: an open call, a keyword being written, a comparison that is not a keyword.
    ("rank(ts_delay(a, 5), ra", [("rank", "operator"), ("ts_delay", "operator"), ("a", "field"), ("ra", "field")]),
    ("f(a == b, c=", [("f", "operator"), ("a", "field"), ("b", "field"), ("c", "keyword")]),
]


@pytest.mark.parametrize(("text", "roles"), ROLES)
def test_roles_of_names(text, roles):
    found = doc.structure(text)
    assert [(name.token.text, name.role.value) for name in found.names] == roles


@pytest.mark.parametrize(
    ("text", "operator", "keywords"),
    [
        ("rank(x, ", "rank", []),
        ("bucket(rank(x), range='0,1,0.1', ", "bucket", ["range"]),
        ("group_rank(ts_rank(x, 5, ", "ts_rank", []),
        ("group_rank(ts_rank(x, 5), ", "group_rank", []),
        ("a = rank(x); ", None, None),
        ("(a + ", None, None),
        ("f(a) + g(b, c=1, ", "g", ["c"]),
    ],
)
def test_the_call_open_at_the_end(text, operator, keywords):
    call = doc.open_call(text, len(text))
    assert (call.operator, call.keywords) == (operator, keywords) if operator else call is None


def test_an_edit_checks_only_the_alphas_it_changed():
    linter = Linter()
    lines = [f"ts_mean(close, {n})" for n in range(2, 50)]
    first = doc.analyse("a.txt", "\n".join(lines), linter)
    lines[10] = "ts_men(close, 5)"
    second = doc.analyse("a.txt", "\n".join(lines), linter, first)
    changed = [i for i, (a, b) in enumerate(zip(first.units, second.units)) if a.checked is not b.checked]
    assert changed == [10]
    assert [p.code for p in second.units[10].problems] == ["O001"]
    # Another linter checks everything again.
    third = doc.analyse("a.txt", "\n".join(lines), Linter(ignore=["O"]), second)
    assert all(a.checked is not b.checked for a, b in zip(second.units, third.units))
    assert third.units[10].problems == []


@pytest.mark.parametrize(
    ("text", "offset", "inside"),
    [("x = 'ab", 7, True), ("x = 'ab'", 8, False), ("x = 'a\\'", 8, True), ("x = 'a\\\\'", 9, False),
     ("a # b", 5, True), ("a /* b", 6, True), ("a /* b */", 9, False), ("a /* b */", 8, True)],
)
def test_strings_and_comments_that_are_still_open(text, offset, inside):
    token = doc.token_at(doc.structure(text), offset)
    assert (token is not None and token.kind in (doc.Kind.STRING, doc.Kind.COMMENT)) is inside


def test_tokens_are_placed_by_character():
    # Places count characters, as editors' str offsets do, past characters of several bytes; a
    # lone surrogate from an editor's JSON stands as one character.
    text = "rank(é) + 中 // ü\n <x/> + 'ß' - 1.5e3\ud800"
    K = doc.Kind
    expected = [(K.NAME, "rank"), (K.PUNCT, "("), (K.PUNCT, "é"), (K.PUNCT, ")"), (K.PUNCT, "+"), (K.PUNCT, "中"),
                (K.COMMENT, "// ü"), (K.PLACEHOLDER, "<x/>"), (K.PUNCT, "+"), (K.STRING, "'ß'"), (K.PUNCT, "-"),
                (K.NUMBER, "1.5e3"), (K.PUNCT, "\ud800")]
    found = doc.tokens(text)
    assert [(t.kind, t.text) for t in found] == expected
    assert all(text[t.start : t.end] == t.text for t in found)
