// Group kernels: the semantics' examples; one hand-worked row holding every kind of member (ids
// -0 and +0 together, a non-integral and an infinite id, no group, outside the universe, invalid
// x, a group with no valid member, one with one, a flat one); group_backfill over a few dates whose
// groups change; ranks against a brute-force count; thread independence and no look-ahead.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "evaluate/kernel.h"
#include "kernel_call.h"

namespace zephlar::evaluate {
namespace {

using testing::close;
using testing::Matrix;
using testing::number;
using testing::Panel;
using testing::values;

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Group, SemanticsExamples) {
    const Matrix g{1, 1, 1, 2}, x{1, 3, N, 5}, ones{1, 1, 1, 1};
    EXPECT_TRUE(close(values(kernel_GROUP_MEAN, Panel{1, 4, {x, ones, g}}), {2, 2, 2, 5}));
    EXPECT_TRUE(close(values(kernel_GROUP_NEUTRALIZE, Panel{1, 4, {x, g}}), {-1, 1, N, 0}));
    EXPECT_TRUE(close(values(kernel_GROUP_COUNT, Panel{1, 4, {x, g}}), {2, 2, 2, 1}));
    EXPECT_TRUE(close(values(kernel_GROUP_RANK, Panel{1, 4, {x, g}}), {0, 1, N, 0.5}));
    EXPECT_TRUE(close(values(kernel_DENSIFY, Panel{1, 4, {{7, 3, 7, -1}}}), {1, 0, 1, N}));
    EXPECT_TRUE(close(values(kernel_GROUP_CARTESIAN_PRODUCT, Panel{1, 3, {{1, 1, 2}, {5, 6, 5}}}), {0, 1, 2}));
}

// Instruments 0-9 on one date:
//   id  0   -0   2.5  2.5  inf  -1   NaN  0    2.5  -3
//   x   1    4   3    3    NaN  9    9    inf  3    5
//   y   1    3   1    1    1    1    1    1    1    -1
//   in  y    y   y    y    y    y    y    y    n    y
// Groups: A = {0, 1, 7} (0 and -0 one id), valid x 1, 4; B = {2, 3}, flat at 3 (8 is outside);
// C = {4}, no valid x; D = {9}, one valid x. 5 and 6 have no group.
const Matrix IDS{0, -0.0, 2.5, 2.5, INF, -1, N, 0, 2.5, -3};
const Matrix X{1, 4, 3, 3, N, 9, 9, INF, 3, 5};
const Matrix Y{1, 3, 1, 1, 1, 1, 1, 1, 1, -1};
const std::vector<std::uint8_t> IN{1, 1, 1, 1, 1, 1, 1, 1, 0, 1};

TEST(Group, EveryKindOfMember) {
    const double s = std::sqrt(4.5), z = 1.5 / s;  // std of A: {1, 4}
    struct Case {
        const char* name;
        Kernel kernel;
        bool with_y;
        Matrix expected;
    } cases[] = {
        {"group_count", kernel_GROUP_COUNT, false, {2, 2, 2, 2, 0, N, N, 2, N, 1}},
        {"group_max", kernel_GROUP_MAX, false, {4, 4, 3, 3, N, N, N, 4, N, 5}},
        {"group_min", kernel_GROUP_MIN, false, {1, 1, 3, 3, N, N, N, 1, N, 5}},
        {"group_sum", kernel_GROUP_SUM, false, {5, 5, 6, 6, N, N, N, 5, N, 5}},
        {"group_std_dev", kernel_GROUP_STD_DEV, false, {s, s, 0, 0, N, N, N, s, N, N}},
        {"group_neutralize", kernel_GROUP_NEUTRALIZE, false, {-1.5, 1.5, 0, 0, N, N, N, N, N, 0}},
        {"group_rank", kernel_GROUP_RANK, false, {0, 1, 0.5, 0.5, N, N, N, N, N, 0.5}},
        {"group_scale", kernel_GROUP_SCALE, false, {0, 1, N, N, N, N, N, N, N, N}},
        {"group_zscore", kernel_GROUP_ZSCORE, false, {-z, z, N, N, N, N, N, N, N, N}},
        // A: (1·1 + 3·4) / (1 + 3); D: a negative weight divides out.
        {"group_mean", kernel_GROUP_MEAN, true, {3.25, 3.25, 3, 3, N, N, N, 3.25, N, 5}},
        // A: c = 13 / 10; B: c = 6 / 2; D: c = -5 / 1.
        {"group_vector_neut", kernel_GROUP_VECTOR_NEUT, true, {1 - 1.3, 4 - 3.9, 0, 0, N, N, N, N, N, 0}},
    };
    for (const Case& c : cases) {
        Panel panel{1, 10, {X}, IN, {}};
        if (c.with_y) panel.inputs.push_back(Y);
        panel.inputs.push_back(IDS);
        EXPECT_TRUE(close(values(c.kernel, panel), c.expected)) << c.name;
    }
}

TEST(Group, ZeroDispersionIsExact) {
    // Equal values whose mean rounds: std exactly 0, zscore and scale NaN, neutralize exactly 0.
    const Matrix g{1, 1, 1, 2, 2}, x{0.1, 0.1, 0.1, 1, 2};
    EXPECT_TRUE(close(values(kernel_GROUP_STD_DEV, Panel{1, 5, {x, g}}), {0, 0, 0, std::sqrt(0.5), std::sqrt(0.5)}, 0));
    EXPECT_TRUE(close(values(kernel_GROUP_NEUTRALIZE, Panel{1, 5, {x, g}}), {0, 0, 0, -0.5, 0.5}, 0));
    EXPECT_TRUE(close(values(kernel_GROUP_ZSCORE, Panel{1, 5, {x, g}}), {N, N, N, -std::sqrt(0.5), std::sqrt(0.5)}));
    EXPECT_TRUE(close(values(kernel_GROUP_SCALE, Panel{1, 5, {x, g}}), {N, N, N, 0, 1}));
}

TEST(Group, MeanWeights) {
    const Matrix g{1, 1, 2, 2, 3}, x{1, 2, 5, N, 4}, y{1, -1, 2, 3, N};
    // Group 1: Σ y = 0; group 2: only instrument 2 has x and y valid; group 3: no such member.
    EXPECT_TRUE(close(values(kernel_GROUP_MEAN, Panel{1, 5, {x, y, g}}), {N, N, 5, 5, N}));
    // group_vector_neut: NaN where x or y is invalid; Σ y² = 0 makes the group NaN.
    EXPECT_TRUE(close(values(kernel_GROUP_VECTOR_NEUT, Panel{1, 5, {x, {0, 0, 2, 3, N}, g}}), {N, N, 0, N, N}));
}

TEST(Group, IdsAreBuiltOverEveryInstrument) {
    // The universe is not read; ids sort numerically, -inf first, -0 and +0 one id.
    Panel panel{1, 10, {IDS}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_TRUE(close(values(kernel_DENSIFY, panel), {1, 1, 2, 2, 3, N, N, 1, 2, 0}));
    panel.inputs[0] = {-INF, 5, 0.5, 1e300, -1, N, 0.5, -0.0};
    panel.instruments = 8;
    panel.universe.resize(8);
    EXPECT_TRUE(close(values(kernel_DENSIFY, panel), {0, 3, 2, 4, N, N, 2, 1}));

    const Matrix second{1, 1, 2, 1, 1, 1, 1, 2, 2, N};
    // Pairs: (0,1) (0,1) (2.5,2) (2.5,1) (inf,1) - - (0,2) (2.5,2) -; -3 pairs with NaN: none.
    EXPECT_TRUE(close(values(kernel_GROUP_CARTESIAN_PRODUCT, Panel{1, 10, {IDS, second}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
                      {0, 0, 3, 2, 4, N, N, 1, 3, N}));
    // Rows are numbered apart: the same id takes the number its own date gives it.
    EXPECT_TRUE(close(values(kernel_DENSIFY, Panel{2, 3, {{5, 9, 7, 9, 1, 9}}}), {0, 2, 1, 1, 0, 1}));
}

// group_backfill, d = 2, on three dates (columns are instruments 0-4):
//   id   row 0: 1 1 2 1 NaN   row 1: 1 1 1 2 NaN   row 2: 1 1 1 2 -1
//   x    row 0: 1 2 10 100 NaN row 1: 3 NaN 4 7 8  row 2: NaN 5 6 inf NaN
// with (row 1, instrument 0) outside the universe.
Panel backfill_panel(double width) {
    Panel p{3, 5, {}, {}, {number(2), number(width)}};
    p.inputs.push_back({1, 2, 10, 100, N, 3, N, 4, 7, 8, N, 5, 6, INF, N});
    p.inputs.push_back({1, 1, 2, 1, N, 1, 1, 1, 2, N, 1, 1, 1, 2, -1});
    p.universe = {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    return p;
}

TEST(Group, BackfillHandWorked) {
    // Row 0 is warm-up: valid values pass, NaN stays. Row 1, instrument 1: group 1's members on
    // that date are 1 and 2 (0 is outside, 3 has moved to group 2), so the pool is rows 0-1 of
    // instruments 1 and 2: [2, 10, 4]; 100 is not in it. Row 2, instrument 0: the pool is
    // instruments 0-2 over rows 1-2, without (1, 0) outside the universe: [4, 5, 6]. Instrument 3
    // (inf is not valid): group 2 alone, pool [7], kept unclipped. Instrument 4 has no group.
    EXPECT_TRUE(close(values(kernel_GROUP_BACKFILL, backfill_panel(4)),
                      {1, 2, 10, 100, N, N, 16 / 3.0, 4, 7, 8, 5, 5, 6, 7, N}));
    // std = 0.5: pool [2, 10, 4] has m = 16/3, sd = √(52/3); 2 and 10 clip to m ∓ sd/2, so the
    // fill is (2m + 4) / 3 = 44/9. [4, 5, 6] clips to [4.5, 5, 5.5]: still 5.
    EXPECT_TRUE(close(values(kernel_GROUP_BACKFILL, backfill_panel(0.5)),
                      {1, 2, 10, 100, N, N, 44 / 9.0, 4, 7, 8, 5, 5, 6, 7, N}));
    // d = 1: today's valid members only: row 1's group 1 has [4], row 2's [5, 6], row 2's group 2
    // nothing.
    Panel today = backfill_panel(4);
    today.params[0] = number(1);
    EXPECT_TRUE(close(values(kernel_GROUP_BACKFILL, today), {1, 2, 10, 100, N, N, 4, 4, 7, 8, 5.5, 5, 6, N, N}));
    // A window longer than the panel: every fill is in warm-up.
    Panel long_window = backfill_panel(4);
    long_window.params[0] = number(1e18);
    EXPECT_TRUE(close(values(kernel_GROUP_BACKFILL, long_window), {1, 2, 10, 100, N, N, N, 4, 7, 8, N, 5, 6, N, N}));
    Panel zero = backfill_panel(4);
    zero.params[0] = number(0.5);
    EXPECT_FALSE(testing::run(kernel_GROUP_BACKFILL, zero).has_value());
}

TEST(Group, BackfillOfEqualValuesIsThatValue) {
    Panel p{2, 3, {{0.1, 0.1, N, 0.1, N, N}, {4, 4, 4, 4, 4, 4}}, {}, {number(2), number(1)}};
    EXPECT_TRUE(close(values(kernel_GROUP_BACKFILL, p), {0.1, 0.1, N, 0.1, 0.1, 0.1}, 0));
}

// Ranks within groups against a count over the group, with large groups (the radix sort) and
// small ones, ties and -0 among the values.
TEST(Group, RankAgreesWithCounting) {
    std::mt19937_64 rng(21);
    const std::size_t n = 2000;
    Panel panel{2, n, {testing::messy_matrix(2 * n, rng), Matrix(2 * n)}, testing::messy_universe(2 * n, rng)};
    for (std::size_t c = 0; c < 2 * n; ++c) panel.inputs[1][c] = rng() % 3 == 0 ? static_cast<double>(rng() % 40) : 1.0;
    const Matrix out = values(kernel_GROUP_RANK, panel);
    const Matrix& x = panel.inputs[0];
    const Matrix& g = panel.inputs[1];
    for (std::size_t c = 0; c < 2 * n; ++c) {
        const std::size_t row = c / n * n;
        if (!std::isfinite(x[c]) || !panel.universe[c]) {
            ASSERT_TRUE(std::isnan(out[c])) << c;
            continue;
        }
        double less = 0, equal = 0, size = 0;
        for (std::size_t j = row; j < row + n; ++j) {
            if (g[j] != g[c] || !panel.universe[j] || !std::isfinite(x[j])) continue;
            less += x[j] < x[c];
            equal += x[j] == x[c];
            ++size;
        }
        const double r = less + (equal + 1) / 2;
        ASSERT_EQ(out[c], size == 1 ? 0.5 : (r - 1) / (size - 1)) << c;
    }
}

struct Named {
    const char* name;
    Kernel kernel;
    std::size_t values;  // matrix inputs before the grouping(s)
    std::size_t groups = 1;
    std::vector<Param> params = {};
};

const std::vector<Named>& every_kernel() {
    static const std::vector<Named> kernels{
        {"densify", kernel_DENSIFY, 0},
        {"group_cartesian_product", kernel_GROUP_CARTESIAN_PRODUCT, 0, 2},
        {"group_backfill", kernel_GROUP_BACKFILL, 1, 1, {number(3), number(1)}},
        {"group_count", kernel_GROUP_COUNT, 1},
        {"group_max", kernel_GROUP_MAX, 1},
        {"group_mean", kernel_GROUP_MEAN, 2},
        {"group_min", kernel_GROUP_MIN, 1},
        {"group_neutralize", kernel_GROUP_NEUTRALIZE, 1},
        {"group_rank", kernel_GROUP_RANK, 1},
        {"group_scale", kernel_GROUP_SCALE, 1},
        {"group_std_dev", kernel_GROUP_STD_DEV, 1},
        {"group_sum", kernel_GROUP_SUM, 1},
        {"group_vector_neut", kernel_GROUP_VECTOR_NEUT, 2},
        {"group_zscore", kernel_GROUP_ZSCORE, 1},
    };
    return kernels;
}

Panel random_panel(const Named& k, std::mt19937_64& rng) {
    Panel panel{40, 300, {}, {}, k.params};
    const std::size_t cells = panel.dates * panel.instruments;
    for (std::size_t j = 0; j < k.values; ++j) panel.inputs.push_back(testing::messy_matrix(cells, rng));
    for (std::size_t j = 0; j < k.groups; ++j) panel.inputs.push_back(testing::messy_ids(cells, rng));
    panel.universe = testing::messy_universe(cells, rng);
    return panel;
}

TEST(Group, SameBitsOnAnyThreadCount) {
    std::mt19937_64 rng(5);
    for (const Named& k : every_kernel()) {
        SCOPED_TRACE(k.name);
        testing::expect_thread_independent(k.kernel, random_panel(k, rng));
    }
}

TEST(Group, NoLookAhead) {
    std::mt19937_64 rng(6);
    for (const Named& k : every_kernel()) {
        SCOPED_TRACE(k.name);
        testing::expect_no_look_ahead(k.kernel, random_panel(k, rng), 25, rng);
    }
}

}  // namespace
}  // namespace zephlar::evaluate
