// Unicode as the field layer reads it: UTF-8 decoding, the White_Space property, and which
// characters are printable.
#pragma once

#include <cstddef>
#include <string_view>

namespace zephlar::unicode {

// A byte that starts no well-formed sequence decodes as this value, one byte long.
inline constexpr char32_t MALFORMED = 0xFFFFFFFF;

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point at the start of a non-empty `text`. Overlong forms, surrogates and values past
// U+10FFFF are malformed, so only well-formed UTF-8 yields code points.
Decoded decode(std::string_view text);

// The code point at the end of a non-empty `text`.
Decoded decode_last(std::string_view text);

// Unicode White_Space.
constexpr bool is_white_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The text without its leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

// Whether a reader sees the character as it is, as Python's str.isprintable judges it: not a
// control, format character, separator other than the space, surrogate, private use character
// or unassigned code point.
bool is_printable(char32_t cp);

}  // namespace zephlar::unicode
