// Moments of one series over a window: ts_std_dev, ts_zscore, ts_ir and ts_kurtosis.
//
// The spread (ts_std_dev, ts_zscore, ts_ir) keeps, per part of a window, sums of deviations from a
// shift that is one of the part's own values (below). The kurtosis keeps count, mean and central
// sums (Welford), and two parts merge by the pairwise formulas of Chan et al. and Pebay. Neither
// forms a sum of squares about zero, and in both a window of equal values has every deviation,
// hence every central sum, exactly 0.
#include <algorithm>
#include <cmath>
#include <vector>

#include "evaluate/windows.h"

namespace zephlar::evaluate {

namespace {

using ts::Agg;
using ts::finite;

// Count, the sums of the valid values' deviations from a shift and of their squares, and the
// shift. The shift is the first valid value the part took in (its latest row for a suffix built
// backward, its earliest for a prefix), so it is a value of every window the part enters. Two
// parts merge by moving the older part's sums to the newer part's shift, with no division. Equal
// values give deviations of exactly 0, so sums of 0 and a standard deviation of exactly 0. A shift
// taken from the window is within sqrt(n - 1) standard deviations of its mean, so
// n M2 = n S2 - S1^2 loses about log2(n) bits to cancellation, never all of them as sums about 0
// do when the mean is large against the spread.
//
// Every suffix of a block that holds a valid value has the same shift, the block's last valid
// value, and an empty suffix's shift plays no part in a merge; so the suffixes keep the shift once
// per block (KEPT below).
enum : std::size_t { COUNT, SUM, SQUARES, SHIFT };
using Shifted = Agg<4>;

inline Shifted push_shifted(const Shifted& a, double v) {
    const double m = ts::valid_count(v);
    const double shift = a.v[COUNT] > 0 ? a.v[SHIFT] : v;
    const double dev = m > 0 ? v - shift : 0.0;
    return {{a.v[COUNT] + m, a.v[SUM] + dev, a.v[SQUARES] + dev * dev, m > 0 ? shift : a.v[SHIFT]}};
}

// Count, shift (the newer part's, or the older's when the newer is empty), sum of deviations and
// the central sum of squares times the count, n M2, of the union of two parts.
struct Spread2 {
    double count, shift, sum, m2n;
};
inline Spread2 merge_shifted(const Shifted& older, const Shifted& newer) {
    const double n = older.v[COUNT] + newer.v[COUNT];
    const double shift = newer.v[COUNT] > 0 ? newer.v[SHIFT] : older.v[SHIFT];
    // An empty older part moves nothing, whatever shift it holds.
    const double gap = older.v[COUNT] > 0 ? older.v[SHIFT] - shift : 0.0;
    const double s1 = newer.v[SUM] + (older.v[SUM] + older.v[COUNT] * gap);
    const double s2 = newer.v[SQUARES] + (older.v[SQUARES] + gap * (2 * older.v[SUM] + older.v[COUNT] * gap));
    // n M2 = n S2 - S1^2, which cannot be negative but for rounding.
    return {n, shift, s1, std::max(n * s2 - s1 * s1, 0.0)};
}

enum class Spread { StdDev, ZScore, IR };

// 1 / (n (n - 1)) for counts n = 0 ... d (0 below 2, where no spread is defined): the sample
// variance n M2 / (n (n - 1)) by a product, which costs a fraction of a division.
std::vector<double> pair_reciprocals(std::size_t d) {
    std::vector<double> r(d + 1, 0.0);
    for (std::size_t k = 2; k <= d; ++k) r[k] = 1 / (static_cast<double>(k) * static_cast<double>(k - 1));
    return r;
}

template <Spread R>
struct MomentWindow {
    static constexpr std::size_t F = 4, KEPT = 3;
    const double* x;
    std::size_t n;
    const double* pairs;  // pair_reciprocals(d)

    static Agg<F> empty() { return {{0, 0, 0, 0}}; }
    std::array<const double*, 1> inputs() const { return {x}; }
    Agg<F> push_back(const Agg<F>& a, std::size_t row, std::size_t col) const {
        return push_shifted(a, x[row * n + col]);
    }
    Agg<F> push_front(const Agg<F>& a, std::size_t row, std::size_t col) const {
        return push_shifted(a, x[row * n + col]);
    }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t t, std::size_t col, std::size_t) const {
        const Spread2 m = merge_shifted(s, p);
        const double sd = std::sqrt(m.m2n * pairs[static_cast<int>(m.count)]);
        double r;
        if constexpr (R == Spread::StdDev) {
            r = m.count >= 2 ? sd : NaN;
        } else {
            // Deviations from the mean are taken from the shift, which is near them.
            const double above_shift = m.sum / m.count;
            if constexpr (R == Spread::ZScore) {
                const double xt = x[t * n + col];
                r = (m.count >= 2) & (m.m2n > 0) & finite(xt) ? ((xt - m.shift) - above_shift) / sd : NaN;
            } else {
                r = (m.count >= 2) & (m.m2n > 0) ? (m.shift + above_shift) / sd : NaN;
            }
        }
        return r;
    }
};

template <Spread R>
Status spread_kernel(const Call& call, std::string_view op) {
    const auto d = ts::window_length(call, op);
    if (!d) return std::unexpected(d.error());
    const std::vector<double> pairs = pair_reciprocals(std::min(*d, call.frame.dates));
    ts::run_block_windows(call, MomentWindow<R>{call.inputs[0].data, call.frame.instruments, pairs.data()}, *d);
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
    std::size_t n;

    static Agg<F> empty() { return {{0, 0, 0, 0, 0}}; }
    std::array<const double*, 1> inputs() const { return {x}; }
    Agg<F> push_back(const Agg<F>& a, std::size_t row, std::size_t col) const { return push4(a, x[row * n + col]); }
    Agg<F> push_front(const Agg<F>& a, std::size_t row, std::size_t col) const { return push4(a, x[row * n + col]); }
    double finish(const Agg<F>& s, const Agg<F>& p, std::size_t, std::size_t, std::size_t) const {
        const Moments4 m = merge4(s, p);
        const double count = m.v[0];
        const double m2 = m.v[2] / count, m4 = m.v[4] / count;
        const double g = m4 / (m2 * m2) - 3;
        const double r = ((count + 1) * g + 6) * (count - 1) / ((count - 2) * (count - 3));
        return (count >= 4) & (m.v[2] > 0) ? r : NaN;
    }
};

}  // namespace

Status kernel_TS_STD_DEV(const Call& call) { return spread_kernel<Spread::StdDev>(call, "ts_std_dev"); }
Status kernel_TS_ZSCORE(const Call& call) { return spread_kernel<Spread::ZScore>(call, "ts_zscore"); }
Status kernel_TS_IR(const Call& call) { return spread_kernel<Spread::IR>(call, "ts_ir"); }

Status kernel_TS_KURTOSIS(const Call& call) {
    const auto d = ts::window_length(call, "ts_kurtosis");
    if (!d) return std::unexpected(d.error());
    ts::run_block_windows(call, KurtosisWindow{call.inputs[0].data, call.frame.instruments}, *d);
    return {};
}

namespace ts {

void rolling_std_dev(const Frame& frame, const double* x, std::size_t d, double* out) {
    const Input input{x};
    const Call call{frame, std::span<const Input>(&input, 1), {}, out};
    const std::vector<double> pairs = pair_reciprocals(std::min(d, frame.dates));
    run_block_windows(call, MomentWindow<Spread::StdDev>{x, frame.instruments, pairs.data()}, d);
}

}  // namespace ts

}  // namespace zephlar::evaluate
