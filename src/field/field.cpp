/*
 * Turns literal text into typed constants, decides whether an actual value kind fits an expected
 * one, compares mixed integer and float numbers, and renders constants as text. Constant::from
 * tries the readings of a literal in a fixed order, using the UTF-8 decoder below to trim and
 * split on Unicode white space and the number parsers to read integers, floats, ranges, arrays and
 * sets. ValueKind::fit hands constants to fit_constant, which sends numeric kinds to fit_numeric,
 * a table of expected kind against the column of the actual constant. compare and as_count work on
 * the Number variant, and the render functions write each kind's name followed by its payload,
 * floats in shortest round-trip form and strings quoted with escapes.
 */
#include "field/field.h"

#include "field/unicode_tables.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace zephlar {

namespace {

// Both powers of two are exact as doubles; they bound the values a double can hold as int64 (from
// -2^63 to below 2^63) and as uint64 (below 2^64).
constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

// ---- UTF-8 -----------------------------------------------------------------------------------

// A byte that starts no well-formed sequence decodes as this value, one byte long.
constexpr char32_t MALFORMED = 0xFFFFFFFF;

// A decoded code point and the number of bytes it took; a malformed byte counts as one byte, so a
// scan always moves forward.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Continuation bytes have the form 10xxxxxx.
constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point at the start of a non-empty `text`. Overlong forms, surrogates and values past
// U+10FFFF are malformed, so only well-formed UTF-8 yields code points.
Decoded decode(std::string_view text) {
    // The caller must pass non-empty text. Bytes below 0x80 are ASCII and stand alone.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length;
    char32_t cp;
    char32_t min;
    // Lead bytes 0xC0 and 0xC1 can only start overlong two-byte forms, and 0xF5 and above never
    // start a valid form, so they are rejected together with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {MALFORMED, 1};
    }
    // A sequence cut short by the end of the text is malformed; only its first byte is consumed.
    if (text.size() < length) return {MALFORMED, 1};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        if (!is_continuation(b)) return {MALFORMED, 1};
        // Each continuation byte adds six low bits.
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms: E0 80 80 gives 0, below 0x800. F4 90 80 80 gives 0x110000, past
    // the range. ED A0 80 gives the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {MALFORMED, 1};
    return {cp, length};
}

// The code point at the end of a non-empty `text`.
Decoded decode_last(std::string_view text) {
    // Steps back over at most three continuation bytes to a lead byte, then decodes from there;
    // the result counts only if it ends exactly at the end of the text. For text ending in C3 A9,
    // start stops at C3 and the two-byte decode reaches the end. For "a" followed by a lone A9,
    // decoding from 'a' stops one byte short, so the result is malformed.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    Decoded d = decode(text.substr(start));
    if (d.code_point == MALFORMED || start + d.length != text.size()) return {MALFORMED, 1};
    return d;
}

// Unicode White_Space.
constexpr bool is_white_space(char32_t cp) {
    // In ASCII these are the space and tab through carriage return (0x09 to 0x0D).
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Removes white-space code points from the end one at a time. A malformed byte is not white space
// and stops the trimming, and empty text comes back empty.
std::string_view trim_white_space_end(std::string_view text) {
    while (!text.empty()) {
        const Decoded d = decode_last(text);
        if (!is_white_space(d.code_point)) break;
        text.remove_suffix(d.length);
    }
    return text;
}

namespace {

// Trims the front the same way, then the end.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!is_white_space(d.code_point)) break;
        text.remove_prefix(d.length);
    }
    return trim_white_space_end(text);
}

// Calls `piece` with each maximal run of non-white-space characters, in order, until it returns
// false. Returns whether every call returned true.
template <class F>
bool for_each_word(std::string_view text, F&& piece) {
    // start is npos while outside a word. Malformed bytes are not white space, so they belong to
    // words.
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        const Decoded d = decode(text.substr(i));
        if (is_white_space(d.code_point)) {
            if (start != std::string_view::npos && !piece(text.substr(start, i - start))) return false;
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += d.length;
    }
    // A word running to the end of the text gets its call here; empty or all-white text makes no
    // call and returns true.
    return start == std::string_view::npos || piece(text.substr(start));
}

// Calls `piece` with each piece of `text` between commas, empty pieces included.
template <class F>
bool for_each_comma_piece(std::string_view text, F&& piece) {
    // substr with npos takes the rest. So "1,,2" yields "1", "" and "2", a trailing comma yields a
    // final empty piece, and empty text yields one empty piece.
    for (;;) {
        const std::size_t comma = text.find(',');
        if (!piece(text.substr(0, comma))) return false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// ---- Numbers ---------------------------------------------------------------------------------

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters of text are folded, and lower_word must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Whether a well-formed unsigned decimal that does not fit a double lies above its range rather
// than below it. The two sides are hundreds of powers of ten apart, so the power of ten of the
// leading digit is all that matters.
bool is_overflow(std::string_view digits) {
    // magnitude is the power of ten of the leading non-zero digit, taken from its distance to the
    // point, and the exponent is added to it. For "123.4e300": point 3, lead 0, magnitude 2, sum
    // 302, so overflow. For "0.00012e-400": point 1, lead 5, magnitude -4, sum -404, so underflow.
    const std::size_t e_at = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, e_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t lead = mantissa.find_first_not_of("0.");
    if (lead == std::string_view::npos) return false;  // zero never overflows
    std::int64_t magnitude = lead < point ? static_cast<std::int64_t>(point - lead) - 1
                                          : -static_cast<std::int64_t>(lead - point);
    std::int64_t exponent = 0;
    if (e_at != std::string_view::npos) {
        std::string_view e = digits.substr(e_at + 1);
        // The caller has checked that digits follow the 'e', so e is not empty.
        const bool negative = e.front() == '-';
        if (e.front() == '+' || e.front() == '-') e.remove_prefix(1);
        // The exponent is clamped at 10^12, so a long run of digits cannot overflow the
        // accumulation.
        for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000'000);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

// A float literal: an optional sign, then digits with an optional point and fraction (at least
// one digit in all) and an optional exponent, or one of the words inf, infinity and nan in any
// case. Values beyond the double range become infinities, values below it zeros.
std::optional<double> parse_literal_float(std::string_view text) {
    // The sign is taken off first and applied at the end, so the words and from_chars see unsigned
    // text, and "-1e-400" gives -0.0.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(text, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }

    // Check the syntax here: from_chars also reads hexadecimal-free forms such as "nan(x)" and
    // stops quietly before trailing junk.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." alone does
    // not.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        // An exponent needs digits: "1e" and "1e+" are rejected.
        if (i == exponent_start) return std::nullopt;
    }
    // Anything left over, such as a second sign or a letter, rejects the text.
    if (i != text.size()) return std::nullopt;

    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // On a result beyond the double range from_chars leaves value unset. is_overflow picks the
    // side, so "1e400" becomes infinity and "1e-400" becomes zero.
    if (ec == std::errc::result_out_of_range) {
        value = is_overflow(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// An optional sign followed by ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    // Empty text or a sign alone has no digits and is rejected; any non-digit after the sign
    // rejects the whole text.
    std::size_t sign = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
    if (text.size() == sign) return std::nullopt;
    for (std::size_t i = sign; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::nullopt;
    }
    if (text.front() == '+') text.remove_prefix(1);  // from_chars takes '-' only
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Values outside int64, such as "9223372036854775808", fail here, so Constant::from goes on to
    // read them as floats.
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// 0 and 1 get their own kinds, larger values PositiveInteger as unsigned, negative values Integer.
Constant from_integer(std::int64_t v) {
    if (v == 0) return Constant::bare(Constant::Kind::Zero);
    if (v == 1) return Constant::bare(Constant::Kind::One);
    if (v > 1) return Constant::natural(Constant::Kind::PositiveInteger, static_cast<std::uint64_t>(v));
    return Constant::integer(v);
}

// The constant of a finite, non-NaN literal value.
Constant from_finite(double v) {
    // Whole values are stored as integers where they fit. Positive ones up to 2^64 become
    // PositiveInteger, with 2^64 itself, which no uint64 holds, saturating to the maximum.
    // Negative ones down to -2^63 become Integer.
    if (v == std::trunc(v)) {
        if (v == 0) return Constant::bare(Constant::Kind::Zero);
        if (v == 1) return Constant::bare(Constant::Kind::One);
        if (v > 0 && v <= TWO_POW_64) {
            const std::uint64_t n =
                v >= TWO_POW_64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
            return Constant::natural(Constant::Kind::PositiveInteger, n);
        }
        if (v < 0 && v >= -TWO_POW_63) return Constant::integer(static_cast<std::int64_t>(v));
    }
    // The rest go by range: 0.5 is a Ratio, 2.5 or 1e30 a PositiveFloat, -0.5 or -1e30 a Float.
    if (v >= 0 && v <= 1) return Constant::number(Constant::Kind::Ratio, v);
    if (v > 0) return Constant::number(Constant::Kind::PositiveFloat, v);
    return Constant::number(Constant::Kind::Float, v);
}

// "0, 1, step" with 0 < step < 1: the step of a range from 0 to 1.
std::optional<double> parse_range(std::string_view text) {
    // Each piece is trimmed and checked by its position; a fourth piece fails the split, and fewer
    // than three leave index short. "0, 1, 0.25" gives 0.25, and "0, 1, 1" fails because the step
    // must lie strictly between 0 and 1.
    std::size_t index = 0;
    std::optional<double> step;
    const bool ok = for_each_comma_piece(text, [&](std::string_view piece) {
        piece = trim(piece);
        switch (index++) {
            case 0: return piece == "0";
            case 1: return piece == "1";
            case 2: step = parse_literal_float(piece); return step && *step > 0 && *step < 1;
            default: return false;
        }
    });
    if (!ok || index != 3) return std::nullopt;
    return step;
}

// The elements of an array or set, or nothing when a piece is no float. Pieces are checked
// before anything is allocated, so a text that is no list costs no allocation.
template <class Split>
std::optional<std::vector<double>> parse_list(std::string_view text, Split split, std::size_t min_pieces) {
    // The first pass counts and checks every piece with parse_float, which trims and accepts nan.
    // The second, reached only when every piece reads, parses them again into the reserved vector.
    // For "1," the empty last piece fails, so the text is no array.
    std::size_t count = 0;
    const bool all = split(text, [&](std::string_view piece) {
        ++count;
        return parse_float(piece).has_value();
    });
    if (!all || count < min_pieces) return std::nullopt;
    std::vector<double> values;
    values.reserve(count);
    split(text, [&](std::string_view piece) {
        values.push_back(*parse_float(piece));
        return true;
    });
    return values;
}

// ---- Rendering -------------------------------------------------------------------------------

template <class Integer>
void render_integer(std::string& out, Integer v) {
    // 24 bytes hold any 64-bit integer: at most 20 digits and a sign.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

// Characters a reader cannot see or that disturb the layout of a message, as Python's
// str.isprintable judges them: controls, format characters, separators other than the space,
// surrogates, private use and unassigned code points.
bool is_hidden(char32_t cp) {
    using unicode::NOT_PRINTABLE;
    // NOT_PRINTABLE must be sorted by first, with ranges that do not overlap. upper_bound finds
    // the first range starting above cp, and cp is hidden when the range before it reaches cp.
    const auto it = std::upper_bound(NOT_PRINTABLE.begin(), NOT_PRINTABLE.end(), cp,
                                     [](char32_t c, const unicode::CodePointRange& r) { return c < r.first; });
    return it != NOT_PRINTABLE.begin() && cp <= std::prev(it)->last;
}

// Indexed by the underlying value of Constant::Kind, so the order must follow the enum's.
constexpr std::array<std::string_view, 18> KIND_NAMES = {
    "Float",           "NonNegativeFloat", "PositiveFloat", "Ratio", "Integer", "NonNegativeInteger",
    "PositiveInteger", "Zero",             "One",           "EnumInteger", "Boolean", "NaN",
    "Mask",            "Driver",           "Range",         "Array", "Set",     "String"};

// ---- Fit -------------------------------------------------------------------------------------

// The columns of the numeric fit table, by the actual constant's kind.
enum class Column : std::uint8_t { Float, Signed, NonNegative, Positive, Zero, One, Other };

// EnumInteger counts as signed since its value is an int64; NaN and every non-numeric kind land in
// Other.
Column column_of(const Constant& c) {
    using K = Constant::Kind;
    switch (c.kind()) {
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio: return Column::Float;
        case K::Integer:
        case K::EnumInteger: return Column::Signed;
        case K::NonNegativeInteger: return Column::NonNegative;
        case K::PositiveInteger: return Column::Positive;
        case K::Zero: return Column::Zero;
        case K::One: return Column::One;
        default: return Column::Other;
    }
}

bool is_integral(double v) { return std::isfinite(v) && v == std::trunc(v); }

// A finite integral value with |v| <= 2^63, as a signed 64-bit integer saturating at the top.
std::int64_t to_int64_saturating(double v) {
    // 2^63 itself has no int64 form and maps to the maximum; -2^63 converts exactly.
    if (v >= TWO_POW_63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

// Expected kinds 0 to 9 against any actual constant.
bool fit_numeric(const Constant& expected, const Constant& actual) {
    using K = Constant::Kind;
    const Column column = column_of(actual);
    // A Float slot takes any numeric constant and NaN.
    if (expected.kind() == K::Float) return column != Column::Other || actual.kind() == K::NaN;
    if (column == Column::Other) return false;

    // Only the payload of the actual column is read; the others stay zero and are not consulted.
    const double v = column == Column::Float ? actual.as_double() : 0;
    const std::int64_t i = column != Column::Signed         ? 0
                           : actual.kind() == K::Integer ? actual.as_int()
                                                            : actual.as_enum().value;
    const std::uint64_t n = column == Column::NonNegative || column == Column::Positive ? actual.as_uint() : 0;

    // Default branches cover columns that always or never fit; for example, Zero and One satisfy
    // NonNegativeFloat and Ratio, and Positive satisfies NonNegativeInteger. Expected Ratio fits
    // an actual Float 0.5 but not a PositiveInteger 2.
    switch (expected.kind()) {
        case K::NonNegativeFloat:
            switch (column) {
                case Column::Float: return std::isfinite(v) && v >= 0;
                case Column::Signed: return i >= 0;
                default: return true;
            }
        case K::PositiveFloat:
            switch (column) {
                case Column::Float: return std::isfinite(v) && v > 0;
                case Column::Signed: return i > 0;
                case Column::NonNegative: return n != 0;
                case Column::Zero: return false;
                default: return true;
            }
        case K::Ratio:
            switch (column) {
                case Column::Float: return std::isfinite(v) && v >= 0 && v <= 1;
                case Column::Signed: return i == 0 || i == 1;
                case Column::NonNegative:
                case Column::Positive: return n <= 1;
                default: return true;
            }
        case K::Integer:
            // Any integer column fits; a float must be finite and whole.
            return column != Column::Float || is_integral(v);
        case K::NonNegativeInteger:
            switch (column) {
                case Column::Float: return is_integral(v) && v >= 0;
                case Column::Signed: return i >= 0;
                default: return true;
            }
        case K::PositiveInteger:
            switch (column) {
                case Column::Float: return is_integral(v) && v > 0;
                case Column::Signed: return i > 0;
                case Column::NonNegative: return n != 0;
                case Column::Zero: return false;
                default: return true;
            }
        case K::Zero:
            switch (column) {
                case Column::Float: return v == 0;
                case Column::Signed: return i == 0;
                case Column::NonNegative: return n == 0;
                case Column::Zero: return true;
                default: return false;
            }
        case K::One:
            switch (column) {
                case Column::Float: return v == 1;
                case Column::Signed: return i == 1;
                case Column::Positive: return n == 1;
                case Column::One: return true;
                default: return false;
            }
        case K::EnumInteger: {
            const EnumInteger& allowed = expected.as_enum();
            switch (column) {
                case Column::Float:
                    // Whole floats within ±2^63 are converted, 2^63 saturating to the int64
                    // maximum, before the allowed values are searched.
                    return is_integral(v) && std::fabs(v) <= TWO_POW_63 && allowed.contains(to_int64_saturating(v));
                case Column::Signed: return allowed.contains(i);
                case Column::NonNegative: return false;
                case Column::Positive:
                    // Unsigned values above the int64 maximum cannot be allowed values, so they
                    // fail before the cast.
                    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                           allowed.contains(static_cast<std::int64_t>(n));
                case Column::Zero: return allowed.contains(0);
                case Column::One: return allowed.contains(1);
                default: return false;
            }
        }
        default: return false;
    }
}

// Boolean, NaN, Driver, Range, Set and String need the same kind. A Mask slot also takes numeric
// constants and NaN, and an Array slot numeric constants and ranges. Every other expected kind
// goes through the numeric table.
bool fit_constant(const Constant& expected, const Constant& actual) {
    using K = Constant::Kind;
    const K a = actual.kind();
    switch (expected.kind()) {
        case K::Boolean:
        case K::NaN:
        case K::Driver:
        case K::Range:
        case K::Set:
        case K::String: return a == expected.kind();
        case K::Mask: return actual.is_numeric() || a == K::NaN || a == K::Mask;
        case K::Array: return actual.is_numeric() || a == K::Range || a == K::Array;
        default: return fit_numeric(expected, actual);
    }
}

}  // namespace

// ---- EnumInteger and Constant ------------------------------------------------------------------

bool EnumInteger::contains(std::int64_t v) const { return std::binary_search(range.begin(), range.end(), v); }

// Each factory pairs a kind with its payload; natural carries unsigned values, and bare the kinds
// without a payload.
Constant Constant::number(Kind kind, double v) { return Constant(kind, v); }
Constant Constant::integer(std::int64_t v) { return Constant(Kind::Integer, v); }
Constant Constant::natural(Kind kind, std::uint64_t v) { return Constant(kind, v); }
Constant Constant::bare(Kind kind) { return Constant(kind, std::monostate{}); }
Constant Constant::boolean(bool v) { return Constant(Kind::Boolean, v); }
Constant Constant::mask(zephlar::Mask m) { return Constant(Kind::Mask, m); }
Constant Constant::driver(zephlar::Driver d) { return Constant(Kind::Driver, d); }
Constant Constant::list(Kind kind, std::vector<double> values) { return Constant(kind, std::move(values)); }
Constant Constant::string(std::string text) { return Constant(Kind::String, std::move(text)); }

// Sorting and removing duplicates keep the range in the order contains needs for its binary
// search: {3, 1, 3} is stored as {1, 3}. The value is kept as given.
Constant Constant::enum_integer(std::vector<std::int64_t> range, std::int64_t value) {
    std::sort(range.begin(), range.end());
    range.erase(std::unique(range.begin(), range.end()), range.end());
    return Constant(Kind::EnumInteger, zephlar::EnumInteger{std::move(range), value});
}

// The literal's kind is read from its text alone, trying in turn: keywords, a signed 64-bit
// integer, a float, a range "0, 1, step", a comma-separated array, a white-space-separated set,
// and finally the text itself as a string.
Constant Constant::from(std::string_view text) {
    // Most literals are small plain numbers such as "20": nothing to trim, unquote or lower.
    if (!text.empty() && text.size() <= 18 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Up to 18 digits stay below 10^18, inside int64, so this loop cannot overflow; longer or
        // signed text takes the general path.
        std::int64_t v = 0;
        for (char c : text) v = v * 10 + (c - '0');
        return from_integer(v);
    }
    text = trim(text);
    // One matching pair of single or double quotes is stripped and the inside trimmed again, so
    // "'0.5'" reads as 0.5.
    if (text.size() > 1 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        text = trim(text.substr(1, text.size() - 2));
    }
    // Keywords match in any case, and a String constant keeps this lowered text.
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    const std::string_view s = lowered;

    if (s == "nan") return bare(Kind::NaN);
    if (s == "true") return boolean(true);
    if (s == "false") return boolean(false);
    if (s == "mean") return mask(zephlar::Mask::Mean);
    if (s == "nearest_bound") return mask(zephlar::Mask::NearestBound);
    if (s == "gaussian") return driver(zephlar::Driver::Gaussian);
    if (s == "uniform") return driver(zephlar::Driver::Uniform);
    if (s == "cauchy") return driver(zephlar::Driver::Cauchy);

    // Integers come before floats, so "-3" is an Integer. "1e3" fails as an integer and becomes
    // PositiveInteger 1000 through from_finite.
    if (const auto i = parse_integer(s)) return from_integer(*i);
    if (const auto v = parse_literal_float(s)) {
        // A signed NaN such as "-nan" ends here, since the keyword check above takes only the bare
        // word. An infinity falls through to the later readings, so "inf" alone ends as a String.
        if (std::isnan(*v)) return bare(Kind::NaN);
        if (!std::isinf(*v)) return from_finite(*v);
    }
    // The range is tried before the array, which would also accept "0, 1, 0.5".
    if (const auto step = parse_range(s)) return number(Kind::Range, *step);
    // An array needs a comma. A set, tried last, needs at least two white-space-separated floats
    // such as "1 2 3".
    if (s.find(',') != std::string_view::npos) {
        if (auto values = parse_list(s, [](auto t, auto f) { return for_each_comma_piece(t, f); }, 1)) {
            return list(Kind::Array, std::move(*values));
        }
    }
    if (auto values = parse_list(s, [](auto t, auto f) { return for_each_word(t, f); }, 2)) {
        return list(Kind::Set, std::move(*values));
    }
    return string(std::move(lowered));
}

// Float, PositiveFloat and Ratio give a double, Integer and EnumInteger their int64 value,
// PositiveInteger its unsigned value, and Zero and One int64 0 and 1; other kinds give nothing.
std::optional<Number> Constant::numeric_value() const {
    switch (kind_) {
        case Kind::Float:
        case Kind::PositiveFloat:
        case Kind::Ratio: return as_double();
        case Kind::Integer: return as_int();
        case Kind::PositiveInteger: return as_uint();
        case Kind::EnumInteger: return as_enum().value;
        case Kind::Zero: return std::int64_t{0};
        case Kind::One: return std::int64_t{1};
        default: return std::nullopt;
    }
}

namespace {

// __int128 is a compiler extension; __extension__ keeps pedantic builds from warning about it.
__extension__ typedef __int128 Wide;  // holds every signed and every unsigned 64-bit value

// Orders integer i against float d exactly, without rounding i to a double.
std::partial_ordering compare_integer_with_float(Wide i, double d) {
    if (std::isnan(d)) return std::partial_ordering::unordered;
    // Every integer lies in [-2^63, 2^64): beyond that the float's side alone decides.
    if (d >= TWO_POW_64) return std::partial_ordering::less;
    if (d < -TWO_POW_63) return std::partial_ordering::greater;
    const double whole = std::trunc(d);  // exact, and exactly a Wide in this range
    const auto w = static_cast<Wide>(whole);
    // Different whole parts decide at once; with equal whole parts the fraction decides. i = 3
    // against 3.5 is less. i = -3 against -3.5 is greater, since trunc gives -3 and -3.5 lies
    // below it.
    if (i != w) return i < w ? std::partial_ordering::less : std::partial_ordering::greater;
    if (d == whole) return std::partial_ordering::equivalent;
    return d > whole ? std::partial_ordering::less : std::partial_ordering::greater;
}

}  // namespace

// Two integers compare in Wide, so int64 -1 is less than any uint64. An integer against a double
// uses the exact comparison, reversed by 0 <=> when the double comes first. Two doubles use the
// built-in partial order, with NaN unordered.
std::partial_ordering compare(const Number& a, const Number& b) {
    const auto wide = [](const Number& n) -> std::optional<Wide> {
        if (const auto* i = std::get_if<std::int64_t>(&n)) return *i;
        if (const auto* u = std::get_if<std::uint64_t>(&n)) return *u;
        return std::nullopt;
    };
    const std::optional<Wide> x = wide(a), y = wide(b);
    if (x && y) return *x <=> *y;
    if (x) return compare_integer_with_float(*x, std::get<double>(b));
    if (y) return 0 <=> compare_integer_with_float(*y, std::get<double>(a));
    return std::get<double>(a) <=> std::get<double>(b);
}

// A count is a non-negative whole value, so negative integers fail. A double must be finite, whole
// and at most 2^64, with 2^64 saturating to the uint64 maximum. 3.0 gives 3; 2.5 and -1.0 give
// nothing.
std::optional<std::uint64_t> as_count(const Number& number) {
    if (const auto* i = std::get_if<std::int64_t>(&number)) {
        if (*i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*i);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&number)) return *u;
    const double v = std::get<double>(number);
    if (!std::isfinite(v) || v < 0 || v != std::trunc(v) || v > TWO_POW_64) return std::nullopt;
    if (v == TWO_POW_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Unlike parse_literal_float, it trims Unicode white space first.
std::optional<double> parse_float(std::string_view text) {
    text = trim(text);
    if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return parse_literal_float(text);
}

// ---- ValueKind -------------------------------------------------------------------------------------

bool ValueKind::fit(const ValueKind& expected, const ValueKind& actual) {
    // A constant slot needs a constant that fit_constant accepts. A Matrix slot also takes a
    // numeric or NaN constant. Otherwise only equal kinds fit.
    if (expected.kind == Kind::Constant) {
        return actual.kind == Kind::Constant && fit_constant(expected.constant, actual.constant);
    }
    if (expected.kind == Kind::Matrix && actual.kind == Kind::Constant) {
        return actual.constant.is_numeric() || actual.constant.kind() == Constant::Kind::NaN;
    }
    return expected.kind == actual.kind;
}

// ---- Rendering ---------------------------------------------------------------------------------

std::string_view name(Driver driver) {
    // Indexed by the enum's value, so the order must follow Driver's.
    static constexpr std::array<std::string_view, 3> names = {"Gaussian", "Uniform", "Cauchy"};
    return names[static_cast<std::size_t>(driver)];
}

std::string_view name(Mask mask) {
    // Indexed by the enum's value, so the order must follow Mask's.
    static constexpr std::array<std::string_view, 2> names = {"NearestBound", "Mean"};
    return names[static_cast<std::size_t>(mask)];
}

std::string_view name(Constant::Kind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

void render(std::string& out, Driver driver) { out += name(driver); }
void render(std::string& out, Mask mask) { out += name(mask); }

// The shortest decimal that reads back as `v`: fixed notation with a fractional part for 0 and
// magnitudes in [1e-4, 1e16), otherwise a mantissa and a plain exponent ("1.5e-5", "1e16").
void render_float(std::string& out, double v) {
    // to_chars without a precision gives the shortest text that reads back, so 20 is written 20.0,
    // 0.5 as 0.5 and -0.0 as -0.0.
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
    if (v == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
        const std::string_view digits(buffer, result.ptr);
        out += digits;
        // Fixed output of a whole value has no point, so ".0" marks it as a float.
        if (digits.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // to_chars writes "1.5e-05" and "1e+16": drop the '+' and the exponent's leading zeros.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    const std::string_view digits(buffer, result.ptr);
    const std::size_t e = digits.find('e');
    // Copies the mantissa and the 'e'; the exponent is then rebuilt without '+' and padding.
    out += digits.substr(0, e + 1);
    std::string_view exponent = digits.substr(e + 1);
    if (exponent.front() == '-') out += '-';
    // The exponent always starts with a sign, dropped here once a '-' was copied. Leading zeros
    // then go, keeping at least one digit, so 1.5e-05 becomes 1.5e-5 and 1e+16 becomes 1e16.
    exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
}

// Runs of printable ASCII other than the quote and backslash are copied in one append; everything
// else is decoded one code point at a time.
void render_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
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
        // A malformed byte has length 1, so each bad byte becomes one U+FFFD.
        const Decoded d = decode(text.substr(i));
        switch (d.code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            case MALFORMED: out += "\xEF\xBF\xBD"; break;  // U+FFFD REPLACEMENT CHARACTER
            default:
                if (is_hidden(d.code_point)) {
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

// Writes the kind name, then its payload. Examples: PositiveInteger(20), Ratio(0.5), Zero alone,
// EnumInteger { range: {1, 3}, value: 3 }, Array([1.0, 2.0]) and String("ab").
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

// Constants nest their rendering, so a ratio field reads Constant(Ratio(0.5)).
void render(std::string& out, const ValueKind& field) {
    switch (field.kind) {
        case ValueKind::Kind::Matrix: out += "Matrix"; break;
        case ValueKind::Kind::Vector: out += "Vector"; break;
        case ValueKind::Kind::Group: out += "Group"; break;
        case ValueKind::Kind::Symbol: out += "Symbol"; break;
        case ValueKind::Kind::Universe: out += "Universe"; break;
        case ValueKind::Kind::Constant:
            out += "Constant(";
            render(out, field.constant);
            out += ')';
            break;
    }
}

}  // namespace zephlar
