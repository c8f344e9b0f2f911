// The machinery the time-series kernels share: reading windows and parameters, walking strips of
// instruments on the frame's threads, and the block decomposition that gives every window's
// statistic in O(1) per cell from that window's values alone.
//
// Every kernel walks a strip of contiguous instruments with time as the outer loop, so the inner
// loops run over contiguous lanes and vectorise. A cell's result depends only on its own
// instrument's rows, so the split into strips and threads never changes a value.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "evaluate/kernel.h"

namespace zephlar::evaluate::ts {

// std::isfinite, written so that loops over lanes vectorise (NaN fails the comparison).
inline bool finite(double x) { return std::fabs(x) <= DBL_MAX; }

// Branch-free forms of "only valid values count". The vectoriser turns a condition into a select
// only when the condition feeds one select, so a lane's validity is made a number (1 or 0) once
// and the rest is arithmetic on it.
inline double valid_count(double v) { return std::fabs(v) <= DBL_MAX ? 1.0 : 0.0; }
inline double masked(double count, double v) { return count > 0 ? v : 0.0; }
// A count, or 1 for a count of 0: a divisor that leaves an empty part's zero sums at 0.
inline double count_divisor(double count) { return count + (count == 0 ? 1.0 : 0.0); }
// v when valid, else NaN, which every comparison rejects.
inline double valid_or_nan(double v) { return std::fabs(v) <= DBL_MAX ? v : NaN; }

// The window length `d` at params[index]: an integer of at least 1.
std::expected<std::size_t, std::string> window_length(const Call& call, std::string_view op, std::size_t index = 0,
                                                      std::string_view name = "d");
// An integer parameter of at least `least`.
std::expected<std::int64_t, std::string> integer_at_least(const Call& call, std::size_t index, std::int64_t least,
                                                          std::string_view op, std::string_view name);
// A number parameter that must be finite.
std::expected<double, std::string> finite_number(const Call& call, std::size_t index, std::string_view op,
                                                 std::string_view name);

void fill_nan(double* out, std::size_t cells);

// Instruments [begin, begin + width): one strip.
struct Strip {
    std::size_t begin, width;
};

// The widest strip whose `rows` rows of `fields` doubles per instrument stay within a budget that
// fits the core's cache beside the input rows being read.
std::size_t strip_width(std::size_t rows, std::size_t fields);

// Runs work(strip, scratch) over strips of `width` instruments on the frame's threads; `scratch`
// holds `scratch_doubles` doubles, allocated once per thread's range of strips.
template <class Work>
void for_strips(const Frame& frame, std::size_t width, std::size_t scratch_doubles, Work&& work) {
    const std::size_t n = frame.instruments;
    if (n == 0 || frame.dates == 0) return;
    const std::size_t strips = (n + width - 1) / width;
    frame.parallel(strips, [&](std::size_t first, std::size_t last) {
        std::vector<double> scratch(scratch_doubles);
        for (std::size_t s = first; s < last; ++s) {
            const std::size_t begin = s * width;
            work(Strip{begin, std::min(width, n - begin)}, scratch.data());
        }
    });
}

// A window aggregate of F doubles per lane, stored field-major over a strip's lanes.
template <std::size_t F>
struct Agg {
    double v[F];
};

// Block decomposition of sliding windows. Time is cut into blocks of d rows. The window ending
// at row t (rows t-d+1 ... t) is the suffix of the previous block from row t-d+1 plus the prefix
// of the current block up to t, so a policy merges two aggregates: the suffixes, built backward
// once per block, and the running prefix. Each window's aggregate is then made of its own rows
// only, with no running subtraction, so no rounding from older rows drifts into it.
//
// A policy P provides, per lane (col is the absolute instrument):
//   static constexpr std::size_t F;             doubles per aggregate
//   static Agg<F> empty();                      the aggregate of no rows
//   Agg<F> push_back(Agg<F>, row, col) const;   append a row after the aggregate's rows
//   Agg<F> push_front(Agg<F>, row, col) const;  prepend a row before them
//   void finish(const Agg<F>& suffix, const Agg<F>& prefix, t, col, start) const;
//                                               write the result of rows start ... t at (t, col)
//   void prefetch(row, strip) const;            ask for the strip's inputs on a row soon read
// Rows t < d - 1 (incomplete windows) are written NaN here.
// Rows of a strip are a page or more apart, too far for the hardware's prefetcher to follow.
inline constexpr std::size_t AHEAD = 4;
inline void prefetch_row(const double* x, std::size_t instruments, std::size_t row, Strip s) {
    const double* at = x + row * instruments + s.begin;
    for (std::size_t l = 0; l < s.width; l += 8) __builtin_prefetch(at + l);
}

template <class P>
void block_windows(const P& p, std::size_t dates, std::size_t instruments, std::size_t d, double* out, Strip s,
                   double* scratch) {
    constexpr std::size_t F = P::F;
    const std::size_t w = s.width;
    const std::size_t row_doubles = F * w;
    double* suffix = scratch;                         // d + 1 aggregates; suffix + d*row_doubles is empty
    double* prefix = scratch + (d + 1) * row_doubles;  // one aggregate
    const auto load = [w](const double* base, std::size_t l) {
        Agg<F> a;
        for (std::size_t f = 0; f < F; ++f) a.v[f] = base[f * w + l];
        return a;
    };
    const auto store = [w](double* base, std::size_t l, const Agg<F>& a) {
        for (std::size_t f = 0; f < F; ++f) base[f * w + l] = a.v[f];
    };
    for (std::size_t l = 0; l < w; ++l) {
        store(prefix, l, P::empty());
        store(suffix + d * row_doubles, l, P::empty());
    }
    for (std::size_t t = 0; t < dates; ++t) {
        const std::size_t r = t % d;
        if (r == 0 && t > 0) {
            for (std::size_t j = d - 1; j >= 1; --j) {
                const std::size_t row = t - d + j;
                if (row >= AHEAD) p.prefetch(row - AHEAD, s);
                double* dst = suffix + j * row_doubles;
                const double* src = dst + row_doubles;
                for (std::size_t l = 0; l < w; ++l) store(dst, l, p.push_front(load(src, l), row, s.begin + l));
            }
            for (std::size_t l = 0; l < w; ++l) store(prefix, l, P::empty());
        }
        if (t + AHEAD < dates) p.prefetch(t + AHEAD, s);
        for (std::size_t l = 0; l < w; ++l) store(prefix, l, p.push_back(load(prefix, l), t, s.begin + l));
        double* row_out = out + t * instruments + s.begin;
        if (t + 1 < d) {
            for (std::size_t l = 0; l < w; ++l) row_out[l] = NaN;
            continue;
        }
        const double* suf = suffix + (r + 1) * row_doubles;
        const std::size_t start = t + 1 - d;
        for (std::size_t l = 0; l < w; ++l) p.finish(load(suf, l), load(prefix, l), t, s.begin + l, start);
    }
}

// Scratch doubles block_windows needs for a strip of `width` lanes.
inline std::size_t block_scratch(std::size_t d, std::size_t fields, std::size_t width) {
    return (d + 2) * fields * width;
}

// Runs policy `p` over every strip: the whole panel's windows of length d.
template <class P>
void run_block_windows(const Call& call, const P& p, std::size_t d) {
    const Frame& f = call.frame;
    if (d > f.dates) {
        fill_nan(call.out, f.cells());
        return;
    }
    const std::size_t width = strip_width(d + 2, P::F);
    for_strips(f, width, block_scratch(d, P::F, width), [&](Strip s, double* scratch) {
        block_windows(p, f.dates, f.instruments, d, call.out, s, scratch);
    });
}

// Sample standard deviation of x over windows of d rows into out (for jump_decay's threshold).
void rolling_std_dev(const Frame& frame, const double* x, std::size_t d, double* out);

}  // namespace zephlar::evaluate::ts
