#include "normal/normal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "parser/parser.h"

namespace zephlar {
namespace {

NormalForm normal(std::string_view text, int level) {
    auto alpha = parse(text);
    EXPECT_TRUE(alpha.has_value()) << text << "\n" << (alpha ? "" : alpha.error().display());
    if (!alpha) return {};
    return normalize(*alpha, level);
}

struct Case {
    int level;
    std::string_view input;
    std::string_view canonical;
    std::string_view rewrites;  // space-separated, in the order listed
};

std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::string_view name : names) {
        if (!out.empty()) out += ' ';
        out += name;
    }
    return out;
}

// Each row: the canonical text, the rewrites listed, and that the canonical text is accepted and
// is its own normal form with the same fingerprint.
const Case CASES[] = {
    // level 0: layout, parentheses, constants, keywords
    {0, "  a+b  // note", "a + b", ""},
    {0, "((a)) * (b)", "a * b", "drop-parentheses"},
    {0, "(a + b) * c", "(a + b) * c", ""},
    {0, "a - (b - c)", "a - (b - c)", ""},
    {0, "(a - b) - c", "a - b - c", "drop-parentheses"},
    {0, "a + (b + c)", "a + (b + c)", ""},
    {0, "(-a) + b", "(-a) + b", ""},
    {0, "-a + b", "-a + b", ""},
    {0, "-(a + b)", "-a + b", "drop-parentheses"},
    // A prefix operand's parentheses count as needed where it is not known what follows them.
    {0, "a * (-b)", "a * -b", ""},
    {0, "a * (-b) + c", "a * (-b) + c", ""},
    {0, "(a ? b : c) + d", "(a ? b : c) + d", ""},
    {0, "(a ? b : c) ? d : (e ? f : g)", "(a ? b : c) ? d : e ? f : g", "drop-parentheses"},
    {0, "ts_mean(close, 20.0) + ts_mean(close, 2e1)", "ts_mean(close, 20) + ts_mean(close, 20)", ""},
    {0, "f(x, '-5', 'TRUE', nan_value)", "f(x, '-5', 'true', nan_value)", ""},
    {0, "f((a == b), 1)", "f((a == b), 1)", ""},
    {0, "f((a) == b)", "f((a == b))", "drop-parentheses"},
    {0, "f(1 == a)", "f(1 == a)", ""},
    {0, "rank(x, rate=2)", "rank(x)", "drop-default-keyword"},
    {0, "rank(x, rate=0.0)", "rank(x, rate=0)", ""},
    {0, "ts_regression(y, x, 20, rettype=2, lag=1)", "ts_regression(y, x, 20, lag=1, rettype=2)", "keyword-order"},
    {0, "to_nan(x, value=-1.0, reverse=TRUE)", "to_nan(x, value=-1, reverse=true)", ""},
    {0, "group_rank(x, bucket(rank(x), range=\"0, 1, 0.25\"))", "group_rank(x, bucket(rank(x), range='0,1,0.25'))", ""},
    {0, "foo(x, b=1, a=\"it's\")", "foo(x, a=\"it's\", b=1)", "keyword-order"},
    {0, "x = close; y = x; y", "x = close; y = x; y", ""},
    // level 1: bindings
    {1, "x = ts_mean(close, 20); rank(x)", "rank(ts_mean(close, 20))", "inline-single-use"},
    {1, "x = close; unused = open; x", "close", "inline-single-use drop-unused-assignment"},
    {1, "m = rank(a); n = rank(b); n * m + m * n", "v0 = rank(b); v1 = rank(a); v0 * v1 + v1 * v0",
     "rename-variables"},
    {1, "d = 5; ts_mean(close, d) + d", "v0 = 5; ts_mean(close, v0) + v0", "rename-variables"},
    {1, "w = close + 1; ts_mean(close, w)", "v0 = close + 1; ts_mean(close, v0)", "rename-variables"},
    {1, "g = bucket(rank(x), range='0,1,0.1'); g", "v0 = bucket(rank(x), range='0,1,0.1'); v0", "rename-variables"},
    {1, "x = rank(a); x * x + v0", "v1 = rank(a); v1 * v1 + v0", "rename-variables"},
    {1, "x = a; x = x + 1; x", "a + 1", "inline-single-use"},
    {1, "y = x; x = close; y", "y = x; x = close; y", ""},
    {1, "x = a + b; x * c", "(a + b) * c", "inline-single-use"},
    // kept assignments of one value are one: otherwise two names would print for reads that
    // hash alike
    {1, "a = rank(x); b = rank(x); a / b - b / a", "v0 = rank(x); v0 / v0 - v0 / v0",
     "merge-equal-assignments rename-variables"},
    {1, "a = rank(x); b = rank(x); a / b - a / b", "v0 = rank(x); v0 / v0 - v0 / v0",
     "merge-equal-assignments rename-variables"},
    // level 2: commutative operands
    {2, "b + a", "a + b", "sort-operands"},
    {2, "c + (b + a)", "a + b + c", "drop-parentheses flatten sort-operands"},
    {2, "x = a + b; c + x", "a + b + c", "inline-single-use flatten sort-operands"},
    {2, "b > a", "a < b", "flip-comparison"},
    {2, "a >= b", "b <= a", "flip-comparison"},
    {2, "b - a", "b - a", ""},
    {2, "(b == a) == c", "c == (a == b)", "drop-parentheses sort-operands"},
    {2, "max(b, a, c) * min(z, y)", "min(y, z) * max(a, b, c)", "sort-operands"},
    {2, "ts_corr(y, x, 20)", "ts_corr(y, x, 20)", ""},
    {2, "2 * close", "close * 2", "sort-operands"},
    {2, "rank(b) && a || c", "c || a && rank(b)", "sort-operands"},
    {2, "a = rank(x); b = rank(y); a - b + b * a", "v0 = rank(x); v1 = rank(y); v0 - v1 + v0 * v1",
     "rename-variables sort-operands"},
    {2, "a = rank(x); b = rank(y); a - b + a * b", "v0 = rank(x); v1 = rank(y); v0 - v1 + v0 * v1", "rename-variables"},
    // an inlined chain as the first operand reads as written: nothing is flattened
    {2, "t = close * close; t * 1", "close * close * 1", "inline-single-use"},
    // level 3: folding
    {3, "close * (2 + 3)", "close * 5", "fold-constants"},
    // beside other operands numbers stay apart: `x + 1 + 2` is not `x + 3` for x = 2^53
    {3, "1 + close + 2", "close + 1 + 2", "sort-operands"},
    // and `x * 0.5 * 2` is not `x` for the least subnormal x
    {3, "close * 0.5 * 2", "close * 0.5 * 2", ""},
    {3, "close * (2 + 2) * (0.5 - 0.5)", "close * 0 * 4", "sort-operands fold-constants"},
    {3, "--close", "close", "drop-double-negation"},
    {3, "+close", "close", "drop-unary-plus"},
    // a chain that loses the `--` or `+` in front of it joins the chain around it
    {3, "x && --(y && z)", "x && y && z", "drop-parentheses flatten drop-double-negation"},
    {3, "x + +(y + z)", "x + y + z", "drop-parentheses flatten drop-unary-plus"},
    // `x + 0` is 0 for x = -0; `x + -0` is x for every x, and a folded -0 keeps its sign
    {3, "close * 1 + 0", "close + 0", "drop-multiply-by-one"},
    {3, "1 / (close + 0) + 1 / close", "1 / close + 1 / (close + 0)", "sort-operands"},
    {3, "close + -0 + 1 * -0", "close", "fold-constants drop-add-zero"},
    {3, "1 / (0 * -1)", "1 / -0", "fold-constants"},
    {3, "-0 - 0", "-0", "fold-constants"},
    {3, "0 + -0", "0", "fold-constants"},
    {3, "close - close", "close - close", ""},
    {3, "2 - 5", "-3", "fold-constants"},
    {3, "1 / 0", "1 / 0", ""},
    {3, "-(2 - 5)", "3", "drop-parentheses fold-constants drop-double-negation"},
    {3, "0.1 + 0.2", "0.30000000000000004", "fold-constants"},
};

class NormalCases : public ::testing::TestWithParam<Case> {};

TEST_P(NormalCases, CanonicalTextRewritesAndFixedPoint) {
    const Case& c = GetParam();
    const NormalForm form = normal(c.input, c.level);
    EXPECT_EQ(form.text, c.canonical) << c.input;
    EXPECT_EQ(joined(form.rewrites), c.rewrites) << c.input;
    const NormalForm again = normal(form.text, c.level);
    EXPECT_EQ(again.text, form.text) << c.input;
    EXPECT_EQ(again.fingerprint, form.fingerprint) << c.input;

    // The thread's reused form and the fingerprint alone give the same.
    const auto alpha = parse(c.input);
    ASSERT_TRUE(alpha.has_value());
    const NormalForm& reused = normalize_reusing(*alpha, c.level);
    EXPECT_EQ(reused.text, form.text) << c.input;
    EXPECT_EQ(reused.fingerprint, form.fingerprint) << c.input;
    EXPECT_EQ(reused.rewrites, form.rewrites) << c.input;
    EXPECT_EQ(fingerprint(*alpha, c.level), form.fingerprint) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Table, NormalCases, ::testing::ValuesIn(CASES));

// Spellings of one constant: each pair has one canonical text; the constant it reads as is the
// original's.
TEST(NormalConstants, OneSpellingPerKindAndValue) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"f(20.0)", "f(20)"},
        {"f(2e1)", "f(20)"},
        {"f(-0.0)", "f(-0)"},  // a prefix minus over Zero, not a constant
        {"f('-0.0')", "f(0)"},
        {"f(0.50)", "f(0.5)"},
        {"f(1e-5)", "f(1e-5)"},
        {"f(1e20)", "f(1e20)"},
        {"f(9223372036854775808)", "f(9223372036854775808)"},
        {"f('-7.0')", "f('-7')"},
        {"f('-2.5')", "f('-2.5')"},
        {"f('NaN')", "f('nan')"},
        {"f(\"Gaussian\")", "f('gaussian')"},
        {"f('0, 1, 0.25')", "f('0,1,0.25')"},
        {"f('0.0, 1, 0.5')", "f('0.0,1.0,0.5')"},
        {"f('1, nan, inf')", "f('1.0,NaN,inf')"},
        {"f('1 2  3')", "f('1.0 2.0 3.0')"},
        {"f('USA')", "f('usa')"},
        {"f(\"it's\")", "f(\"it's\")"},
        {"f(' ab\\ ')", "f('ab\\ ')"},
        {"f('a\"b\\'c')", "f('a\"b\\'c')"},
        {"f(1e400)", "f('1e400')"},
        {"f(x, k=1e400)", "f(x, k='1e400')"},
        {"f(x, k='-3')", "f(x, k=-3)"},
        {"f(x, k='false')", "f(x, k=false)"},
    };
    for (const auto& [input, canonical] : rows) {
        const NormalForm form = normal(input, 0);
        EXPECT_EQ(form.text, canonical) << input;
        auto original = parse(input);
        auto reread = parse(form.text);
        ASSERT_TRUE(reread.has_value()) << form.text;
        const Expr a = original->signal(), b = reread->signal();
        if (a.arg(0).kind() == ExprKind::Constant) {
            EXPECT_EQ(to_string(a.arg(0).constant()), to_string(b.arg(0).constant())) << input;
        }
        if (a.kw_args().size() == 1) {
            EXPECT_EQ(to_string(a.kw_args()[0].value), to_string(b.kw_args()[0].value)) << input;
        }
    }
}

// A float constant is spelled as render_float writes its value, whether or not it has few
// decimals: random short decimals around the shortcut's bounds and random doubles of full length.
TEST(NormalConstants, FloatsAreSpelledAsRenderFloatWritesThem) {
    std::mt19937_64 random(14);
    std::vector<double> values;
    for (int i = 0; i < 6000; ++i) {
        const auto digits = static_cast<double>(random() % static_cast<std::uint64_t>(std::pow(10.0, random() % 10 + 1)));
        values.push_back(digits / std::pow(10.0, static_cast<double>(random() % 12)));
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80)));
    }
    for (double v : {1e-4, 0.000099999, 999999.5, 1e6 - 1e-6, 1e6, 0.1 + 0.2, 2.675, 1.005, 123456.789012}) {
        values.push_back(v);
    }
    std::size_t floats = 0;
    for (double v : values) {
        std::string literal;
        render_float(literal, v);
        const std::string text = "f(" + literal + ")";
        auto alpha = parse(text);
        ASSERT_TRUE(alpha.has_value()) << text;
        const Constant& c = alpha->signal().arg(0).constant();
        using K = Constant::Kind;
        if (c.kind() != K::Float && c.kind() != K::PositiveFloat && c.kind() != K::NonNegativeFloat &&
            c.kind() != K::Ratio) {
            continue;
        }
        ++floats;
        std::string expected = "f(";
        render_float(expected, c.as_double());
        expected += ")";
        ASSERT_EQ(normalize(*alpha, 0).text, expected) << text;
    }
    EXPECT_GT(floats, values.size() / 2);
}

TEST(NormalFingerprint, EqualExactlyWhenCanonicalTextsAreEqual) {
    const std::vector<std::string_view> same = {"a + b * 2", "(2 * b) + a", "x = b * 2.0; a + x", "b*2+a // c"};
    const Hash128 first = normal(same[0], 2).fingerprint;
    for (std::string_view text : same) EXPECT_EQ(normal(text, 2).fingerprint, first) << text;
    EXPECT_EQ(first.hex().size(), 32u);
    const std::vector<std::string_view> different = {"a - b * 2", "b * 2 - a", "a + b * 3", "a + c * 2",
                                                     "ts_corr(a, b, 5)", "ts_corr(b, a, 5)"};
    std::vector<Hash128> seen;
    for (std::string_view text : different) {
        const Hash128 h = normal(text, 2).fingerprint;
        for (const Hash128& other : seen) EXPECT_NE(h, other) << text;
        seen.push_back(h);
    }
}

TEST(NormalDepth, LongChainsAndDeepPrefixesNeedNoStack) {
    std::string sum = "x0", difference = "x0", negation = "x";
    for (int i = 1; i < 200000; ++i) {
        sum += " + x" + std::to_string(i % 1000);
        difference += " - y";
    }
    negation.insert(0, std::string(200000, '-'));
    for (const std::string& text : {sum, difference, negation}) {
        for (int level = 0; level <= 3; ++level) {
            const NormalForm form = normal(text, level);
            EXPECT_EQ(normal(form.text, level).fingerprint, form.fingerprint);
        }
    }
}

TEST(NormalSimilarity, LargestSharedSubtreeByHash) {
    auto alpha = parse("rank(ts_mean(close, 20)) * volume");
    auto one = parse("zscore(ts_mean(close, 20.0))");
    auto two = parse("ts_mean(open, 20) + volume");
    const Alpha* references[] = {&*two, &*one};
    const SharedSubtree shared = largest_shared_subtree(*alpha, references);
    EXPECT_EQ(shared.size, 3u);
    EXPECT_EQ(shared.text, "ts_mean(close, 20)");
    EXPECT_EQ(shared.reference, 1u);
    auto none = parse("open");
    const Alpha* nothing[] = {&*none};
    EXPECT_EQ(largest_shared_subtree(*alpha, nothing).size, 0u);
}

}  // namespace
}  // namespace zephlar
