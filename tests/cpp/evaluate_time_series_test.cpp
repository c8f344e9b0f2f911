// Time-series kernels, called directly: hand-worked series (each operator's documented example and
// its NaN, infinity, tie and warm-up edges), a per-window direct computation on random panels that
// cross many block boundaries, parameter errors, and two properties that need no reference: the
// same bits on any thread count, and no output that reads a later row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "evaluate/kernel.h"
#include "evaluate/quantile_driver.h"
#include "evaluate/windows.h"

namespace zephlar::evaluate {
namespace {

// Calls time-series kernels directly, with no parser or evaluator in between, and checks every
// output row. call builds a Frame, one Input per series and a Call, runs the kernel, and returns
// either the output or the error text; series wraps it for a single instrument. The hand-worked
// tables give exact expected rows. check_windows recomputes each window from scratch on random
// panels for several window lengths. The property tests rerun every kernel listed in every_kernel
// with changed thread counts, vector units, later rows or panel widths, and demand unchanged bits.
// Output is pre-filled with a sentinel so that cells a kernel never writes are detected.
constexpr double INF = std::numeric_limits<double>::infinity();
using Series = std::vector<double>;

// Builds a parameter the caller supplied as a number, with given and is_number set and matching
// text.
Param num(double v) {
    Param p;
    p.number = v;
    p.text = std::to_string(v);
    p.is_number = p.given = true;
    return p;
}
// A supplied text parameter: is_number stays false, so the kernel has only the text to read.
Param word(std::string text) {
    Param p;
    p.text = std::move(text);
    p.given = true;
    return p;
}
// Same value as num, but marked as not given, which is how the tables pass a parameter's default.
Param fallback(double v) {
    Param p = num(v);
    p.given = false;
    return p;
}

// Runs a kernel on `inputs`, each dates x instruments, date-major.
std::expected<Series, std::string> call(Kernel kernel, std::size_t dates, std::size_t instruments,
                                        const std::vector<Series>& inputs, const std::vector<Param>& params,
                                        unsigned threads = 1) {
    const Frame frame{dates, instruments, nullptr, threads};
    std::vector<Input> in;
    for (const Series& s : inputs) in.push_back(Input{s.data()});
    // The sentinel -12345 marks cells the kernel did not write; the property tests count it.
    Series out(dates * instruments, -12345.0);
    const Call c{frame, in, params, out.data()};
    const Status status = kernel(c);
    // A failed Status becomes the error string, which ParameterErrors searches for the parameter's
    // name.
    if (!status) return std::unexpected(status.error());
    return out;
}

// One instrument: each input is the series of its dates.
Series series(Kernel kernel, const std::vector<Series>& inputs, const std::vector<Param>& params) {
    // A call with no inputs (ts_step) still needs a row count, so three dates are used.
    const auto out = call(kernel, inputs.empty() ? 3 : inputs[0].size(), 1, inputs, params);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : Series{};
}

// NaN matches only NaN and an infinity only the same infinity; otherwise the tolerance is relative
// with a floor of 1, so with 1e-14 a value near 1000 may differ by 1e-11 and a value near 0.001 by
// 1e-14.
bool same(double a, double b, double tolerance) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= tolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
}

std::string show(const Series& s) {
    std::string text = "[";
    for (const double v : s) text += std::to_string(v) + " ";
    return text + "]";
}

// One hand-worked kernel call; expected has an entry for every input row, warm-up NaN rows
// included.
struct Case {
    const char* what;
    Kernel kernel;
    std::vector<Series> inputs;
    std::vector<Param> params;
    Series expected;       // every row
    double tolerance = 1e-14;
};

// Short name for NaN that keeps the tables narrow.
const double N = NaN;

TEST(TimeSeriesKernels, HandWorkedSeries) {
    const double phi = 0.967421566101701;  // the standard normal quantile of 2.5 / 3
    // Population moments of [1, 2, 4] for the triple correlation of a series with itself.
    const double dev3 = (-64.0 - 1.0 + 125.0) / 27.0 / 3.0, sd = std::sqrt(42.0 / 27.0);
    // Examples traced through the rows: for ts_decay_linear weights the window [4, 1, 2] weighted
    // 1, 2, 3 from oldest gives (4 + 2 + 6) / 6 = 2. With a NaN, mode 0 keeps each row's weight by
    // position, so [1, N, 3] gives (1 + 9) / 4 = 2.5, while mode 1 reweights the valid values [1,
    // 3] as 1, 2 to give 7/3. For ts_rank, today's 2 in [3, 1, 2, 2] has one smaller value and two
    // equal ones, giving (1 + 1.5 - 1) / 3 = 0.5.
    const Case cases[] = {
        // Sums and means: invalid values (NaN, +-inf) are skipped; warm-up rows are NaN.
        {"ts_sum skips NaN", kernel_TS_SUM, {{1, N, 3}}, {num(3)}, {N, N, 4}},
        {"ts_sum of no valid value is NaN", kernel_TS_SUM, {{N, INF, -INF, 2}}, {num(3)}, {N, N, N, 2}},
        {"ts_mean", kernel_TS_MEAN, {{1, N, 3, 5}}, {num(3)}, {N, N, 2, 4}},
        {"ts_mean skips infinities", kernel_TS_MEAN, {{1, INF, 3}}, {num(3)}, {N, N, 2}},
        {"ts_av_diff", kernel_TS_AV_DIFF, {{1, 2, 6, N}}, {num(3)}, {N, N, 3, N}},
        {"ts_count_nans counts NaN, not inf", kernel_TS_COUNT_NANS, {{N, INF, 1, N}}, {num(3)}, {N, N, 1, 1}},
        {"ts_product", kernel_TS_PRODUCT, {{2, N, 3, -1}}, {num(3)}, {N, N, 6, -3}},
        {"ts_product overflows from the oldest row", kernel_TS_PRODUCT, {{1e200, 1e200, 1e-200}}, {num(3)},
         {N, N, INF}},
        {"ts_decay_linear", kernel_TS_DECAY_LINEAR, {{1, N, 3}}, {num(3), num(0)}, {N, N, 2.5}},
        {"ts_decay_linear dense", kernel_TS_DECAY_LINEAR, {{1, N, 3}}, {num(3), num(1)}, {N, N, 7.0 / 3}},
        {"ts_decay_linear weights", kernel_TS_DECAY_LINEAR, {{4, 1, 2, 3}}, {num(3), fallback(0)},
         {N, N, (4 + 2 + 6) / 6.0, (1 + 4 + 9) / 6.0}},
        // Moments.
        {"ts_std_dev", kernel_TS_STD_DEV, {{1, 2, 4, N, N}}, {num(3)}, {N, N, std::sqrt(7.0 / 3), std::sqrt(2.0), N}},
        {"ts_zscore", kernel_TS_ZSCORE, {{1, 2, 4, N}}, {num(3)}, {N, N, (4 - 7.0 / 3) / std::sqrt(7.0 / 3), N}},
        {"ts_ir", kernel_TS_IR, {{1, 2, 4}}, {num(3)}, {N, N, std::sqrt(7.0 / 3)}},
        {"ts_kurtosis", kernel_TS_KURTOSIS, {{1, 2, 4, 8, 3}}, {num(5)}, {N, N, N, N, 2.0210170763745525}, 1e-12},
        {"ts_kurtosis needs 4 values", kernel_TS_KURTOSIS, {{1, 2, N, 8, 3}}, {num(4)}, {N, N, N, N, N}},
        // Windows of equal values after varied ones: exactly 0, and NaN wherever it divides.
        {"ts_std_dev of equal values", kernel_TS_STD_DEV, {{0.1, 0.7, 0.3, 0.3, 0.3, 0.3}}, {num(3)},
         {N, N, std::sqrt((0.1 * 0.1 + 0.7 * 0.7 + 0.3 * 0.3 - 1.1 * 1.1 / 3) / 2), 0.23094010767585033, 0, 0}, 1e-12},
        {"ts_zscore of equal values", kernel_TS_ZSCORE, {{0.1, 0.7, 0.3, 0.3, 0.3, 0.3}}, {num(3)},
         {N, N, -0.21821789023599236, -0.5773502691896258, N, N}, 1e-12},
        {"ts_ir of equal values", kernel_TS_IR, {{5, 5, 5}}, {num(3)}, {N, N, N}},
        {"ts_scale", kernel_TS_SCALE, {{1, 5, 2, 2, 2, 2}}, {num(3), num(0)}, {N, N, 0.25, 0, N, N}},
        {"ts_scale constant", kernel_TS_SCALE, {{1, 5, 2}}, {num(3), num(1)}, {N, N, 1.25}},
        // Two and three series.
        {"ts_covariance", kernel_TS_COVARIANCE, {{1, 2, 3}, {1, 3, 2}}, {num(3)}, {N, N, 0.5}},
        {"ts_covariance over pairs", kernel_TS_COVARIANCE, {{1, 9, 2, 3}, {1, N, 3, 2}}, {num(4)}, {N, N, N, 0.5}},
        {"ts_corr", kernel_TS_CORR, {{1, 2, 3, 4}, {3, 5, 7, 4}}, {num(3)}, {N, N, 1, -1 / std::sqrt(84.0 / 9)}, 1e-14},
        {"ts_corr of a constant", kernel_TS_CORR, {{1, 2, 3}, {2, 2, 2}}, {num(3)}, {N, N, N}},
        {"ts_co_skewness", kernel_TS_CO_SKEWNESS, {{1, 2, 4, 3}, {2, 1, 5, 4}}, {num(4)},
         {N, N, N, 0.2683281572999747}, 1e-13},
        {"ts_co_skewness needs 3 pairs", kernel_TS_CO_SKEWNESS, {{1, N, 4, 3}, {2, 1, 5, N}}, {num(4)}, {N, N, N, N}},
        {"ts_triple_corr", kernel_TS_TRIPLE_CORR, {{1, 2, 4}, {1, 2, 4}, {1, 2, 4}}, {num(3)},
         {N, N, dev3 / (sd * sd * sd)}, 1e-13},
        {"ts_vector_proj", kernel_TS_VECTOR_PROJ, {{1, 2, 5}, {1, 1, N}}, {num(2)}, {N, 1.5, N}},
        {"ts_vector_neut", kernel_TS_VECTOR_NEUT, {{1, 2}, {1, 1}}, {num(2)}, {N, 0.5}},
        {"ts_vector_proj of zero y", kernel_TS_VECTOR_PROJ, {{1, 2}, {0, 0}}, {num(2)}, {N, N}},
        // Extremes: ties go to the most recent row; infinities are skipped.
        {"ts_max", kernel_TS_MAX, {{1, INF, 3, -INF}}, {num(3)}, {N, N, 3, 3}},
        {"ts_min", kernel_TS_MIN, {{1, -INF, 3, 2}}, {num(3)}, {N, N, 1, 2}},
        {"ts_max_diff", kernel_TS_MAX_DIFF, {{4, 1, 2}}, {num(3)}, {N, N, -2}},
        {"ts_arg_max ties", kernel_TS_ARG_MAX, {{2, 2, 1, 2}}, {num(3)}, {N, N, 1, 0}},
        {"ts_arg_max today", kernel_TS_ARG_MAX, {{1, 2, 3}}, {num(3)}, {N, N, 0}},
        {"ts_arg_min", kernel_TS_ARG_MIN, {{1, 3, 1, N}}, {num(3)}, {N, N, 0, 1}},
        {"ts_arg_min of no valid value", kernel_TS_ARG_MIN, {{N, N, INF}}, {num(3)}, {N, N, N}},
        // Ranks: average ties, -0 equal to +0; today's value must be valid.
        {"ts_rank", kernel_TS_RANK, {{3, 1, 2, 2}}, {num(4), fallback(0)}, {N, N, N, 0.5}},
        {"ts_rank of one value", kernel_TS_RANK, {{N, N, 7}}, {num(3), num(0.25)}, {N, N, 0.75}},
        {"ts_rank signed zeros tie", kernel_TS_RANK, {{0.0, -0.0, INF}}, {num(2), num(0)}, {N, 0.5, N}},
        {"ts_quantile", kernel_TS_QUANTILE, {{3, 1, 2, 3}}, {num(3), word("gaussian")}, {N, N, 0, phi}},
        {"ts_quantile uniform", kernel_TS_QUANTILE, {{1, 2, 3}}, {num(3), word("uniform")}, {N, N, 2.5 / 3}},
        {"ts_quantile cauchy", kernel_TS_QUANTILE, {{1, 2, 3}}, {num(3), word("cauchy")},
         {N, N, std::tan(std::numbers::pi * (2.5 / 3 - 0.5))}},
        {"ts_rank_gmean_amean_diff", kernel_TS_RANK_GMEAN_AMEAN_DIFF, {{5, 1, 3, 4, 2}, {1, 2, 3, 4, 5}}, {num(5)},
         {N, N, N, N, -0.125}},
        // Rows read d rows back.
        {"ts_delay copies as is", kernel_TS_DELAY, {{INF, N, 3, 4}}, {num(2)}, {N, N, INF, N}},
        {"ts_delta", kernel_TS_DELTA, {{1, 4, 9, 16}}, {num(2)}, {N, N, 8, 12}},
        {"ts_returns", kernel_TS_RETURNS, {{100, 110, 0, 5}}, {num(1), num(1)}, {N, 0.1, -1, INF}},
        {"ts_returns mode 2", kernel_TS_RETURNS, {{100, 110}}, {num(1), num(2)}, {N, 10 / 105.0}},
        {"ts_step", kernel_TS_STEP, {{0, 0, 0}}, {num(2.5)}, {2, 4, 6}},
        // Searches of the rows that exist.
        {"ts_backfill", kernel_TS_BACKFILL, {{1, N, N, N}}, {num(3), fallback(1)}, {1, 1, 1, N}},
        {"ts_backfill k = 2", kernel_TS_BACKFILL, {{1, 2, N, N, 3}}, {num(4), num(2)}, {1, 2, 1, 1, 3}},
        {"ts_backfill keeps inf", kernel_TS_BACKFILL, {{INF, N}}, {num(2), num(1)}, {INF, INF}},
        {"kth_element", kernel_KTH_ELEMENT, {{4, N, N}}, {num(3), num(1), fallback(N)}, {4, 4, 4}},
        {"kth_element k = 2", kernel_KTH_ELEMENT, {{4, N, N, 5}}, {num(3), num(2), fallback(N)}, {N, N, N, N}},
        {"kth_element ignore list", kernel_KTH_ELEMENT, {{4, 0, N, 5, 0}}, {num(5), num(2), word("0, nan")},
         {N, N, N, 4, 4}},
        {"kth_element ignores nothing", kernel_KTH_ELEMENT, {{4, N, 5}}, {num(3), num(2), word("")}, {N, 4, N}},
        {"last_diff_value", kernel_LAST_DIFF_VALUE, {{1, 2, 2, 2}}, {num(4)}, {N, 1, 1, 1}},
        {"last_diff_value d = 3", kernel_LAST_DIFF_VALUE, {{1, 2, 2, 2}}, {num(3)}, {N, 1, 1, N}},
        {"last_diff_value skips NaN", kernel_LAST_DIFF_VALUE, {{1, N, 1, 3, N, 3}}, {num(6)}, {N, N, N, 1, N, 1}},
        {"jump_decay", kernel_JUMP_DECAY, {{1, 5, 5, N, 9}}, {num(3), num(0), num(2), num(0.5)}, {1, 3, 5, N, 9}},
        {"jump_decay by std", kernel_JUMP_DECAY, {{1, 2, 4, 10}}, {num(3), num(1), num(1), num(0.5)},
         {1, 2, 3, 7}},
    };
    // Exactly 0, not a rounding residue.
    EXPECT_EQ(series(kernel_TS_STD_DEV, {{0.1, 0.7, 0.3, 0.3, 0.3, 0.3}}, {num(3)})[4], 0.0);
    // Each case runs on one instrument, so rows are the dates of the single series.
    for (const Case& c : cases) {
        const Series out = series(c.kernel, c.inputs, c.params);
        // Size is asserted first, so the per-row loop never indexes past either series.
        ASSERT_EQ(out.size(), c.expected.size()) << c.what;
        for (std::size_t t = 0; t < out.size(); ++t)
            EXPECT_TRUE(same(out[t], c.expected[t], c.tolerance))
                << c.what << " row " << t << ": " << show(out) << " expected " << show(c.expected);
    }
}

// a = x on b = y: a = [1, 2, 4], b = [1, 2, 3]: mean a 7/3, mean b 2, S_bb 2, S_ab 3, S_aa 14/3.
TEST(TimeSeriesKernels, RegressionEveryResult) {
    const Series a{1, 2, 4}, b{1, 2, 3};
    // Indexed by rettype and traced from the sums above: 0 today's residual 4 - (-2/3) - 1.5 * 3 =
    // 1/6, 1 intercept, 2 slope 3 / 2, 3 fitted today, 4 residual sum of squares 1/36 + 1/9 + 1/36
    // = 1/6, 5 S_aa, 6 R^2 = 1 - (1/6) / (14/3) = 27/28, 7 SSE / (n - 2), 8 sqrt(1/6 / 2) and 9
    // sqrt(1/6 * (1/3 + 4/2)).
    const double expected[] = {1.0 / 6,        -2.0 / 3, 1.5,          23.0 / 6, 1.0 / 6,
                               14.0 / 3,       27.0 / 28, 1.0 / 6,     std::sqrt(1.0 / 12), std::sqrt(7.0 / 18)};
    for (int rettype = 0; rettype <= 9; ++rettype) {
        // The parameters are window, lag and rettype; row 1 is still warming up for a window of 3.
        const Series out = series(kernel_TS_REGRESSION, {a, b}, {num(3), fallback(0), num(rettype)});
        EXPECT_TRUE(std::isnan(out[1]));
        EXPECT_TRUE(same(out[2], expected[rettype], 1e-14)) << "rettype " << rettype << ": " << out[2];
    }
    // A perfect fit: residual exactly 0, R^2 = 1, and the error sums 0.
    const Series fit_a{1, 3, 5}, fit_b{0, 1, 2};
    // a = 1 + 2b exactly, so the intercept is 1, the slope 2, the fitted value 1 + 2 * 2 = 5, and
    // S_aa = 4 + 0 + 4 = 8.
    const double perfect[] = {0, 1, 2, 5, 0, 8, 1, 0, 0, 0};
    for (int rettype = 0; rettype <= 9; ++rettype) {
        const Series out = series(kernel_TS_REGRESSION, {fit_a, fit_b}, {num(3), num(0), num(rettype)});
        EXPECT_EQ(out[2], perfect[rettype]) << "rettype " << rettype;
    }
    // The lag shifts b back one row, and the warm-up by as much: rows 0 ... d - 1 + lag are NaN.
    const Series lag_b{0, 1, 2, 9};
    // With lag 1, row 3 pairs a rows 1 to 3, [1, 3, 5], with b rows 0 to 2, [0, 1, 2], for a slope
    // of 2; the 7 and the 9 never enter, and row 2 still lies in the warm-up.
    const Series lagged = series(kernel_TS_REGRESSION, {Series{7, 1, 3, 5}, lag_b}, {num(3), num(1), num(2)});
    EXPECT_TRUE(std::isnan(lagged[2]));
    EXPECT_EQ(lagged[3], 2);
    // Rettype 0 needs a_t and b_t; 7-9 need 3 pairs; a constant b has no slope.
    EXPECT_TRUE(std::isnan(series(kernel_TS_REGRESSION, {Series{1, 3, N}, fit_b}, {num(3), num(0), num(0)})[2]));
    EXPECT_TRUE(std::isnan(series(kernel_TS_REGRESSION, {Series{1, 3, N}, fit_b}, {num(3), num(0), num(7)})[2]));
    EXPECT_EQ(series(kernel_TS_REGRESSION, {Series{1, 3, N}, fit_b}, {num(3), num(0), num(2)})[2], 2);
    EXPECT_TRUE(std::isnan(series(kernel_TS_REGRESSION, {fit_a, Series{2, 2, 2}}, {num(3), num(0), num(1)})[2]));
}

TEST(TimeSeriesKernels, NormalQuantile) {
    // scipy.special.ndtri at points in the centre and in both tails.
    const struct {
        double p, z;
    } points[] = {{0.5, 0.0},
                  {0.975, 1.959963984540054},
                  {0.025, -1.9599639845400545},
                  {0.1, -1.2815515655446004},
                  {0.8, 0.8416212335729143},
                  {1e-10, -6.361340902404056},
                  {1 - 1e-6, 4.753424308817087},
                  {1e-300, -37.0470962993612}};
    // The points include 1e-300, deep in the lower tail, which the same relative tolerance of
    // 1e-14 must also meet.
    for (const auto& point : points)
        EXPECT_TRUE(same(normal_quantile(point.p), point.z, 1e-14)) << point.p << ": " << normal_quantile(point.p);
}

TEST(TimeSeriesKernels, ParameterErrors) {
    const Series x{1, 2, 3};
    const struct {
        Kernel kernel;
        std::vector<Series> inputs;
        std::vector<Param> params;
        // A text that must appear in the error message, naming the rejected parameter or argument.
        const char* names;
    } cases[] = {
        {kernel_TS_MEAN, {x}, {num(0)}, "ts_mean"},
        {kernel_TS_STD_DEV, {x}, {num(0.5)}, "ts_std_dev"},
        {kernel_TS_QUANTILE, {x}, {num(2), word("laplace")}, "driver"},
        {kernel_TS_REGRESSION, {x, x}, {num(2), num(0), num(10)}, "rettype"},
        {kernel_TS_REGRESSION, {x, x}, {num(2), num(-1), num(0)}, "lag"},
        {kernel_TS_RETURNS, {x}, {num(1), num(3)}, "mode"},
        {kernel_TS_BACKFILL, {x}, {num(2), num(0)}, "k"},
        {kernel_KTH_ELEMENT, {x}, {num(2), num(1), word("1, x")}, "ignore"},
    };
    // The bad inputs are a window of 0, a fractional window, an unknown driver name, rettype 10, a
    // negative lag, mode 3, k = 0 and a non-numeric entry in the ignore list.
    for (const auto& c : cases) {
        const auto out = call(c.kernel, 3, 1, c.inputs, c.params);
        ASSERT_FALSE(out.has_value()) << c.names;
        EXPECT_NE(out.error().find(c.names), std::string::npos) << out.error();
    }
}

// ---- random panels --------------------------------------------------------------------------

// Values on a grid of halves (so windows hold ties and runs of equal values), with NaN, +-inf,
// and stretches where one instrument holds still.
Series random_panel(std::size_t dates, std::size_t instruments, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> grid(-8, 8);
    std::uniform_real_distribution<double> unit;
    Series x(dates * instruments);
    for (std::size_t t = 0; t < dates; ++t) {
        for (std::size_t i = 0; i < instruments; ++i) {
            const double u = unit(rng);
            // Half the cells come from the grid -4 to 4 in steps of 0.5; the rest are continuous
            // values spread by 3 around the instrument index.
            double v = u < 0.5 ? grid(rng) * 0.5 : 3 * (unit(rng) - 0.5) + i;
            // u below 0.08 gives NaN, 0.08 to 0.09 gives +inf and 0.09 to 0.1 gives -inf, so about
            // a tenth of the cells are invalid.
            if (u < 0.08) v = NaN;
            else if (u < 0.1) v = u < 0.09 ? INF : -INF;
            // For instruments 3 and 10 (of the 11), rows whose t % 40 is below 15 repeat the row
            // before, copying NaN and infinities too; row 0 is excluded because it has no earlier
            // row.
            if (i % 7 == 3 && t % 40 < 15 && t > 0) v = x[(t - 1) * instruments + i];  // flat stretches
            x[t * instruments + i] = v;
        }
    }
    return x;
}

// NaN and both infinities count as invalid, matching how the kernels skip them.
bool valid_value(double v) { return std::isfinite(v); }

// Checks every cell of `kernel` on the panel against `direct`, which sees the window's rows of
// each input (oldest first) and today's row index.
void check_windows(const char* what, Kernel kernel, std::size_t inputs, const std::vector<Param>& params,
                   std::size_t d, const std::function<double(const std::vector<Series>&)>& direct,
                   double tolerance = 1e-10) {
    constexpr std::size_t dates = 97, instruments = 11;
    std::vector<Series> panels;
    // A different seed for each input keeps the inputs of multi-series kernels independent of one
    // another.
    for (std::size_t k = 0; k < inputs; ++k) panels.push_back(random_panel(dates, instruments, 17 + 31 * k));
    const auto out = call(kernel, dates, instruments, panels, params);
    ASSERT_TRUE(out.has_value()) << what;
    std::size_t failures = 0;
    for (std::size_t t = 0; t < dates; ++t) {
        for (std::size_t i = 0; i < instruments; ++i) {
            double expected = NaN;
            // Rows before d - 1 have no full window and must be NaN; for d = 5 these are rows 0 to
            // 3.
            if (t + 1 >= d) {
                std::vector<Series> window(inputs);
                for (std::size_t k = 0; k < inputs; ++k)
                    for (std::size_t s = t + 1 - d; s <= t; ++s) window[k].push_back(panels[k][s * instruments + i]);
                expected = direct(window);
            }
            const double got = (*out)[t * instruments + i];
            // Each kernel reports at most its first five mismatches, although any mismatch fails
            // the test.
            if (!same(got, expected, tolerance) && failures++ < 5)
                ADD_FAILURE() << what << " d=" << d << " at (" << t << ", " << i << "): " << got << " expected "
                              << expected;
        }
    }
}

// The valid values of a window, and of its rows where every input is valid.
Series valid_of(const Series& w) {
    Series v;
    for (const double x : w)
        if (valid_value(x)) v.push_back(x);
    return v;
}
// Drops any row where one input is not finite, keeping the inputs aligned pair by pair.
std::vector<Series> rows_all_valid(const std::vector<Series>& w) {
    std::vector<Series> kept(w.size());
    for (std::size_t s = 0; s < w[0].size(); ++s) {
        bool ok = true;
        for (const Series& input : w) ok = ok && valid_value(input[s]);
        if (!ok) continue;
        for (std::size_t k = 0; k < w.size(); ++k) kept[k].push_back(w[k][s]);
    }
    return kept;
}
double mean_of(const Series& v) {
    double s = 0;
    for (const double x : v) s += x;
    // An empty series gives 0 / 0, which is NaN; the callers check sizes before they depend on it.
    return s / static_cast<double>(v.size());
}
// The sum of products of deviations from each mean, n times the population covariance.
double co_sum(const Series& a, const Series& b) {
    const double ma = mean_of(a), mb = mean_of(b);
    double s = 0;
    for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - ma) * (b[k] - mb);
    return s;
}
// True for an empty series, since all_of on an empty range holds.
bool all_equal(const Series& v) { return std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; }); }

TEST(TimeSeriesKernels, BlocksMatchDirectWindows) {
    // Window lengths of 1, 2, 5 and 13 over 97 dates, so windows are long and short compared with
    // the flat stretches.
    for (const std::size_t d : {1, 2, 5, 13}) {
        const std::vector<Param> dp{num(static_cast<double>(d))};
        check_windows("ts_sum", kernel_TS_SUM, 1, dp, d, [](const auto& w) {
            const Series v = valid_of(w[0]);
            // The sum equals the mean times the count of valid values, and is NaN when none are
            // valid.
            return v.empty() ? NaN : mean_of(v) * static_cast<double>(v.size());
        });
        check_windows("ts_mean", kernel_TS_MEAN, 1, dp, d, [](const auto& w) {
            const Series v = valid_of(w[0]);
            return v.empty() ? NaN : mean_of(v);
        });
        check_windows("ts_std_dev", kernel_TS_STD_DEV, 1, dp, d, [](const auto& w) {
            const Series v = valid_of(w[0]);
            if (v.size() < 2) return NaN;
            // A constant window must give exactly 0, not the residue of a subtraction.
            if (all_equal(v)) return 0.0;  // exactly
            return std::sqrt(co_sum(v, v) / static_cast<double>(v.size() - 1));
        });
        check_windows("ts_zscore", kernel_TS_ZSCORE, 1, dp, d, [](const auto& w) {
            const Series v = valid_of(w[0]);
            const double today = w[0].back();
            // z needs today's value to be valid and a window that is not constant, since it
            // divides by the spread.
            if (v.size() < 2 || all_equal(v) || !valid_value(today)) return NaN;
            return (today - mean_of(v)) / std::sqrt(co_sum(v, v) / static_cast<double>(v.size() - 1));
        });
        check_windows("ts_kurtosis", kernel_TS_KURTOSIS, 1, dp, d, [](const auto& w) {
            const Series v = valid_of(w[0]);
            if (v.size() < 4 || all_equal(v)) return NaN;
            const double m = mean_of(v), n = static_cast<double>(v.size());
            double m2 = 0, m4 = 0;
            for (const double x : v) m2 += (x - m) * (x - m), m4 += std::pow(x - m, 4);
            m2 /= n, m4 /= n;
            // The sample excess kurtosis, built from the population moments m2 and m4 and n.
            return ((n + 1) * (m4 / (m2 * m2) - 3) + 6) * (n - 1) / ((n - 2) * (n - 3));
        }, 1e-8);
        check_windows("ts_corr", kernel_TS_CORR, 2, dp, d, [](const auto& w) {
            const auto p = rows_all_valid(w);
            if (p[0].size() < 2 || all_equal(p[0]) || all_equal(p[1])) return NaN;
            return co_sum(p[0], p[1]) / std::sqrt(co_sum(p[0], p[0]) * co_sum(p[1], p[1]));
        });
        check_windows("ts_covariance", kernel_TS_COVARIANCE, 2, dp, d, [](const auto& w) {
            const auto p = rows_all_valid(w);
            return p[0].size() < 2 ? NaN : co_sum(p[0], p[1]) / static_cast<double>(p[0].size() - 1);
        });
        check_windows("ts_triple_corr", kernel_TS_TRIPLE_CORR, 3, dp, d, [](const auto& w) {
            const auto p = rows_all_valid(w);
            if (p[0].size() < 3 || all_equal(p[0]) || all_equal(p[1]) || all_equal(p[2])) return NaN;
            const double n = static_cast<double>(p[0].size());
            const double mx = mean_of(p[0]), my = mean_of(p[1]), mz = mean_of(p[2]);
            double c = 0;
            for (std::size_t k = 0; k < p[0].size(); ++k) c += (p[0][k] - mx) * (p[1][k] - my) * (p[2][k] - mz);
            // Population moments throughout: the third co-moment divided by the product of the
            // three population standard deviations.
            return c / n /
                   std::sqrt(co_sum(p[0], p[0]) / n * co_sum(p[1], p[1]) / n * co_sum(p[2], p[2]) / n);
        }, 1e-9);
        check_windows("ts_co_skewness", kernel_TS_CO_SKEWNESS, 2, dp, d, [](const auto& w) {
            const auto p = rows_all_valid(w);
            if (p[0].size() < 3 || all_equal(p[0]) || all_equal(p[1])) return NaN;
            const double n = static_cast<double>(p[0].size());
            const double mx = mean_of(p[0]), my = mean_of(p[1]);
            double c = 0;
            for (std::size_t k = 0; k < p[0].size(); ++k) c += (p[0][k] - mx) * (p[1][k] - my) * (p[1][k] - my);
            // The mean of (x - mx)(y - my)^2 over the standard deviation of x times the variance
            // of y.
            return c / n / (std::sqrt(co_sum(p[0], p[0]) / n) * (co_sum(p[1], p[1]) / n));
        }, 1e-9);
        check_windows("ts_max", kernel_TS_MAX, 1, dp, d, [](const auto& w) {
            const Series v = valid_of(w[0]);
            return v.empty() ? NaN : *std::max_element(v.begin(), v.end());
        });
        check_windows("ts_arg_min", kernel_TS_ARG_MIN, 1, dp, d, [](const auto& w) {
            double best = INF, since = NaN;
            const std::size_t last = w[0].size() - 1;
            for (std::size_t s = 0; s <= last; ++s)
                if (valid_value(w[0][s]) && w[0][s] <= best) best = w[0][s], since = static_cast<double>(last - s);
            return since;
        });
        check_windows("ts_rank", kernel_TS_RANK, 1, {num(static_cast<double>(d)), num(0)}, d, [](const auto& w) {
            const double today = w[0].back();
            const Series v = valid_of(w[0]);
            if (!valid_value(today)) return NaN;
            double less = 0, equal = 0;
            for (const double x : v) less += x < today, equal += x == today;
            // The average 1-based rank among valid values, minus 1, over n - 1; a lone valid value
            // gives 0.5 when the second parameter is 0.
            return v.size() == 1 ? 0.5 : (less + (equal + 1) / 2 - 1) / static_cast<double>(v.size() - 1);
        });
        check_windows("ts_decay_linear", kernel_TS_DECAY_LINEAR, 1, {num(static_cast<double>(d)), num(0)}, d,
                      [](const auto& w) {
                          double num = 0, den = 0;
                          for (std::size_t s = 0; s < w[0].size(); ++s)
                              if (valid_value(w[0][s])) num += (s + 1.0) * w[0][s], den += s + 1.0;
                          return den > 0 ? num / den : NaN;
                      });
        check_windows("ts_decay_linear dense", kernel_TS_DECAY_LINEAR, 1, {num(static_cast<double>(d)), num(1)}, d,
                      [](const auto& w) {
                          const Series v = valid_of(w[0]);
                          double num = 0, n = static_cast<double>(v.size());
                          // The dense mode reweights the valid values 1 to n, so the denominator
                          // is n(n + 1) / 2.
                          for (std::size_t s = 0; s < v.size(); ++s) num += (s + 1.0) * v[s];
                          return v.empty() ? NaN : num / (n * (n + 1) / 2);
                      });
        // These cover the residual, the residual sum of squares, R^2 and the intercept's standard
        // error.
        for (int rettype : {0, 4, 6, 9}) {
            check_windows("ts_regression", kernel_TS_REGRESSION, 2, {num(static_cast<double>(d)), num(0), num(rettype)},
                          d, [rettype](const auto& w) {
                              const auto p = rows_all_valid(w);
                              const double n = static_cast<double>(p[0].size());
                              // The error statistics (rettype 7 and up) need three pairs and the
                              // others need two; a constant b has no slope.
                              if (n < (rettype >= 7 ? 3 : 2) || all_equal(p[1])) return NaN;
                              const double ma = mean_of(p[0]), mb = mean_of(p[1]);
                              const double beta = co_sum(p[0], p[1]) / co_sum(p[1], p[1]), alpha = ma - beta * mb;
                              double sse = 0;
                              for (std::size_t k = 0; k < p[0].size(); ++k)
                                  sse += std::pow(p[0][k] - alpha - beta * p[1][k], 2);
                              const double at = w[0].back(), bt = w[1].back();
                              if (rettype == 0)
                                  return valid_value(at) && valid_value(bt) ? at - alpha - beta * bt : NaN;
                              if (rettype == 4) return sse;
                              if (rettype == 6) return all_equal(p[0]) ? NaN : 1 - sse / co_sum(p[0], p[0]);
                              // rettype 9: the intercept's standard error, sqrt(SSE / (n - 2) *
                              // (1/n + mb^2 / S_bb)).
                              return std::sqrt(sse / (n - 2) * (1 / n + mb * mb / co_sum(p[1], p[1])));
                          }, 1e-8);
        }
    }
}

// ---- properties -------------------------------------------------------------------------------

struct Use {
    const char* name;
    Kernel kernel;
    // How many input panels the kernel reads; ts_step reads none.
    std::size_t inputs;
    std::vector<Param> params;
};

// One call per kernel with typical parameters; 34 entries, a count the thread test asserts.
std::vector<Use> every_kernel() {
    return {
        {"jump_decay", kernel_JUMP_DECAY, 1, {num(5), num(1), num(1), num(0.5)}},
        {"kth_element", kernel_KTH_ELEMENT, 1, {num(6), num(2), fallback(NaN)}},
        {"last_diff_value", kernel_LAST_DIFF_VALUE, 1, {num(6)}},
        {"ts_arg_max", kernel_TS_ARG_MAX, 1, {num(6)}},
        {"ts_arg_min", kernel_TS_ARG_MIN, 1, {num(6)}},
        {"ts_av_diff", kernel_TS_AV_DIFF, 1, {num(6)}},
        {"ts_backfill", kernel_TS_BACKFILL, 1, {num(6), num(2)}},
        {"ts_co_skewness", kernel_TS_CO_SKEWNESS, 2, {num(6)}},
        {"ts_corr", kernel_TS_CORR, 2, {num(6)}},
        {"ts_count_nans", kernel_TS_COUNT_NANS, 1, {num(6)}},
        {"ts_covariance", kernel_TS_COVARIANCE, 2, {num(6)}},
        {"ts_decay_linear", kernel_TS_DECAY_LINEAR, 1, {num(6), num(1)}},
        {"ts_delay", kernel_TS_DELAY, 1, {num(6)}},
        {"ts_delta", kernel_TS_DELTA, 1, {num(6)}},
        {"ts_ir", kernel_TS_IR, 1, {num(6)}},
        {"ts_kurtosis", kernel_TS_KURTOSIS, 1, {num(6)}},
        {"ts_max", kernel_TS_MAX, 1, {num(6)}},
        {"ts_max_diff", kernel_TS_MAX_DIFF, 1, {num(6)}},
        {"ts_mean", kernel_TS_MEAN, 1, {num(6)}},
        {"ts_min", kernel_TS_MIN, 1, {num(6)}},
        {"ts_product", kernel_TS_PRODUCT, 1, {num(6)}},
        {"ts_quantile", kernel_TS_QUANTILE, 1, {num(6), word("gaussian")}},
        {"ts_rank", kernel_TS_RANK, 1, {num(6), num(0)}},
        {"ts_rank_gmean_amean_diff", kernel_TS_RANK_GMEAN_AMEAN_DIFF, 3, {num(6)}},
        {"ts_regression", kernel_TS_REGRESSION, 2, {num(6), num(2), num(9)}},
        {"ts_returns", kernel_TS_RETURNS, 1, {num(6), num(2)}},
        {"ts_scale", kernel_TS_SCALE, 1, {num(6), num(0)}},
        {"ts_std_dev", kernel_TS_STD_DEV, 1, {num(6)}},
        {"ts_step", kernel_TS_STEP, 0, {num(3)}},
        {"ts_sum", kernel_TS_SUM, 1, {num(6)}},
        {"ts_triple_corr", kernel_TS_TRIPLE_CORR, 3, {num(6)}},
        {"ts_vector_proj", kernel_TS_VECTOR_PROJ, 2, {num(6)}},
        {"ts_vector_neut", kernel_TS_VECTOR_NEUT, 2, {num(6)}},
        {"ts_zscore", kernel_TS_ZSCORE, 1, {num(6)}},
    };
}

// More instruments than one strip, so threads split the panel.
constexpr std::size_t DATES = 61, INSTRUMENTS = 700;

std::vector<Series> inputs_for(std::size_t count) {
    std::vector<Series> panels;
    // Seeds 5, 12, 19, ... give each input its own panel, and the same panels on every call.
    for (std::size_t k = 0; k < count; ++k) panels.push_back(random_panel(DATES, INSTRUMENTS, 5 + 7 * k));
    return panels;
}

bool bits_equal(const Series& a, const Series& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(TimeSeriesKernels, SameBitsOnAnyThreadCount) {
    const auto uses = every_kernel();
    // Guards the list's size, so a kernel that drops out of the list does not go unnoticed.
    ASSERT_EQ(uses.size(), 34u);
    for (const Use& use : uses) {
        const auto panels = inputs_for(use.inputs);
        const auto one = call(use.kernel, DATES, INSTRUMENTS, panels, use.params, 1);
        const auto three = call(use.kernel, DATES, INSTRUMENTS, panels, use.params, 3);
        ASSERT_TRUE(one && three) << use.name;
        EXPECT_TRUE(bits_equal(*one, *three)) << use.name;
        // Every cell must be written, including the warm-up rows.
        EXPECT_EQ(std::count(one->begin(), one->end(), -12345.0), 0) << use.name << " left cells unwritten";
    }
}

TEST(TimeSeriesKernels, NoOutputReadsALaterRow) {
    for (const Use& use : every_kernel()) {
        auto panels = inputs_for(use.inputs);
        const auto before = call(use.kernel, DATES, INSTRUMENTS, panels, use.params);
        ASSERT_TRUE(before) << use.name;
        // For a cut of 7, cells from 8 * 700 onward are replaced, and the first 8 * 700 outputs
        // must keep their bits.
        for (const std::size_t cut : {std::size_t{7}, std::size_t{30}}) {
            auto changed = panels;
            // Seeded by the cut, so the replacement values repeat from run to run.
            std::mt19937_64 rng(cut);
            for (Series& p : changed)
                for (std::size_t c = (cut + 1) * INSTRUMENTS; c < p.size(); ++c)
                    p[c] = rng() % 3 == 0 ? NaN : static_cast<double>(rng() % 1000) - 500;
            const auto after = call(use.kernel, DATES, INSTRUMENTS, changed, use.params);
            ASSERT_TRUE(after) << use.name;
            EXPECT_EQ(std::memcmp(before->data(), after->data(), (cut + 1) * INSTRUMENTS * sizeof(double)), 0)
                << use.name << " changed a row at or before " << cut;
        }
    }
}

// The block engine runs compiled for the baseline vector unit and for wider ones; each must give
// the baseline's bits (no fused multiply-add, same order of operations per lane).
TEST(TimeSeriesKernels, SameBitsOnEveryVectorUnit) {
    const ts::Isa widest = ts::vector_isa();
    // The vector_isa call reports the widest unit this machine offers; with only the baseline
    // there is nothing to compare.
    if (widest == ts::Isa::Baseline) GTEST_SKIP() << "this machine has no wider vector unit";
    for (const Use& use : every_kernel()) {
        const auto panels = inputs_for(use.inputs);
        // Reset to the baseline for each kernel, because the inner loop leaves the limit at the
        // last unit it tried.
        ts::limit_vector_isa(ts::Isa::Baseline);
        const auto baseline = call(use.kernel, DATES, INSTRUMENTS, panels, use.params);
        for (const ts::Isa isa : {ts::Isa::Avx2, ts::Isa::Avx512}) {
            // Units wider than the machine offers are skipped, relying on the enum's order.
            if (isa > widest) continue;
            ts::limit_vector_isa(isa);
            const auto wide = call(use.kernel, DATES, INSTRUMENTS, panels, use.params);
            ASSERT_TRUE(baseline && wide) << use.name;
            EXPECT_TRUE(bits_equal(*baseline, *wide)) << use.name << " on vector unit " << static_cast<int>(isa);
        }
    }
    // Restores the widest limit listed, so later tests are not pinned to a narrower unit.
    ts::limit_vector_isa(ts::Isa::Avx512);
}

// A panel too large for the caches has its output written past them (aligned or not, row by row);
// each instrument's results are those it has in a panel of its own.
TEST(TimeSeriesKernels, LargePanelsMatchSmallOnes) {
    constexpr std::size_t dates = 400, wide = 5301;  // rows of an odd length: every other one unaligned
    // Asserts that this shape takes the streaming path, so the test cannot pass without exercising
    // it.
    ASSERT_TRUE(ts::streams(Frame{dates, wide, nullptr, 1}));
    const Series big = random_panel(dates, wide, 99);
    // Columns at both edges, on either side of 2048 and 4096, and the last two.
    const std::size_t picked[] = {0, 1, 2, 3, 1000, 2047, 2048, 4099, wide - 2, wide - 1};
    constexpr std::size_t narrow = std::size(picked);
    Series small(dates * narrow);
    for (std::size_t t = 0; t < dates; ++t)
        for (std::size_t k = 0; k < narrow; ++k) small[t * narrow + k] = big[t * wide + picked[k]];
    const Use uses[] = {
        {"ts_mean", kernel_TS_MEAN, 1, {num(20)}},
        {"ts_std_dev", kernel_TS_STD_DEV, 1, {num(250)}},
        {"ts_arg_max", kernel_TS_ARG_MAX, 1, {num(7)}},
    };
    for (const Use& use : uses) {
        for (const unsigned threads : {1u, 2u}) {
            const auto whole = call(use.kernel, dates, wide, {big}, use.params, threads);
            // The narrow panel on one thread is the reference for the wide one on one and two
            // threads.
            const auto part = call(use.kernel, dates, narrow, {small}, use.params);
            ASSERT_TRUE(whole && part) << use.name;
            std::size_t differ = 0;
            for (std::size_t t = 0; t < dates; ++t)
                for (std::size_t k = 0; k < narrow; ++k)
                    differ += std::memcmp(&(*whole)[t * wide + picked[k]], &(*part)[t * narrow + k], sizeof(double)) != 0;
            EXPECT_EQ(differ, 0u) << use.name << " on " << threads << " threads";
            EXPECT_EQ(std::count(whole->begin(), whole->end(), -12345.0), 0) << use.name << " left cells unwritten";
        }
    }
}

// A large level against a small spread: sums about zero would lose every digit of the variance;
// the spread is exact to within 1e-9 of a long double computation about the window's mean, and a
// window of equal large values has a spread of exactly 0.
TEST(TimeSeriesKernels, SpreadOfALargeLevel) {
    constexpr std::size_t dates = 300, d = 50;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise;
    Series x(dates);
    for (std::size_t t = 0; t < dates; ++t) {
        // A level of 1e9 with noise of 1e-3: a variance built from raw sums of squares would be
        // lost to rounding at this scale.
        x[t] = 1e9 + 1e-3 * noise(rng);
        // Rows 5, 22, 39, ... are NaN, so windows hold varying counts of valid values.
        if (t % 17 == 5) x[t] = NaN;
        // Assigned after the NaN rows, so the stretch from 200 to 259 is fully valid; windows
        // ending at rows 249 to 259 lie wholly inside it.
        if (t >= 200 && t < 260) x[t] = 123456789.125;  // a flat stretch
    }
    const Series sd = series(kernel_TS_STD_DEV, {x}, {num(d)});
    const Series z = series(kernel_TS_ZSCORE, {x}, {num(d)});
    // Rows from d - 1 = 49 on have a full window.
    for (std::size_t t = d - 1; t < dates; ++t) {
        // The reference is computed in two passes in long double: the mean first, then squared
        // deviations about it.
        long double sum = 0, n = 0;
        for (std::size_t s = t + 1 - d; s <= t; ++s)
            if (valid_value(x[s])) sum += x[s], n += 1;
        const long double mean = sum / n;
        long double m2 = 0;
        for (std::size_t s = t + 1 - d; s <= t; ++s)
            if (valid_value(x[s])) m2 += (x[s] - mean) * (x[s] - mean);
        const double exact = static_cast<double>(std::sqrt(m2 / (n - 1)));
        // Only windows within the flat stretch give exactly 0, and there z must be NaN.
        if (exact == 0) {
            EXPECT_EQ(sd[t], 0.0) << "row " << t;
            EXPECT_TRUE(std::isnan(z[t])) << "row " << t;
            continue;
        }
        EXPECT_NEAR(sd[t], exact, 1e-9 * exact) << "row " << t;
        if (valid_value(x[t])) {
            const double zexact = static_cast<double>((x[t] - mean) / (m2 / (n - 1) > 0 ? std::sqrt(m2 / (n - 1)) : 1));
            // z is held to 1e-6 relative, looser than the spread, because it also depends on
            // today's distance from the mean.
            EXPECT_NEAR(z[t], zexact, 1e-6 * std::max(1.0, std::fabs(zexact))) << "row " << t;
        }
    }
}

}  // namespace
}  // namespace zephlar::evaluate
