// The lexical rules of the alpha language, shared by the grammar, the direct parser, the bracket
// pre-scan and the reading of literals, so that they cannot drift apart: character classes,
// identifiers, words ignoring ASCII case, and the ends of strings and comments. The steps over
// characters are the PEG machinery's own (peg/text.h).
//
// Every character that ends a token is ASCII. Where a scan steps over a character whose bytes may
// be malformed UTF-8, the caller says how: by whole characters as the grammar's ANY does
// (`step_char`), or byte by byte as the bracket pre-scan does (`step_byte`).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "peg/text.h"

namespace zephlar::lexical {

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

namespace detail {
template <class Predicate>
constexpr std::array<bool, 256> byte_table(Predicate predicate) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = predicate(static_cast<char>(c));
    return table;
}
inline constexpr auto WORD = byte_table([](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
// WHITESPACE = " " | "\t" | "\n" | "\r\n" | "\r"; a comment begins with "#" or "/".
inline constexpr auto SKIPPABLE = byte_table([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '/'; });
}  // namespace detail

// A character that may follow an identifier's first letter: a letter, a digit or "_".
constexpr bool is_word(char c) { return detail::WORD[static_cast<unsigned char>(c)]; }
// A character that may begin white space or a comment.
constexpr bool is_skippable(char c) { return detail::SKIPPABLE[static_cast<unsigned char>(c)]; }
constexpr bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the identifier ([a-zA-Z] [a-zA-Z0-9_]*) that starts at `at`, or `at` when none does.
constexpr std::size_t identifier_end(std::string_view text, std::size_t at) {
    if (at >= text.size() || !is_letter(text[at])) return at;
    for (++at; at < text.size() && is_word(text[at]); ++at) {
    }
    return at;
}

// Whether `text` is `lower_word` (in lower case) ignoring ASCII letter case.
constexpr bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower_word[i]) return false;
    }
    return true;
}

// ---- Strings and comments ---------------------------------------------------------------------

inline constexpr std::size_t NOT_CLOSED = std::string_view::npos;

// STRING: after the opening `quote` at `at`, characters (a backslash takes the next one, whatever
// it is) up to the same quote. The position after the closing quote, or NOT_CLOSED.
template <class Step>
constexpr std::size_t string_end(std::string_view text, std::size_t at, Step step) {
    const char quote = text[at];
    for (std::size_t i = at + 1; i < text.size();) {
        const char c = text[i];
        if (c == quote) return i + 1;
        if (c == '\\') {
            if (++i == text.size()) return NOT_CLOSED;
        }
        i = step(text, i);
    }
    return NOT_CLOSED;
}

// A line comment starting at `at` ("//" or "#"): its end, the next line feed or the text's end.
template <class Step>
constexpr std::size_t line_comment_end(std::string_view text, std::size_t at, Step step) {
    std::size_t i = at;
    while (i < text.size() && text[i] != '\n') i = step(text, i);
    return i;
}

// A region comment starting at `at` ("/*"): the position after its "*/", or NOT_CLOSED. Region
// comments do not nest.
template <class Step>
constexpr std::size_t region_comment_end(std::string_view text, std::size_t at, Step step) {
    for (std::size_t i = at + 2; i < text.size();) {
        if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') return i + 2;
        i = step(text, i);
    }
    return NOT_CLOSED;
}

}  // namespace zephlar::lexical
