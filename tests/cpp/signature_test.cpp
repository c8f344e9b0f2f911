// Signature texts of operators, as hover texts, help lines and the Python catalogue show them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "field/field.h"
#include "operator/operator.h"
#include "operator/signature.h"

namespace zephlar {
namespace {

// One expected rendering per operator name; string_view keeps the table constexpr.
struct SignatureCase {
    std::string_view name;
    std::string_view text;
};

// One row per shape of signature: fixed arity, window, grouping, n-ary with and without keywords,
// required keywords, each kind of default.
constexpr SignatureCase SIGNATURES[] = {
    {"abs", "abs(x: matrix) -> matrix"},
    {"ts_mean", "ts_mean(x: matrix, d: positive integer) -> matrix"},
    {"ts_corr", "ts_corr(x: matrix, y: matrix, d: positive integer) -> matrix"},
    {"ts_triple_corr", "ts_triple_corr(x: matrix, y: matrix, z: matrix, d: positive integer) -> matrix"},
    {"group_neutralize", "group_neutralize(x: matrix, group: group) -> matrix"},
    {"group_cartesian_product", "group_cartesian_product(group1: group, group2: group) -> group"},
    {"vec_avg", "vec_avg(x: vector) -> matrix"},
    {"ts_step", "ts_step(n: integer) -> matrix"},
    {"max", "max(x1: matrix, x2: matrix, ...) -> matrix"},
    {"add", "add(x1: matrix, x2: matrix, ..., filter: boolean = false) -> matrix"},
    {"ts_rank_gmean_amean_diff",
     "ts_rank_gmean_amean_diff(x1: matrix, x2: matrix, ..., lookback: positive integer) -> matrix"},
    {"rank", "rank(x: matrix, rate: 0 or 2 = 2) -> matrix"},
    {"ts_returns", "ts_returns(x: matrix, d: positive integer, mode: 1 or 2 = 1) -> matrix"},
    {"ts_regression",
     "ts_regression(x: matrix, y: matrix, d: positive integer, lag: non-negative integer = 0, "
     "rettype: integer from 0 to 9 = 0) -> matrix"},
    {"ts_rank", "ts_rank(x: matrix, d: positive integer, constant: number = 0.0) -> matrix"},
    {"round_down", "round_down(x: matrix, f: number = 1) -> matrix"},
    {"hump", "hump(x: matrix, hump: positive number = 0.01) -> matrix"},
    {"ts_target_tvr_decay",
     "ts_target_tvr_decay(x: matrix, lambda_min: non-negative number = 0, lambda_max: non-negative number = 1, "
     "target_tvr: number from 0 to 1) -> matrix"},
    {"quantile",
     "quantile(x: matrix, driver: gaussian, uniform or cauchy = gaussian, sigma: positive number = 1.0) -> matrix"},
    {"kth_element",
     "kth_element(x: matrix, d: positive integer, k: positive integer, ignore: set of numbers = \"NaN\") -> matrix"},
    {"clamp",
     "clamp(x: matrix, lower: number, upper: number, inverse: boolean = false, mask: mask = nan) -> matrix"},
    {"bucket",
     "bucket(x: matrix, range: range = nan, buckets: list of numbers = nan, skipBoth: boolean = false, "
     "NaNGroup: boolean = false) -> group"},
    {"filter", "filter(x: matrix, h: list of numbers, t: list of numbers) -> matrix"},
};

// Each row is looked up by name and rendered whole. Keyword defaults follow "=", n-ary operators
// show x1, x2, ..., and required keywords such as lookback and target_tvr have no default.
TEST(Signature, RendersEachShape) {
    for (const auto& row : SIGNATURES) {
        // A null pointer means the name was not found; the ASSERT stops before *op would read it.
        const Operator* op = get_operator(row.name);
        ASSERT_NE(op, nullptr) << row.name;
        EXPECT_EQ(signature(*op), row.text) << row.name;
    }
}

// Every operator's positional names are distinct identifiers, one per listed kind (two for an
// n-ary operator), and the signature starts with the name and ends with the result.
TEST(Signature, EveryOperatorHasDistinctPositionalNames) {
    for (const Operator* op : all_operators()) {
        const auto names = positional_names(*op);
        // A negative arity marks an n-ary operator, which lists two positional names followed by
        // "..."; otherwise there is one name per entry in params.
        EXPECT_EQ(names.size(), op->arity < 0 ? 2u : op->params.size()) << op->name;
        const std::set<std::string> distinct(names.begin(), names.end());
        EXPECT_EQ(distinct.size(), names.size()) << op->name;
        for (const auto& name : names) {
            ASSERT_FALSE(name.empty()) << op->name;
            // The first character must be a lowercase ASCII letter; later characters are not
            // checked.
            EXPECT_TRUE(name[0] >= 'a' && name[0] <= 'z') << op->name << ": " << name;
            // No positional name may repeat a keyword's name, so every name in a signature is
            // unique.
            for (const auto& keyword : op->kw_params) EXPECT_NE(name, keyword.name) << op->name;
        }
        const std::string text = signature(*op);
        // The signature must start with the operator name and "(" and end with the result kind, in
        // the same plain_kind wording used for parameters.
        EXPECT_EQ(text.substr(0, op->name.size() + 1), std::string(op->name) + "(") << text;
        EXPECT_TRUE(text.ends_with(") -> " + plain_kind(op->result))) << text;
    }
}

// A constant paired with the text a signature shows for it as a default.
struct LiteralCase {
    Constant value;
    std::string_view text;
};

// A default is shown as one would write it, and that text reads back to a constant shown the same.
TEST(Signature, DefaultsAreWrittenAsInAnAlpha) {
    // Strings and lists are written in double quotes, lists as comma-separated numbers; NaN,
    // drivers and masks are written as bare words.
    const LiteralCase cases[] = {
        {Constant::boolean(true), "true"},
        {Constant::number(Constant::Kind::Float, 0.5), "0.5"},
        {Constant::integer(-3), "-3"},
        {Constant::natural(Constant::Kind::PositiveInteger, 5), "5"},
        {Constant::valueless(Constant::Kind::NaN), "nan"},
        {Constant::driver(Driver::Cauchy), "cauchy"},
        {Constant::mask(Mask::NearestBound), "nearest_bound"},
        {Constant::mask(Mask::Mean), "mean"},
        {Constant::list(Constant::Kind::Array, {1.0, 2.5}), "\"1.0, 2.5\""},
        {Constant::string("it's"), "\"it's\""},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(literal_text(row.value), row.text);
        // Reading the text back with Constant::from and rendering it again must leave the text
        // unchanged. For "nan" or "-3", this checks that the reader picks a kind that renders the
        // same way.
        EXPECT_EQ(literal_text(Constant::from(row.text)), row.text);
    }
}

// Up to three values are listed in words, while consecutive runs of three or more become a range.
// So {0, 1, 2} reads "integer from 0 to 2", but {1, 2, 5} is listed.
TEST(Signature, EnumeratedIntegersInWords) {
    const std::pair<std::vector<std::int64_t>, std::string_view> cases[] = {
        {{0, 2}, "0 or 2"},
        {{1, 2, 5}, "1, 2 or 5"},
        {{3}, "3"},
        {{0, 1, 2}, "integer from 0 to 2"},
        {{-1, 0, 1, 2}, "integer from -1 to 2"},
    };
    for (const auto& [values, text] : cases) {
        // The first value is passed in as the default, and none of the expected texts show it.
        EXPECT_EQ(plain_kind(ValueKind(Constant::enum_integer(values, values.front()))), text);
    }
}

}  // namespace
}  // namespace zephlar
