// Moments of one series over a window: ts_std_dev, ts_zscore, ts_ir and ts_kurtosis.
//
// Each part of a window keeps its count, mean and central sums (Welford), and two parts merge by
// the pairwise formulas of Chan et al. and Pebay, so no sum of squares is formed about zero.
// Equal values keep the mean exactly and every central sum exactly 0 (each deviation is 0), so a
// window of equal values has a standard deviation of exactly 0.
#include <algorithm>
#include <cmath>

#include "evaluate/windows.h"

namespace zephlar::evaluate {

namespace {

using ts::Agg;
using ts::finite;

// Count, mean, sum of squared deviations.
using Moments2 = Agg<3>;

// An empty part has mean 0; the merge then returns the other part exactly (its share is 1 or 0),
// with no branch.
inline Moments2 merge2(const Moments2& a, const Moments2& b) {
    const double n = a.v[0] + b.v[0];
    const double delta = b.v[1] - a.v[1];
    const double share = b.v[0] / ts::count_divisor(n);
    return {{n, a.v[1] + delta * share, a.v[2] + b.v[2] + delta * (delta * (a.v[0] * share))}};
}

// Welford's update; an invalid value moves nothing (its deviation is multiplied by 0).
inline Moments2 push2(const Moments2& a, double v) {
    const double m = ts::valid_count(v), u = ts::masked(m, v);
    const double n = a.v[0] + m;
    const double delta = m * (u - a.v[1]);
    const double mean = a.v[1] + delta / ts::count_divisor(n);
    return {{n, mean, a.v[2] + delta * (u - mean)}};
}

enum class Spread { StdDev, ZScore, IR };

template <Spread R>
struct MomentWindow {
    static constexpr std::size_t F = 3;
    const double* x;
    double* out;
    std::size_t n;

    static Agg<F> empty() { return {{0, 0, 0}}; }
    void prefetch(std::size_t row, ts::Strip s) const { ts::prefetch_row(x, n, row, s); }
    Agg<F> push_back(const Agg<F>& a, std::size_t row, std::size_t col) const { return push2(a, x[row * n + col]); }
    Agg<F> push_front(const Agg<F>& a, std::size_t row, std::size_t col) const { return push2(a, x[row * n + col]); }
    void finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t) const {
        const Moments2 m = merge2(s, p);
        const double sd = std::sqrt(m.v[2] / (m.v[0] - 1));
        double r;
        if constexpr (R == Spread::StdDev) {
            r = m.v[0] >= 2 ? sd : NaN;
        } else if constexpr (R == Spread::ZScore) {
            const double xt = x[t * n + col];
            r = (m.v[0] >= 2) & (m.v[2] > 0) & finite(xt) ? (xt - m.v[1]) / sd : NaN;
        } else {
            r = (m.v[0] >= 2) & (m.v[2] > 0) ? m.v[1] / sd : NaN;
        }
        out[t * n + col] = r;
    }
};

template <Spread R>
Status spread_kernel(const Call& call, std::string_view op) {
    const auto d = ts::window_length(call, op);
    if (!d) return std::unexpected(d.error());
    ts::run_block_windows(call, MomentWindow<R>{call.inputs[0].data, call.out, call.frame.instruments}, *d);
    return {};
}

// Count, mean and the central sums of powers 2, 3 and 4.
using Moments4 = Agg<5>;

inline Moments4 merge4(const Moments4& a, const Moments4& b) {
    const double na = a.v[0], nb = b.v[0], n = na + nb;
    const double delta = b.v[1] - a.v[1];
    const double dn = delta / ts::count_divisor(n), dn2 = dn * dn;
    const double nab = na * nb;
    Moments4 m;
    m.v[0] = n;
    m.v[1] = a.v[1] + delta * (nb / ts::count_divisor(n));
    m.v[2] = a.v[2] + b.v[2] + delta * dn * nab;
    m.v[3] = a.v[3] + b.v[3] + delta * dn2 * nab * (na - nb) + 3 * dn * (na * b.v[2] - nb * a.v[2]);
    m.v[4] = a.v[4] + b.v[4] + delta * dn2 * dn * nab * (na * na - nab + nb * nb) +
             6 * dn2 * (na * na * b.v[2] + nb * nb * a.v[2]) + 4 * dn * (na * b.v[3] - nb * a.v[3]);
    return m;
}

// A merge with one value of weight 1, or 0 when it is not valid.
inline Moments4 push4(const Moments4& a, double v) {
    const double m = ts::valid_count(v);
    return merge4(a, Moments4{{m, ts::masked(m, v), 0, 0, 0}});
}

// Bias-corrected excess kurtosis from the population moments m2 and m4.
struct KurtosisWindow {
    static constexpr std::size_t F = 5;
    const double* x;
    double* out;
    std::size_t n;

    static Agg<F> empty() { return {{0, 0, 0, 0, 0}}; }
    void prefetch(std::size_t row, ts::Strip s) const { ts::prefetch_row(x, n, row, s); }
    Agg<F> push_back(const Agg<F>& a, std::size_t row, std::size_t col) const { return push4(a, x[row * n + col]); }
    Agg<F> push_front(const Agg<F>& a, std::size_t row, std::size_t col) const { return push4(a, x[row * n + col]); }
    void finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t) const {
        const Moments4 m = merge4(s, p);
        const double count = m.v[0];
        const double m2 = m.v[2] / count, m4 = m.v[4] / count;
        const double g = m4 / (m2 * m2) - 3;
        const double r = ((count + 1) * g + 6) * (count - 1) / ((count - 2) * (count - 3));
        out[t * n + col] = (count >= 4) & (m.v[2] > 0) ? r : NaN;
    }
};

}  // namespace

Status kernel_TS_STD_DEV(const Call& call) { return spread_kernel<Spread::StdDev>(call, "ts_std_dev"); }
Status kernel_TS_ZSCORE(const Call& call) { return spread_kernel<Spread::ZScore>(call, "ts_zscore"); }
Status kernel_TS_IR(const Call& call) { return spread_kernel<Spread::IR>(call, "ts_ir"); }

Status kernel_TS_KURTOSIS(const Call& call) {
    const auto d = ts::window_length(call, "ts_kurtosis");
    if (!d) return std::unexpected(d.error());
    ts::run_block_windows(call, KurtosisWindow{call.inputs[0].data, call.out, call.frame.instruments}, *d);
    return {};
}

namespace ts {

void rolling_std_dev(const Frame& frame, const double* x, std::size_t d, double* out) {
    const Input input{x};
    const Call call{frame, std::span<const Input>(&input, 1), {}, out};
    run_block_windows(call, MomentWindow<Spread::StdDev>{x, out, frame.instruments}, d);
}

}  // namespace ts

}  // namespace zephlar::evaluate
