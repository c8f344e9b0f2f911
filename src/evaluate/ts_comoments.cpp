// Co-moments of two or three series over the rows of a window where every input is valid:
// ts_covariance, ts_corr, ts_regression, ts_co_skewness and ts_triple_corr.
//
// As for one series, each part keeps its count, means and central co-moment sums, and parts merge
// by the pairwise update formulas, so a series constant over the window has a sum of squares of
// exactly 0.
#include <algorithm>
#include <cmath>

#include "evaluate/windows.h"

namespace zephlar::evaluate {

namespace {

using ts::Agg;
using ts::finite;

// Two series a, b: count, mean a, mean b, S_aa, S_bb, S_ab.
using Pair = Agg<6>;

// As for one series, an empty part (means 0) merges to the other part exactly, with no branch.
inline Pair merge_pair(const Pair& p, const Pair& q) {
    const double n = p.v[0] + q.v[0];
    const double share = q.v[0] / ts::count_divisor(n);
    const double da = q.v[1] - p.v[1], db = q.v[2] - p.v[2];
    const double w = p.v[0] * share;  // n_p n_q / n
    const Pair m{{n, p.v[1] + da * share, p.v[2] + db * share, p.v[3] + q.v[3] + da * (da * w),
                  p.v[4] + q.v[4] + db * (db * w), p.v[5] + q.v[5] + da * (db * w)}};
    return m;
}

// Welford's update with the pair's weight 1, or 0 unless both values are valid.
inline Pair push_pair(const Pair& p, double a, double b) {
    const double ka = ts::valid_count(a), kb = ts::valid_count(b);
    const double ua = ts::masked(ka, a), ub = ts::masked(kb, b), k = ka * kb;
    const double n = p.v[0] + k;
    const double da = k * (ua - p.v[1]), db = k * (ub - p.v[2]);
    const double ma = p.v[1] + da / ts::count_divisor(n), mb = p.v[2] + db / ts::count_divisor(n);
    return {{n, ma, mb, p.v[3] + da * (ua - ma), p.v[4] + db * (ub - mb), p.v[5] + da * (ub - mb)}};
}

enum class PairResult { Covariance, Correlation };

template <PairResult R>
struct PairWindow {
    static constexpr std::size_t F = 6;
    const double* x;
    const double* y;
    std::size_t n;

    static Agg<F> empty() { return {{0, 0, 0, 0, 0, 0}}; }
    std::array<const double*, 2> inputs() const { return {x, y}; }
    Agg<F> push_back(const Agg<F>& p, std::size_t row, std::size_t col) const {
        return push_pair(p, x[row * n + col], y[row * n + col]);
    }
    Agg<F> push_front(const Agg<F>& p, std::size_t row, std::size_t col) const { return push_back(p, row, col); }
    double finish(const Agg<F>& s, const Agg<F>& q, std::size_t, std::size_t, std::size_t) const {
        const Pair m = merge_pair(s, q);
        double r;
        if constexpr (R == PairResult::Covariance) {
            r = m.v[0] >= 2 ? m.v[5] / (m.v[0] - 1) : NaN;
        } else {
            r = (m.v[0] >= 2) & (m.v[3] > 0) & (m.v[4] > 0) ? m.v[5] / (std::sqrt(m.v[3]) * std::sqrt(m.v[4])) : NaN;
        }
        return r;
    }
};

template <PairResult R>
Status pair_kernel(const Call& call, std::string_view op) {
    const auto d = ts::window_length(call, op);
    if (!d) return std::unexpected(d.error());
    const PairWindow<R> p{call.inputs[0].data, call.inputs[1].data, call.frame.instruments};
    ts::run_block_windows(call, p, *d);
    return {};
}

// Least squares of a = x on b = y lagged by `lag` rows.
struct RegressionWindow {
    static constexpr std::size_t F = 6;
    const double* x;
    const double* y;
    std::size_t n, d, lag;
    int rettype;

    double b_at(std::size_t row, std::size_t col) const { return row >= lag ? y[(row - lag) * n + col] : NaN; }

    static Agg<F> empty() { return {{0, 0, 0, 0, 0, 0}}; }
    std::array<const double*, 2> inputs() const { return {x, y}; }
    Agg<F> push_back(const Agg<F>& p, std::size_t row, std::size_t col) const {
        return push_pair(p, x[row * n + col], b_at(row, col));
    }
    Agg<F> push_front(const Agg<F>& p, std::size_t row, std::size_t col) const { return push_back(p, row, col); }

    // The sum of squared residuals. S_aa - beta S_ab loses all its digits to cancellation when the
    // fit is nearly perfect; the residuals are then summed directly, whose error is only of the
    // second order in that of beta.
    double sse(const Pair& m, double beta, std::size_t start, std::size_t t, std::size_t col) const {
        const double quick = m.v[3] - beta * m.v[5];
        if (quick > 1e-6 * m.v[3]) return quick;
        double sum = 0;
        for (std::size_t u = start; u <= t; ++u) {
            const double a = x[u * n + col], b = b_at(u, col);
            if (!finite(a) || !finite(b)) continue;
            const double e = (a - m.v[1]) - beta * (b - m.v[2]);
            sum += e * e;
        }
        return sum;
    }

    double finish(const Agg<F>& s, const Agg<F>& q, std::size_t t, std::size_t col, std::size_t start) const {
        const Pair m = merge_pair(s, q);
        const double count = m.v[0];
        if (t + 1 < d + lag || count < (rettype >= 7 ? 3 : 2) || !(m.v[4] > 0)) return NaN;
        const double beta = m.v[5] / m.v[4];
        const double alpha = m.v[1] - beta * m.v[2];
        const double at = x[t * n + col], bt = b_at(t, col);
        switch (rettype) {
            case 0: return finite(at) && finite(bt) ? (at - m.v[1]) - beta * (bt - m.v[2]) : NaN;
            case 1: return alpha;
            case 2: return beta;
            case 3: return finite(bt) ? m.v[1] + beta * (bt - m.v[2]) : NaN;
            case 5: return m.v[3];
            default: break;
        }
        const double e2 = sse(m, beta, start, t, col);
        const double mse = e2 / (count - 2);
        switch (rettype) {
            case 4: return e2;
            case 6: return m.v[3] > 0 ? 1 - e2 / m.v[3] : NaN;
            case 7: return mse;
            case 8: return std::sqrt(mse / m.v[4]);
            default: return std::sqrt(mse * (1 / count + m.v[2] * m.v[2] / m.v[4]));
        }
    }
};

// Three series: count, means x y z, S_xx S_yy S_zz, S_xy S_xz S_yz, and C_xyz = the sum of the
// products of the three deviations. Co-skewness uses it with z = y.
using Triple = Agg<11>;
enum : std::size_t { N, MX, MY, MZ, SXX, SYY, SZZ, SXY, SXZ, SYZ, CXYZ };

inline Triple merge_triple(const Triple& p, const Triple& q) {
    const double na = p.v[N], nb = q.v[N], n = na + nb;
    const double share = nb / ts::count_divisor(n), w = na * share;
    const double dx = q.v[MX] - p.v[MX], dy = q.v[MY] - p.v[MY], dz = q.v[MZ] - p.v[MZ];
    Triple m;
    m.v[N] = n;
    m.v[MX] = p.v[MX] + dx * share;
    m.v[MY] = p.v[MY] + dy * share;
    m.v[MZ] = p.v[MZ] + dz * share;
    m.v[SXX] = p.v[SXX] + q.v[SXX] + dx * (dx * w);
    m.v[SYY] = p.v[SYY] + q.v[SYY] + dy * (dy * w);
    m.v[SZZ] = p.v[SZZ] + q.v[SZZ] + dz * (dz * w);
    m.v[SXY] = p.v[SXY] + q.v[SXY] + dx * (dy * w);
    m.v[SXZ] = p.v[SXZ] + q.v[SXZ] + dx * (dz * w);
    m.v[SYZ] = p.v[SYZ] + q.v[SYZ] + dy * (dz * w);
    m.v[CXYZ] = p.v[CXYZ] + q.v[CXYZ] +
                (dx * dy * dz * w * (na - nb) + dx * (na * q.v[SYZ] - nb * p.v[SYZ]) +
                 dy * (na * q.v[SXZ] - nb * p.v[SXZ]) + dz * (na * q.v[SXY] - nb * p.v[SXY])) /
                    ts::count_divisor(n);
    return m;
}

// A merge with one row of weight 1, or 0 unless all three values are valid.
inline Triple push_triple(const Triple& p, double a, double b, double c) {
    const double ka = ts::valid_count(a), kb = ts::valid_count(b), kc = ts::valid_count(c);
    const Triple one{{ka * kb * kc, ts::masked(ka, a), ts::masked(kb, b), ts::masked(kc, c), 0, 0, 0, 0, 0, 0, 0}};
    return merge_triple(p, one);
}

// mean(dx dy dz) / (sx sy sz) with population moments; `y` and `z` the same series for
// co-skewness.
struct TripleWindow {
    static constexpr std::size_t F = 11;
    const double* x;
    const double* y;
    const double* z;
    std::size_t n;

    static Agg<F> empty() { return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}; }
    std::array<const double*, 3> inputs() const { return {x, y, z}; }
    Agg<F> push_back(const Agg<F>& p, std::size_t row, std::size_t col) const {
        const std::size_t cell = row * n + col;
        return push_triple(p, x[cell], y[cell], z[cell]);
    }
    Agg<F> push_front(const Agg<F>& p, std::size_t row, std::size_t col) const { return push_back(p, row, col); }
    double finish(const Agg<F>& s, const Agg<F>& q, std::size_t, std::size_t, std::size_t) const {
        const Triple m = merge_triple(s, q);
        const double count = m.v[N];
        const double sx = std::sqrt(m.v[SXX] / count), sy = std::sqrt(m.v[SYY] / count),
                     sz = std::sqrt(m.v[SZZ] / count);
        const bool spread = (m.v[SXX] > 0) & (m.v[SYY] > 0) & (m.v[SZZ] > 0);
        return (count >= 3) & spread ? m.v[CXYZ] / count / (sx * sy * sz) : NaN;
    }
};

}  // namespace

Status kernel_TS_COVARIANCE(const Call& call) { return pair_kernel<PairResult::Covariance>(call, "ts_covariance"); }
Status kernel_TS_CORR(const Call& call) { return pair_kernel<PairResult::Correlation>(call, "ts_corr"); }

Status kernel_TS_REGRESSION(const Call& call) {
    const auto d = ts::window_length(call, "ts_regression");
    if (!d) return std::unexpected(d.error());
    const auto lag = ts::integer_at_least(call, 1, 0, "ts_regression", "lag");
    if (!lag) return std::unexpected(lag.error());
    const auto rettype = ts::integer_at_least(call, 2, 0, "ts_regression", "rettype");
    if (!rettype || *rettype > 9)
        return std::unexpected("ts_regression: rettype must be an integer from 0 to 9, got " + call.param(2).text);
    const Frame& f = call.frame;
    if (static_cast<std::size_t>(*lag) >= f.dates) {
        ts::fill_nan(call.out, f.cells());
        return {};
    }
    const RegressionWindow p{call.inputs[0].data, call.inputs[1].data, f.instruments, *d,
                             static_cast<std::size_t>(*lag), static_cast<int>(*rettype)};
    ts::run_block_windows(call, p, *d);
    return {};
}

Status kernel_TS_CO_SKEWNESS(const Call& call) {
    const auto d = ts::window_length(call, "ts_co_skewness");
    if (!d) return std::unexpected(d.error());
    const double* y = call.inputs[1].data;
    ts::run_block_windows(call, TripleWindow{call.inputs[0].data, y, y, call.frame.instruments}, *d);
    return {};
}

Status kernel_TS_TRIPLE_CORR(const Call& call) {
    const auto d = ts::window_length(call, "ts_triple_corr");
    if (!d) return std::unexpected(d.error());
    const TripleWindow p{call.inputs[0].data, call.inputs[1].data, call.inputs[2].data,
                         call.frame.instruments};
    ts::run_block_windows(call, p, *d);
    return {};
}

}  // namespace zephlar::evaluate
