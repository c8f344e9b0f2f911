// Unicode as the field layer reads it: UTF-8 decoding, the White_Space property, and which
// characters are printable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Well-formed UTF-8 read a byte at a time: whether each byte may stand where it comes, so that a
// text read in pieces (a prefix, then tokens) is known bad at its first bad byte.
class Utf8Check {
public:
    // Whether `byte` may come next. The state is unchanged when it may not.
    constexpr bool next(unsigned char byte) {
        if (left_ == 0) {
            if (byte < 0x80) return true;
            low_ = 0x80, high_ = 0xBF;
            if (byte >= 0xC2 && byte <= 0xDF) {
                left_ = 1;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                left_ = 2;
                if (byte == 0xE0) low_ = 0xA0;   // no overlong form
                if (byte == 0xED) high_ = 0x9F;  // no surrogate
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                left_ = 3;
                if (byte == 0xF0) low_ = 0x90;   // no overlong form
                if (byte == 0xF4) high_ = 0x8F;  // nothing above U+10FFFF
            } else {
                return false;
            }
            return true;
        }
        if (byte < low_ || byte > high_) return false;
        --left_;
        low_ = 0x80, high_ = 0xBF;
        return true;
    }
    // Between characters: the bytes so far are well-formed UTF-8.
    constexpr bool whole() const { return left_ == 0; }
    // The fewest bytes that end the character begun (none between characters).
    std::string ending() const;

private:
    std::uint8_t left_ = 0;  // continuation bytes still to come
    unsigned char low_ = 0x80, high_ = 0xBF;  // the range of the next one
};

// The offset of the first byte that starts no well-formed UTF-8 sequence (overlong forms,
// surrogates, code points above U+10FFFF and a sequence cut short by the end are not well formed),
// or npos.
std::size_t invalid_utf8_at(std::string_view text);

// What every reader of text says of one that is not UTF-8, `bad` being invalid_utf8_at(text).
std::string not_utf8_message(std::string_view text, std::size_t bad);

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
