/*
 * Row kernels for the simulation, working on four doubles at a time. They read a signal row into a
 * masked copy with its spread, subtract a mean, and decay a row into a weighted mean of past rows.
 * They also find gross and largest magnitudes, scale and truncate weights, sum a day's profit and
 * trading, and take a Pearson correlation. Market rows of n values are read with a padded tail.
 * The working rows (s, z, v, w, h, p) are read and written in whole groups of LANES up to stride,
 * so they must hold that many doubles. Sums are kept per lane and added up once at the end.
 */
#include "simulate/rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "evaluate/clones.h"

namespace zephlar::simulate {
namespace {

// Compiled for AVX2 too where the processor has it, with no fused multiply-add either way, so every
// processor gives the same doubles. Choices are bit masks, which the vector unit takes as they are.
using Lanes = double __attribute__((vector_size(32)));
using Mask = std::int64_t __attribute__((vector_size(32)));
using Bytes = std::uint8_t __attribute__((vector_size(4)));
// clang refuses a call that passes a lane vector between a clone built for AVX2 and a helper built
// without it, so its builds (the wheels) keep the baseline version alone: the same doubles.
#if defined(__clang__)
#define ZEPHLAR_LANES
#else
#define ZEPHLAR_LANES ZEPHLAR_CLONES("avx2", "default")
#endif
// The helpers on lanes are always inlined: no lane vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline Lanes broadcast(double x) { return Lanes{} + x; }
// NaN and infinities give NaN for v - v, which compares unequal, so only finite lanes come out set
// (all ones).
[[gnu::always_inline]] inline Mask finite(Lanes v) { return (v - v) == 0; }
// a where m is set, else b.
[[gnu::always_inline]] inline Lanes pick(Mask m, Lanes a, Lanes b) {
    // Comparisons give lanes of all ones or all zeros, so this bitwise blend selects whole
    // doubles.
    return reinterpret_cast<Lanes>((reinterpret_cast<Mask>(a) & m) | (reinterpret_cast<Mask>(b) & ~m));
}
// a where m is set, else 0.
[[gnu::always_inline]] inline Lanes only(Mask m, Lanes a) { return reinterpret_cast<Lanes>(reinterpret_cast<Mask>(a) & m); }
[[gnu::always_inline]] inline Lanes magnitude(Lanes v) {
    // Clears the sign bit alone: -0 becomes +0 and NaN stays NaN.
    return reinterpret_cast<Lanes>(reinterpret_cast<Mask>(v) & std::numeric_limits<std::int64_t>::max());
}
// Lanes are paired in a fixed order, so the same lanes always give the same total.
[[gnu::always_inline]] inline double total(Lanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }
// A set mask lane holds -1, so the counters below subtract masks and their totals come out as
// non-negative counts.
[[gnu::always_inline]] inline std::int64_t total(Mask v) { return (v[0] + v[1]) + (v[2] + v[3]); }
[[gnu::always_inline]] inline double least(Lanes v) { return std::min(std::min(v[0], v[1]), std::min(v[2], v[3])); }
[[gnu::always_inline]] inline double most(Lanes v) { return std::max(std::max(v[0], v[1]), std::max(v[2], v[3])); }

// The four values of a market row from instrument i: in place, or copied with `fill` past n.
[[gnu::always_inline]] inline Lanes load(const double* row, std::size_t i, std::size_t n, double fill) {
    // For n = 10 and i = 8 the lanes are row[8], row[9], fill, fill.
    if (i + LANES <= n) return load(row + i);
    double part[LANES];
    for (std::size_t k = 0; k < LANES; ++k) part[k] = i + k < n ? row[i + k] : fill;
    return load(part);
}
// The universe's cells from instrument i as a mask; none past n.
[[gnu::always_inline]] inline Mask inside(const std::uint8_t* in, std::size_t i, std::size_t n) {
    // Zeroed so that lanes past n read as outside; any nonzero byte counts as inside.
    Bytes b{};
    if (i + LANES <= n) std::memcpy(&b, in + i, LANES);
    else for (std::size_t k = 0; i + k < n; ++k) b[k] = in[i + k];
    return __builtin_convertvector(b, Mask) != 0;
}

}  // namespace

ZEPHLAR_LANES Spread read_signal(const double* values, const std::uint8_t* in, std::size_t n, double* s) {
    const Lanes nan = broadcast(NaN);
    Lanes sum{}, low = broadcast(INF), high = broadcast(-INF);
    Mask count{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes a = load(values, i, n, NaN);
        Mask ok = finite(a);
        if (in) ok &= inside(in, i, n);
        // Cells that are not finite or outside the universe become NaN; the store covers n rounded
        // up to LANES.
        store(s + i, pick(ok, a, nan));
        sum += only(ok, a);
        count -= ok;
        low = pick(ok & (a < low), a, low);
        high = pick(ok & (a > high), a, high);
    }
    Spread spread;
    spread.count = static_cast<std::size_t>(total(count));
    // With no finite value inside, the spread keeps its defaults rather than the starting
    // infinities.
    if (spread.count) spread.sum = total(sum), spread.low = least(low), spread.high = most(high);
    return spread;
}

ZEPHLAR_LANES void subtract(const double* s, double mean, std::size_t stride, double* z) {
    // NaN cells stay NaN.
    for (std::size_t i = 0; i < stride; ++i) z[i] = s[i] - mean;
}

ZEPHLAR_LANES Gross decay_row(const double* const* rows, const double* weights, std::size_t count, std::size_t stride,
                              double* v) {
    const Lanes nan = broadcast(NaN);
    Lanes gross{}, largest{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        Lanes numerator{}, denominator{};
        // rows[0] is today. Past NaNs drop out of both sums: with weights {2, 1} and values 3 and
        // 6 the result is (6 + 6) / 3 = 4, and with 3 and NaN it is 6 / 2 = 3.
        for (std::size_t j = 0; j < count; ++j) {
            const Lanes past = load(rows[j] + i);
            const Mask ok = finite(past);
            numerator += only(ok, weights[j] * past);
            denominator += only(ok, broadcast(weights[j]));
        }
        const Lanes today = load(rows[0] + i);
        // A non-finite value today gives NaN whatever the past rows hold.
        const Lanes out = pick(finite(today), numerator / denominator, nan);
        store(v + i, out);
        const Lanes a = magnitude(out);
        const Mask ok = finite(out);
        gross += only(ok, a);
        // largest starts at 0, so a row with no finite value gives {0, 0}.
        largest = pick(ok & (a > largest), a, largest);
    }
    return {total(gross), most(largest)};
}

ZEPHLAR_LANES Gross gross_row(const double* v, std::size_t stride) {
    Lanes gross{}, largest{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes x = load(v + i);
        const Lanes a = magnitude(x);
        const Mask ok = finite(x);
        gross += only(ok, a);
        largest = pick(ok & (a > largest), a, largest);
    }
    return {total(gross), most(largest)};
}

ZEPHLAR_LANES std::size_t scale_row(double* w, std::size_t stride, double gross, double residue) {
    Mask count{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes v = load(w + i);
        const Lanes q = v / gross;
        // With gross 10 and residue 0.01, v = 0.05 gives 0.005 and is zeroed, while v = -2 gives
        // -0.2 and is kept; the return is the count kept.
        const Mask keep = finite(v) & (magnitude(q) >= residue) & (q != 0);
        store(w + i, only(keep, q));
        count -= keep;
    }
    return static_cast<std::size_t>(total(count));
}

ZEPHLAR_LANES std::pair<std::size_t, double> truncation_round(const double* w, std::size_t stride, double lambda,
                                                                double tau) {
    Lanes rest{};
    Mask count{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes a = magnitude(load(w + i));
        const Mask held = a != 0;
        // Counts the nonzero weights whose scaled magnitude reaches tau, and sums the unscaled
        // magnitudes of the other nonzero ones.
        const Mask capped = held & (lambda * a >= tau);
        count -= capped;
        rest += only(held & ~capped, a);
    }
    return {static_cast<std::size_t>(total(count)), total(rest)};
}

ZEPHLAR_LANES void truncation_apply(double* w, std::size_t stride, double lambda, double tau) {
    const Lanes cap = broadcast(tau);
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes x = load(w + i);
        const Lanes scaled = lambda * magnitude(x);
        const Lanes a = pick(scaled < cap, scaled, cap);
        // Each lane becomes sign(x) times min(lambda|x|, tau), and zero and NaN lanes become 0.
        // With lambda 2 and tau 0.1, x = -0.08 gives -0.1 and x = 0.03 gives 0.06.
        store(w + i, pick(x > 0, a, only(x < 0, -a)));
    }
}

ZEPHLAR_LANES Day day_row(const double* h, const double* p, const double* returns, std::size_t n) {
    Lanes pnl{}, traded{}, gross{};
    Mask longs{}, shorts{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes held = load(h + i), before = load(p + i);
        // Returns past n are padded with 0, so those lanes earn nothing; h and p are read whole,
        // up to n rounded up to LANES.
        const Lanes r = load(returns, i, n, 0.0);
        pnl += only(finite(r), held * r);  // a missing return earns nothing
        traded += magnitude(held - before);
        gross += magnitude(held);
        // Only strictly positive and strictly negative holdings count, so zero lanes are neither
        // long nor short.
        longs -= held > 0;
        shorts -= held < 0;
    }
    return {total(pnl), total(traded), total(gross), static_cast<std::uint32_t>(total(longs)),
            static_cast<std::uint32_t>(total(shorts))};
}

ZEPHLAR_LANES double pearson_row(const double* s, const double* returns, std::size_t n) {
    Lanes sum_x{}, sum_y{}, low_x = broadcast(INF), high_x = broadcast(-INF), low_y = low_x, high_y = high_x;
    Mask count{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes x = load(s + i), y = load(returns, i, n, NaN);
        // A pair takes part only when both the signal and the return are finite.
        const Mask ok = finite(x) & finite(y);
        count -= ok;
        sum_x += only(ok, x);
        sum_y += only(ok, y);
        low_x = pick(ok & (x < low_x), x, low_x);
        high_x = pick(ok & (x > high_x), x, high_x);
        low_y = pick(ok & (y < low_y), y, low_y);
        high_y = pick(ok & (y > high_y), y, high_y);
    }
    const auto k = static_cast<double>(total(count));
    // Gives NaN when there are fewer than two pairs, or when either side is constant across them,
    // which would zero the denominator.
    if (k < 2 || least(low_x) == most(high_x) || least(low_y) == most(high_y)) return NaN;
    const double mean_x = total(sum_x) / k, mean_y = total(sum_y) / k;
    Lanes sxy{}, sxx{}, syy{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes x = load(s + i), y = load(returns, i, n, NaN);
        const Mask ok = finite(x) & finite(y);
        // The deviations are computed on every lane but masked, so lanes left out of the pairs add
        // nothing.
        const Lanes dx = x - mean_x, dy = y - mean_y;
        sxy += only(ok, dx * dy);
        sxx += only(ok, dx * dx);
        syy += only(ok, dy * dy);
    }
    return total(sxy) / (std::sqrt(total(sxx)) * std::sqrt(total(syy)));
}

}  // namespace zephlar::simulate
