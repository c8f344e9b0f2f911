"""Rendered strings escape exactly the characters str.isprintable() calls not printable, judged on
the newest Unicode tables (unicodedata2), unassigned code points included."""

from __future__ import annotations

import pytest
import unicodedata2

from zephlar import core

NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
# Trimmed from a literal's text before it becomes a String, so they cannot be rendered from one.
WHITE_SPACE = {0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}
CHUNK = 0x4000


def expected_rendering(text: str) -> str:
    return "".join(
        f"\\u{{{ord(c):x}}}" if unicodedata2.category(c) in NOT_PRINTABLE else c for c in text
    )


def rendered_string(text: str) -> str:
    """The String constant of a quoted literal, as the signal check's message renders it."""
    with pytest.raises(ValueError) as raised:
        core.parse(f"'{text}'")
    message = str(raised.value).rsplit("\n", 1)[-1]
    prefix, suffix = '  = signal must be Matrix-compatible, but got Constant(String("', '"))'
    assert message.startswith(prefix) and message.endswith(suffix), message
    return message[len(prefix) : -len(suffix)]


def test_unicode_tables_are_at_least_as_new_as_the_interpreters() -> None:
    import unicodedata

    def version(v: str) -> tuple[int, ...]:
        return tuple(int(part) for part in v.split("."))

    assert version(unicodedata2.unidata_version) >= version(unicodedata.unidata_version)


@pytest.mark.parametrize("first", range(0x80, 0x110000, CHUNK), ids=lambda first: f"U+{first:04X}")
def test_every_character_beyond_ascii(first: int) -> None:
    text = "".join(
        chr(cp)
        for cp in range(first, min(first + CHUNK, 0x110000))
        if not 0xD800 <= cp <= 0xDFFF and cp not in WHITE_SPACE
    )
    assert rendered_string(text) == expected_rendering(text)


@pytest.mark.parametrize(
    ("text", "rendered"),
    [
        ("\u0378", "\\u{378}"),  # unassigned
        ("a\U000e0000b", "a\\u{e0000}b"),  # unassigned, between printable letters
        ("\u0377", "\u0377"),  # assigned, printable
        ("\u200b", "\\u{200b}"),  # format character
        ("\ue000", "\\u{e000}"),  # private use
    ],
)
def test_table(text: str, rendered: str) -> None:
    assert rendered_string(text) == rendered
