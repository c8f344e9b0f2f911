// Calling a kernel on small panels in tests, and the two properties every kernel must keep: the
// same bits on any thread count, and no row read after the one written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "evaluate/kernel.h"

namespace zephlar::evaluate::testing {

using Matrix = std::vector<double>;  // dates × instruments, date-major

inline Param number(double v) {
    Param p;
    p.number = v;
    p.text = std::to_string(v);
    p.is_number = true;
    p.given = true;
    return p;
}

inline Param word(std::string text) {
    Param p;
    p.text = std::move(text);
    p.given = true;
    return p;
}

// A call's panel: its shape, inputs, universe (empty: every cell in) and parameters.
struct Panel {
    std::size_t dates = 1, instruments = 0;
    std::vector<Matrix> inputs;
    std::vector<std::uint8_t> universe;
    std::vector<Param> params;

    Panel(std::size_t dates, std::size_t instruments, std::vector<Matrix> inputs, std::vector<std::uint8_t> universe = {},
          std::vector<Param> params = {})
        : dates(dates), instruments(instruments), inputs(std::move(inputs)), universe(std::move(universe)),
          params(std::move(params)) {}
};

inline std::expected<Matrix, std::string> run(Kernel kernel, const Panel& panel, unsigned threads = 1) {
    Frame frame{panel.dates, panel.instruments, panel.universe.empty() ? nullptr : panel.universe.data(), threads};
    std::vector<Input> inputs;
    for (const Matrix& m : panel.inputs) inputs.push_back(Input{m.data(), 0, nullptr});
    Matrix out(frame.cells(), -12345.0);  // a value no kernel writes, to catch an unwritten cell
    const Call call{frame, inputs, panel.params, out.data()};
    if (auto status = kernel(call); !status) return std::unexpected(status.error());
    return out;
}

// The kernel's output, failing the test if it reports an error.
inline Matrix values(Kernel kernel, const Panel& panel, unsigned threads = 1) {
    auto out = run(kernel, panel, threads);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out.value_or(Matrix{});
}

// NaN where NaN is expected, the same infinity, else within `tolerance` relative.
inline ::testing::AssertionResult close(const Matrix& actual, const Matrix& expected, double tolerance = 1e-14) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " cells, expected " << expected.size();
    for (std::size_t c = 0; c < actual.size(); ++c) {
        const double a = actual[c], e = expected[c];
        const bool ok = std::isnan(e) ? std::isnan(a)
                        : std::isinf(e) ? a == e
                                        : std::abs(a - e) <= tolerance * std::max(1.0, std::abs(e));
        if (!ok) return ::testing::AssertionFailure() << "cell " << c << ": " << a << ", expected " << e;
    }
    return ::testing::AssertionSuccess();
}

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Values with ties (a coarse grid), -0, NaN and ±inf, drawn from `rng`.
inline double messy_value(std::mt19937_64& rng) {
    const std::uint64_t r = rng() % 100;
    if (r < 8) return std::numeric_limits<double>::quiet_NaN();
    if (r < 10) return r == 8 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    if (r < 12) return r == 10 ? -0.0 : 0.0;
    if (r < 40) return static_cast<double>(static_cast<int>(rng() % 9) - 4) * 0.5;
    return std::normal_distribution<double>(0.0, 3.0)(rng);
}

inline Matrix messy_matrix(std::size_t cells, std::mt19937_64& rng) {
    Matrix m(cells);
    for (double& v : m) v = messy_value(rng);
    return m;
}

// Group ids from a few values, -0 and +0 among them, with no group (NaN, -1) in some cells.
inline Matrix messy_ids(std::size_t cells, std::mt19937_64& rng) {
    static constexpr double IDS[] = {0.0, -0.0, 1, 2.5, -3, 7, 1e300, -1, std::numeric_limits<double>::quiet_NaN()};
    Matrix m(cells);
    for (double& v : m) v = IDS[rng() % std::size(IDS)];
    return m;
}

inline std::vector<std::uint8_t> messy_universe(std::size_t cells, std::mt19937_64& rng) {
    std::vector<std::uint8_t> u(cells);
    for (auto& v : u) v = rng() % 10 != 0;
    return u;
}

// The same bits on 1 and 3 threads.
inline void expect_thread_independent(Kernel kernel, const Panel& panel) {
    const Matrix one = values(kernel, panel, 1), three = values(kernel, panel, 3);
    ASSERT_EQ(one.size(), three.size());
    for (std::size_t c = 0; c < one.size(); ++c)
        ASSERT_TRUE(same_bits(one[c], three[c])) << "cell " << c << ": " << one[c] << " vs " << three[c];
}

// Changing every input and the universe after row `last` changes no output at or before it.
inline void expect_no_look_ahead(Kernel kernel, const Panel& panel, std::size_t last, std::mt19937_64& rng) {
    Panel changed = panel;
    const std::size_t from = (last + 1) * panel.instruments;
    for (Matrix& m : changed.inputs) {
        const Matrix fresh = messy_matrix(m.size(), rng);
        std::copy(fresh.begin() + static_cast<std::ptrdiff_t>(from), fresh.end(), m.begin() + static_cast<std::ptrdiff_t>(from));
    }
    for (std::size_t c = from; c < changed.universe.size(); ++c) changed.universe[c] = rng() % 2;
    const Matrix before = values(kernel, panel), after = values(kernel, changed);
    for (std::size_t c = 0; c < from; ++c)
        ASSERT_TRUE(same_bits(before[c], after[c])) << "cell " << c << ": " << before[c] << " became " << after[c];
    // The change must reach the later rows, or the check above proves nothing.
    bool moved = false;
    for (std::size_t c = from; c < before.size(); ++c) moved = moved || !same_bits(before[c], after[c]);
    EXPECT_TRUE(moved);
}

}  // namespace zephlar::evaluate::testing
