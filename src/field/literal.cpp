// Typed constants: their construction, the kind a literal's text denotes, and the numbers the
// operator rules read from them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "field/field.h"
#include "field/unicode.h"
#include "language/lexical.h"

namespace zephlar {
namespace {

using lexical::equals_ignoring_case;
using lexical::is_digit;
using unicode::Decoded;
using unicode::decode;
using unicode::is_white_space;
using unicode::trim;

constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

// Calls `piece` with each maximal run of non-white-space characters, in order, until it returns
// false. Returns whether every call returned true.
template <class F>
bool for_each_word(std::string_view text, F&& piece) {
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
    return start == std::string_view::npos || piece(text.substr(start));
}

// Calls `piece` with each piece of `text` between commas, empty pieces included.
template <class F>
bool for_each_comma_piece(std::string_view text, F&& piece) {
    for (;;) {
        const std::size_t comma = text.find(',');
        if (!piece(text.substr(0, comma))) return false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// Whether a well-formed unsigned decimal that does not fit a double lies above its range rather
// than below it. The two sides are hundreds of powers of ten apart, so the power of ten of the
// leading digit is all that matters.
bool is_overflow(std::string_view digits) {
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
        const bool negative = e.front() == '-';
        if (e.front() == '+' || e.front() == '-') e.remove_prefix(1);
        for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000'000);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

// A float literal: an optional sign, then digits with an optional point and fraction (at least
// one digit in all) and an optional exponent, or one of the words inf, infinity and nan in any
// case. Values beyond the double range become infinities, values below it zeros.
std::optional<double> parse_literal_float(std::string_view text) {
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
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exponent_start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        value = is_overflow(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// An optional sign followed by ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::size_t sign = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
    if (text.size() == sign) return std::nullopt;
    for (std::size_t i = sign; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::nullopt;
    }
    if (text.front() == '+') text.remove_prefix(1);  // from_chars takes '-' only
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

Constant from_integer(std::int64_t v) {
    if (v == 0) return Constant::valueless(Constant::Kind::Zero);
    if (v == 1) return Constant::valueless(Constant::Kind::One);
    if (v > 1) return Constant::natural(Constant::Kind::PositiveInteger, static_cast<std::uint64_t>(v));
    return Constant::integer(v);
}

// The constant of a finite, non-NaN literal value.
Constant from_finite(double v) {
    if (v == std::trunc(v)) {
        if (v == 0) return Constant::valueless(Constant::Kind::Zero);
        if (v == 1) return Constant::valueless(Constant::Kind::One);
        if (v > 0 && v <= TWO_POW_64) {
            const std::uint64_t n =
                v >= TWO_POW_64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
            return Constant::natural(Constant::Kind::PositiveInteger, n);
        }
        if (v < 0 && v >= -TWO_POW_63) return Constant::integer(static_cast<std::int64_t>(v));
    }
    if (v >= 0 && v <= 1) return Constant::number(Constant::Kind::Ratio, v);
    if (v > 0) return Constant::number(Constant::Kind::PositiveFloat, v);
    return Constant::number(Constant::Kind::Float, v);
}

// "0, 1, step" with 0 < step < 1: the step of a range from 0 to 1.
std::optional<double> parse_range(std::string_view text) {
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

}  // namespace

std::string_view word_of(Driver driver) {
    switch (driver) {
#define ZEPHLAR_DRIVER(MEMBER, WORD) \
    case Driver::MEMBER: return WORD;
#include "field/kinds.def"
    }
    return {};
}

std::string_view word_of(Mask mask) {
    switch (mask) {
#define ZEPHLAR_MASK(MEMBER, WORD) \
    case Mask::MEMBER: return WORD;
#include "field/kinds.def"
    }
    return {};
}

std::optional<Driver> driver_named(std::string_view word) {
#define ZEPHLAR_DRIVER(MEMBER, WORD) \
    if (word == WORD) return Driver::MEMBER;
#include "field/kinds.def"
    return std::nullopt;
}

std::optional<Mask> mask_named(std::string_view word) {
#define ZEPHLAR_MASK(MEMBER, WORD) \
    if (word == WORD) return Mask::MEMBER;
#include "field/kinds.def"
    return std::nullopt;
}

// ---- EnumInteger and Constant ------------------------------------------------------------------

bool EnumInteger::contains(std::int64_t v) const { return std::binary_search(range.begin(), range.end(), v); }

Constant Constant::number(Kind kind, double v) { return Constant(kind, v); }
Constant Constant::integer(std::int64_t v) { return Constant(Kind::Integer, v); }
Constant Constant::natural(Kind kind, std::uint64_t v) { return Constant(kind, v); }
Constant Constant::valueless(Kind kind) { return Constant(kind, std::monostate{}); }
Constant Constant::boolean(bool v) { return Constant(Kind::Boolean, v); }
Constant Constant::mask(zephlar::Mask m) { return Constant(Kind::Mask, m); }
Constant Constant::driver(zephlar::Driver d) { return Constant(Kind::Driver, d); }
Constant Constant::list(Kind kind, std::vector<double> values) { return Constant(kind, std::move(values)); }
Constant Constant::string(std::string text) { return Constant(Kind::String, std::move(text)); }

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
        std::int64_t v = 0;
        for (char c : text) v = v * 10 + (c - '0');
        return from_integer(v);
    }
    text = trim(text);
    if (text.size() > 1 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        text = trim(text.substr(1, text.size() - 2));
    }
    std::string lowered(text);
    for (char& c : lowered) c = lexical::ascii_lower(c);
    const std::string_view s = lowered;

    if (s == "nan") return valueless(Kind::NaN);
    if (s == "true") return boolean(true);
    if (s == "false") return boolean(false);
    if (const auto m = mask_named(s)) return mask(*m);
    if (const auto d = driver_named(s)) return driver(*d);

    if (const auto i = parse_integer(s)) return from_integer(*i);
    if (const auto v = parse_literal_float(s)) {
        if (std::isnan(*v)) return valueless(Kind::NaN);
        if (!std::isinf(*v)) return from_finite(*v);
    }
    if (const auto step = parse_range(s)) return number(Kind::Range, *step);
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

__extension__ typedef __int128 Wide;  // holds every signed and every unsigned 64-bit value

std::partial_ordering compare_integer_with_float(Wide i, double d) {
    if (std::isnan(d)) return std::partial_ordering::unordered;
    // Every integer lies in [-2^63, 2^64): beyond that the float's side alone decides.
    if (d >= TWO_POW_64) return std::partial_ordering::less;
    if (d < -TWO_POW_63) return std::partial_ordering::greater;
    const double whole = std::trunc(d);  // exact, and exactly a Wide in this range
    const auto w = static_cast<Wide>(whole);
    if (i != w) return i < w ? std::partial_ordering::less : std::partial_ordering::greater;
    if (d == whole) return std::partial_ordering::equivalent;
    return d > whole ? std::partial_ordering::less : std::partial_ordering::greater;
}

}  // namespace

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

std::optional<double> parse_float(std::string_view text) {
    text = trim(text);
    if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return parse_literal_float(text);
}

}  // namespace zephlar
