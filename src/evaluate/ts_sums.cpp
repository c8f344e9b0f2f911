// Window sums: ts_sum, ts_mean, ts_av_diff, ts_product, ts_decay_linear, ts_vector_proj,
// ts_vector_neut and ts_count_nans. Valid (finite) values only enter a sum.
#include <cmath>

#include "evaluate/windows.h"

namespace zephlar::evaluate {

namespace {

using ts::Agg;
using ts::finite;

enum class SumResult { Sum, Mean, AvDiff };

// Sum and count of the valid values.
template <SumResult R>
struct SumWindow {
    static constexpr std::size_t F = 2;
    const double* x;
    std::size_t n;

    static Agg<F> empty() { return {{0, 0}}; }
    std::array<const double*, 1> inputs() const { return {x}; }
    Agg<F> push_back(Agg<F> a, std::size_t row, std::size_t col) const {
        const double v = x[row * n + col];
        const double m = ts::valid_count(v);
        a.v[0] += ts::masked(m, v);
        a.v[1] += m;
        return a;
    }
    Agg<F> push_front(Agg<F> a, std::size_t row, std::size_t col) const { return push_back(a, row, col); }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t) const {
        const double sum = s.v[0] + p.v[0], count = s.v[1] + p.v[1];
        double r;
        if constexpr (R == SumResult::Sum) {
            r = sum + (count > 0 ? 0.0 : NaN);
        } else if constexpr (R == SumResult::Mean) {
            r = sum / count;  // 0 / 0 is NaN for an empty window
        } else {
            r = x[t * n + col] - sum / count;
        }
        return r;
    }
};

template <SumResult R>
Status sum_kernel(const Call& call, std::string_view op) {
    const auto d = ts::window_length(call, op);
    if (!d) return std::unexpected(d.error());
    const SumWindow<R> p{call.inputs[0].data, call.frame.instruments};
    ts::run_block_windows(call, p, *d);
    return {};
}

// Product of the valid values, with their count and the count of zeros among them. Products of
// the two parts are re-done row by row from the oldest when the merged value leaves the normal
// range, so overflow and underflow happen as they would multiplying from the oldest row on.
struct ProductWindow {
    static constexpr std::size_t F = 3;
    const double* x;
    std::size_t n;

    static Agg<F> empty() { return {{1, 0, 0}}; }
    std::array<const double*, 1> inputs() const { return {x}; }
    Agg<F> push_back(Agg<F> a, std::size_t row, std::size_t col) const {
        const double v = x[row * n + col];
        const double m = ts::valid_count(v);
        a.v[0] *= m > 0 ? v : 1.0;
        a.v[1] += m;
        a.v[2] += v == 0 ? 1.0 : 0.0;
        return a;
    }
    Agg<F> push_front(Agg<F> a, std::size_t row, std::size_t col) const {
        const double v = x[row * n + col];
        const double m = ts::valid_count(v);
        a.v[0] = (m > 0 ? v : 1.0) * a.v[0];
        a.v[1] += m;
        a.v[2] += v == 0 ? 1.0 : 0.0;
        return a;
    }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t start) const {
        double r = s.v[0] * p.v[0];
        const double m = std::fabs(r);
        const bool normal = finite(s.v[0]) && finite(p.v[0]) && finite(r) &&
                            (m >= DBL_MIN || (r == 0 && s.v[2] + p.v[2] > 0));
        if (!normal) {
            r = 1;
            for (std::size_t u = start; u <= t; ++u) {
                const double v = x[u * n + col];
                if (finite(v)) r *= v;
            }
        }
        return s.v[1] + p.v[1] > 0 ? r : NaN;
    }
};

// Linearly weighted sums. Each row carries a step c (1, or with dense weights 1 only when valid);
// a valid row's weight is the sum of the steps from the window's first row to it. Fields: sum of
// values, weighted sum, count, weighted count, sum of steps. The suffix recurrence adds one step
// to every later row's weight when a row is prepended; the prefix's weights are completed at the
// merge by the suffix's steps.
struct DecayWindow {
    static constexpr std::size_t F = 5;
    const double* x;
    std::size_t n;
    double dense;  // 1 for dense weights, else 0

    static Agg<F> empty() { return {{0, 0, 0, 0, 0}}; }
    std::array<const double*, 1> inputs() const { return {x}; }
    Agg<F> push_back(Agg<F> a, std::size_t row, std::size_t col) const {
        const double v = x[row * n + col];
        const double m = ts::valid_count(v), u = ts::masked(m, v);
        a.v[4] += 1 + dense * (m - 1);
        a.v[0] += u;
        a.v[1] += a.v[4] * u;
        a.v[2] += m;
        a.v[3] += a.v[4] * m;
        return a;
    }
    Agg<F> push_front(Agg<F> a, std::size_t row, std::size_t col) const {
        const double v = x[row * n + col];
        const double m = ts::valid_count(v), u = ts::masked(m, v);
        const double step = 1 + dense * (m - 1);
        a.v[4] += step;
        a.v[0] += u;
        a.v[1] += step * a.v[0];
        a.v[2] += m;
        a.v[3] += step * a.v[2];
        return a;
    }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t, std::size_t, std::size_t) const {
        const double num = s.v[1] + p.v[1] + s.v[4] * p.v[0];
        const double den = s.v[3] + p.v[3] + s.v[4] * p.v[2];
        return s.v[2] + p.v[2] > 0 ? num / den : NaN;
    }
};

// Sums of x y and y y over the rows where both are valid (no demeaning).
template <bool Neutralise>
struct ProjectionWindow {
    static constexpr std::size_t F = 2;
    const double* x;
    const double* y;
    std::size_t n;

    static Agg<F> empty() { return {{0, 0}}; }
    std::array<const double*, 2> inputs() const { return {x, y}; }
    Agg<F> push_back(Agg<F> a, std::size_t row, std::size_t col) const {
        const double u = x[row * n + col], v = y[row * n + col];
        const double mu = ts::valid_count(u), mv = ts::valid_count(v);
        const double a0 = ts::masked(mu, u), b0 = ts::masked(mv, v), m = mu * mv;
        a.v[0] += m * (a0 * b0);
        a.v[1] += m * (b0 * b0);
        return a;
    }
    Agg<F> push_front(Agg<F> a, std::size_t row, std::size_t col) const { return push_back(a, row, col); }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t) const {
        const double xt = x[t * n + col], yt = y[t * n + col];
        const double syy = s.v[1] + p.v[1];
        const double proj = (s.v[0] + p.v[0]) / syy * yt;
        const double r = Neutralise ? xt - proj : proj;
        return finite(xt) & finite(yt) & (syy != 0) ? r : NaN;
    }
};

template <bool Neutralise>
Status projection_kernel(const Call& call, std::string_view op) {
    const auto d = ts::window_length(call, op);
    if (!d) return std::unexpected(d.error());
    const ProjectionWindow<Neutralise> p{call.inputs[0].data, call.inputs[1].data, call.frame.instruments};
    ts::run_block_windows(call, p, *d);
    return {};
}

}  // namespace

Status kernel_TS_SUM(const Call& call) { return sum_kernel<SumResult::Sum>(call, "ts_sum"); }
Status kernel_TS_MEAN(const Call& call) { return sum_kernel<SumResult::Mean>(call, "ts_mean"); }
Status kernel_TS_AV_DIFF(const Call& call) { return sum_kernel<SumResult::AvDiff>(call, "ts_av_diff"); }

Status kernel_TS_PRODUCT(const Call& call) {
    const auto d = ts::window_length(call, "ts_product");
    if (!d) return std::unexpected(d.error());
    ts::run_block_windows(call, ProductWindow{call.inputs[0].data, call.frame.instruments}, *d);
    return {};
}

Status kernel_TS_DECAY_LINEAR(const Call& call) {
    const auto d = ts::window_length(call, "ts_decay_linear");
    if (!d) return std::unexpected(d.error());
    const double dense = call.params.size() > 1 && call.param(1).number > 0 ? 1.0 : 0.0;
    ts::run_block_windows(call, DecayWindow{call.inputs[0].data, call.frame.instruments, dense}, *d);
    return {};
}

Status kernel_TS_VECTOR_PROJ(const Call& call) { return projection_kernel<false>(call, "ts_vector_proj"); }
Status kernel_TS_VECTOR_NEUT(const Call& call) { return projection_kernel<true>(call, "ts_vector_neut"); }

// A count of NaN rows is an integer, so a running count is exact.
Status kernel_TS_COUNT_NANS(const Call& call) {
    const auto d = ts::window_length(call, "ts_count_nans");
    if (!d) return std::unexpected(d.error());
    const Frame& f = call.frame;
    const double* x = call.inputs[0].data;
    const std::size_t n = f.instruments;
    ts::for_strips(f, 256, 256, [&](ts::Strip s, double* count) {
        std::fill(count, count + s.width, 0.0);
        for (std::size_t t = 0; t < f.dates; ++t) {
            const double* now = x + t * n + s.begin;
            double* out = call.out + t * n + s.begin;
            for (std::size_t l = 0; l < s.width; ++l) count[l] += std::isnan(now[l]) ? 1.0 : 0.0;
            if (t >= *d) {
                const double* old = now - *d * n;
                for (std::size_t l = 0; l < s.width; ++l) count[l] -= std::isnan(old[l]) ? 1.0 : 0.0;
            }
            if (t + 1 < *d) {
                for (std::size_t l = 0; l < s.width; ++l) out[l] = NaN;
            } else {
                for (std::size_t l = 0; l < s.width; ++l) out[l] = count[l];
            }
        }
    });
    return {};
}

}  // namespace zephlar::evaluate
