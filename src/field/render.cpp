// The structural rendering of kinds and constants that error texts show.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "field/field.h"
#include "field/unicode.h"

namespace zephlar {
namespace {

// Twenty-four bytes hold the decimal form of any integer up to 64 bits, at most 20 characters with
// the sign; to_chars writes no terminator, so only the span up to result.ptr is appended.
template <class Integer>
void render_integer(std::string& out, Integer v) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

// Each table lists names in kinds.def order, so indexing by an enumerator's value gives its name
// only while the enum is declared in that same order.
constexpr std::array<std::string_view, DRIVER_COUNT> DRIVER_NAMES = {
#define ZEPHLAR_DRIVER(MEMBER, WORD) #MEMBER,
#include "field/kinds.def"
};
constexpr std::array<std::string_view, MASK_COUNT> MASK_NAMES = {
#define ZEPHLAR_MASK(MEMBER, WORD) #MEMBER,
#include "field/kinds.def"
};
constexpr std::array<std::string_view, Constant::KIND_COUNT> CONSTANT_KIND_NAMES = {
#define ZEPHLAR_CONSTANT_KIND(MEMBER) #MEMBER,
#include "field/kinds.def"
};
// The string_view cast fixes the deduced element type; without it the elements would be character
// pointers.
constexpr std::array VALUE_KIND_NAMES = {
#define ZEPHLAR_VALUE_KIND(MEMBER) std::string_view(#MEMBER),
#include "field/kinds.def"
};

}  // namespace

// The index is used unchecked, so the value must lie below the table's count.
std::string_view name(Driver driver) { return DRIVER_NAMES[static_cast<std::size_t>(driver)]; }
std::string_view name(Mask mask) { return MASK_NAMES[static_cast<std::size_t>(mask)]; }
std::string_view name(Constant::Kind kind) { return CONSTANT_KIND_NAMES[static_cast<std::size_t>(kind)]; }
std::string_view name(ValueKind::Kind kind) { return VALUE_KIND_NAMES[static_cast<std::size_t>(kind)]; }

void render(std::string& out, Driver driver) { out += name(driver); }
void render(std::string& out, Mask mask) { out += name(mask); }

// The shortest decimal that reads back as `v`: fixed notation with a fractional part for 0 and
// magnitudes in [1e-4, 1e16), otherwise a mantissa and a plain exponent ("1.5e-5", "1e16").
void render_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[64];
    const double magnitude = std::fabs(v);
    // Zero is tested apart because its magnitude is below 1e-4 and would otherwise take the
    // scientific form; 0.0 and -0.0 print as "0.0" and "-0.0".
    if (v == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
        const std::string_view digits(buffer, result.ptr);
        out += digits;
        // A whole value's shortest fixed form has no point, so 100 prints "100" and becomes
        // "100.0", while 2.5 stays "2.5".
        if (digits.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // to_chars writes "1.5e-05" and "1e+16": drop the '+' and the exponent's leading zeros.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    const std::string_view digits(buffer, result.ptr);
    const std::size_t e = digits.find('e');
    out += digits.substr(0, e + 1);
    std::string_view exponent = digits.substr(e + 1);
    if (exponent.front() == '-') out += '-';
    // Scientific output always carries a sign, so one byte is dropped: for 1.5e-5, "1.5e" is
    // written, "-05" becomes "05" and then "5"; for 1e16, "+16" becomes "16".
    exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
}

void render_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Runs of printable ASCII other than the quote and backslash go out in one append; every
        // other byte, including all from 0x80 up, goes through the decoder.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            std::size_t j = i + 1;
            while (j < text.size()) {
                const auto b = static_cast<unsigned char>(text[j]);
                if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
                ++j;
            }
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        // A byte that starts no sequence decodes as MALFORMED of length 1, so each bad byte
        // becomes its own replacement character and the loop always advances.
        const unicode::Decoded d = unicode::decode(text.substr(i));
        switch (d.code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            case unicode::MALFORMED: out += "\xEF\xBF\xBD"; break;  // U+FFFD REPLACEMENT CHARACTER
            default:
                if (!unicode::is_printable(d.code_point)) {
                    char hex[8];
                    const auto result = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(d.code_point), 16);
                    out += "\\u{";
                    out.append(hex, result.ptr);
                    out += '}';
                } else {
                    out.append(text.substr(i, d.length));
                }
        }
        i += d.length;
    }
    out += '"';
}

// The kind's name always comes first, then any payload, as in Integer(-3), Array([1.0, 0.5]) or
// String("a\n"); Zero, One and NaN carry none.
void render(std::string& out, const Constant& constant) {
    using K = Constant::Kind;
    out += name(constant.kind());
    switch (constant.kind()) {
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio:
        case K::Range:
            out += '(';
            render_float(out, constant.as_double());
            out += ')';
            break;
        case K::Integer:
            out += '(';
            render_integer(out, constant.as_int());
            out += ')';
            break;
        case K::NonNegativeInteger:
        case K::PositiveInteger:
            out += '(';
            render_integer(out, constant.as_uint());
            out += ')';
            break;
        case K::Zero:
        case K::One:
        case K::NaN: break;
        // The output takes the form EnumInteger { range: {1, 2, 3}, value: 2 }, without the
        // parentheses the other kinds use.
        case K::EnumInteger: {
            const EnumInteger& e = constant.as_enum();
            out += " { range: {";
            for (std::size_t k = 0; k < e.range.size(); ++k) {
                if (k > 0) out += ", ";
                render_integer(out, e.range[k]);
            }
            out += "}, value: ";
            render_integer(out, e.value);
            out += " }";
            break;
        }
        case K::Boolean: out += constant.as_bool() ? "(true)" : "(false)"; break;
        case K::Mask:
            out += '(';
            out += name(constant.as_mask());
            out += ')';
            break;
        case K::Driver:
            out += '(';
            out += name(constant.as_driver());
            out += ')';
            break;
        // An empty list prints as Array([]) or Set([]).
        case K::Array:
        case K::Set: {
            out += "([";
            const std::vector<double>& values = constant.as_list();
            for (std::size_t k = 0; k < values.size(); ++k) {
                if (k > 0) out += ", ";
                render_float(out, values[k]);
            }
            out += "])";
            break;
        }
        case K::String:
            out += '(';
            render_quoted(out, constant.as_string());
            out += ')';
            break;
    }
}

// A constant's full rendering is nested, so an integer constant 3 appears after the value kind's
// name as (Integer(3)).
void render(std::string& out, const ValueKind& kind) {
    out += name(kind.kind);
    if (kind.is_constant()) {
        out += '(';
        render(out, kind.constant);
        out += ')';
    }
}

}  // namespace zephlar
