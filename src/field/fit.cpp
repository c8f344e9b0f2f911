// The fit relation: whether a value of one kind is acceptable where another is asked for.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "field/field.h"

namespace zephlar {
namespace {

using K = Constant::Kind;

// The columns of the numeric fit table: what an actual constant is, as far as fitting goes.
enum class Column : std::uint8_t { Float, Signed, NonNegative, Positive, Zero, One, NaN, Other, COUNT };

// Kinds that are not set below, such as Boolean, String, Mask, Driver, Range, Array and Set, stay
// Other, and every row of FIT rejects that column, so they never fit a numeric expected kind.
constexpr std::array<Column, Constant::KIND_COUNT> COLUMN_OF = [] {
    std::array<Column, Constant::KIND_COUNT> columns{};
    for (Column& c : columns) c = Column::Other;
    for (K k : {K::Float, K::NonNegativeFloat, K::PositiveFloat, K::Ratio}) columns[static_cast<std::size_t>(k)] = Column::Float;
    columns[static_cast<std::size_t>(K::Integer)] = Column::Signed;
    columns[static_cast<std::size_t>(K::EnumInteger)] = Column::Signed;  // by its value
    columns[static_cast<std::size_t>(K::NonNegativeInteger)] = Column::NonNegative;
    columns[static_cast<std::size_t>(K::PositiveInteger)] = Column::Positive;
    columns[static_cast<std::size_t>(K::Zero)] = Column::Zero;
    columns[static_cast<std::size_t>(K::One)] = Column::One;
    columns[static_cast<std::size_t>(K::NaN)] = Column::NaN;
    return columns;
}();

// What a cell of the table asks of the actual constant's number.
enum class Test : std::uint8_t {
    No,
    Yes,
    NonNegative,          // finite, >= 0
    Positive,             // finite, > 0
    Unit,                 // finite, in [0, 1]
    Integral,             // finite and integral
    NonNegativeIntegral,  // finite, integral, >= 0
    PositiveIntegral,     // finite, integral, > 0
    IsZero,
    IsOne,
    Member,               // a member of the expected EnumInteger's set
};

// Row count of FIT, which relies on the numeric kinds coming first and ending at EnumInteger, the
// same bound that Constant::is_numeric uses.
constexpr std::size_t NUMERIC_KINDS = static_cast<std::size_t>(K::EnumInteger) + 1;
constexpr std::size_t COLUMNS = static_cast<std::size_t>(Column::COUNT);

using enum Test;

// Rows: the expected numeric kind, in discriminant order. Columns: as `Column`.
constexpr std::array<std::array<Test, COLUMNS>, NUMERIC_KINDS> FIT = {{
    //  Float                Signed       NonNegative  Positive  Zero    One     NaN  Other
    {Yes,                 Yes,         Yes,         Yes,      Yes,    Yes,    Yes, No},  // Float
    {NonNegative,         NonNegative, Yes,         Yes,      Yes,    Yes,    No,  No},  // NonNegativeFloat
    {Positive,            Positive,    Positive,    Yes,      No,     Yes,    No,  No},  // PositiveFloat
    {Unit,                Unit,        Unit,        Unit,     Yes,    Yes,    No,  No},  // Ratio
    {Integral,            Yes,         Yes,         Yes,      Yes,    Yes,    No,  No},  // Integer
    {NonNegativeIntegral, NonNegative, Yes,         Yes,      Yes,    Yes,    No,  No},  // NonNegativeInteger
    {PositiveIntegral,    Positive,    Positive,    Yes,      No,     Yes,    No,  No},  // PositiveInteger
    {IsZero,              IsZero,      IsZero,      No,       Yes,    No,     No,  No},  // Zero
    {IsOne,               IsOne,       No,          IsOne,    No,     Yes,    No,  No},  // One
    {Member,              Member,      No,          Member,   Member, Member, No,  No},  // EnumInteger
}};

// 2^63 is exactly representable as a double, so the comparisons against it involve no rounding.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// NaN and the infinities fail the isfinite check, so they are never integral.
bool is_integral(double v) { return std::isfinite(v) && v == std::trunc(v); }

// The number a numeric actual constant stands for in the table; its column tells which.
struct Value {
    // Only the field belonging to the actual constant's column is filled; the others stay zero and
    // are not read.
    double real = 0;         // Float column
    std::int64_t signed_ = 0;  // Signed, Zero and One columns
    std::uint64_t natural = 0;  // NonNegative and Positive columns
};

Value value_of(const Constant& actual, Column column) {
    switch (column) {
        case Column::Float: return {.real = actual.as_double()};
        case Column::Signed:
            return {.signed_ = actual.kind() == K::Integer ? actual.as_int() : actual.as_enum().value};
        case Column::NonNegative:
        case Column::Positive: return {.natural = actual.as_uint()};
        case Column::Zero: return {.signed_ = 0};
        case Column::One: return {.signed_ = 1};
        case Column::NaN:
        case Column::Other:
        case Column::COUNT: return {};
    }
    // Reached only for a Column outside the listed enumerators.
    return {};
}

// A finite integral double with |v| <= 2^63, as a signed 64-bit integer saturating at the top.
std::int64_t to_int64_saturating(double v) {
    // 2^63 itself would overflow the cast, so it is clamped to the largest int64; inputs from
    // -2^63 up to just below 2^63 convert exactly.
    if (v >= TWO_POW_63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

bool passes(Test test, Column column, Value x, const Constant& expected) {
    // Yes and No cells ignore the value, which is why the NaN and Other columns, whose Value is
    // empty, never reach the column-specific tests below.
    if (test == No || test == Yes) return test == Yes;
    // Float-kind payloads are arbitrary doubles, so every test checks finiteness itself. For
    // example, expected Ratio with actual 0.5 passes Unit, while 1.5 fails; IsZero also accepts
    // -0.0.
    if (column == Column::Float) {
        const double v = x.real;
        switch (test) {
            case NonNegative: return std::isfinite(v) && v >= 0;
            case Positive: return std::isfinite(v) && v > 0;
            case Unit: return std::isfinite(v) && v >= 0 && v <= 1;
            case Integral: return is_integral(v);
            case NonNegativeIntegral: return is_integral(v) && v >= 0;
            case PositiveIntegral: return is_integral(v) && v > 0;
            case IsZero: return v == 0;
            case IsOne: return v == 1;
            case Member:
                // The magnitude check runs before the conversion, so a double far outside the
                // int64 range is rejected instead of being saturated.
                return is_integral(v) && std::fabs(v) <= TWO_POW_63 && expected.as_enum().contains(to_int64_saturating(v));
            case No:
            case Yes: break;
        }
        return false;
    }
    // An unsigned payload is integral and not negative by construction, so those tests pass
    // without looking at n.
    if (column == Column::NonNegative || column == Column::Positive) {
        const std::uint64_t n = x.natural;
        switch (test) {
            case NonNegative:
            case Integral:
            case NonNegativeIntegral: return true;
            case Positive:
            case PositiveIntegral: return n > 0;
            case Unit: return n <= 1;
            case IsZero: return n == 0;
            case IsOne: return n == 1;
            case Member:
                // A natural above the int64 maximum cannot be in an int64 set, and checking this
                // first keeps the cast exact.
                return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                       expected.as_enum().contains(static_cast<std::int64_t>(n));
            case No:
            case Yes: break;
        }
        return false;
    }
    // The Signed, Zero and One columns all read signed_; for Unit, only the integers 0 and 1 lie
    // in [0, 1].
    const std::int64_t i = x.signed_;
    switch (test) {
        case NonNegative:
        case NonNegativeIntegral: return i >= 0;
        case Positive:
        case PositiveIntegral: return i > 0;
        case Unit: return i == 0 || i == 1;
        case Integral: return true;
        case IsZero: return i == 0;
        case IsOne: return i == 1;
        case Member: return expected.as_enum().contains(i);
        case No:
        case Yes: break;
    }
    return false;
}

// Most non-numeric expected kinds accept only the same kind. Mask additionally accepts any numeric
// constant or NaN, and Array any numeric constant or a Range. Numeric expected kinds go through
// the table: for example, expected PositiveInteger with actual Ratio 0.5 selects the Float column,
// whose PositiveIntegral test fails because 0.5 is not integral.
bool fit_constant(const Constant& expected, const Constant& actual) {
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
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio:
        case K::Integer:
        case K::NonNegativeInteger:
        case K::PositiveInteger:
        case K::Zero:
        case K::One:
        case K::EnumInteger: {
            // The column comes from the actual kind and the row from the expected kind; only
            // numeric expected kinds reach this point, so the row index stays within FIT.
            const Column column = COLUMN_OF[static_cast<std::size_t>(a)];
            const Test test = FIT[static_cast<std::size_t>(expected.kind())][static_cast<std::size_t>(column)];
            return passes(test, column, value_of(actual, column), expected);
        }
    }
    // Reached only for an expected kind outside the enumerators.
    return false;
}

}  // namespace

bool ValueKind::fit(const ValueKind& expected, const ValueKind& actual) {
    // An expected constant accepts only a constant that fits it. A Matrix expectation also accepts
    // numeric and NaN constants, and every other expectation demands the same kind exactly, so a
    // Vector never accepts a constant.
    if (expected.kind == Kind::Constant) {
        return actual.kind == Kind::Constant && fit_constant(expected.constant, actual.constant);
    }
    if (expected.kind == Kind::Matrix && actual.kind == Kind::Constant) {
        return actual.constant.is_numeric() || actual.constant.kind() == Constant::Kind::NaN;
    }
    return expected.kind == actual.kind;
}

}  // namespace zephlar
