// Calling one kernel of the table directly on small panels, and comparing what it writes.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "evaluate/kernel.h"

namespace zephlar::evaluate::kernel_test {

inline constexpr double INF = std::numeric_limits<double>::infinity();
// What a cell holds until the kernel writes it.
inline constexpr double UNWRITTEN = -7777.25;

using Values = std::vector<double>;

inline Input matrix(const Values& values) {
    Input in;
    in.data = values.data();
    return in;
}

inline Input scalar(double value) {
    Input in;
    in.number = value;
    return in;
}

// A number written in the call.
inline Param num(double value) {
    Param p;
    p.number = value;
    p.is_number = true;
    p.given = true;
    char text[32];
    p.text.assign(text, std::to_chars(text, text + sizeof text, value).ptr);
    return p;
}

// A string or word written in the call.
inline Param text(std::string content) {
    Param p;
    p.text = std::move(content);
    p.given = true;
    return p;
}

// A parameter left out, at its default.
inline Param by_default(double value) {
    Param p = num(value);
    p.given = false;
    return p;
}

inline Param boolean(bool on) { return num(on ? 1 : 0); }

// The kernel of `op` on `frame`; its output, or its message.
inline std::expected<Values, std::string> run(std::string_view op, const Frame& frame, std::vector<Input> inputs,
                                              std::vector<Param> params = {}) {
    const KernelRow* row = kernel_row(op);
    if (row == nullptr) return std::unexpected("no kernel named " + std::string(op));
    Values out(frame.cells(), UNWRITTEN);
    const Status status = row->kernel(Call{frame, inputs, params, out.data()});
    if (!status) return std::unexpected(status.error());
    return out;
}

inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

inline std::string show(const Values& values) {
    std::ostringstream out;
    out.precision(17);
    out << '[';
    for (std::size_t k = 0; k < values.size(); ++k) out << (k ? ", " : "") << values[k];
    out << ']';
    return out.str();
}

// Cell by cell: NaN where NaN is expected, equal infinities, and finite values within
// `relative` (0: exactly equal).
inline ::testing::AssertionResult matches(const std::expected<Values, std::string>& got, const Values& want,
                                          double relative = 0) {
    if (!got) return ::testing::AssertionFailure() << "error: " << got.error();
    if (got->size() != want.size()) return ::testing::AssertionFailure() << "size " << got->size();
    for (std::size_t k = 0; k < want.size(); ++k) {
        const double a = (*got)[k], b = want[k];
        const bool ok = same(a, b) || (relative > 0 && std::isfinite(a) && std::isfinite(b) &&
                                       std::fabs(a - b) <= relative * std::max(std::fabs(a), std::fabs(b)) + 1e-15);
        if (!ok) {
            return ::testing::AssertionFailure() << "cell " << k << ": got " << show(*got) << ", want " << show(want);
        }
    }
    return ::testing::AssertionSuccess();
}

inline bool bit_identical(const Values& a, const Values& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A seeded panel with NaN, infinities, zeros and many exact ties.
inline Values random_panel(std::size_t cells, std::uint64_t seed, double nan_rate = 0.1) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> normal(0, 3);
    constexpr double TIES[] = {-2, -1, -0.5, 0, 0.5, 1, 2};
    Values values(cells);
    for (double& v : values) {
        const double u = unit(rng);
        if (u < nan_rate) {
            v = std::numeric_limits<double>::quiet_NaN();
        } else if (u < nan_rate + 0.02) {
            v = INF;
        } else if (u < nan_rate + 0.04) {
            v = -INF;
        } else if (u < nan_rate + 0.3) {
            v = TIES[static_cast<std::size_t>(unit(rng) * 7) % 7];
        } else {
            v = normal(rng);
        }
    }
    return values;
}

// A seeded universe with about `in_rate` of the cells in.
inline std::vector<std::uint8_t> random_universe(std::size_t cells, std::uint64_t seed, double in_rate = 0.8) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution in(in_rate);
    std::vector<std::uint8_t> universe(cells);
    for (auto& u : universe) u = in(rng) ? 1 : 0;
    return universe;
}

}  // namespace zephlar::evaluate::kernel_test
