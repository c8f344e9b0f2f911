// The tokens of an alpha's text with their places: one scanner of the language for every tool
// that points into a text (lint's source map, the language server's tokens), beside the grammar
// and the direct parser, which read tokens as they parse.
//
// It never fails: a string or region comment left open runs to the end of the text, and any
// character the language has no token for is punctuation of its own (a whole UTF-8 character).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zephlar::tokens {

enum class TokenKind : std::uint8_t {
    Name,         // [a-zA-Z][a-zA-Z0-9_]*: a field, variable, operator, keyword or boolean
    Number,       // digits, an optional fraction and exponent; a sign before it is punctuation
    String,       // quoted, with backslash escapes
    Placeholder,  // "<" name "/>"
    Comment,      // "#" or "//" to the line's end, or "/*" to "*/"
    Punct,        // brackets, separators and operator signs ("==" and the like as one token)
};

struct Token {
    TokenKind kind;
    std::uint32_t start, end;  // byte offsets, end exclusive

    std::string_view text(std::string_view source) const { return source.substr(start, end - start); }
};

// Every token of `text` in order; white space (including form feed and vertical tab, which parse
// trims at the ends) between them is left out.
std::vector<Token> scan(std::string_view text);

}  // namespace zephlar::tokens
