// Value kinds and typed constants.
//
// Every value in an alpha has a kind: a data matrix, a vector, a grouping, two further data kinds,
// or a typed constant inferred from a literal's text alone. Operator signatures describe their
// parameters with the same kinds, and `ValueKind::fit` decides whether an offered kind is acceptable.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephlar {

enum class Driver : std::uint8_t {
#define ZEPHLAR_DRIVER(MEMBER, WORD) MEMBER,
#include "field/kinds.def"
};

enum class Mask : std::uint8_t {
#define ZEPHLAR_MASK(MEMBER, WORD) MEMBER,
#include "field/kinds.def"
};

// How many members each enumeration has.
inline constexpr std::size_t DRIVER_COUNT = 0
#define ZEPHLAR_DRIVER(MEMBER, WORD) +1
#include "field/kinds.def"
    ;
inline constexpr std::size_t MASK_COUNT = 0
#define ZEPHLAR_MASK(MEMBER, WORD) +1
#include "field/kinds.def"
    ;

// The word a literal names a driver or a mask by ("gaussian", "nearest_bound"), and the member a
// word (in lower case) names, if any.
std::string_view word_of(Driver driver);
std::string_view word_of(Mask mask);
std::optional<Driver> driver_named(std::string_view word);
std::optional<Mask> mask_named(std::string_view word);

// The allowed values of an EnumInteger parameter. Kept sorted and free of duplicates, so a lookup
// is a binary search and the rendering lists the members in increasing order on every run.
struct EnumInteger {
    std::vector<std::int64_t> range;  // allowed values, sorted ascending, unique
    std::int64_t value = 0;           // the value that stands in for an argument of unknown kind

    bool contains(std::int64_t v) const;
    friend bool operator==(const EnumInteger&, const EnumInteger&) = default;
};

// A number as the operator rules read a constant: an integer exactly, a float as it is.
using Number = std::variant<std::int64_t, std::uint64_t, double>;

// The exact order of two numbers: integers compare as integers, and a float against an integer
// without rounding either. Unordered when a NaN takes part.
std::partial_ordering compare(const Number& a, const Number& b);

// A number usable as a day count: not negative, integral and at most 2^64, as unsigned 64 bits
// (a float of 2^64 itself saturating to the largest value). Nothing otherwise.
std::optional<std::uint64_t> as_count(const Number& number);

// One typed constant: a kind and the payload that kind carries.
class Constant {
public:
    // In the order of field/kinds.def: kinds 0..9 are the numeric kinds, 0..3 the float kinds.
    enum class Kind : std::uint8_t {
#define ZEPHLAR_CONSTANT_KIND(MEMBER) MEMBER,
#include "field/kinds.def"
    };
    static constexpr std::size_t KIND_COUNT = 0
#define ZEPHLAR_CONSTANT_KIND(MEMBER) +1
#include "field/kinds.def"
        ;

    // Float, NonNegativeFloat, PositiveFloat, Ratio and Range carry a double; Integer an int64;
    // NonNegativeInteger and PositiveInteger a uint64; Array and Set a list; Zero, One and NaN
    // nothing.
    using Payload = std::variant<std::monostate, double, std::int64_t, std::uint64_t, bool, zephlar::Mask,
                                 zephlar::Driver, zephlar::EnumInteger, std::vector<double>, std::string>;

    Constant() = default;  // Zero

    static Constant number(Kind kind, double v);           // Float, NonNegativeFloat, PositiveFloat, Ratio, Range
    static Constant integer(std::int64_t v);               // Integer
    static Constant natural(Kind kind, std::uint64_t v);   // NonNegativeInteger, PositiveInteger
    static Constant valueless(Kind kind);                  // Zero, One, NaN: kinds that carry no value
    static Constant enum_integer(std::vector<std::int64_t> range, std::int64_t value);  // sorts and dedups
    static Constant boolean(bool v);
    static Constant mask(zephlar::Mask m);
    static Constant driver(zephlar::Driver d);
    static Constant list(Kind kind, std::vector<double> values);  // Array, Set
    static Constant string(std::string text);

    // The typed constant a literal's text denotes (quotes included for strings). Never fails:
    // text that is nothing else becomes a String.
    static Constant from(std::string_view text);

    Kind kind() const { return kind_; }
    bool is_numeric() const { return kind_ <= Kind::EnumInteger; }

    // Payload accessors; each requires the matching kind.
    double as_double() const { return std::get<double>(payload_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(payload_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(payload_); }
    bool as_bool() const { return std::get<bool>(payload_); }
    zephlar::Mask as_mask() const { return std::get<zephlar::Mask>(payload_); }
    zephlar::Driver as_driver() const { return std::get<zephlar::Driver>(payload_); }
    const zephlar::EnumInteger& as_enum() const { return std::get<zephlar::EnumInteger>(payload_); }
    const std::vector<double>& as_list() const { return std::get<std::vector<double>>(payload_); }
    const std::string& as_string() const { return std::get<std::string>(payload_); }

    // The number a constant stands for when a rule reads it as a count or a bound: the value of
    // Float, PositiveFloat, Ratio, Integer, PositiveInteger and EnumInteger (its `value`), 0 for
    // Zero, 1 for One; nothing for every other kind, NonNegativeFloat and NonNegativeInteger
    // included.
    std::optional<Number> numeric_value() const;

    friend bool operator==(const Constant&, const Constant&) = default;

private:
    Constant(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_ = Kind::Zero;
    Payload payload_;
};

// A value kind.
struct ValueKind {
    enum class Kind : std::uint8_t {
#define ZEPHLAR_VALUE_KIND(MEMBER) MEMBER,
#include "field/kinds.def"
    };

    Kind kind = Kind::Matrix;
    zephlar::Constant constant;  // meaningful only when kind == Constant

    ValueKind() = default;
    ValueKind(Kind k) : kind(k) {}  // NOLINT: a bare kind reads naturally where a ValueKind is expected
    ValueKind(zephlar::Constant c) : kind(Kind::Constant), constant(std::move(c)) {}  // NOLINT

    bool is_constant() const { return kind == Kind::Constant; }

    // Whether a value of kind `actual` is acceptable where `expected` is asked for. Not symmetric;
    // of the expected payloads only an EnumInteger's set takes part.
    static bool fit(const ValueKind& expected, const ValueKind& actual);

    friend bool operator==(const ValueKind&, const ValueKind&) = default;
};

// The text without its trailing characters of the Unicode White_Space property.
std::string_view trim_white_space_end(std::string_view text);

// Element parser of arrays and sets: a float in the literal syntax, or "nan" in any case.
std::optional<double> parse_float(std::string_view text);

// The structural rendering users read inside error messages: `Matrix`,
// `Constant(PositiveInteger(5))`, `Array([1.0, 2.5])`, `EnumInteger { range: {0, 2}, value: 2 }`.
void render(std::string& out, const ValueKind& field);
void render(std::string& out, const Constant& constant);
void render(std::string& out, Driver driver);
void render(std::string& out, Mask mask);
void render_float(std::string& out, double v);                 // shortest round trip: 1.0, 1e16, NaN, inf
void render_quoted(std::string& out, std::string_view text);   // "text" with escapes

template <class T>
std::string to_string(const T& value) {
    std::string out;
    render(out, value);
    return out;
}

std::string_view name(Driver driver);
std::string_view name(Mask mask);
std::string_view name(Constant::Kind kind);
std::string_view name(ValueKind::Kind kind);

// A keyword argument of a call, as written: its name and its literal value.
struct KwArg {
    std::string name;
    Constant value;

    friend bool operator==(const KwArg&, const KwArg&) = default;
};

}  // namespace zephlar
