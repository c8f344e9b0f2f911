// Extremes of a window: ts_max, ts_min, ts_arg_max, ts_arg_min, ts_max_diff and ts_scale. A
// window's extreme is the better of its older part's (kept per start row) and its newer part's,
// so each costs O(1) per cell whatever the window's length.
#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluate/windows.h"

namespace zephlar::evaluate {

namespace {

using ts::Agg;
using ts::finite;

constexpr double INF = std::numeric_limits<double>::infinity();

enum class Extreme { Value, DaysSince, Gap };

// The extreme of the valid values and its row; ties go to the most recent row. An empty part
// holds -inf (+inf for the minimum), which no valid value equals.
template <bool Max, Extreme R>
struct ExtremeWindow {
    static constexpr std::size_t F = 2;
    const double* x;
    std::size_t n;

    // The better of a kept extreme and a value; a NaN value (an invalid one) loses.
    static double better(double kept, double v) { return Max ? std::max(kept, v) : std::min(kept, v); }
    static bool at_least(double v, double kept) { return Max ? v >= kept : v <= kept; }
    static bool beyond(double v, double kept) { return Max ? v > kept : v < kept; }

    static Agg<F> empty() { return {{Max ? -INF : INF, -1}}; }
    std::array<const double*, 1> inputs() const { return {x}; }
    Agg<F> push_back(const Agg<F>& a, std::size_t row, std::size_t col) const {
        const double v = ts::valid_or_nan(x[row * n + col]);
        return {{better(a.v[0], v), at_least(v, a.v[0]) ? static_cast<double>(row) : a.v[1]}};
    }
    Agg<F> push_front(const Agg<F>& a, std::size_t row, std::size_t col) const {
        const double v = ts::valid_or_nan(x[row * n + col]);
        return {{better(a.v[0], v), beyond(v, a.v[0]) ? static_cast<double>(row) : a.v[1]}};
    }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t) const {
        const double best = better(s.v[0], p.v[0]);
        const double row = at_least(p.v[0], s.v[0]) ? p.v[1] : s.v[1];
        double r;
        if constexpr (R == Extreme::Value) r = best;
        else if constexpr (R == Extreme::DaysSince) r = static_cast<double>(t) - row;
        else r = x[t * n + col] - best;
        return finite(best) ? r : NaN;
    }
};

template <bool Max, Extreme R>
Status extreme_kernel(const Call& call, std::string_view op) {
    const auto d = ts::window_length(call, op);
    if (!d) return std::unexpected(d.error());
    ts::run_block_windows(call, ExtremeWindow<Max, R>{call.inputs[0].data, call.frame.instruments}, *d);
    return {};
}

// Minimum and maximum of the valid values.
struct RangeWindow {
    static constexpr std::size_t F = 2;
    const double* x;
    std::size_t n;
    double constant;

    static Agg<F> empty() { return {{INF, -INF}}; }
    std::array<const double*, 1> inputs() const { return {x}; }
    Agg<F> push_back(const Agg<F>& a, std::size_t row, std::size_t col) const {
        const double v = ts::valid_or_nan(x[row * n + col]);
        return {{std::min(a.v[0], v), std::max(a.v[1], v)}};
    }
    Agg<F> push_front(const Agg<F>& a, std::size_t row, std::size_t col) const { return push_back(a, row, col); }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t) const {
        const double lo = std::min(s.v[0], p.v[0]), hi = std::max(s.v[1], p.v[1]);
        const double xt = x[t * n + col];
        return finite(xt) & (hi != lo) ? (xt - lo) / (hi - lo) + constant : NaN;
    }
};

}  // namespace

Status kernel_TS_MAX(const Call& call) { return extreme_kernel<true, Extreme::Value>(call, "ts_max"); }
Status kernel_TS_MIN(const Call& call) { return extreme_kernel<false, Extreme::Value>(call, "ts_min"); }
Status kernel_TS_ARG_MAX(const Call& call) { return extreme_kernel<true, Extreme::DaysSince>(call, "ts_arg_max"); }
Status kernel_TS_ARG_MIN(const Call& call) { return extreme_kernel<false, Extreme::DaysSince>(call, "ts_arg_min"); }
Status kernel_TS_MAX_DIFF(const Call& call) { return extreme_kernel<true, Extreme::Gap>(call, "ts_max_diff"); }

Status kernel_TS_SCALE(const Call& call) {
    const auto d = ts::window_length(call, "ts_scale");
    if (!d) return std::unexpected(d.error());
    const auto constant = ts::finite_number(call, 1, "ts_scale", "constant");
    if (!constant) return std::unexpected(constant.error());
    ts::run_block_windows(call, RangeWindow{call.inputs[0].data, call.frame.instruments, *constant}, *d);
    return {};
}

}  // namespace zephlar::evaluate
