/*
 * Checks the constant and field-kind layer: Constant::from turns literal text into a typed
 * constant, parse_float reads bare number syntax, ValueKind::fit decides whether an offered kind
 * or constant may fill a slot that expects another, and to_string, render_float and render_quoted
 * print them back. Most tests are row tables run in a loop with EXPECT, so every failing row is
 * reported and tagged with its input. The small helpers wrap the Constant factories so rows read
 * as a kind and a value. The last tests cover the numeric payload readers, exact comparison of
 * mixed Numbers, as_count and the sorted EnumInteger set.
 */
#include "field/field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlar {
namespace {

using K = Constant::Kind;

// NaN never equals itself, so where a NaN result is expected the tests check it with std::isnan or
// through rendered text.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Each helper returns a Constant factory's result as a ValueKind, so table rows can mix constants
// with bare data kinds such as Matrix.
ValueKind num(K kind, double v) { return Constant::number(kind, v); }
ValueKind integer(std::int64_t v) { return Constant::integer(v); }
ValueKind natural(K kind, std::uint64_t v) { return Constant::natural(kind, v); }
ValueKind valueless(K kind) { return Constant::valueless(kind); }
// The value defaults to 0, and as the fit tests show, an expected enum's value plays no part
// there.
ValueKind enum_of(std::vector<std::int64_t> range, std::int64_t value = 0) {
    return Constant::enum_integer(std::move(range), value);
}
ValueKind array(std::vector<double> values) { return Constant::list(K::Array, std::move(values)); }
ValueKind set(std::vector<double> values) { return Constant::list(K::Set, std::move(values)); }
ValueKind str(std::string text) { return Constant::string(std::move(text)); }

// ---- Constant::from ----------------------------------------------------------------------------

TEST(ConstantFrom, LiteralTextGivesTypedConstant) {
    struct Row {
        std::string_view literal;
        std::string_view rendered;
    };
    // Each literal is spelled as it appears in source, quotes included, and rendered is to_string
    // of the parsed constant. Integral values become integer kinds whatever the spelling, so 5.0,
    // 5e0 and '+5' all give PositiveInteger(5), while 0 and 1 take the valueless Zero and One.
    // Out-of-range integers go through the float step: 2^64 saturates to the largest unsigned
    // value, but 18446744073709555712, the next double above it, stays a PositiveFloat. Here Range
    // arises only for three comma items 0, 1 and a step strictly between them.
    const Row rows[] = {
        // Integers and integral floats.
        {"5", "PositiveInteger(5)"},
        {"5.0", "PositiveInteger(5)"},
        {"5e0", "PositiveInteger(5)"},
        {"5.", "PositiveInteger(5)"},
        {"'+5'", "PositiveInteger(5)"},
        {"007", "PositiveInteger(7)"},
        {"2E+10", "PositiveInteger(20000000000)"},
        {"-2.5E+3", "Integer(-2500)"},
        {"1", "One"},
        {"1.0", "One"},
        {"'1'", "One"},
        {"0", "Zero"},
        {"-0", "Zero"},
        {"+0", "Zero"},
        {"0.0", "Zero"},
        {"-0.0", "Zero"},
        {"1e-400", "Zero"},
        {"-7", "Integer(-7)"},
        {"-7.0", "Integer(-7)"},
        // Non-integral floats by range.
        {"0.5", "Ratio(0.5)"},
        {".5", "Ratio(0.5)"},
        {"1e-3", "Ratio(0.001)"},
        {"1.5e-5", "Ratio(1.5e-5)"},
        {"2.5", "PositiveFloat(2.5)"},
        {"-0.5", "Float(-0.5)"},
        // 64-bit boundaries: signed overflow moves to the float step, which saturates at 2^64.
        {"9223372036854775807", "PositiveInteger(9223372036854775807)"},
        {"9223372036854775808", "PositiveInteger(9223372036854775808)"},
        {"18446744073709551615", "PositiveInteger(18446744073709551615)"},
        {"18446744073709551616", "PositiveInteger(18446744073709551615)"},
        {"18446744073709555712", "PositiveFloat(1.8446744073709556e19)"},
        {"1e20", "PositiveFloat(1e20)"},
        {"-1e20", "Float(-1e20)"},
        {"-9223372036854775808", "Integer(-9223372036854775808)"},
        {"-9223372036854775809", "Integer(-9223372036854775808)"},
        {"-9223372036854777856", "Float(-9.223372036854778e18)"},
        // Infinities are no numbers; NaN is, with or without sign.
        {"1e400", "String(\"1e400\")"},
        {"'inf'", "String(\"inf\")"},
        {"'-inf'", "String(\"-inf\")"},
        {"'+Infinity'", "String(\"+infinity\")"},
        {"'NaN'", "NaN"},
        {"'-nan'", "NaN"},
        {"'+NAN'", "NaN"},
        {"'nan(1)'", "String(\"nan(1)\")"},
        // Keywords in any case, quoted or not.
        {"'TRUE'", "Boolean(true)"},
        {"False", "Boolean(false)"},
        {"'Gaussian'", "Driver(Gaussian)"},
        {"\"uniform\"", "Driver(Uniform)"},
        {"'CAUCHY'", "Driver(Cauchy)"},
        {"'Nearest_Bound'", "Mask(NearestBound)"},
        {"'mean'", "Mask(Mean)"},
        {"'true '", "Boolean(true)"},
        // Strings: lower-cased ASCII, trimmed, only matching quotes removed, no unescaping.
        {"'USA'", "String(\"usa\")"},
        {"'  abc '", "String(\"abc\")"},
        {"''", "String(\"\")"},
        {"'", "String(\"'\")"},
        {"\"", "String(\"\\\"\")"},
        {"'abc\"", "String(\"'abc\\\"\")"},
        {"\"it's\"", "String(\"it's\")"},
        {"'a\\'b'", "String(\"a\\\\'b\")"},
        {"'\xC3\x84" "Bc'", "String(\"\xC3\x84" "bc\")"},
        {"'a\tb'", "String(\"a\\tb\")"},
        // Malformed number syntax stays text.
        {"'1e'", "String(\"1e\")"},
        {"'1e+'", "String(\"1e+\")"},
        {"'0x10'", "String(\"0x10\")"},
        {"'.'", "String(\".\")"},
        {"'-'", "String(\"-\")"},
        {"'+-1'", "String(\"+-1\")"},
        {"'--1'", "String(\"--1\")"},
        {"'1_000'", "String(\"1_000\")"},
        {"'5x'", "String(\"5x\")"},
        // Ranges, arrays and sets.
        {"'0, 1, 0.25'", "Range(0.25)"},
        {"'0,1,0.5'", "Range(0.5)"},
        {"' 0 ,\t1 , 1e-5 '", "Range(1e-5)"},
        {"'0, 1, 1'", "Array([0.0, 1.0, 1.0])"},
        {"'0,1,0'", "Array([0.0, 1.0, 0.0])"},
        {"'0,1,0.5,0.7'", "Array([0.0, 1.0, 0.5, 0.7])"},
        {"'0.0, 1, 0.5'", "Array([0.0, 1.0, 0.5])"},
        {"'0, 1, nan'", "Array([0.0, 1.0, NaN])"},
        {"'1, nan, inf'", "Array([1.0, NaN, inf])"},
        {"'2.5, -INF, -NaN, +3'", "Array([2.5, -inf, NaN, 3.0])"},
        {"'1,,2'", "String(\"1,,2\")"},
        {"'1,'", "String(\"1,\")"},
        {"'1, 2 3'", "String(\"1, 2 3\")"},
        {"'1 2 3'", "Set([1.0, 2.0, 3.0])"},
        {"'  1\t-2.5\n nan  '", "Set([1.0, -2.5, NaN])"},
        {"'7'", "PositiveInteger(7)"},
        {"'1 x'", "String(\"1 x\")"},
        // Unicode white space trims and separates; other non-ASCII stays text.
        {"\xC2\xA0'x'\xE3\x80\x80", "String(\"x\")"},
        {"'\xE2\x80\x83" "Abc\xC2\x85'", "String(\"abc\")"},
        {"'1\xE2\x80\x83" "2'", "Set([1.0, 2.0])"},
        {"'1\xE2\x80\x8B" "2'", "String(\"1\\u{200b}2\")"},
        {"'\xD9\xA3'", "String(\"\xD9\xA3\")"},
        {"'\xFF'", "String(\"\xEF\xBF\xBD\")"},
    };
    // Streaming the literal into the message names the failing row, and EXPECT_EQ lets the loop
    // continue past it.
    for (const Row& row : rows) {
        EXPECT_EQ(to_string(Constant::from(row.literal)), row.rendered) << "literal: " << row.literal;
    }
}

TEST(ConstantFrom, PayloadsKeepFullPrecision) {
    // The step comes back as the same double the literal 0.1 denotes, compared with == and no
    // tolerance.
    const Constant range = Constant::from("'0, 1, 0.1'");
    ASSERT_EQ(range.kind(), K::Range);
    EXPECT_EQ(range.as_double(), 0.1);

    // 2^64 does not fit in 64 bits, so the payload saturates to U64_MAX, read through the unsigned
    // accessor.
    const Constant big = Constant::from("18446744073709551616");
    ASSERT_EQ(big.kind(), K::PositiveInteger);
    EXPECT_EQ(big.as_uint(), U64_MAX);

    // -2^63 is exact in int64 and comes back unchanged; one below it saturates to the same value,
    // as the table shows.
    const Constant low = Constant::from("-9223372036854775808");
    ASSERT_EQ(low.kind(), K::Integer);
    EXPECT_EQ(low.as_int(), I64_MIN);

    // Case is folded, but the inner space survives, since only the ends are trimmed.
    const Constant text = Constant::from("'A b'");
    ASSERT_EQ(text.kind(), K::String);
    EXPECT_EQ(text.as_string(), "a b");
}

TEST(ParseFloat, AcceptsOnlyTheLiteralSyntax) {
    struct Row {
        std::string_view text;
        std::optional<double> value;  // NaN compares by isnan below
    };
    // Accepted text is decimal: optional surrounding spaces, one optional sign, then digits with
    // an optional point and exponent, or the words inf, infinity and nan. Overflow is not a
    // rejection: 1e999 gives infinity, 1e-999 gives 0, and a zero mantissa keeps even a vast
    // exponent at 0. Hex floats, nan(1), the prefix infin, a doubled sign, an inner space and a
    // comma give nullopt. Constant::from turns 1e400 into a String, but parse_float itself accepts
    // infinities.
    const Row rows[] = {
        {"1.5", 1.5},        {" 1.5 ", 1.5},    {"+2", 2.0},         {"-.25", -0.25},    {"3.", 3.0},
        {"1e3", 1000.0},     {"1E-3", 0.001},   {"2e+2", 200.0},     {"inf", INF},       {"-Infinity", -INF},
        {"+INF", INF},       {"nan", NAN_VALUE}, {" NaN ", NAN_VALUE}, {"-nan", NAN_VALUE}, {"1e999", INF},
        {"-1e999", -INF},    {"1e-999", 0.0},   {"0.000e999999999999999999", 0.0},
        {"", std::nullopt},  {"  ", std::nullopt},  {"e5", std::nullopt},   {".", std::nullopt},
        {"1e", std::nullopt}, {"1e+", std::nullopt}, {"0x1p3", std::nullopt}, {"1.5x", std::nullopt},
        {"nan(1)", std::nullopt}, {"infin", std::nullopt}, {"++1", std::nullopt}, {"1 2", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<double> got = parse_float(row.text);
        ASSERT_EQ(got.has_value(), row.value.has_value()) << "text: '" << row.text << "'";
        if (!got) continue;
        // NaN is checked by class, because NaN == NaN is false and EXPECT_EQ would fail.
        if (std::isnan(*row.value)) {
            EXPECT_TRUE(std::isnan(*got)) << "text: '" << row.text << "'";
        } else {
            EXPECT_EQ(*got, *row.value) << "text: '" << row.text << "'";
        }
    }
}

// ---- ValueKind::fit --------------------------------------------------------------------------------

struct FitRow {
    // expected is the kind a slot asks for, actual is what is offered to it, and fits is the
    // answer fit(expected, actual) must give.
    ValueKind expected;
    ValueKind actual;
    bool fits;
};

void check_fit_rows(const std::vector<FitRow>& rows) {
    for (const FitRow& row : rows) {
        EXPECT_EQ(ValueKind::fit(row.expected, row.actual), row.fits)
            << "fit(" << to_string(row.expected) << ", " << to_string(row.actual) << ")";
    }
}

TEST(FieldFit, DataKinds) {
    // In these rows Matrix takes any numeric constant, NaN and enums included, but not text,
    // booleans, ranges, arrays or other data kinds; Vector, Group, Symbol and Universe each take
    // only themselves. A constant in the expected position never takes a data kind.
    check_fit_rows({
        {ValueKind::Kind::Matrix, ValueKind::Kind::Matrix, true},
        {ValueKind::Kind::Matrix, natural(K::PositiveInteger, 5), true},
        {ValueKind::Kind::Matrix, num(K::Float, -1.5), true},
        {ValueKind::Kind::Matrix, enum_of({0, 2}), true},
        {ValueKind::Kind::Matrix, valueless(K::NaN), true},
        {ValueKind::Kind::Matrix, str("abc"), false},
        {ValueKind::Kind::Matrix, Constant::boolean(true), false},
        {ValueKind::Kind::Matrix, num(K::Range, 0.1), false},
        {ValueKind::Kind::Matrix, array({1.0}), false},
        {ValueKind::Kind::Matrix, ValueKind::Kind::Vector, false},
        {ValueKind::Kind::Matrix, ValueKind::Kind::Group, false},
        {ValueKind::Kind::Vector, ValueKind::Kind::Vector, true},
        {ValueKind::Kind::Vector, ValueKind::Kind::Matrix, false},
        {ValueKind::Kind::Vector, valueless(K::One), false},
        {ValueKind::Kind::Group, ValueKind::Kind::Group, true},
        {ValueKind::Kind::Group, ValueKind::Kind::Matrix, false},
        {ValueKind::Kind::Symbol, ValueKind::Kind::Symbol, true},
        {ValueKind::Kind::Symbol, ValueKind::Kind::Universe, false},
        {ValueKind::Kind::Universe, ValueKind::Kind::Universe, true},
        // A constant expectation never takes a data kind.
        {num(K::Float, 0), ValueKind::Kind::Matrix, false},
        {str("x"), ValueKind::Kind::Matrix, false},
        {natural(K::PositiveInteger, 1), ValueKind::Kind::Group, false},
    });
}

TEST(FieldFit, RelationIsNotSymmetric) {
    // Each pair fits only one way. Float takes Integer(-3), but Integer rejects Float(0.5) because
    // 0.5 is not integral. NonNegativeInteger takes Zero, but Zero rejects NonNegativeInteger(3)
    // because 3 is not zero.
    const std::pair<ValueKind, ValueKind> pairs[] = {
        {ValueKind::Kind::Matrix, valueless(K::One)},
        {num(K::Float, 0.5), integer(-3)},
        {num(K::Float, 0.5), valueless(K::NaN)},
        {num(K::Ratio, 0.5), valueless(K::One)},
        {num(K::NonNegativeFloat, 0.5), natural(K::NonNegativeInteger, 4)},
        {natural(K::NonNegativeInteger, 3), valueless(K::Zero)},
        {num(K::Array, 0), num(K::Range, 0.1)},
        {num(K::Array, 0), natural(K::PositiveInteger, 3)},
        {Constant::mask(Mask::Mean), valueless(K::One)},
        {Constant::mask(Mask::Mean), valueless(K::NaN)},
        {integer(0), num(K::PositiveFloat, 2.0)},
    };
    for (const auto& [wide, narrow] : pairs) {
        EXPECT_TRUE(ValueKind::fit(wide, narrow)) << to_string(wide) << " <- " << to_string(narrow);
        EXPECT_FALSE(ValueKind::fit(narrow, wide)) << to_string(narrow) << " <- " << to_string(wide);
    }
}

TEST(FieldFit, NumericKinds) {
    // The expected side acts only as a kind and its payload sets no bound, so PositiveFloat with
    // payload 1 still takes Ratio(1e-300). The actual side is judged by its value too: Integer
    // takes Float(1e300) and PositiveFloat(2.0) but not infinity or Ratio(0.5). Ratio behaves as 0
    // to 1, so -0.0 and 1.0 fit while 1.5 and NaN do not. NonNegativeFloat and PositiveFloat
    // reject infinity, which Float accepts. One fits PositiveInteger(1) but not
    // NonNegativeInteger(1).
    check_fit_rows({
        // Float takes every numeric kind and NaN, but nothing else.
        {num(K::Float, 0), num(K::Float, NAN_VALUE), true},
        {num(K::Float, 0), num(K::Float, -INF), true},
        {num(K::Float, 0), natural(K::NonNegativeInteger, U64_MAX), true},
        {num(K::Float, 0), enum_of({1}), true},
        {num(K::Float, 0), str("1"), false},
        {num(K::Float, 0), Constant::mask(Mask::Mean), false},
        {num(K::Float, 0), num(K::Range, 0.5), false},
        // NonNegativeFloat.
        {num(K::NonNegativeFloat, 1), num(K::Float, 0.0), true},
        {num(K::NonNegativeFloat, 1), num(K::Float, -0.5), false},
        {num(K::NonNegativeFloat, 1), num(K::PositiveFloat, INF), false},
        {num(K::NonNegativeFloat, 1), num(K::Float, NAN_VALUE), false},
        {num(K::NonNegativeFloat, 1), integer(0), true},
        {num(K::NonNegativeFloat, 1), integer(-1), false},
        {num(K::NonNegativeFloat, 1), enum_of({5}, -1), false},
        {num(K::NonNegativeFloat, 1), valueless(K::Zero), true},
        {num(K::NonNegativeFloat, 1), valueless(K::NaN), false},
        // PositiveFloat.
        {num(K::PositiveFloat, 1), num(K::Float, 0.0), false},
        {num(K::PositiveFloat, 1), num(K::Ratio, 1e-300), true},
        {num(K::PositiveFloat, 1), num(K::PositiveFloat, INF), false},
        {num(K::PositiveFloat, 1), integer(1), true},
        {num(K::PositiveFloat, 1), integer(0), false},
        {num(K::PositiveFloat, 1), natural(K::NonNegativeInteger, 0), false},
        {num(K::PositiveFloat, 1), natural(K::NonNegativeInteger, 3), true},
        {num(K::PositiveFloat, 1), natural(K::PositiveInteger, 0), true},
        {num(K::PositiveFloat, 1), valueless(K::Zero), false},
        {num(K::PositiveFloat, 1), valueless(K::One), true},
        // Ratio.
        {num(K::Ratio, 0.5), num(K::Ratio, 1.0), true},
        {num(K::Ratio, 0.5), num(K::Float, -0.0), true},
        {num(K::Ratio, 0.5), num(K::PositiveFloat, 1.5), false},
        {num(K::Ratio, 0.5), num(K::Ratio, NAN_VALUE), false},
        {num(K::Ratio, 0.5), integer(1), true},
        {num(K::Ratio, 0.5), integer(2), false},
        {num(K::Ratio, 0.5), natural(K::NonNegativeInteger, 1), true},
        {num(K::Ratio, 0.5), natural(K::NonNegativeInteger, 2), false},
        {num(K::Ratio, 0.5), natural(K::PositiveInteger, 2), false},
        {num(K::Ratio, 0.5), valueless(K::Zero), true},
        {num(K::Ratio, 0.5), valueless(K::One), true},
        // Integer.
        {integer(0), num(K::PositiveFloat, 2.0), true},
        {integer(0), num(K::Ratio, 0.5), false},
        {integer(0), num(K::Float, 1e300), true},
        {integer(0), num(K::Float, INF), false},
        {integer(0), natural(K::NonNegativeInteger, U64_MAX), true},
        {integer(0), enum_of({3}, 3), true},
        {integer(0), valueless(K::NaN), false},
        {integer(0), Constant::boolean(true), false},
        // NonNegativeInteger.
        {natural(K::NonNegativeInteger, 0), num(K::Float, 3.0), true},
        {natural(K::NonNegativeInteger, 0), num(K::Float, -0.0), true},
        {natural(K::NonNegativeInteger, 0), num(K::Float, -1.0), false},
        {natural(K::NonNegativeInteger, 0), num(K::Float, 2.5), false},
        {natural(K::NonNegativeInteger, 0), integer(-1), false},
        {natural(K::NonNegativeInteger, 0), integer(0), true},
        {natural(K::NonNegativeInteger, 0), valueless(K::Zero), true},
        // PositiveInteger.
        {natural(K::PositiveInteger, 1), valueless(K::Zero), false},
        {natural(K::PositiveInteger, 1), valueless(K::One), true},
        {natural(K::PositiveInteger, 1), num(K::Float, 2.0), true},
        {natural(K::PositiveInteger, 1), num(K::Float, 0.0), false},
        {natural(K::PositiveInteger, 1), num(K::PositiveFloat, 2.5), false},
        {natural(K::PositiveInteger, 1), num(K::PositiveFloat, INF), false},
        {natural(K::PositiveInteger, 1), integer(5), true},
        {natural(K::PositiveInteger, 1), integer(0), false},
        {natural(K::PositiveInteger, 1), natural(K::NonNegativeInteger, 0), false},
        {natural(K::PositiveInteger, 1), natural(K::NonNegativeInteger, 1), true},
        {natural(K::PositiveInteger, 1), natural(K::PositiveInteger, 100), true},
        // Zero and One.
        {valueless(K::Zero), num(K::Float, -0.0), true},
        {valueless(K::Zero), num(K::Ratio, 0.5), false},
        {valueless(K::Zero), integer(0), true},
        {valueless(K::Zero), natural(K::NonNegativeInteger, 0), true},
        {valueless(K::Zero), natural(K::PositiveInteger, 0), false},
        {valueless(K::Zero), valueless(K::Zero), true},
        {valueless(K::Zero), valueless(K::One), false},
        {valueless(K::One), num(K::Ratio, 1.0), true},
        {valueless(K::One), integer(1), true},
        {valueless(K::One), natural(K::NonNegativeInteger, 1), false},
        {valueless(K::One), natural(K::PositiveInteger, 1), true},
        {valueless(K::One), natural(K::PositiveInteger, 2), false},
        {valueless(K::One), valueless(K::Zero), false},
        {valueless(K::One), valueless(K::One), true},
    });
}

TEST(FieldFit, EnumIntegerTakesMembersOfItsSet) {
    // The value 5 lies outside the range and has no effect; only {0, 1, 2} decides. An offered
    // enum fits when its own value is a member, so enum_of({7}, 2) fits and enum_of({0, 1, 2}, 9)
    // does not. The double 2.0 counts as a member, NonNegativeInteger(2) is rejected where
    // PositiveInteger(2) is accepted, and an empty range takes nothing.
    const ValueKind small = enum_of({2, 0, 1}, 5);  // value plays no part
    // These one-member sets test the 64-bit edges: the double 2^63 saturates to I64_MAX and fits,
    // while 2^64 and the unsigned I64_MAX + 1 fall outside.
    const ValueKind top = enum_of({I64_MAX});
    const ValueKind bottom = enum_of({I64_MIN});
    check_fit_rows({
        {small, natural(K::PositiveInteger, 2), true},
        {small, valueless(K::Zero), true},
        {small, valueless(K::One), true},
        {small, natural(K::PositiveInteger, 3), false},
        {small, num(K::Float, -1.0), false},
        {small, num(K::PositiveFloat, 2.0), true},
        {small, num(K::Ratio, 0.5), false},
        {small, num(K::Float, NAN_VALUE), false},
        {small, integer(1), true},
        {small, integer(5), false},
        {small, enum_of({7}, 2), true},
        {small, enum_of({0, 1, 2}, 9), false},
        {small, natural(K::NonNegativeInteger, 2), false},
        {small, valueless(K::NaN), false},
        {enum_of({1}), valueless(K::Zero), false},
        {enum_of({0}), valueless(K::One), false},
        {enum_of({}), valueless(K::Zero), false},
        // 2^63 saturates to the largest signed value; anything larger is out.
        {top, num(K::PositiveFloat, 9223372036854775808.0), true},
        {top, num(K::PositiveFloat, 18446744073709551616.0), false},
        {top, natural(K::PositiveInteger, static_cast<std::uint64_t>(I64_MAX)), true},
        {top, natural(K::PositiveInteger, static_cast<std::uint64_t>(I64_MAX) + 1), false},
        {bottom, num(K::Float, -9223372036854775808.0), true},
        {bottom, integer(I64_MIN), true},
    });
}

// Boolean, Driver, Mask, Range and String each take another of their kind whatever its payload.
// NaN takes only the NaN constant, not a Float holding NaN. Mask also takes enum_of({0}) but not a
// driver or the text mean. Range refuses a Ratio and a three-element array. Array takes a single
// number but no set, and Set takes only sets.
TEST(FieldFit, OtherConstantKinds) {
    check_fit_rows({
        {Constant::boolean(false), Constant::boolean(true), true},
        {Constant::boolean(false), valueless(K::One), false},
        {valueless(K::NaN), valueless(K::NaN), true},
        {valueless(K::NaN), num(K::Float, NAN_VALUE), false},
        {Constant::mask(Mask::Mean), Constant::mask(Mask::NearestBound), true},
        {Constant::mask(Mask::Mean), enum_of({0}), true},
        {Constant::mask(Mask::Mean), Constant::driver(Driver::Gaussian), false},
        {Constant::mask(Mask::Mean), str("mean"), false},
        {Constant::driver(Driver::Cauchy), Constant::driver(Driver::Uniform), true},
        {Constant::driver(Driver::Cauchy), valueless(K::One), false},
        {num(K::Range, 0.1), num(K::Range, 0.7), true},
        {num(K::Range, 0.1), num(K::Ratio, 0.1), false},
        {num(K::Range, 0.1), array({0, 1, 0.1}), false},
        {array({}), array({1, 2}), true},
        {array({}), num(K::Float, -2), true},
        {array({}), valueless(K::NaN), false},
        {array({}), set({1, 2}), false},
        {set({}), set({1, 2}), true},
        {set({}), array({1, 2}), false},
        {str("a"), str("b"), true},
        {str("a"), Constant::boolean(true), false},
    });
}

// ---- Rendering ---------------------------------------------------------------------------------

TEST(Render, EveryKind) {
    // A data kind renders as its bare name, and a constant renders as Constant(...) around its own
    // rendering. An EnumInteger's range prints sorted and deduplicated, so {2, 0, 1, 2} shows as
    // {0, 1, 2}, while its value prints as given even when it lies outside the range.
    struct Row {
        ValueKind field;
        std::string_view rendered;
    };
    const Row rows[] = {
        {ValueKind::Kind::Matrix, "Matrix"},
        {ValueKind::Kind::Vector, "Vector"},
        {ValueKind::Kind::Group, "Group"},
        {ValueKind::Kind::Symbol, "Symbol"},
        {ValueKind::Kind::Universe, "Universe"},
        {num(K::Float, -3.5), "Constant(Float(-3.5))"},
        {num(K::NonNegativeFloat, 0), "Constant(NonNegativeFloat(0.0))"},
        {num(K::PositiveFloat, 1e16), "Constant(PositiveFloat(1e16))"},
        {num(K::Ratio, 0.25), "Constant(Ratio(0.25))"},
        {integer(I64_MIN), "Constant(Integer(-9223372036854775808))"},
        {natural(K::NonNegativeInteger, 0), "Constant(NonNegativeInteger(0))"},
        {natural(K::PositiveInteger, U64_MAX), "Constant(PositiveInteger(18446744073709551615))"},
        {valueless(K::Zero), "Constant(Zero)"},
        {valueless(K::One), "Constant(One)"},
        {enum_of({2, 0, 1, 2}), "Constant(EnumInteger { range: {0, 1, 2}, value: 0 })"},
        {enum_of({5, -3}, -3), "Constant(EnumInteger { range: {-3, 5}, value: -3 })"},
        {enum_of({}, 4), "Constant(EnumInteger { range: {}, value: 4 })"},
        {Constant::boolean(true), "Constant(Boolean(true))"},
        {Constant::boolean(false), "Constant(Boolean(false))"},
        {valueless(K::NaN), "Constant(NaN)"},
        {Constant::mask(Mask::NearestBound), "Constant(Mask(NearestBound))"},
        {Constant::mask(Mask::Mean), "Constant(Mask(Mean))"},
        {Constant::driver(Driver::Gaussian), "Constant(Driver(Gaussian))"},
        {Constant::driver(Driver::Uniform), "Constant(Driver(Uniform))"},
        {Constant::driver(Driver::Cauchy), "Constant(Driver(Cauchy))"},
        {num(K::Range, 0.1), "Constant(Range(0.1))"},
        {array({1.0, 2.5}), "Constant(Array([1.0, 2.5]))"},
        {array({}), "Constant(Array([]))"},
        {set({NAN_VALUE, -INF, 1e-5}), "Constant(Set([NaN, -inf, 1e-5]))"},
        {str("usa"), "Constant(String(\"usa\"))"},
        {str("say \"hi\"\\\n"), "Constant(String(\"say \\\"hi\\\"\\\\\\n\"))"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(to_string(row.field), row.rendered);
    }
    // Driver and Mask names also render on their own, without the Constant wrapper.
    EXPECT_EQ(to_string(Driver::Cauchy), "Cauchy");
    EXPECT_EQ(to_string(Mask::NearestBound), "NearestBound");
}

TEST(Render, FloatsAreShortestRoundTrip) {
    struct Row {
        double value;
        std::string_view rendered;
    };
    // Here values from 1e-4 up to below 1e16 print in plain notation, with .0 added to integral
    // ones, and values outside that range print in exponent form with no + sign or .0. So 1e-4
    // gives 0.0001 but 9.99e-5 stays 9.99e-5, and 9999999999999998.0 stays plain while 1e16
    // becomes 1e16. The digits are the fewest that parse back to the same double, so 1/3 shows
    // sixteen.
    const Row rows[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.25, "0.25"},
        {-3.5, "-3.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {100000.0, "100000.0"},
        {123456789.125, "123456789.125"},
        {1e-4, "0.0001"},
        {9.99e-5, "9.99e-5"},
        {-1.5e-5, "-1.5e-5"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-2e20, "-2e20"},
        {1.25e100, "1.25e100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {NAN_VALUE, "NaN"},
        {INF, "inf"},
        {-INF, "-inf"},
    };
    for (const Row& row : rows) {
        std::string out;
        render_float(out, row.value);
        EXPECT_EQ(out, row.rendered) << "value " << row.rendered;
        // Only finite values are parsed back, because the NaN that parse_float returns never
        // compares equal.
        if (std::isfinite(row.value)) {
            EXPECT_EQ(parse_float(out), row.value) << "round trip of " << out;
        }
    }
}

TEST(Render, QuotedTextEscapes) {
    struct Row {
        std::string_view text;
        std::string_view rendered;
    };
    const Row rows[] = {
        {"usa", "\"usa\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"it's", "\"it's\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string_view("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\xC2\x85\xC2\x9F\xC2\xA0\xC2\xAD", "\"\\u{85}\\u{9f}\\u{a0}\\u{ad}\""},
        {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", "\"\\u{200b}\\u{2028}\\u{feff}\""},
        {"\xEE\x80\x80\xEF\xBF\xBF", "\"\\u{e000}\\u{ffff}\""},
        // Unassigned code points: U+0378, U+086B beside the assigned U+0860, U+E0000, U+10FFFD
        // (private use), and U+0377 and U+1F600, assigned and printable.
        {"\xCD\xB8", "\"\\u{378}\""},
        {"\xE0\xA1\xA0\xE0\xA1\xAB", "\"\xE0\xA1\xA0\\u{86b}\""},
        {"\xF3\xA0\x80\x80\xF4\x8F\xBF\xBD", "\"\\u{e0000}\\u{10fffd}\""},
        {"\xCD\xB7\xF0\x9F\x98\x80", "\"\xCD\xB7\xF0\x9F\x98\x80\""},
        {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
        {"\xFF" "a\xC3", "\"\xEF\xBF\xBD" "a\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Row& row : rows) {
        std::string out;
        render_quoted(out, row.text);
        EXPECT_EQ(out, row.rendered) << "text: " << row.text;
    }
}

// ---- Payload readers ---------------------------------------------------------------------------

TEST(ConstantNumericValue, CountsAndBoundsOnly) {
    struct Row {
        Constant constant;
        std::optional<Number> value;
    };
    // numeric_value yields a Number only for Float, PositiveFloat, Ratio, Integer,
    // PositiveInteger, EnumInteger, Zero and One; NonNegative kinds, NaN, Range, Boolean and
    // String give nullopt. The variant's alternative is compared as well: Integer, EnumInteger,
    // Zero and One yield int64, PositiveInteger yields uint64, and the float kinds yield double.
    const Row rows[] = {
        {Constant::number(K::Float, -2.5), -2.5},
        {Constant::number(K::PositiveFloat, 7.5), 7.5},
        {Constant::number(K::Ratio, 0.5), 0.5},
        {Constant::integer(-4), std::int64_t{-4}},
        {Constant::natural(K::PositiveInteger, 9), std::uint64_t{9}},
        {Constant::natural(K::PositiveInteger, U64_MAX), U64_MAX},
        {Constant::enum_integer({1, 2}, 2), std::int64_t{2}},
        {Constant::valueless(K::Zero), std::int64_t{0}},
        {Constant::valueless(K::One), std::int64_t{1}},
        {Constant::number(K::NonNegativeFloat, 3.0), std::nullopt},
        {Constant::natural(K::NonNegativeInteger, 3), std::nullopt},
        {Constant::valueless(K::NaN), std::nullopt},
        {Constant::number(K::Range, 0.5), std::nullopt},
        {Constant::boolean(true), std::nullopt},
        {Constant::string("5"), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.constant.numeric_value(), row.value) << to_string(row.constant);
    }
}

// Integers compare as integers, a float against an integer without rounding the integer.
TEST(NumberCompare, IsExact) {
    using O = std::partial_ordering;
    // Above 2^53 doubles no longer hold every integer, so comparing 2^53 + 1 with 2^53 shows
    // whether the integer was rounded. 2^63 and 2^64 sit just past the largest int64 and uint64.
    // Mixed signed and unsigned values compare by value, so -1 is less than U64_MAX. I64_MIN
    // equals the double -2^63 exactly, 0 equals -0.0, and NaN on either side is unordered.
    constexpr double TWO_53 = 9007199254740992.0;
    constexpr double TWO_63 = 9223372036854775808.0;
    constexpr double TWO_64 = 18446744073709551616.0;
    struct Row {
        Number a, b;
        O expected;
    };
    const Row rows[] = {
        {std::uint64_t{9007199254740993}, std::uint64_t{9007199254740992}, O::greater},
        {std::int64_t{I64_MAX}, std::uint64_t{9223372036854775808u}, O::less},
        {std::int64_t{I64_MAX - 1}, std::int64_t{I64_MAX}, O::less},
        {std::int64_t{-1}, U64_MAX, O::less},
        {std::int64_t{I64_MIN}, std::uint64_t{0}, O::less},
        {std::uint64_t{9007199254740993}, TWO_53, O::greater},  // the integer is not rounded to 2^53
        {TWO_53, std::uint64_t{9007199254740993}, O::less},
        {std::int64_t{I64_MAX}, TWO_63, O::less},
        {U64_MAX, TWO_64, O::less},
        {U64_MAX, 1e300, O::less},
        {std::int64_t{I64_MIN}, -TWO_63, O::equivalent},
        {std::int64_t{I64_MIN}, -1e300, O::greater},
        {std::int64_t{2}, 2.5, O::less},
        {std::int64_t{-2}, -2.5, O::greater},
        {std::int64_t{3}, 3.0, O::equivalent},
        {std::int64_t{0}, -0.0, O::equivalent},
        {std::int64_t{1}, NAN_VALUE, O::unordered},
        {NAN_VALUE, std::uint64_t{1}, O::unordered},
        {0.5, 0.25, O::greater},
        {NAN_VALUE, NAN_VALUE, O::unordered},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(compare(row.a, row.b), row.expected) << row.a.index() << " against " << row.b.index();
    }
}

TEST(NumberAsCount, UnsignedSixtyFourBitsExactly) {
    struct Row {
        Number number;
        std::optional<std::uint64_t> count;
    };
    // In these rows as_count succeeds only for whole, non-negative values: 5.0 gives 5, and the
    // double 2^64 saturates to U64_MAX. Twice 2^64 is refused, as are -1, 5.5 and NaN, while 2^53
    // + 1 held as uint64 comes through exactly.
    const Row rows[] = {
        {std::int64_t{0}, 0},
        {std::int64_t{-1}, std::nullopt},
        {std::int64_t{I64_MAX}, std::uint64_t{I64_MAX}},
        {std::uint64_t{9007199254740993}, 9007199254740993u},
        {U64_MAX, U64_MAX},
        {5.0, 5},
        {5.5, std::nullopt},
        {-1.0, std::nullopt},
        {18446744073709551616.0, U64_MAX},  // 2^64 saturates
        {36893488147419103232.0, std::nullopt},
        {NAN_VALUE, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(as_count(row.number), row.count) << row.number.index();
}

TEST(EnumIntegerSet, SortedUniqueAndSearchable) {
    // The range is sorted with duplicates dropped, so {9, -1, 9, 3, -1} keeps -1, 3 and 9.
    // contains is true for exactly those, and false for values between members and for the int64
    // extremes.
    const Constant c = Constant::enum_integer({9, -1, 9, 3, -1}, 3);
    const EnumInteger& e = c.as_enum();
    EXPECT_EQ(e.range, (std::vector<std::int64_t>{-1, 3, 9}));
    for (std::int64_t v : e.range) EXPECT_TRUE(e.contains(v)) << v;
    for (std::int64_t v : {I64_MIN, std::int64_t{-2}, std::int64_t{0}, std::int64_t{4}, std::int64_t{10}, I64_MAX}) EXPECT_FALSE(e.contains(v)) << v;
}

}  // namespace
}  // namespace zephlar
