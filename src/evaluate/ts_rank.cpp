// Ranks of today's value within its window: ts_rank, ts_quantile and ts_rank_gmean_amean_diff.
//
// A rank needs, per cell, the number of valid values below and equal to today's. Each strip keeps
// its last d rows in a ring with invalid values made NaN (which compare false with everything),
// and counts over the ring with straight-line compares across a block of lanes: O(d) per cell,
// but d compares per cell are a few vector instructions each.
#include <cmath>
#include <cstring>
#include <vector>

#include "evaluate/clones.h"
#include "evaluate/quantile_driver.h"
#include "evaluate/windows.h"

namespace zephlar::evaluate {

namespace {

using ts::finite;

constexpr std::size_t WIDTH = 128;  // lanes per strip

// twice[l] = 2 (values below today's) + (values equal to it, today's included) over the d rows of
// `ring` (WIDTH lanes each); 0 where today's value is NaN. A vector compare gives -1 per lane
// where it holds, so subtracting compares counts. Built for the widest vector unit the machine
// has: the counting is all of ts_rank's cost.
ZEPHLAR_CLONES("avx512f", "avx2", "default") void count_ranks(const double* ring, std::size_t d,
                                                                             const double* today, double* twice) {
    using V = double __attribute__((vector_size(32)));
    using C = long long __attribute__((vector_size(32)));
    constexpr std::size_t LANES = sizeof(V) / sizeof(double);
    for (std::size_t l0 = 0; l0 < WIDTH; l0 += 2 * LANES) {
        V c0, c1;
        std::memcpy(&c0, today + l0, sizeof c0);
        std::memcpy(&c1, today + l0 + LANES, sizeof c1);
        C a0 = {}, a1 = {};
        for (std::size_t j = 0; j < d; ++j) {
            V r0, r1;
            std::memcpy(&r0, ring + j * WIDTH + l0, sizeof r0);
            std::memcpy(&r1, ring + j * WIDTH + l0 + LANES, sizeof r1);
            a0 -= r0 < c0;
            a0 -= r0 <= c0;
            a1 -= r1 < c1;
            a1 -= r1 <= c1;
        }
        for (std::size_t k = 0; k < LANES; ++k) {
            twice[l0 + k] = static_cast<double>(a0[k]);
            twice[l0 + LANES + k] = static_cast<double>(a1[k]);
        }
    }
}

// The last d rows of one input over one strip.
class RankRing {
public:
    RankRing(const double* x, std::size_t instruments, std::size_t d, ts::Strip s, double* scratch)
        : x_(x), n_(instruments), d_(d), s_(s), ring_(scratch), count_(scratch + d * WIDTH) {
        std::fill(ring_, ring_ + d * WIDTH, NaN);
        std::fill(count_, count_ + WIDTH, 0.0);
    }
    static std::size_t scratch(std::size_t d) { return (d + 1) * WIDTH; }

    // Takes row t into the ring, in place of row t - d.
    void advance(std::size_t t, std::size_t dates) {
        if (t + ts::AHEAD < dates) ts::prefetch_row(x_, n_, t + ts::AHEAD, s_);
        double* slot = ring_ + (t % d_) * WIDTH;
        const double* row = x_ + t * n_ + s_.begin;
        for (std::size_t l = 0; l < s_.width; ++l) {
            const double v = row[l], old = slot[l];
            count_[l] += ts::valid_count(v) - ts::valid_count(old);
            slot[l] = ts::valid_or_nan(v);
        }
        today_ = slot;
    }

    // twice[l] = 2 (values below today's) + (values equal to it, today's included), over the
    // ring's rows; 0 when today's value is not valid.
    void twice_ranks(double* twice) const { count_ranks(ring_, d_, today_, twice); }

    const double* today() const { return today_; }
    const double* count() const { return count_; }

private:
    const double* x_;
    std::size_t n_, d_;
    ts::Strip s_;
    double* ring_;   // d rows of WIDTH lanes (lanes past the strip's width hold NaN)
    double* count_;  // valid values in the ring, per lane
    const double* today_ = nullptr;
};

// Calls finish(t, rings, out_row) for every row t >= d - 1 of every strip, after `inputs` rings
// (one per input) have taken row t; rows before are NaN.
template <class Finish>
void rank_rows(const Call& call, std::size_t d, Finish finish) {
    const Frame& f = call.frame;
    if (d > f.dates) {
        ts::fill_nan(call.out, f.cells());
        return;
    }
    const std::size_t inputs = call.inputs.size();
    ts::for_strips(f, WIDTH, inputs * RankRing::scratch(d), [&](ts::Strip s, double* scratch) {
        std::vector<RankRing> rings;
        rings.reserve(inputs);
        for (std::size_t k = 0; k < inputs; ++k)
            rings.emplace_back(call.inputs[k].data, f.instruments, d, s, scratch + k * RankRing::scratch(d));
        for (std::size_t t = 0; t < f.dates; ++t) {
            for (RankRing& ring : rings) ring.advance(t, f.dates);
            double* out = call.out + t * f.instruments + s.begin;
            if (t + 1 < d) {
                std::fill(out, out + s.width, NaN);
                continue;
            }
            finish(rings, out, s.width);
        }
    });
}

// (r - 1) / (n - 1), r the average rank of today's value among the n valid ones; 0.5 for n = 1.
inline double scaled_rank(double twice, double n) {
    const double r = (twice + 1) * 0.5;
    return n == 1 ? 0.5 : (r - 1) / (n - 1);
}

}  // namespace

Status kernel_TS_RANK(const Call& call) {
    const auto d = ts::window_length(call, "ts_rank");
    if (!d) return std::unexpected(d.error());
    const auto constant = ts::finite_number(call, 1, "ts_rank", "constant");
    if (!constant) return std::unexpected(constant.error());
    rank_rows(call, *d, [&](const std::vector<RankRing>& rings, double* out, std::size_t width) {
        double twice[WIDTH];
        const RankRing& ring = rings[0];
        ring.twice_ranks(twice);
        for (std::size_t l = 0; l < width; ++l)
            out[l] = finite(ring.today()[l]) ? scaled_rank(twice[l], ring.count()[l]) + *constant : NaN;
    });
    return {};
}

Status kernel_TS_QUANTILE(const Call& call) {
    const auto d = ts::window_length(call, "ts_quantile");
    if (!d) return std::unexpected(d.error());
    const Param& word = call.param(1);
    const auto driver = quantile_driver(word.text.empty() && !word.given ? "gaussian" : word.text, "ts_quantile");
    if (!driver) return std::unexpected(driver.error());
    rank_rows(call, *d, [&](const std::vector<RankRing>& rings, double* out, std::size_t width) {
        double twice[WIDTH];
        const RankRing& ring = rings[0];
        ring.twice_ranks(twice);
        for (std::size_t l = 0; l < width; ++l) {
            const double r = (twice[l] + 1) * 0.5;
            out[l] = finite(ring.today()[l]) ? inverse_cdf(*driver, (r - 0.5) / ring.count()[l]) : NaN;
        }
    });
    return {};
}

// Geometric minus arithmetic mean of the inputs' ts_rank over lookback rows.
Status kernel_TS_RANK_GMEAN_AMEAN_DIFF(const Call& call) {
    const auto d = ts::window_length(call, "ts_rank_gmean_amean_diff", 0, "lookback");
    if (!d) return std::unexpected(d.error());
    if (call.inputs.size() < 2) return std::unexpected(std::string("ts_rank_gmean_amean_diff: needs at least 2 inputs"));
    const double m = static_cast<double>(call.inputs.size());
    rank_rows(call, *d, [&](const std::vector<RankRing>& rings, double* out, std::size_t width) {
        double twice[WIDTH], product[WIDTH], sum[WIDTH];
        std::fill(product, product + width, 1.0);
        std::fill(sum, sum + width, 0.0);
        for (const RankRing& ring : rings) {
            ring.twice_ranks(twice);
            for (std::size_t l = 0; l < width; ++l) {
                const double q = finite(ring.today()[l]) ? scaled_rank(twice[l], ring.count()[l]) : NaN;
                product[l] *= q;
                sum[l] += q;
            }
        }
        for (std::size_t l = 0; l < width; ++l) out[l] = std::pow(product[l], 1 / m) - sum[l] / m;
    });
    return {};
}

}  // namespace zephlar::evaluate
