// Text as the PEG machinery reads it, whatever the language: ASCII case folding and the steps
// over UTF-8 characters, whose bytes may be malformed.
#pragma once

#include <cstddef>
#include <string_view>

namespace zephlar::lexical {

// ASCII case folding: letters beyond ASCII keep their case.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- UTF-8 ------------------------------------------------------------------------------------

constexpr bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length the character with this lead byte claims: 1 to 4 bytes, read from the lead alone.
constexpr std::size_t char_length(char lead) {
    const auto b = static_cast<unsigned char>(lead);
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Steps over one character at `at` (< text.size()): as ANY does, the length its lead byte claims,
// cut at the end of the text.
constexpr std::size_t step_char(std::string_view text, std::size_t at) {
    const std::size_t length = char_length(text[at]);
    return length < text.size() - at ? at + length : text.size();
}
// Steps over one byte.
constexpr std::size_t step_byte(std::string_view, std::size_t at) { return at + 1; }

}  // namespace zephlar::lexical
