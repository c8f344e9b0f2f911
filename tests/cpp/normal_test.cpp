/*
 * Tests the normal form of parsed alphas: its canonical text, the names of the rewrites it
 * applied, and its 128-bit fingerprint at levels 0 to 3. A golden table file drives most cases.
 * Each canonical text is parsed again to check that it is its own normal form, and
 * normalize_reusing and fingerprint must agree with normalize. Further tests pin down how
 * constants are spelled, including floats against render_float. Others check when fingerprints are
 * equal, that very deep inputs normalize, and what largest_shared_subtree finds across several
 * references.
 */
#include "normal/normal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "parser/parser.h"

namespace zephlar {
namespace {

// Parses, then normalizes at `level`. On a parse failure it records a test failure with the error
// display and returns a default NormalForm, so the caller's later checks still run.
NormalForm normal(std::string_view text, int level) {
    auto alpha = parse(text);
    EXPECT_TRUE(alpha.has_value()) << text << "\n" << (alpha ? "" : alpha.error().display());
    if (!alpha) return {};
    return normalize(*alpha, level);
}

// Joins names with single spaces and gives an empty string for no names, the same layout the table
// uses after "rewrites:".
std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::string_view name : names) {
        if (!out.empty()) out += ' ';
        out += name;
    }
    return out;
}

// The table of cases, in golden/normal_cases.txt: each case a line `LEVEL INPUT`, then
// `= CANONICAL` and `rewrites: NAMES`; lines beginning with `#` and empty lines are kept as they
// are. With ZEPHLAR_REGOLD=1 the file is written anew with what the normal form gives.
TEST(NormalGolden, TableOfCases) {
    // The path is taken from this source file, so the table is found in the source tree whatever
    // the working directory.
    const std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / "golden" / "normal_cases.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    const char* regold = std::getenv("ZEPHLAR_REGOLD");
    // Only the exact value "1" turns on writing; an unset variable or any other value means
    // comparing against the table.
    const bool writing = regold != nullptr && std::string_view(regold) == "1";
    std::string written, line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    std::size_t cases = 0;
    // Each case takes three lines (head, "= " line, "rewrites:" line), so the loop steps one line
    // here and two more at the end of the body.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& head = lines[i];
        if (head.empty() || head[0] == '#') {
            written += head + "\n";
            continue;
        }
        // The head must be a level digit 0 to 3, a space, and a non-empty input: "2 a + b" gives
        // level 2 and input "a + b".
        ASSERT_TRUE(head.size() > 2 && head[0] >= '0' && head[0] <= '3' && head[1] == ' ') << path << ":" << i + 1;
        ASSERT_TRUE(i + 2 < lines.size() && lines[i + 1].starts_with("= ") && lines[i + 2].starts_with("rewrites:"))
            << path << ":" << i + 1;
        const int level = head[0] - '0';
        const std::string input = head.substr(2);
        // Cuts the nine characters of "rewrites:" and then at most one space, so "rewrites: A B"
        // gives "A B" and a bare "rewrites:" gives "".
        std::string rewrites = lines[i + 2].substr(9);
        if (!rewrites.empty() && rewrites[0] == ' ') rewrites.erase(0, 1);
        SCOPED_TRACE(path.string() + ":" + std::to_string(i + 1) + ": " + input);
        ++cases;

        const NormalForm form = normal(input, level);
        // The case is rebuilt from the computed form even when only comparing, so a regold keeps
        // comment and blank lines in place and rewrites just the results.
        written += head + "\n= " + form.text + "\nrewrites:" + (form.rewrites.empty() ? "" : " ") + joined(form.rewrites) + "\n";
        if (!writing) {
            // substr(2) drops the leading "= ".
            EXPECT_EQ(form.text, lines[i + 1].substr(2));
            EXPECT_EQ(joined(form.rewrites), rewrites);
        }
        // Skips the two lines this case has consumed.
        i += 2;

        // The canonical text is accepted and is its own normal form, with the same fingerprint.
        const NormalForm again = normal(form.text, level);
        EXPECT_EQ(again.text, form.text);
        EXPECT_EQ(again.fingerprint, form.fingerprint);
        // The thread's reused form and the fingerprint alone give the same.
        const auto alpha = parse(input);
        ASSERT_TRUE(alpha.has_value());
        const NormalForm& reused = normalize_reusing(*alpha, level);
        EXPECT_EQ(reused.text, form.text);
        EXPECT_EQ(reused.fingerprint, form.fingerprint);
        EXPECT_EQ(reused.rewrites, form.rewrites);
        EXPECT_EQ(fingerprint(*alpha, level), form.fingerprint);
    }
    // Keeps an empty or truncated table from passing with no cases run.
    EXPECT_GT(cases, 50u);
    // A failed ASSERT returns from the test before this point, so a malformed table is never
    // overwritten.
    if (writing) std::ofstream(path) << written;
}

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
        // Only a constant first argument is compared: "-0.0" parses as a prefix minus, not a
        // constant, and is skipped. A keyword value is compared when there is exactly one.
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
        // An integer below 10^1 to 10^10, divided by 10^0 to 10^11, gives short decimals.
        const auto digits = static_cast<double>(random() % static_cast<std::uint64_t>(std::pow(10.0, random() % 10 + 1)));
        values.push_back(digits / std::pow(10.0, static_cast<double>(random() % 12)));
        // A 53-bit random integer scaled by 2^0 down to 2^-79 gives doubles needing full
        // precision.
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
        // Literals that parse as another constant kind are skipped; only float kinds are compared.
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
    // Requires that most values took the float path, so the comparison actually covered it.
    EXPECT_GT(floats, values.size() / 2);
}

TEST(NormalFingerprint, EqualExactlyWhenCanonicalTextsAreEqual) {
    const std::vector<std::string_view> same = {"a + b * 2", "(2 * b) + a", "x = b * 2.0; a + x", "b*2+a // c"};
    // The test expects these four spellings to share one fingerprint at level 2.
    const Hash128 first = normal(same[0], 2).fingerprint;
    for (std::string_view text : same) EXPECT_EQ(normal(text, 2).fingerprint, first) << text;
    // Thirty-two hex digits spell the 128-bit fingerprint.
    EXPECT_EQ(first.hex().size(), 32u);
    const std::vector<std::string_view> different = {"a - b * 2", "b * 2 - a", "a + b * 3", "a + c * 2",
                                                     "ts_corr(a, b, 5)", "ts_corr(b, a, 5)"};
    std::vector<Hash128> seen;
    for (std::string_view text : different) {
        const Hash128 h = normal(text, 2).fingerprint;
        // Every fingerprint in `different` must differ from every earlier one.
        for (const Hash128& other : seen) EXPECT_NE(h, other) << text;
        seen.push_back(h);
    }
}

TEST(NormalDepth, LongChainsAndDeepPrefixesNeedNoStack) {
    std::string sum = "x0", difference = "x0", negation = "x";
    // Builds 200000-term chains: sums over a thousand reused names, and left-folded differences.
    for (int i = 1; i < 200000; ++i) {
        sum += " + x" + std::to_string(i % 1000);
        difference += " - y";
    }
    // Prefixes 200000 minus signs to a single name.
    negation.insert(0, std::string(200000, '-'));
    for (const std::string& text : {sum, difference, negation}) {
        for (int level = 0; level <= 3; ++level) {
            const NormalForm form = normal(text, level);
            // Normalizing the output again must keep the fingerprint at every level.
            EXPECT_EQ(normal(form.text, level).fingerprint, form.fingerprint);
        }
    }
}

TEST(NormalSimilarity, LargestSharedSubtreeByHash) {
    auto alpha = parse("rank(ts_mean(close, 20)) * volume");
    auto one = parse("zscore(ts_mean(close, 20.0))");
    auto two = parse("ts_mean(open, 20) + volume");
    // Here `two` is reference 0 and `one` is reference 1. The expected match lies in `one`, whose
    // 20.0 is expected to match the 20 in `alpha`.
    const Alpha* references[] = {&*two, &*one};
    const SharedSubtree shared = largest_shared_subtree(*alpha, references);
    EXPECT_EQ(shared.size, 3u);
    EXPECT_EQ(shared.text, "ts_mean(close, 20)");
    EXPECT_EQ(shared.reference, 1u);
    auto none = parse("open");
    const Alpha* nothing[] = {&*none};
    // With no shared subtree the size is 0.
    EXPECT_EQ(largest_shared_subtree(*alpha, nothing).size, 0u);
}

}  // namespace
}  // namespace zephlar
