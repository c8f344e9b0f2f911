// Cross-sectional kernels: hand-worked rows (each example of the semantics, then NaN, infinities,
// ties, -0, empty and one-value rows, the universe), ranks against a brute-force count, the normal
// quantile against known values, domain errors, thread independence and no look-ahead.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "evaluate/kernel.h"
#include "evaluate/normal_quantile.h"
#include "kernel_call.h"

namespace zephlar::evaluate {
namespace {

using testing::close;
using testing::Matrix;
using testing::number;
using testing::Panel;
using testing::values;
using testing::word;

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// One row: the kernel, its parameters, x (and y), the universe (empty: all in), the expected row.
struct RowCase {
    const char* name;
    Kernel kernel;
    std::vector<Param> params;
    Matrix x, y;
    std::vector<std::uint8_t> universe;
    Matrix expected;
    double tolerance = 1e-14;
};

void check(const std::vector<RowCase>& cases) {
    for (const RowCase& c : cases) {
        Panel panel{1, c.x.size(), {c.x}, c.universe, c.params};
        if (!c.y.empty()) panel.inputs.push_back(c.y);
        EXPECT_TRUE(close(values(c.kernel, panel), c.expected, c.tolerance)) << c.name;
    }
}

const double PHI_125 = -1.150349380376008;  // Φ⁻¹(0.125)
const double PHI_375 = -0.31863936396437514;  // Φ⁻¹(0.375)

TEST(CrossSection, SemanticsExamples) {
    const std::vector<Param> defaults_normalize{number(0), number(0)};
    check({
        {"rank", kernel_RANK, {number(2)}, {3, 1, N, 2, 2}, {}, {}, {1, 0, N, 0.5, 0.5}},
        {"normalize", kernel_NORMALIZE, defaults_normalize, {1, 2, 6}, {}, {}, {-2, -1, 3}},
        {"normalize limit 2", kernel_NORMALIZE, {number(0), number(2)}, {1, 2, 6}, {}, {}, {-2, -1, 2}},
        {"quantile n = 4", kernel_QUANTILE, {word("gaussian"), number(1)}, {10, -3, 4, 0}, {}, {},
         {-PHI_125, PHI_125, -PHI_375, PHI_375}},
        {"scale", kernel_SCALE, {number(1), number(1), number(1)}, {2, -1, 1}, {}, {}, {0.5, -0.25, 0.25}},
        {"scale longscale 2", kernel_SCALE, {number(1), number(2), number(1)}, {2, -1, 1}, {}, {}, {1, -0.25, 0.5}},
        {"scale_down", kernel_SCALE_DOWN, {number(0)}, {1, 5, 2}, {}, {}, {0, 1, 0.25}},
        {"vector_neut", kernel_VECTOR_NEUT, {}, {1, 2}, {1, 1}, {}, {-0.5, 0.5}},
        // m = 22, s = √(7610 / 4): 65.6177 as the semantics rounds it.
        {"winsorize std 1", kernel_WINSORIZE, {number(1)}, {1, 2, 3, 4, 100}, {}, {}, {1, 2, 3, 4, 22 + std::sqrt(1902.5)}},
        {"winsorize rounded", kernel_WINSORIZE, {number(1)}, {1, 2, 3, 4, 100}, {}, {}, {1, 2, 3, 4, 65.6177}, 1e-6},
        {"zscore", kernel_ZSCORE, {}, {1, 2, 4}, {}, {}, {-0.87287, -0.21822, 1.09109}, 1e-5},
        {"zscore exact", kernel_ZSCORE, {}, {1, 2, 4}, {}, {}, {-4 / 3.0 / std::sqrt(7 / 3.0), -1 / 3.0 / std::sqrt(7 / 3.0), 5 / 3.0 / std::sqrt(7 / 3.0)}},
    });
}

// NaN and ±inf are not in the cross-section, nor cells outside the universe: they read NaN and
// take no part in n, the mean, the spread or the ranks.
TEST(CrossSection, InvalidAndOutsideCellsAreLeftOut) {
    const Matrix x{3, N, INF, 1, -INF, 100, 2};
    const std::vector<std::uint8_t> u{1, 1, 1, 1, 1, 0, 1};  // 100 is outside
    check({
        {"rank", kernel_RANK, {number(2)}, x, {}, u, {1, N, N, 0, N, N, 0.5}},
        {"quantile uniform", kernel_QUANTILE, {word("uniform"), number(2)}, x, {}, u, {5 / 3.0, N, N, 1 / 3.0, N, N, 1}},
        {"normalize", kernel_NORMALIZE, {number(1), number(0)}, x, {}, u, {1, N, N, -1, N, N, 0}},
        {"scale", kernel_SCALE, {number(1), number(1), number(1)}, x, {}, u, {0.5, N, N, 1 / 6.0, N, N, 1 / 3.0}},
        {"scale_down", kernel_SCALE_DOWN, {number(0.5)}, x, {}, u, {0.5, N, N, -0.5, N, N, 0}},
        {"winsorize", kernel_WINSORIZE, {number(0.5)}, x, {}, u, {2.5, N, N, 1.5, N, N, 2}},
        {"zscore", kernel_ZSCORE, {}, x, {}, u, {1, N, N, -1, N, N, 0}},
        // P_t needs both x and y valid: instrument 0 drops out with y = NaN.
        {"vector_neut", kernel_VECTOR_NEUT, {}, {5, 1, 2, 3}, {N, 1, 1, INF}, {}, {N, -0.5, 0.5, N}},
    });
}

// Ties are exact double equality, -0 equal to +0; -0 is a value like any other.
TEST(CrossSection, TiesAverageTheirPositions) {
    check({
        {"zeros tie", kernel_RANK, {number(2)}, {-0.0, 0.0, -1, 0.0}, {}, {}, {2 / 3.0, 2 / 3.0, 0, 2 / 3.0}},
        {"all tied", kernel_RANK, {number(0)}, {4, 4, 4}, {}, {}, {0.5, 0.5, 0.5}},
        {"near but not equal", kernel_RANK, {number(2)}, {0.1 + 0.2, 0.3, 0.3}, {}, {}, {1, 0.25, 0.25}},
        {"quantile ties", kernel_QUANTILE, {word("uniform"), number(1)}, {7, 7, 1, 9}, {}, {}, {0.5, 0.5, 0.125, 0.875}},
    });
}

// Rows with no value, one value or equal values: the edges of n and of zero dispersion.
TEST(CrossSection, EmptyOneAndFlatRows) {
    const Matrix none{N, INF, N}, one{N, 4, N}, flat{0.1, 0.1, 0.1};
    const Matrix all_nan{N, N, N};
    check({
        {"rank empty", kernel_RANK, {number(2)}, none, {}, {}, all_nan},
        {"quantile empty", kernel_QUANTILE, {word("gaussian"), number(1)}, none, {}, {}, all_nan},
        {"scale empty", kernel_SCALE, {number(1), number(1), number(1)}, none, {}, {}, all_nan},
        {"winsorize empty", kernel_WINSORIZE, {number(4)}, none, {}, {}, all_nan},
        {"every cell outside", kernel_ZSCORE, {}, {1, 2, 3}, {}, {0, 0, 0}, all_nan},

        {"rank one", kernel_RANK, {number(2)}, one, {}, {}, {N, 0.5, N}},
        {"quantile one", kernel_QUANTILE, {word("gaussian"), number(3)}, one, {}, {}, {N, 0, N}},
        {"quantile one cauchy", kernel_QUANTILE, {word("cauchy"), number(3)}, one, {}, {}, {N, 0, N}},
        {"normalize one", kernel_NORMALIZE, {number(0), number(0)}, one, {}, {}, {N, 0, N}},
        {"normalize std one", kernel_NORMALIZE, {number(1), number(0)}, one, {}, {}, all_nan},
        {"zscore one", kernel_ZSCORE, {}, one, {}, {}, all_nan},
        {"winsorize one", kernel_WINSORIZE, {number(4)}, one, {}, {}, one},
        {"scale_down one", kernel_SCALE_DOWN, {number(0)}, one, {}, {}, all_nan},
        {"scale one", kernel_SCALE, {number(2), number(1), number(1)}, one, {}, {}, {N, 2, N}},

        // Equal values have zero dispersion exactly, whatever the rounding of their mean.
        {"zscore flat", kernel_ZSCORE, {}, flat, {}, {}, all_nan},
        {"normalize std flat", kernel_NORMALIZE, {number(1), number(0)}, flat, {}, {}, all_nan},
        {"normalize flat", kernel_NORMALIZE, {number(0), number(0)}, flat, {}, {}, {0, 0, 0}, 0},
        {"winsorize flat", kernel_WINSORIZE, {number(4)}, flat, {}, {}, flat, 0},
        {"scale_down flat", kernel_SCALE_DOWN, {number(0)}, flat, {}, {}, all_nan},
        {"scale zeros", kernel_SCALE, {number(1), number(1), number(1)}, {0, -0.0, N}, {}, {}, {0, 0, N}},
        {"vector_neut y zero", kernel_VECTOR_NEUT, {}, {1, 2, 3}, {0, 0, N}, {}, all_nan},
    });
}

TEST(CrossSection, ParametersTakeEffect) {
    const Matrix x{-1, 0, 1, 10};
    check({
        // m = 2.5, s = √(77 / 3); y / s clipped to [-0.5, 0.5].
        {"normalize std and limit", kernel_NORMALIZE, {number(1), number(0.5)}, x, {}, {},
         {-0.5, -2.5 / std::sqrt(77 / 3.0), -1.5 / std::sqrt(77 / 3.0), 0.5}},
        {"normalize limit <= 0 clips nothing", kernel_NORMALIZE, {number(0), number(-1)}, x, {}, {}, {-3.5, -2.5, -1.5, 7.5}},
        {"scale short side", kernel_SCALE, {number(4), number(1), number(0.5)}, x, {}, {}, {-1 / 6.0, 0, 4 / 12.0, 40 / 12.0}},
        {"scale_down constant", kernel_SCALE_DOWN, {number(1)}, x, {}, {}, {-1, -10 / 11.0, -9 / 11.0, 0}},
        {"quantile sigma", kernel_QUANTILE, {word("gaussian"), number(2)}, x, {}, {}, {2 * PHI_125, 2 * PHI_375, -2 * PHI_375, -2 * PHI_125}},
        {"quantile cauchy", kernel_QUANTILE, {word("Cauchy"), number(1)}, x, {}, {},
         {std::tan(std::numbers::pi * -0.375), std::tan(std::numbers::pi * -0.125), std::tan(std::numbers::pi * 0.125),
          std::tan(std::numbers::pi * 0.375)}},
        // m = 2.5, s = √(77 / 3) ≈ 5.07: bounds 2.5 ± 0.5 s clip both ends.
        {"winsorize both sides", kernel_WINSORIZE, {number(0.5)}, x, {}, {},
         {2.5 - 0.5 * std::sqrt(77 / 3.0), 0, 1, 2.5 + 0.5 * std::sqrt(77 / 3.0)}},
    });
}

// Terms that cancel keep their low digits: the mean of [1e16, 1, -1e16] is 1/3, where a plain
// left-to-right sum loses the 1.
TEST(CrossSection, SumsKeepDigitsThroughCancellation) {
    check({
        {"normalize", kernel_NORMALIZE, {number(0), number(0)}, {1e16, 1, -1e16}, {}, {}, {1e16, 2 / 3.0, -1e16}},
        {"vector_neut", kernel_VECTOR_NEUT, {}, {1e16, 1, -1e16}, {1, 1, 1}, {}, {1e16, 2 / 3.0, -1e16}},
    });
}

TEST(CrossSection, DomainErrors) {
    const Panel bad_driver{1, 2, {{1, 2}}, {}, {word("normal"), number(1)}};
    const auto quantile = testing::run(kernel_QUANTILE, bad_driver);
    ASSERT_FALSE(quantile.has_value());
    EXPECT_NE(quantile.error().find("quantile"), std::string::npos);
    EXPECT_NE(quantile.error().find("driver"), std::string::npos);

    for (const double rate : {1.0, -1.0, 3.0, N}) {
        const auto rank = testing::run(kernel_RANK, Panel{1, 2, {{1, 2}}, {}, {number(rate)}});
        ASSERT_FALSE(rank.has_value()) << rate;
        EXPECT_NE(rank.error().find("rate"), std::string::npos);
    }
    EXPECT_TRUE(testing::run(kernel_RANK, Panel{1, 2, {{1, 2}}, {}, {number(0)}}).has_value());
}

// Ranks against a count over the row, on rows long enough for the radix sort and short ones,
// with many ties, and values that differ only in their last bits (the sort's first key is a
// double's leading bits): r = #(less) + (#(equal) + 1) / 2.
TEST(CrossSection, RankAgreesWithCounting) {
    std::mt19937_64 rng(11);
    for (const std::size_t n : {1, 2, 7, 100, 255, 256, 1000, 3001}) {
        Panel panel{3, n, {testing::messy_matrix(3 * n, rng)}, testing::messy_universe(3 * n, rng), {number(2)}};
        for (double& v : panel.inputs[0])
            if (rng() % 8 == 0) v = 1 + static_cast<double>(rng() % 40) * 0x1p-45;
        const Matrix ranks = values(kernel_RANK, panel);
        panel.params = {word("uniform"), number(1)};
        const Matrix quantiles = values(kernel_QUANTILE, panel);
        for (std::size_t t = 0; t < 3; ++t) {
            std::vector<double> section;
            for (std::size_t i = 0; i < n; ++i)
                if (std::isfinite(panel.inputs[0][t * n + i]) && panel.universe[t * n + i]) section.push_back(panel.inputs[0][t * n + i]);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t c = t * n + i;
                const double v = panel.inputs[0][c];
                if (!std::isfinite(v) || !panel.universe[c]) {
                    ASSERT_TRUE(std::isnan(ranks[c]) && std::isnan(quantiles[c])) << n << " " << c;
                    continue;
                }
                double less = 0, equal = 0;
                for (const double w : section) {
                    less += w < v;
                    equal += w == v;
                }
                const double r = less + (equal + 1) / 2, m = static_cast<double>(section.size());
                ASSERT_EQ(ranks[c], m == 1 ? 0.5 : (r - 1) / (m - 1)) << n << " " << c;
                ASSERT_EQ(quantiles[c], (r - 0.5) / m) << n << " " << c;
            }
        }
    }
}

// Φ⁻¹ to 1e-14 relative across the three ranges of the approximation and deep in the tails;
// the expected values are Φ⁻¹ of the same doubles, correctly rounded.
TEST(NormalQuantile, KnownValues) {
    struct Known {
        double p, z;
    };
    const Known known[] = {
        {0.5, 0.0},
        {0.975, 1.9599639845400538},
        {0.125, -1.150349380376008},
        {0.625, 0.31863936396437514},
        {0.9, 1.2815515655446006},
        {0.01, -2.326347874040841},
        {1e-10, -6.361340902404057},
        {1e-300, -37.0470962993612},
        {1 - 1e-12, 7.0344869100478356},
    };
    for (const Known& k : known) {
        const double z = normal_quantile(k.p);
        EXPECT_LE(std::abs(z - k.z), 1e-14 * std::max(1e-300, std::abs(k.z))) << k.p << ": " << z;
    }
    EXPECT_EQ(normal_quantile(0), -INF);
    EXPECT_EQ(normal_quantile(1), INF);
    EXPECT_TRUE(std::isnan(normal_quantile(1.5)));
    EXPECT_TRUE(std::isnan(normal_quantile(N)));
    // Symmetric: Φ⁻¹(1 - p) = -Φ⁻¹(p) where 1 - p is exact.
    for (const double p : {0.0625, 0.25, 0.375, 0.4375}) EXPECT_EQ(normal_quantile(1 - p), -normal_quantile(p)) << p;
}

struct Named {
    const char* name;
    Kernel kernel;
    std::vector<Param> params;
    std::size_t inputs = 1;
};

const std::vector<Named>& every_kernel() {
    static const std::vector<Named> kernels{
        {"normalize", kernel_NORMALIZE, {number(0), number(0)}},
        {"normalize std limit", kernel_NORMALIZE, {number(1), number(1.5)}},
        {"quantile gaussian", kernel_QUANTILE, {word("gaussian"), number(1)}},
        {"quantile cauchy", kernel_QUANTILE, {word("cauchy"), number(2)}},
        {"rank", kernel_RANK, {number(2)}},
        {"scale", kernel_SCALE, {number(1), number(2), number(0.5)}},
        {"scale_down", kernel_SCALE_DOWN, {number(0.1)}},
        {"vector_neut", kernel_VECTOR_NEUT, {}, 2},
        {"winsorize", kernel_WINSORIZE, {number(1)}},
        {"zscore", kernel_ZSCORE, {}},
    };
    return kernels;
}

Panel random_panel(const Named& k, std::mt19937_64& rng) {
    Panel panel{40, 300, {}, {}, k.params};
    for (std::size_t j = 0; j < k.inputs; ++j) panel.inputs.push_back(testing::messy_matrix(panel.dates * panel.instruments, rng));
    panel.universe = testing::messy_universe(panel.dates * panel.instruments, rng);
    // One row with no valid value and one with a single one.
    for (std::size_t i = 0; i < panel.instruments; ++i) {
        panel.inputs[0][5 * panel.instruments + i] = N;
        panel.inputs[0][6 * panel.instruments + i] = i == 17 ? 2.0 : N;
    }
    return panel;
}

TEST(CrossSection, SameBitsOnAnyThreadCount) {
    std::mt19937_64 rng(3);
    for (const Named& k : every_kernel()) {
        SCOPED_TRACE(k.name);
        testing::expect_thread_independent(k.kernel, random_panel(k, rng));
    }
}

TEST(CrossSection, NoLookAhead) {
    std::mt19937_64 rng(4);
    for (const Named& k : every_kernel()) {
        SCOPED_TRACE(k.name);
        testing::expect_no_look_ahead(k.kernel, random_panel(k, rng), 20, rng);
    }
}

}  // namespace
}  // namespace zephlar::evaluate
