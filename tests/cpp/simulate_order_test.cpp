// The order of a set of doubles behind the rank IC: each set against a plain sort, over the sizes
// that take each road (a comparison sort, two radix digits, three) and values that crowd the radix's
// top bits (ties, -0 beside +0, an outlier far from the rest, subnormals).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "simulate/order.h"

namespace zephlar::simulate {
namespace {

// The positions in ascending order of value, equal values by position; -0 equals +0.
std::vector<std::uint32_t> plain_order(const std::vector<double>& values) {
    std::vector<std::uint32_t> order(values.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; });
    return order;
}

void expect_order(const std::vector<double>& values, const std::string& what) {
    Order order;
    order.sort(values.data(), values.size());
    const std::vector<std::uint32_t> expected = plain_order(values);
    ASSERT_EQ(order.size(), values.size()) << what;
    for (std::size_t k = 0; k < values.size(); ++k) {
        ASSERT_EQ(order.position(k), expected[k]) << what << ": rank " << k;
        if (k > 0) {
            ASSERT_EQ(order.tied(k), values[expected[k]] == values[expected[k - 1]]) << what << ": rank " << k;
        }
    }
}

TEST(SimulateOrder, AgreesWithAPlainSort) {
    std::mt19937_64 random(5);
    std::normal_distribution<double> normal;
    const double tiny = std::numeric_limits<double>::denorm_min();
    for (const std::size_t n : {0, 1, 2, 7, 150, 192, 193, 1000, 3000, 8192, 8193, 20000}) {
        std::vector<double> spread(n), ties(n), zeros(n), outlier(n), crowded(n), equal(n, 2.5), subnormal(n);
        for (std::size_t i = 0; i < n; ++i) {
            spread[i] = normal(random) * std::exp(4 * normal(random));  // many binades, both signs
            ties[i] = std::round(normal(random) * 4) / 4;               // few values, many ties
            zeros[i] = i % 3 == 0 ? 0.0 : i % 3 == 1 ? -0.0 : normal(random);
            outlier[i] = i == n / 2 ? 1e300 : normal(random);
            crowded[i] = 1 + static_cast<double>(random() % 64) * 1e-15;  // equal to 15 digits
            subnormal[i] = static_cast<double>(random() % 1000) * tiny * (i % 2 ? 1 : -1);
        }
        if (n > 3) outlier[1] = -1e300;
        const std::string size = " of " + std::to_string(n);
        expect_order(spread, "spread" + size);
        expect_order(ties, "ties" + size);
        expect_order(zeros, "zeros" + size);
        expect_order(outlier, "outlier" + size);
        expect_order(crowded, "crowded" + size);
        expect_order(equal, "equal" + size);
        expect_order(subnormal, "subnormal" + size);
    }
}

TEST(SimulateOrder, ReusedForSetsOfOtherSizes) {
    Order order;
    std::mt19937_64 random(6);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (const std::size_t n : {5000, 3, 300, 0, 4000}) {
        std::vector<double> values(n);
        for (double& v : values) v = uniform(random);
        order.sort(values.data(), n);
        const std::vector<std::uint32_t> expected = plain_order(values);
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(order.position(k), expected[k]) << n;
    }
}

}  // namespace
}  // namespace zephlar::simulate
