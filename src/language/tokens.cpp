/*
 * Splits an alpha's text into tokens, each a kind plus start and end byte offsets, in one
 * left-to-right pass. The first character picks the token's kind, and the shared lexical rules or
 * the local helpers find where it ends. Scans step by whole UTF-8 characters. A string or region
 * comment left open ends at the text's end, so the scan never fails.
 */
#include "language/tokens.h"

#include "language/lexical.h"

namespace zephlar::tokens {

namespace {

using namespace lexical;

// Wider than lexical's white space: form feed and vertical tab are skipped here rather than
// becoming punctuation.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The end of a run of digits from `at`.
std::size_t digits_end(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// A number from `at` (a digit): digits, "." and digits, then an exponent only where digits follow
// its "e" and sign.
std::size_t number_end(std::string_view text, std::size_t at) {
    at = digits_end(text, at);
    if (at < text.size() && text[at] == '.') at = digits_end(text, at + 1);
    // An "e" becomes part of the number only if digits follow it, with or without a sign: "2.5e-3"
    // is one number, while in "1e" the "e" is left to start a name token.
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t exponent = at + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        if (exponent < text.size() && is_digit(text[exponent])) at = digits_end(text, exponent);
    }
    return at;
}

// "<" name "/>" from `at` (a "<"): its end, or `at` when there is none.
std::size_t placeholder_end(std::string_view text, std::size_t at) {
    const std::size_t name = identifier_end(text, at + 1);
    // "<a/>" gives at + 4; "<a" or "<=" gives `at`, so scan treats the "<" as punctuation.
    return name > at + 1 && text.substr(name, 2) == "/>" ? name + 2 : at;
}

bool is_pair(char c, char next) {
    return (c == '|' && next == '|') || (c == '&' && next == '&') ||
           ((c == '!' || c == '=' || c == '<' || c == '>') && next == '=');
}

}  // namespace

std::vector<Token> scan(std::string_view text) {
    std::vector<Token> found;
    found.reserve(text.size() / 3 + 4);
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (is_space(c)) {
            ++at;
            continue;
        }
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        TokenKind kind = TokenKind::Punct;
        std::size_t end;
        if (is_letter(c)) {
            kind = TokenKind::Name;
            end = identifier_end(text, at);
        } else if (is_digit(c)) {
            kind = TokenKind::Number;
            end = number_end(text, at);
        } else if (c == '"' || c == '\'') {
            kind = TokenKind::String;
            end = string_end(text, at, step_char);
        } else if (c == '#' || (c == '/' && next == '/')) {
            kind = TokenKind::Comment;
            end = line_comment_end(text, at, step_char);
        } else if (c == '/' && next == '*') {
            kind = TokenKind::Comment;
            end = region_comment_end(text, at, step_char);
        } else if (c == '<' && (end = placeholder_end(text, at)) != at) {
            kind = TokenKind::Placeholder;
        } else {
            end = is_pair(c, next) ? at + 2 : step_char(text, at);
        }
        // NOT_CLOSED is npos, so an open string or region comment is clamped to run to the end of
        // the text.
        if (end == NOT_CLOSED) end = text.size();
        found.push_back({kind, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end)});
        at = end;
    }
    return found;
}

}  // namespace zephlar::tokens
