#include "normal/spelling.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "language/tokens.h"
#include "normal/normal.h"

namespace zephlar::normal_form {

// Whether `body` may stand between two `quote` characters: a backslash takes the next character
// with it, and an unescaped quote would end the literal early.
namespace {

bool quotable(std::string_view body, char quote) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\') {
            if (++i == body.size()) return false;
        } else if (body[i] == quote) {
            return false;
        }
    }
    return true;
}

// A string constant holds its literal's text unquoted, trimmed and lower-cased, with backslashes
// kept; quoting it again gives it back. A body ending in a lone backslash (its escaped space was
// trimmed away) gets that space back, which the reading trims again.
void spell_string(std::string& out, std::string_view body) {
    for (char quote : {'\'', '"'}) {
        if (quotable(body, quote)) {
            out += quote;
            out += body;
            out += quote;
            return;
        }
    }
    for (char quote : {'\'', '"'}) {
        std::string padded(body);
        padded += ' ';
        if (quotable(padded, quote)) {
            out += quote;
            out += padded;
            out += quote;
            return;
        }
    }
    out += '\'';
    out += body;
    out += '\'';
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// What render_float writes, with a shortcut for the common constants (`20.0`, `0.05`): magnitudes
// in [1e-4, 1e6) with at most six decimals. For those, the first count of decimals k whose
// rounding m = round(v * 10^k) gives back v as m / 10^k (a correctly rounded division, so exactly
// when the decimal m * 10^-k reads as v) is the shortest form; below 1e6 two decimals of six places
// or fewer are far more than an ulp apart, so no other decimal of k places reads as v.
void append_float(std::string& out, double v) {
    static constexpr double POWERS[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    const double magnitude = std::fabs(v);
    if (magnitude >= 1e-4 && magnitude < 1e6) {
        for (int k = 0; k < 7; ++k) {
            const double scaled = std::nearbyint(magnitude * POWERS[k]);
            if (scaled / POWERS[k] != magnitude) continue;
            const auto m = static_cast<std::uint64_t>(scaled);
            const auto unit = static_cast<std::uint64_t>(POWERS[k]);
            if (v < 0) out += '-';
            append_integer(out, m / unit);
            out += '.';
            if (k == 0) {
                out += '0';
                return;
            }
            char digits[8];
            std::uint64_t fraction = m % unit;
            for (int i = k; i-- > 0; fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
            out.append(digits, static_cast<std::size_t>(k));
            return;
        }
    }
    render_float(out, v);
}

}  // namespace

void spell(std::string& out, const Constant& c, bool keyword) {
    using K = Constant::Kind;
    const auto quoted = [&](auto write) {
        out += '\'';
        write();
        out += '\'';
    };
    switch (c.kind()) {
        case K::Zero: out += "0"; break;
        case K::One: out += "1"; break;
        case K::PositiveInteger:
        case K::NonNegativeInteger: append_integer(out, c.as_uint()); break;
        case K::Integer:
            if (c.as_int() < 0 && !keyword) {
                quoted([&] { append_integer(out, c.as_int()); });
            } else {
                append_integer(out, c.as_int());
            }
            break;
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio:
            if (c.as_double() < 0 && !keyword) {
                quoted([&] { append_float(out, c.as_double()); });
            } else {
                append_float(out, c.as_double());
            }
            break;
        case K::EnumInteger: append_integer(out, c.as_enum().value); break;
        case K::Boolean:
            if (keyword) {
                out += c.as_bool() ? "true" : "false";
            } else {
                out += c.as_bool() ? "'true'" : "'false'";
            }
            break;
        case K::NaN: out += "'nan'"; break;
        case K::Mask: out += c.as_mask() == Mask::Mean ? "'mean'" : "'nearest_bound'"; break;
        case K::Driver:
            switch (c.as_driver()) {
                case Driver::Gaussian: out += "'gaussian'"; break;
                case Driver::Uniform: out += "'uniform'"; break;
                case Driver::Cauchy: out += "'cauchy'"; break;
            }
            break;
        case K::Range:
            quoted([&] {
                out += "0,1,";
                append_float(out, c.as_double());
            });
            break;
        case K::Array:
        case K::Set:
            // Elements carry their fraction (`0.0`), so an array never reads as a range `0,1,step`.
            quoted([&] {
                const char separator = c.kind() == K::Array ? ',' : ' ';
                bool first = true;
                for (double v : c.as_list()) {
                    if (!first) out += separator;
                    first = false;
                    append_float(out, v);
                }
            });
            break;
        case K::String: spell_string(out, c.as_string()); break;
    }
}

std::optional<long double> exact_value(const Constant& c) {
    using K = Constant::Kind;
    switch (c.kind()) {
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio: return c.as_double();
        case K::Integer: return c.as_int();
        case K::NonNegativeInteger:
        case K::PositiveInteger: return c.as_uint();
        case K::Zero: return 0;
        case K::One: return 1;
        default: return std::nullopt;
    }
}

bool same_value(const Constant& given, const Constant& fallback) {
    const auto a = exact_value(given), b = exact_value(fallback);
    if (a && b) return *a == *b;
    if (given.kind() != fallback.kind()) return false;
    return given.kind() == Constant::Kind::NaN || given == fallback;
}

}  // namespace zephlar::normal_form

namespace zephlar {

bool respells_constants(std::string_view text) {
    using tokens::TokenKind;
    std::vector<tokens::Token> code;
    for (const tokens::Token& token : tokens::scan(text)) {
        if (token.kind != TokenKind::Comment) code.push_back(token);
    }
    const auto is = [&](std::size_t i, std::string_view sign) {
        return i < code.size() && code[i].kind == TokenKind::Punct && code[i].text(text) == sign;
    };
    const auto respelled = [&](std::size_t first, std::size_t last, bool keyword) {
        const std::string_view literal = text.substr(code[first].start, code[last].end - code[first].start);
        std::string spelled;
        normal_form::spell(spelled, Constant::from(literal), keyword);
        return spelled != literal;
    };
    std::size_t depth = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const TokenKind kind = code[i].kind;
        if (is(i, "(")) ++depth;
        if (is(i, ")") && depth > 0) --depth;
        if (kind == TokenKind::Name && depth > 0 && is(i + 1, "=") && i + 2 < code.size()) {
            // A keyword argument's value: a sign, perhaps, and one literal.
            const std::size_t first = i + 2;
            const std::size_t last = first + (is(first, "+") || is(first, "-"));
            if (last < code.size() && respelled(first, last, true)) return true;
            i = last;
        } else if ((kind == TokenKind::Number || kind == TokenKind::String) && respelled(i, i, false)) {
            return true;
        }
    }
    return false;
}

}  // namespace zephlar
