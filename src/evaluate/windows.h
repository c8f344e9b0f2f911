// The machinery the time-series kernels share: reading windows and parameters, walking strips of
// instruments on the frame's threads, and the block decomposition that gives every window's
// statistic in O(1) per cell from that window's values alone.
//
// Every kernel walks a strip of contiguous instruments with time as the outer loop, so the inner
// loops run over contiguous lanes and vectorise. A cell's result depends only on its own
// instrument's rows, so the split into strips and threads never changes a value.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "evaluate/kernel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether a kernel's output is written past the caches: when it is far larger than they are, so
// its lines would only be read in to be overwritten and pushed out again.
inline bool streams(const Frame& f) { return f.cells() * sizeof(double) >= (std::size_t{16} << 20); }

// Instruments [begin, begin + width): one strip.
struct Strip {
    std::size_t begin, width;
};

// The strip width for the block engine: wide, so that each row of a strip is long contiguous runs
// of the input and output (the prefetchers and the TLB favour them), yet with the kept aggregates
// (d + 2 of `fields` doubles per instrument) and the d input rows read twice within a core's
// second-level cache, and with enough strips to share among the frame's threads.
std::size_t strip_width(std::size_t d, std::size_t fields, const Frame& frame);

// Runs work(strip, scratch) over strips of `width` instruments on the frame's threads, the first
// `lead` instruments (if any) a strip of their own; `scratch` holds `scratch_doubles` doubles,
// aligned to a cache line and allocated once per thread's range of strips.
template <class Work>
void for_strips(const Frame& frame, std::size_t width, std::size_t scratch_doubles, Work&& work,
                std::size_t lead = 0) {
    const std::size_t n = frame.instruments;
    if (n == 0 || frame.dates == 0) return;
    if (lead >= n) lead = 0;
    const std::size_t first_strips = lead > 0 ? 1 : 0;
    const std::size_t strips = first_strips + (n - lead + width - 1) / width;
    frame.parallel(strips, [&](std::size_t first, std::size_t last) {
        std::vector<double> buffer(scratch_doubles + 8);
        const auto misaligned = reinterpret_cast<std::uintptr_t>(buffer.data()) % 64 / sizeof(double);
        double* scratch = buffer.data() + (8 - misaligned) % 8;
        for (std::size_t s = first; s < last; ++s) {
            if (s < first_strips) {
                work(Strip{0, lead}, scratch);
                continue;
            }
            const std::size_t begin = lead + (s - first_strips) * width;
            work(Strip{begin, std::min(width, n - begin)}, scratch);
        }
    });
}

// A strip's width rounded up to whole cache lines of doubles.
inline std::size_t padded_width(std::size_t width) { return (width + 7) / 8 * 8; }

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
//   double finish(const Agg<F>& suffix, const Agg<F>& prefix, t, col, start) const;
//                                               the result of rows start ... t at (t, col)
//   std::array<const double*, K> inputs() const;  the matrices it reads, to fetch ahead
// and may provide
//   static constexpr std::size_t KEPT;          (F when absent) the suffixes of a block keep fields
//                                               0 ... KEPT - 1 each; the rest once, those of the
//                                               longest suffix, which finish must take as well as
//                                               a shorter suffix's own
// Rows t < d - 1 (incomplete windows) are written NaN here.
//
// Rows of a strip are a page or more apart, too far for the hardware's prefetcher to follow: the
// strip's lines of a row are asked for AHEAD rows before they are read. Prefetches were not seen
// to hide a missing address translation (a strip's row spans few pages, each a new one), so one
// byte of every page of the row TOUCH rows ahead, of the inputs and of the output, is read as
// well, and the translations are ready when the row is.
inline constexpr std::size_t AHEAD = 4, TOUCH = 2;
inline void prefetch_row(const double* x, std::size_t instruments, std::size_t row, Strip s) {
    const double* at = x + row * instruments + s.begin;
    for (std::size_t l = 0; l < s.width; l += 8) __builtin_prefetch(at + l);
}
inline void touch_row(const double* x, std::size_t instruments, std::size_t row, Strip s) {
    if (s.width == 0) return;
    constexpr std::size_t PAGE = 4096 / sizeof(double);
    const auto* at = reinterpret_cast<const volatile unsigned char*>(x + row * instruments + s.begin);
    unsigned sink = 0;
    for (std::size_t l = 0; l < s.width; l += PAGE) sink += at[l * sizeof(double)];
    sink += at[(s.width - 1) * sizeof(double)];
    __asm__ volatile("" : : "r"(sink));  // the loads stay, their values unused
}

// Which vector unit the block engine's loops are compiled for. Every variant does the same IEEE
// operations in the same order on each lane (no contraction into fused multiply-adds), so all give
// the same bits; wider units only do more lanes per instruction.
enum class Isa { Baseline, Avx2, Avx512 };
// The widest unit this machine has, or the limit set below.
Isa vector_isa();
// Caps vector_isa() at `widest` (to run and compare the narrower variants).
void limit_vector_isa(Isa widest);

// Lanes are independent: lane l reads and writes only column l of every array (out and the
// inputs never overlap), so the loops over lanes carry no dependence.
#define ZEPHLAR_LANES _Pragma("GCC ivdep")

template <class P>
constexpr std::size_t kept_fields() {
    if constexpr (requires { P::KEPT; }) return P::KEPT;
    else return P::F;
}

// An aggregate whose fields 0 ... K - 1 are `ws` doubles apart from `base` and the rest from `shared`.
template <std::size_t F, std::size_t K = F>
[[gnu::always_inline]] inline Agg<F> load_agg(const double* base, std::size_t ws, std::size_t l,
                                              const double* shared = nullptr) {
    Agg<F> a;
    for (std::size_t f = 0; f < K; ++f) a.v[f] = base[f * ws + l];
    for (std::size_t f = K; f < F; ++f) a.v[f] = shared[(f - K) * ws + l];
    return a;
}
template <std::size_t F, std::size_t K = F>
[[gnu::always_inline]] inline void store_agg(double* base, std::size_t ws, std::size_t l, const Agg<F>& a,
                                             double* shared = nullptr) {
    for (std::size_t f = 0; f < K; ++f) base[f * ws + l] = a.v[f];
    for (std::size_t f = K; f < F; ++f) shared[(f - K) * ws + l] = a.v[f];
}

// Writes a row of results with stores that bypass the caches, so that no line of `out` is read
// before it is overwritten. Lines are written whole, 16 bytes at a time, from the first 16-byte
// boundary on.
[[gnu::always_inline]] inline void stream_row(double* out, const double* row, std::size_t w) {
    std::size_t l = 0;
#if defined(__SSE2__)
    if (reinterpret_cast<std::uintptr_t>(out) % 16 != 0 && w > 0) out[l++] = row[0];
    for (; l + 2 <= w; l += 2) _mm_stream_pd(out + l, _mm_loadu_pd(row + l));
#endif
    for (; l < w; ++l) out[l] = row[l];
}

template <class P>
[[gnu::always_inline]] inline void block_windows_body(const P& p, std::size_t dates, std::size_t instruments,
                                                      std::size_t d, double* out, Strip s, double* scratch,
                                                      bool stream) {
    constexpr std::size_t F = P::F, K = kept_fields<P>();
    const std::size_t w = s.width;
    // Fields are `ws` doubles apart, a whole number of cache lines, so that with the scratch
    // aligned to a line no vector load or store of an aggregate straddles two lines.
    const std::size_t ws = padded_width(w);
    const std::size_t row_doubles = K * ws;
    double* suffix = scratch;                          // d + 1 suffixes; suffix + d*row_doubles is empty
    double* shared = suffix + (d + 1) * row_doubles;   // fields K ... F - 1 of the suffixes
    double* prefix = shared + (F - K) * ws;            // one aggregate
    double* results = prefix + F * ws;                 // one row of results, when streamed
    ZEPHLAR_LANES for (std::size_t l = 0; l < w; ++l) {
        store_agg<F>(prefix, ws, l, P::empty());
        store_agg<F, K>(suffix + d * row_doubles, ws, l, P::empty(), shared);
    }
    for (std::size_t t = 0; t < dates; ++t) {
        const std::size_t r = t % d;
        if (r == 0 && t > 0) {
            ZEPHLAR_LANES for (std::size_t l = 0; l < w; ++l)
                store_agg<F, K>(suffix + d * row_doubles, ws, l, P::empty(), shared);
            for (std::size_t j = d - 1; j >= 1; --j) {
                const std::size_t row = t - d + j;
                if (row >= AHEAD)
                    for (const double* x : p.inputs()) prefetch_row(x, instruments, row - AHEAD, s);
                double* dst = suffix + j * row_doubles;
                const double* src = dst + row_doubles;
                ZEPHLAR_LANES for (std::size_t l = 0; l < w; ++l) {
                    const Agg<F> a = p.push_front(load_agg<F, K>(src, ws, l, shared), row, s.begin + l);
                    store_agg<F, K>(dst, ws, l, a, shared);
                }
            }
            ZEPHLAR_LANES for (std::size_t l = 0; l < w; ++l) store_agg<F>(prefix, ws, l, P::empty());
        }
        if (t + AHEAD < dates)
            for (const double* x : p.inputs()) prefetch_row(x, instruments, t + AHEAD, s);
        if (t + TOUCH < dates) {
            for (const double* x : p.inputs()) touch_row(x, instruments, t + TOUCH, s);
            touch_row(out, instruments, t + TOUCH, s);
        }
        double* row_out = out + t * instruments + s.begin;
        if (t + 1 < d) {
            ZEPHLAR_LANES for (std::size_t l = 0; l < w; ++l) {
                store_agg<F>(prefix, ws, l, p.push_back(load_agg<F>(prefix, ws, l), t, s.begin + l));
                row_out[l] = NaN;
            }
            continue;
        }
        // The prefix is extended and merged in one pass over the lanes.
        const double* suf = suffix + (r + 1) * row_doubles;
        const std::size_t start = t + 1 - d;
        double* dst = stream ? results : row_out;
        ZEPHLAR_LANES for (std::size_t l = 0; l < w; ++l) {
            const Agg<F> a = p.push_back(load_agg<F>(prefix, ws, l), t, s.begin + l);
            store_agg<F>(prefix, ws, l, a);
            dst[l] = p.finish(load_agg<F, K>(suf, ws, l, shared), a, t, s.begin + l, start);
        }
        if (stream) stream_row(row_out, results, w);
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();  // the streamed stores are seen by any thread that reads out next
#endif
}

template <class P>
void block_windows_baseline(const P& p, std::size_t dates, std::size_t instruments, std::size_t d, double* out,
                            Strip s, double* scratch, bool stream) {
    block_windows_body(p, dates, instruments, d, out, s, scratch, stream);
}
#if defined(__x86_64__)
template <class P>
__attribute__((target("avx2"))) void block_windows_avx2(const P& p, std::size_t dates, std::size_t instruments,
                                                        std::size_t d, double* out, Strip s, double* scratch,
                                                        bool stream) {
    block_windows_body(p, dates, instruments, d, out, s, scratch, stream);
}
template <class P>
__attribute__((target("avx512f"))) void block_windows_avx512(const P& p, std::size_t dates, std::size_t instruments,
                                                            std::size_t d, double* out, Strip s, double* scratch,
                                                            bool stream) {
    block_windows_body(p, dates, instruments, d, out, s, scratch, stream);
}
#endif

// Scratch doubles block_windows needs for a strip of `width` lanes, with `kept` of its `fields`
// kept per suffix.
inline std::size_t block_scratch(std::size_t d, std::size_t fields, std::size_t kept, std::size_t width) {
    return ((d + 1) * kept + 2 * fields - kept + 1) * padded_width(width);
}

// Runs policy `p` over every strip: the whole panel's windows of length d.
template <class P>
void run_block_windows(const Call& call, const P& p, std::size_t d) {
    const Frame& f = call.frame;
    if (d > f.dates) {
        fill_nan(call.out, f.cells());
        return;
    }
    const std::size_t width = strip_width(d, kept_fields<P>(), f);
    auto* variant = &block_windows_baseline<P>;
#if defined(__x86_64__)
    if (vector_isa() == Isa::Avx512) variant = &block_windows_avx512<P>;
    else if (vector_isa() == Isa::Avx2) variant = &block_windows_avx2<P>;
#endif
    const bool stream = streams(f);
    // Strips start where the first input's rows meet a cache line, so that its vector loads do not
    // straddle two lines either (for every row when a row is a whole number of lines).
    const auto at = reinterpret_cast<std::uintptr_t>(p.inputs()[0]);
    const std::size_t lead = at % sizeof(double) == 0 ? (64 - at % 64) % 64 / sizeof(double) : 0;
    for_strips(f, width, block_scratch(d, P::F, kept_fields<P>(), width), [&](Strip s, double* scratch) {
        variant(p, f.dates, f.instruments, d, call.out, s, scratch, stream);
    }, lead);
}

// Sample standard deviation of x over windows of d rows into out (for jump_decay's threshold).
void rolling_std_dev(const Frame& frame, const double* x, std::size_t d, double* out);

}  // namespace zephlar::evaluate::ts
