// Element-wise kernels: arithmetic, logic and comparisons, bucket, clamp and tail, on hand-worked
// rows; numbers broadcast as matrices would; the universe ignored except by pasteurize.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "evaluate/arguments.h"
#include "evaluate_kernel_call.h"

namespace zephlar::evaluate {
namespace {

using namespace kernel_test;

// One date, as many instruments as the row has cells.
Frame row_frame(std::size_t cells, unsigned threads = 1) { return Frame{1, cells, nullptr, threads}; }

// Each input is a single row. The length of want sets how many instruments the frame has.
struct Case {
    const char* op;
    std::vector<Values> inputs;  // each one row
    std::vector<Param> params;
    Values want;
};

// Every input is passed as a matrix, so broadcasting of numbers is not tested here.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::vector<Input> inputs;
        for (const Values& v : c.inputs) inputs.push_back(matrix(v));
        // The frame has no universe and one thread.
        EXPECT_TRUE(matches(run(c.op, row_frame(c.want.size()), inputs, c.params), c.want)) << c.op;
    }
}

// Worked results: with the filter set, a NaN input reads as 0, so NaN + NaN gives 0 and INF + NaN
// gives INF, while INF + -INF is still NaN. Likewise 2 × NaN × 4 gives 0, and NaN × INF gives 0 ×
// INF = NaN. Both max and min return NaN as soon as any input is NaN. nan_mask gives NaN where y
// is NaN or negative; -0 counts as not negative.
TEST(EvaluateArithmetic, HandWorkedRows) {
    // Rounding 1/3 to a double is why power(-8, third) is NaN while signed_power(-8, third), which
    // keeps the sign of x, gives -2.
    const double third = 1.0 / 3.0;
    // power matches std::pow: NaN^0 is 1, 1^NaN is 1, 0^-1 is INF and -0^-1 is -INF. signed_power
    // instead gives NaN for 0^-1 and for NaN^0. round goes half away from zero, and
    // 0.49999999999999994 is a value where x + 0.5 rounds to 1.0 yet the result is 0.
    // round_down(5, -2) gives 4 and round_down(-1, -2) gives -2, so the step acts by its
    // magnitude.
    check({
        {"abs", {{-2, -0.0, INF, -INF, NAN}}, {}, {2, 0, INF, INF, NAN}},
        {"add", {{1, NAN, INF, INF, -0.0}, {2, 1, -INF, 1, -0.0}}, {boolean(false)}, {3, NAN, NAN, INF, -0.0}},
        {"add", {{NAN, NAN, INF, 1}, {NAN, 2, NAN, -INF}}, {boolean(true)}, {0, 2, INF, -INF}},
        // filter reads the inputs' NaN as 0, not the NaN that inf - inf makes on the way.
        {"add", {{INF, 1}, {-INF, NAN}, {NAN, NAN}}, {boolean(true)}, {NAN, 1}},
        {"add", {{1e16, 1}, {1, 1}, {1, 1}}, {boolean(false)}, {1e16, 3}},  // (1e16 + 1) + 1, not 1e16 + 2
        {"arc_tan", {{INF, -INF, 0, NAN}}, {}, {std::numbers::pi / 2, -std::numbers::pi / 2, 0, NAN}},
        {"divide", {{1, -1, 0, 1, 6, NAN}, {0, 0, 0, -0.0, 3, 1}}, {}, {INF, -INF, NAN, -INF, 2, NAN}},
        {"inverse", {{0, -0.0, 2, INF, NAN}}, {}, {INF, -INF, 0.5, 0, NAN}},
        {"log", {{0, -1, INF, 1, std::numbers::e, NAN}}, {}, {-INF, NAN, INF, 0, 1, NAN}},
        {"max", {{NAN, 1, -1, 2, -INF}, {1, NAN, -2, INF, -INF}}, {}, {NAN, NAN, -1, INF, -INF}},
        {"max", {{1, 1}, {5, NAN}, {3, 0}}, {}, {5, NAN}},
        {"min", {{NAN, 1, -1, 2, INF}, {1, NAN, -2, INF, INF}}, {}, {NAN, NAN, -2, 2, INF}},
        {"min", {{1, 4}, {5, 3}, {-3, NAN}}, {}, {-3, NAN}},
        {"multiply", {{2, NAN, INF, 0}, {3, 4, 2, INF}}, {boolean(false)}, {6, NAN, INF, NAN}},
        {"multiply", {{NAN, NAN, NAN}, {3, INF, NAN}}, {boolean(true)}, {0, NAN, 0}},
        {"multiply", {{2, 2}, {3, NAN}, {0.5, 4}}, {boolean(true)}, {3, 0}},
        {"nan_mask", {{5, 5, 5, 5, INF}, {NAN, -0.0, -1, 0.5, INF}}, {}, {NAN, 5, NAN, 5, INF}},
        {"power",
         {{NAN, -8, 0, 1, 2, -0.0, -2, INF}, {0, third, -1, NAN, 3, -1, 2, -1}},
         {},
         {1, NAN, INF, 1, 8, -INF, 4, 0}},
        {"purify", {{INF, -INF, 1, NAN, -0.0}}, {}, {NAN, NAN, 1, NAN, -0.0}},
        {"reverse", {{1, -INF, NAN, 0}}, {}, {-1, INF, NAN, -0.0}},
        {"round",
         {{2.5, -2.5, 0.49999999999999994, -0.5, 1.4, INF, NAN}},
         {},
         {3, -3, 0, -1, 1, INF, NAN}},
        {"round_down", {{-1.5, 1.5, 2, INF, NAN}}, {by_default(1)}, {-2, 1, 2, INF, NAN}},
        {"round_down", {{0.3}}, {num(0.1)}, {0.2}},  // 0.3 / 0.1 = 2.9999999999999996
        {"round_down", {{5, -1}}, {num(-2)}, {4, -2}},
        {"sign", {{3, -0.5, 0, -0.0, INF, -INF, NAN}}, {}, {1, -1, 0, 0, 1, -1, NAN}},
        {"signed_power",
         {{-8, 0, 0, -0.0, 3, NAN, -INF, 0}, {third, 2, -1, 0, 2, 0, 0.5, NAN}},
         {},
         {-2, 0, NAN, 0, 9, NAN, -INF, NAN}},
        {"sqrt", {{4, -1, INF, 0, NAN}}, {}, {2, NAN, INF, 0, NAN}},
        {"subtract", {{NAN, 5, INF, NAN}, {2, NAN, INF, NAN}}, {boolean(true)}, {-2, 5, NAN, 0}},
        {"subtract", {{NAN, 5, 1}, {2, NAN, -INF}}, {boolean(false)}, {NAN, NAN, INF}},
        {"to_nan", {{0, -0.0, 1, NAN, INF}}, {by_default(0), boolean(false)}, {NAN, NAN, 1, NAN, INF}},
        {"to_nan", {{2, 0, INF}}, {num(2), boolean(false)}, {NAN, 0, INF}},
        {"to_nan", {{NAN, 1, INF, 0}}, {num(3), boolean(true)}, {3, 1, INF, 0}},
    });
}

// Each of a zero step, a negative zero and the text "nan" must fail, with the kernel's name in the
// message.
TEST(EvaluateArithmetic, RoundDownRejectsAZeroStep) {
    const Values x{1, 2};
    for (const Param& f : {num(0), num(-0.0), text("nan")}) {
        const auto out = run("round_down", row_frame(2), {matrix(x)}, {f});
        ASSERT_FALSE(out) << f.text;
        EXPECT_NE(out.error().find("round_down"), std::string::npos) << out.error();
    }
}

// With the universe, cells 3 and 4 lie outside and read NaN along with the non-finite cells.
// Without a universe, only the non-finite cells do. A scalar 4 fills every cell inside the
// universe.
TEST(EvaluateArithmetic, PasteurizeAloneReadsTheUniverse) {
    const Values x{1, INF, NAN, 2, -INF, -3};
    const std::vector<std::uint8_t> universe{1, 1, 1, 0, 0, 1};
    const Frame frame{1, 6, universe.data(), 1};
    EXPECT_TRUE(matches(run("pasteurize", frame, {matrix(x)}), {1, NAN, NAN, NAN, NAN, -3}));
    EXPECT_TRUE(matches(run("pasteurize", row_frame(6), {matrix(x)}), {1, NAN, NAN, 2, NAN, -3}));
    EXPECT_TRUE(matches(run("pasteurize", frame, {scalar(4)}), {4, 4, 4, NAN, NAN, 4}));
}

// Only values above zero count as true: -1, -INF, 0, -0 and NaN are all false, so not(-2) is 1.
// if_else takes the then input where the condition is positive and the else input where it is zero
// or negative, and gives NaN where the condition is NaN. Each comparison with a NaN gives 0,
// except not_equal, which gives 1. 0 equals -0, and INF equals INF.
TEST(EvaluateLogic, HandWorkedRows) {
    const Values x{1, 2, NAN, INF, -INF, 0, NAN};
    const Values y{2, 2, 1, INF, 1, -0.0, NAN};
    check({
        {"and", {{-1, 2, NAN, 1, 0}, {1, 0.5, 1, INF, 1}}, {}, {0, 1, 0, 1, 0}},
        {"or", {{NAN, 0, -1, NAN, 3}, {0, 1, NAN, INF, -1}}, {}, {0, 1, 0, 1, 1}},
        {"not", {{NAN, -2, 0, -0.0, 0.1, INF, -INF}}, {}, {1, 1, 1, 1, 0, 0, 1}},
        {"if_else",
         {{1, -1, NAN, 0, INF, 2, -1}, {5, 5, 5, NAN, 2, INF, NAN}, {7, 7, 7, 3, NAN, 1, -INF}},
         {},
         {5, 7, NAN, 3, 2, INF, -INF}},
        {"less", {x, y}, {}, {1, 0, 0, 0, 1, 0, 0}},
        {"less_equal", {x, y}, {}, {1, 1, 0, 1, 1, 1, 0}},
        {"greater", {x, y}, {}, {0, 0, 0, 0, 0, 0, 0}},
        {"greater_equal", {x, y}, {}, {0, 1, 0, 1, 0, 1, 0}},
        {"equal", {x, y}, {}, {0, 1, 0, 1, 0, 1, 0}},
        {"not_equal", {x, y}, {}, {1, 0, 1, 0, 1, 0, 1}},
        {"is_nan", {{NAN, INF, -INF, 0}}, {}, {1, 0, 0, 0}},
        {"is_not_finite", {{NAN, INF, -INF, 0, -1e308}}, {}, {1, 1, 1, 0, 0}},
    });
}

// With K buckets from start to end, bucket i covers [b_(i-1), b_i), and end belongs to bucket K.
// Here 1 goes to 4, values below start (including -INF) go to 0, and values above end (including
// INF) go to K + 1 = 5. NaN stays NaN unless nan_group puts it in K + 2 = 6. skip_both turns the
// out-of-range cells into NaN. Comma, comma-and-space and plain space all separate the numbers.
TEST(EvaluateTransform, BucketByRange) {
    const Values x{0, 0.25, 0.3, 1, -0.1, 1.5, NAN, -INF, INF, 0.99, 0.75};
    const auto bucket = [&](const char* range, bool skip_both, bool nan_group) {
        return run("bucket", row_frame(x.size()), {matrix(x)},
                   {text(range), by_default(NAN), boolean(skip_both), boolean(nan_group)});
    };
    EXPECT_TRUE(matches(bucket("0,1,0.25", false, false), {1, 2, 2, 4, 0, 5, NAN, 0, 5, 4, 4}));
    EXPECT_TRUE(matches(bucket("0, 1, 0.25", false, true), {1, 2, 2, 4, 0, 5, 6, 0, 5, 4, 4}));
    EXPECT_TRUE(matches(bucket("0 1 0.25", true, false), {1, 2, 2, 4, NAN, NAN, NAN, NAN, NAN, 4, 4}));
    // b_3 = (1 * 3) / 10 = 0.3 exactly, where 3 * 0.1 would be above 0.3.
    EXPECT_TRUE(matches(run("bucket", row_frame(2), {matrix(Values{0.3, 0.2999999999999999})},
                            {text("0,1,0.1"), by_default(NAN), boolean(false), boolean(false)}),
                        {4, 3}));
    // (1 - 0) / 0.4 = 2.5 rounds up to K = 3: bounds 0, 1/3, 2/3, 1.
    EXPECT_TRUE(matches(run("bucket", row_frame(3), {matrix(Values{0.4, 0.7, 1.5})},
                            {text("0,1,0.4"), by_default(NAN), boolean(false), boolean(true)}),
                        {2, 3, 4}));
    // Many bounds, held (K = 1000) and computed as needed (K = 10^7); the ids still follow the
    // bounds as computed.
    const double below = std::nextafter(0.3, 0.0);
    // Here b_300 is exactly 0.3, so 0.3 opens bucket 301 and the double just below it lands in
    // 300. 0.0005 lands in bucket 1.
    EXPECT_TRUE(matches(run("bucket", row_frame(4), {matrix(Values{0.3, below, 1, 0.0005})},
                            {text("0,1,0.001"), by_default(NAN), boolean(false), boolean(false)}),
                        {301, 300, 1000, 1}));
    EXPECT_TRUE(matches(run("bucket", row_frame(4), {matrix(Values{0.3, below, 1, 0.5})},
                            {text("0,1,1e-7"), by_default(NAN), boolean(false), boolean(false)}),
                        {3000001, 3000000, 10000000, 5000001}));
    // With K = 4 over [-1, 1], -1 and -0.75 fall in bucket 1, -0.5 in bucket 2 and 0.999 in bucket
    // 4.
    EXPECT_TRUE(matches(run("bucket", row_frame(4), {matrix(Values{-0.5, -0.75, 0.999, -1})},
                            {text("-1,1,0.5"), by_default(NAN), boolean(false), boolean(false)}),
                        {2, 1, 4, 1}));
    // A step wider than the range still gives one bucket.
    EXPECT_TRUE(matches(run("bucket", row_frame(4), {matrix(Values{-5, -1, 3, 4})},
                            {text("-1,3,10"), by_default(NAN), boolean(false), boolean(true)}),
                        {0, 1, 1, 2}));
}

// With explicit bounds -1, 0, 2: values below -1 get 0, [-1, 0) gets 1, and [0, 2] gets 2, so the
// last bound is inclusive. Values above 2 get 3, and NaN gets 4 when grouped. Both the default NaN
// and the text "nan" leave the range unset.
TEST(EvaluateTransform, BucketByBounds) {
    const Values x{-2, -1, -0.5, 0, 1.9, 2, 3, NAN};
    EXPECT_TRUE(matches(run("bucket", row_frame(x.size()), {matrix(x)},
                            {by_default(NAN), text(" -1, 0 ,2 "), boolean(false), boolean(true)}),
                        {0, 1, 1, 2, 2, 2, 3, 4}));
    EXPECT_TRUE(matches(run("bucket", row_frame(x.size()), {matrix(x)},
                            {text("nan"), text("-1 0 2"), boolean(true), boolean(false)}),
                        {NAN, 1, 1, 2, 2, 2, NAN, NAN}));
}

// Each pair is (range, buckets). Exactly one of the two must be set, and the set one must parse
// into a valid list.
TEST(EvaluateTransform, BucketRejectsBadOptions) {
    const Values x{0.5};
    const Param none = by_default(NAN);
    const std::vector<std::pair<Param, Param>> bad = {
        {none, none},                                     // neither
        {text("0,1,0.25"), text("0,1")},                  // both
        {num(NAN), text("NaN")},                          // both unset, as written
        {text("1,0,0.25"), none},                         // end below start
        {text("0,0,0.25"), none},                         // empty range
        {text("0,1,0"), none},                            // no step
        {text("0,1,-0.5"), none},                         // negative step
        {text("0,1"), none},                              // two numbers
        {text("0,1,0.1,5"), none},                        // four numbers
        {text("0,nan,0.1"), none},                        // not finite
        {text("0,,1,0.1"), none},                         // malformed
        {num(0.25), none},                                // one number
        {text("0,1,1e-300"), none},                       // too many buckets
        {none, text("1")},                                // one bound
        {none, text("1,1")},                              // not increasing
        {none, text("2,1,3")},
        {none, text("0,nan,1")},
        {none, text("low,high")},
    };
    // Every bad pair must fail, with "bucket" in the message.
    for (const auto& [range, buckets] : bad) {
        const auto out = run("bucket", row_frame(1), {matrix(x)}, {range, buckets, boolean(false), boolean(false)});
        ASSERT_FALSE(out) << range.text << " | " << buckets.text;
        EXPECT_NE(out.error().find("bucket"), std::string::npos) << out.error();
    }
}

// Plain clamp clips to [0, 5], maps INF to 5 and keeps NaN. Inverse mode leaves values outside [0,
// 5] unchanged and replaces those inside with the mask: a number, NaN, "mean" giving (0 + 5) / 2 =
// 2.5, or "nearest_bound".
TEST(EvaluateTransform, ClampAndTail) {
    const Values x{7, -3, 3, 0, 5, NAN, INF, -INF, 2.5};
    const auto clamp = [&](Param inverse, Param mask) {
        return run("clamp", row_frame(x.size()), {matrix(x)}, {num(0), num(5), inverse, mask});
    };
    EXPECT_TRUE(matches(clamp(boolean(false), by_default(NAN)), {5, 0, 3, 0, 5, NAN, 5, 0, 2.5}));
    EXPECT_TRUE(matches(clamp(boolean(true), num(-1)), {7, -3, -1, -1, -1, NAN, INF, -INF, -1}));
    EXPECT_TRUE(matches(clamp(boolean(true), by_default(NAN)), {7, -3, NAN, NAN, NAN, NAN, INF, -INF, NAN}));
    EXPECT_TRUE(matches(clamp(boolean(true), text("NaN")), {7, -3, NAN, NAN, NAN, NAN, INF, -INF, NAN}));
    EXPECT_TRUE(matches(clamp(boolean(true), text("mean")), {7, -3, 2.5, 2.5, 2.5, NAN, INF, -INF, 2.5}));
    // Equal distances go to the lower bound.
    EXPECT_TRUE(matches(clamp(boolean(true), text("nearest_bound")), {7, -3, 5, 0, 5, NAN, INF, -INF, 0}));
    // Equal bounds are allowed; crossed or missing ones are not.
    EXPECT_TRUE(matches(run("clamp", row_frame(3), {matrix(Values{1, 2, 3})}, {num(2), num(2), boolean(false), by_default(NAN)}),
                        {2, 2, 2}));
    // Crossed bounds, a NaN bound and an unknown mask word must each fail.
    for (const auto& [lower, upper, mask] : {std::tuple{num(3), num(2), by_default(NAN)},
                                             std::tuple{text("nan"), num(2), by_default(NAN)},
                                             std::tuple{num(0), num(2), text("middle")}}) {
        EXPECT_FALSE(run("clamp", row_frame(1), {matrix(Values{1})}, {lower, upper, boolean(true), mask}));
    }

    // tail replaces only values strictly between the bounds, so 0.5 and 0.999 become 9. The bounds
    // 0 and 1 stay, as do NaN and -INF.
    EXPECT_TRUE(matches(run("tail", row_frame(6), {matrix(Values{0.5, 1, 0, NAN, -INF, 0.999})}, {num(0), num(1), num(9)}),
                        {9, 1, 0, NAN, -INF, 9}));
}

// Every mix of numbers and matrices, on one to three threads, gives what the same numbers
// spread over matrices give.
TEST(EvaluateElementwise, NumbersBroadcastAsMatrices) {
    constexpr std::size_t DATES = 13, INSTRUMENTS = 7, CELLS = DATES * INSTRUMENTS;
    const Values a = random_panel(CELLS, 1), b = random_panel(CELLS, 2), c = random_panel(CELLS, 3);
    struct Op {
        const char* name;
        std::size_t inputs;
        std::vector<Param> params;
    };
    const std::vector<Op> ops = {
        {"add", 2, {boolean(false)}},      {"add", 3, {boolean(true)}},        {"multiply", 3, {boolean(true)}},
        {"max", 3, {}},                 {"min", 2, {}},                  {"subtract", 2, {boolean(true)}},
        {"divide", 2, {}},              {"power", 2, {}},                {"signed_power", 2, {}},
        {"nan_mask", 2, {}},            {"and", 2, {}},                  {"or", 2, {}},
        {"less", 2, {}},                {"equal", 2, {}},                {"not_equal", 2, {}},
        {"if_else", 3, {}},             {"log", 1, {}},                  {"sign", 1, {}},
        {"bucket", 1, {text("-1,1,0.5"), by_default(NAN), boolean(false), boolean(true)}},
        {"clamp", 1, {num(-1), num(1), boolean(true), text("nearest_bound")}},
    };
    const Values* panels[] = {&a, &b, &c};
    const double numbers[] = {0.5, NAN, -INF};
    for (const Op& op : ops) {
        // Bit k of mix makes input k the number numbers[k] instead of panel k, so the loop covers
        // all 2^n patterns, from all matrices to all numbers.
        for (unsigned mix = 0; mix < (1u << op.inputs); ++mix) {
            std::vector<Input> inputs, spread;
            std::vector<Values> filled;
            // Each new filled row is wrapped by matrix() as soon as it is added. reserve keeps the
            // earlier rows from moving while more are added.
            filled.reserve(op.inputs);
            for (std::size_t k = 0; k < op.inputs; ++k) {
                if (mix & (1u << k)) {
                    inputs.push_back(scalar(numbers[k]));
                    filled.emplace_back(CELLS, numbers[k]);
                    spread.push_back(matrix(filled.back()));
                } else {
                    inputs.push_back(matrix(*panels[k]));
                    spread.push_back(matrix(*panels[k]));
                }
            }
            // The reference runs on one thread with every number spread over a full matrix.
            const auto want = run(op.name, Frame{DATES, INSTRUMENTS, nullptr, 1}, spread, op.params);
            ASSERT_TRUE(want) << op.name << ": " << want.error();
            // Three threads do not divide the 13 dates evenly.
            for (unsigned threads : {1u, 3u}) {
                const auto got = run(op.name, Frame{DATES, INSTRUMENTS, nullptr, threads}, inputs, op.params);
                ASSERT_TRUE(got) << op.name;
                // Comparing bits means NaN cells and the sign of each zero must agree as well.
                EXPECT_TRUE(bit_identical(*got, *want)) << op.name << " mix " << mix << " threads " << threads;
            }
        }
    }
}

// Every element-wise kernel but pasteurize ignores the universe.
TEST(EvaluateElementwise, UniverseIgnored) {
    constexpr std::size_t DATES = 11, INSTRUMENTS = 9, CELLS = DATES * INSTRUMENTS;
    const Values a = random_panel(CELLS, 4), b = random_panel(CELLS, 5), c = random_panel(CELLS, 6);
    // Roughly half of the cells fall outside this universe.
    const auto universe = random_universe(CELLS, 7, 0.5);
    struct Op {
        const char* name;
        std::size_t inputs;
        std::vector<Param> params;
    };
    const std::vector<Op> ops = {
        {"abs", 1, {}},          {"add", 2, {boolean(true)}},      {"arc_tan", 1, {}},
        {"divide", 2, {}},       {"inverse", 1, {}},            {"log", 1, {}},
        {"max", 2, {}},          {"min", 2, {}},                {"multiply", 2, {boolean(false)}},
        {"nan_mask", 2, {}},     {"power", 2, {}},              {"purify", 1, {}},
        {"reverse", 1, {}},      {"round", 1, {}},              {"round_down", 1, {num(0.5)}},
        {"sign", 1, {}},         {"signed_power", 2, {}},       {"sqrt", 1, {}},
        {"subtract", 2, {boolean(false)}}, {"to_nan", 1, {num(1), boolean(true)}},
        {"and", 2, {}},          {"if_else", 3, {}},            {"less", 2, {}},
        {"less_equal", 2, {}},   {"equal", 2, {}},              {"greater", 2, {}},
        {"greater_equal", 2, {}}, {"not_equal", 2, {}},         {"is_nan", 1, {}},
        {"is_not_finite", 1, {}}, {"not", 1, {}},               {"or", 2, {}},
        {"bucket", 1, {by_default(NAN), text("-1 0 1"), boolean(true), boolean(true)}},
        {"clamp", 1, {num(-1), num(1), boolean(false), by_default(NAN)}},
        {"tail", 1, {num(-1), num(1), num(0)}},
    };
    const Values* panels[] = {&a, &b, &c};
    for (const Op& op : ops) {
        std::vector<Input> inputs;
        for (std::size_t k = 0; k < op.inputs; ++k) inputs.push_back(matrix(*panels[k]));
        const auto everywhere = run(op.name, Frame{DATES, INSTRUMENTS, nullptr, 1}, inputs, op.params);
        // The run with the universe also uses two threads, so both changes must leave the bits
        // unchanged.
        const auto partial = run(op.name, Frame{DATES, INSTRUMENTS, universe.data(), 2}, inputs, op.params);
        ASSERT_TRUE(everywhere && partial) << op.name;
        EXPECT_TRUE(bit_identical(*everywhere, *partial)) << op.name;
        // Every cell is written, including cells outside the universe.
        EXPECT_EQ(std::count(everywhere->begin(), everywhere->end(), UNWRITTEN), 0) << op.name;
    }
}

// A vector field with one value must be rejected, whether it stands alone or beside a number.
TEST(EvaluateElementwise, VectorInputIsAnError) {
    const std::int64_t offsets[] = {0, 1};
    const double values[] = {1};
    const VectorField field{offsets, values};
    Input in;
    in.vector = &field;
    EXPECT_FALSE(run("abs", row_frame(1), {in}));
    EXPECT_FALSE(run("add", row_frame(1), {scalar(1), in}, {boolean(false)}));
}

// Numbers are separated by commas or whitespace, and surrounding spaces are allowed. An empty or
// blank string gives an empty list. An empty item, or a leading or trailing comma, fails. "nan" is
// accepted in any case, but "inf" and an overflowing 1e999 are not. "+2 .5" reads as 2 and 0.5.
TEST(EvaluateArguments, ListStrings) {
    struct Row {
        const char* text;
        std::vector<double> want;  // empty with `ok` false: an error
        bool ok = true;
    };
    const Row rows[] = {
        {"0,1,0.25", {0, 1, 0.25}},
        {" 1 , 2 ", {1, 2}},
        {"1 2\t3", {1, 2, 3}},
        {"-1.5e2, +2 .5", {-150, 2, 0.5}},
        {"NaN, nan,NAN", {NAN, NAN, NAN}},
        {"", {}},
        {"   ", {}},
        {"7", {7}},
        {"1,,2", {}, false},
        {"1 , , 2", {}, false},
        {",1", {}, false},
        {"1,", {}, false},
        {"inf", {}, false},
        {"1e999", {}, false},
        {"1;2", {}, false},
        {"one", {}, false},
        {"1.2.3", {}, false},
    };
    for (const Row& row : rows) {
        const auto got = parse_number_list(row.text, "test");
        ASSERT_EQ(got.has_value(), row.ok) << '"' << row.text << '"';
        if (!row.ok) continue;
        ASSERT_EQ(got->size(), row.want.size()) << row.text;
        // same() is used so that the expected NaN entries compare as matching.
        for (std::size_t k = 0; k < row.want.size(); ++k) EXPECT_TRUE(same((*got)[k], row.want[k])) << row.text;
    }
}

}  // namespace
}  // namespace zephlar::evaluate
