/*
 * Decodes UTF-8 from either end of a text, checks whole texts, trims White_Space and judges
 * printability. decode_last reuses decode from the start of a trailing sequence, and both report a
 * bad byte as MALFORMED one byte long, which the trims treat as non-space and stop at.
 * invalid_utf8_at feeds bytes to Utf8Check, skipping ASCII in blocks between characters, and its
 * offset feeds not_utf8_message.
 */
#include "field/unicode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "field/field.h"
#include "field/unicode_tables.h"
#include "peg/text.h"

namespace zephlar {
namespace unicode {

using lexical::is_continuation;

Decoded decode(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    // The text must be non-empty.
    if (b0 < 0x80) return {b0, 1};
    std::size_t length;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {MALFORMED, 1};
    }
    if (text.size() < length) return {MALFORMED, 1};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        if (!is_continuation(static_cast<char>(b))) return {MALFORMED, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // The floor rejects overlong forms: E0 80 80 assembles 0, below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {MALFORMED, 1};
    return {cp, length};
}

std::string Utf8Check::ending() const {
    if (left_ == 0) return {};
    // Lowest allowed next byte, then 0x80 for the rest: after a lone E0 this gives A0 80, ending
    // U+0800.
    std::string out(1, static_cast<char>(low_));
    out.append(left_ - 1u, '\x80');
    return out;
}

std::size_t invalid_utf8_at(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Whether 8 or 16 bytes from `at` are all ASCII.
    const auto ascii = [bytes](std::size_t at, std::size_t count) {
        std::uint64_t words[2] = {0, 0};
        // With count 8 the second word stays zero, so only copied bytes' high bits are tested.
        std::memcpy(words, bytes + at, count);
        return ((words[0] | words[1]) & 0x8080808080808080ull) == 0;
    };
    Utf8Check check;
    std::size_t lead = 0;
    for (std::size_t i = 0; i < n;) {
        if (check.whole()) {
            // Most texts are ASCII throughout: runs of it go 16 bytes at a time.
            while (i + 16 <= n && ascii(i, 16)) i += 16;
            if (i + 8 <= n && ascii(i, 8)) i += 8;
            while (i < n && bytes[i] < 0x80) ++i;
            if (i == n) break;
            // A failure returns where the sequence began: in "a", E2, 82, "x", the "x" is rejected
            // and the result is 1.
            lead = i;
        }
        if (!check.next(bytes[i])) return lead;
        ++i;
    }
    return check.whole() ? std::string_view::npos : lead;
}

std::string not_utf8_message(std::string_view text, std::size_t bad) {
    char message[96];
    std::snprintf(message, sizeof message, "not valid UTF-8: cannot decode byte 0x%02x at byte %zu",
                  static_cast<unsigned char>(text[bad]), bad);
    return message;
}

Decoded decode_last(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    Decoded d = decode(text.substr(start));
    // A bad or short sequence counts as one malformed byte.
    if (d.code_point == MALFORMED || start + d.length != text.size()) return {MALFORMED, 1};
    return d;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!is_white_space(d.code_point)) break;
        text.remove_prefix(d.length);
    }
    return trim_white_space_end(text);
}

bool is_printable(char32_t cp) {
    const auto it = std::upper_bound(NOT_PRINTABLE.begin(), NOT_PRINTABLE.end(), cp,
                                     [](char32_t c, const CodePointRange& r) { return c < r.first; });
    // The ranges must be sorted; only the range before the first one starting above cp can hold
    // it. With [10, 20] and [30, 40], 25 steps back to [10, 20] and is printable.
    return it == NOT_PRINTABLE.begin() || cp > std::prev(it)->last;
}

}  // namespace unicode

std::string_view trim_white_space_end(std::string_view text) {
    while (!text.empty()) {
        const unicode::Decoded d = unicode::decode_last(text);
        if (!unicode::is_white_space(d.code_point)) break;
        text.remove_suffix(d.length);
    }
    return text;
}

}  // namespace zephlar
