// The correlation gate: each candidate PnL series against every series of a pool.
//
// A correlation needs, over the dates the two series share, the sums of x, x², y, y² and xy. The
// usual series holds values on one unbroken run of dates (from its first day to its last), and so
// does a candidate; their common dates are then one run too. There the candidate's sums come from
// its own running sums, the pool series' from running sums kept at every 32nd row plus the few rows
// between such a row and the run's end, which are shared by all series. Only the sum of xy needs a
// pass over the pool's rows, done for several candidates at once on a block of series, so each row
// is read once for all of them. A series with a gap between its first and last value takes the
// plain road: the pairs of its common dates, collected one by one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "evaluate/clones.h"
#include "batch/pool.h"
#include "simulate/simulate.h"

namespace zephlar::simulate {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t BLOCK = 32;    // rows between two kept running sums
constexpr std::size_t COLUMNS = 512; // series per unit of work
// A series whose sum of squared deviations over the common dates is below this share of its sum
// of squares is constant there, up to the rounding of the running sums.
constexpr double FLAT = 1e-12;

bool present(double v) { return v - v == 0; }  // finite

// A candidate prepared for every series: centred on its own dates (which leaves correlations
// unchanged and keeps the sums small), with its running sums.
struct Candidate {
    const double* raw = nullptr;
    std::vector<double> centred;  // x - mean on its dates, 0 elsewhere
    std::vector<double> sum, square;  // sums of centred values, and of their squares, over rows before t
    std::size_t first = 0, last = 0;
    bool usable = false;  // at least 2 dates, not all values equal
    bool run = false;     // its dates are one unbroken run

    Candidate(const double* x, std::size_t dates) : raw(x) {
        std::size_t count = 0;
        double total = 0;
        bool flat = true;
        for (std::size_t t = 0; t < dates; ++t) {
            if (!present(x[t])) continue;
            if (count == 0) first = t;
            flat = flat && x[t] == x[first];
            last = t;
            total += x[t];
            ++count;
        }
        usable = count >= 2 && !flat;
        if (!usable) return;
        run = count == last - first + 1;
        const double mean = total / static_cast<double>(count);
        centred.assign(dates, 0.0);
        sum.assign(dates + 1, 0.0);
        square.assign(dates + 1, 0.0);
        for (std::size_t t = 0; t < dates; ++t) {
            if (present(x[t])) centred[t] = x[t] - mean;
            sum[t + 1] = sum[t] + centred[t];
            square[t + 1] = square[t] + centred[t] * centred[t];
        }
    }
};

using Lanes = double __attribute__((vector_size(32)));        // 4 doubles
using Mask = std::int64_t __attribute__((vector_size(32)));

// Adds to the sums of G candidates and four series at j the products of rows [first, last).
template <std::size_t G>
[[gnu::always_inline]] inline void tile(const double* y, std::size_t stride, std::size_t width, std::size_t j,
                                        std::size_t first, std::size_t last, const double* const* xs, double* dot) {
    Lanes sums[G];
    for (std::size_t m = 0; m < G; ++m) std::memcpy(&sums[m], dot + m * width + j, sizeof(Lanes));
    for (std::size_t t = first; t < last; ++t) {
        Lanes v;
        std::memcpy(&v, y + t * stride + j, sizeof v);
        v = reinterpret_cast<Lanes>(reinterpret_cast<Mask>(v) & ((v - v) == 0));
        for (std::size_t m = 0; m < G; ++m) sums[m] += xs[m][t] * v;
    }
    for (std::size_t m = 0; m < G; ++m) std::memcpy(dot + m * width + j, &sums[m], sizeof(Lanes));
}

// dot[c * width + j] += the sum over rows [begin, end) of xs[c][t] times y[t][j] read as 0 where
// it is not finite, for `count` candidates c and the `width` series j starting at `y` (rows
// `stride` apart). Rows go in blocks small enough to stay in cache while every candidate reads
// them, so the series are read from memory once; within a block, four series and up to eight
// candidates at a time keep their sums in registers. The sums run over t in order, so a series'
// result depends on nothing else. Compiled for AVX2 too where the processor has it; no fused
// multiply-add, so every processor gives the same doubles.
ZEPHLAR_CLONES("avx2", "default") void products(const double* y, std::size_t stride,
                                                                 std::size_t width, std::size_t begin, std::size_t end,
                                                                 const double* const* xs, std::size_t count,
                                                                 double* dot) {
    constexpr std::size_t ROWS = 64;
    const std::size_t vectors = width / 4 * 4;
    for (std::size_t first = begin; first < end; first += ROWS) {
        const std::size_t last = std::min(end, first + ROWS);
        for (std::size_t c = 0; c < count;) {
            const std::size_t g = count - c >= 8 ? 8 : count - c >= 4 ? 4 : count - c >= 2 ? 2 : 1;
            double* sums = dot + c * width;
            for (std::size_t j = 0; j < vectors; j += 4) {
                switch (g) {
                    case 8: tile<8>(y, stride, width, j, first, last, xs + c, sums); break;
                    case 4: tile<4>(y, stride, width, j, first, last, xs + c, sums); break;
                    case 2: tile<2>(y, stride, width, j, first, last, xs + c, sums); break;
                    default: tile<1>(y, stride, width, j, first, last, xs + c, sums); break;
                }
            }
            for (std::size_t j = vectors; j < width; ++j) {
                for (std::size_t m = 0; m < g; ++m) {
                    double sum = sums[m * width + j];
                    for (std::size_t t = first; t < last; ++t) {
                        const double v = y[t * stride + j];
                        sum += xs[c + m][t] * (present(v) ? v : 0.0);
                    }
                    sums[m * width + j] = sum;
                }
            }
            c += g;
        }
    }
}

// The same sums for one or two candidates, row by row: each row of the series is read once, in the
// order it lies in memory, which keeps the reads streaming when there are too few candidates to
// reuse a block of rows. The sums of a series run over t in order, as in products().
ZEPHLAR_CLONES("avx2", "default") void streamed_products(const double* y, std::size_t stride,
                                                                          std::size_t width, std::size_t begin,
                                                                          std::size_t end, const double* const* xs,
                                                                          std::size_t count, double* dot) {
    const std::size_t vectors = width / 4 * 4;
    for (std::size_t t = begin; t < end; ++t) {
        const double* row = y + t * stride;
        for (std::size_t c = 0; c < count; ++c) {
            const double x = xs[c][t];
            double* sums = dot + c * width;
            for (std::size_t j = 0; j < vectors; j += 4) {
                Lanes v, sum;
                std::memcpy(&v, row + j, sizeof v);
                std::memcpy(&sum, sums + j, sizeof sum);
                v = reinterpret_cast<Lanes>(reinterpret_cast<Mask>(v) & ((v - v) == 0));
                sum += x * v;
                std::memcpy(sums + j, &sum, sizeof sum);
            }
            for (std::size_t j = vectors; j < width; ++j) sums[j] += x * (present(row[j]) ? row[j] : 0.0);
        }
    }
}

// Pearson correlation of the pairs collected; NaN for fewer than 2 or a side all of one value.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    if (n < 2) return NaN;
    double sum_x = 0, sum_y = 0;
    bool flat_x = true, flat_y = true;
    for (std::size_t k = 0; k < n; ++k) {
        sum_x += x[k];
        sum_y += y[k];
        flat_x = flat_x && x[k] == x[0];
        flat_y = flat_y && y[k] == y[0];
    }
    if (flat_x || flat_y) return NaN;
    const double mx = sum_x / static_cast<double>(n), my = sum_y / static_cast<double>(n);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t k = 0; k < n; ++k) {
        sxy += (x[k] - mx) * (y[k] - my);
        sxx += (x[k] - mx) * (x[k] - mx);
        syy += (y[k] - my) * (y[k] - my);
    }
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

}  // namespace

Pool::Pool(const double* pnl, std::size_t dates, std::size_t series)
    : pnl_(pnl), dates_(dates), series_(series), columns_(series),
      block_sum_((dates / BLOCK + 2) * series, 0.0), block_square_((dates / BLOCK + 2) * series, 0.0) {
    // Kept running sums at rows 0, BLOCK, 2 BLOCK, … and, last, the totals.
    const std::size_t kept = dates / BLOCK + 1;
    std::vector<double> sum(series, 0.0), square(series, 0.0);
    std::vector<std::size_t> count(series, 0);
    for (std::size_t t = 0; t < dates; ++t) {
        if (t % BLOCK == 0) {
            std::copy(sum.begin(), sum.end(), block_sum_.begin() + static_cast<std::ptrdiff_t>(t / BLOCK * series));
            std::copy(square.begin(), square.end(), block_square_.begin() + static_cast<std::ptrdiff_t>(t / BLOCK * series));
        }
        const double* row = pnl + t * series;
        for (std::size_t j = 0; j < series; ++j) {
            if (!present(row[j])) continue;
            Column& c = columns_[j];
            if (c.empty) c.first = t, c.empty = false;
            c.last = t;
            ++count[j];
            sum[j] += row[j];
            square[j] += row[j] * row[j];
        }
    }
    if (dates % BLOCK == 0) {  // the boundary at row `dates` is kept too
        std::copy(sum.begin(), sum.end(), block_sum_.begin() + static_cast<std::ptrdiff_t>(dates / BLOCK * series));
        std::copy(square.begin(), square.end(), block_square_.begin() + static_cast<std::ptrdiff_t>(dates / BLOCK * series));
    }
    std::copy(sum.begin(), sum.end(), block_sum_.begin() + static_cast<std::ptrdiff_t>(kept * series));
    std::copy(square.begin(), square.end(), block_square_.begin() + static_cast<std::ptrdiff_t>(kept * series));
    for (std::size_t j = 0; j < series; ++j) {
        columns_[j].gaps = !columns_[j].empty && count[j] != columns_[j].last - columns_[j].first + 1;
    }
}

void Pool::correlations(std::span<const double* const> candidates, double* out, unsigned threads) const {
    std::vector<Candidate> prepared;
    prepared.reserve(candidates.size());
    const std::vector<double> zeros(dates_, 0.0);  // stands for the missing members of a group
    for (const double* x : candidates) prepared.emplace_back(x, dates_);
    const std::size_t kept = dates_ / BLOCK + 1;
    const unsigned workers = batch::thread_count(threads);
    // One or two candidates read each row once, in wide strips: one per thread.
    const bool streamed = prepared.size() <= 2;
    const std::size_t columns =
        streamed ? std::max(COLUMNS, (series_ + 4 * workers - 1) / (4 * workers) * 4) : COLUMNS;
    const std::size_t units = (series_ + columns - 1) / columns;
    batch::run_parallel(units, workers, [&](std::size_t unit) {
        const std::size_t j0 = unit * columns, width = std::min(columns, series_ - j0);
        std::vector<double> dot(prepared.size() * width, 0.0);
        // The running sums of each series at a candidate's first row and one past its last.
        std::vector<double> lower_sum(width), lower_square(width), upper_sum(width), upper_square(width);
        const auto running = [&](std::size_t t, double* sum, double* square) {
            const std::size_t b = t / BLOCK;
            std::copy_n(block_sum_.data() + b * series_ + j0, width, sum);
            std::copy_n(block_square_.data() + b * series_ + j0, width, square);
            for (std::size_t s = b * BLOCK; s < t; ++s) {
                const double* row = pnl_ + s * series_ + j0;
                for (std::size_t j = 0; j < width; ++j) {
                    const double y = present(row[j]) ? row[j] : 0.0;
                    sum[j] += y;
                    square[j] += y * y;
                }
            }
        };
        // The sums of centred x times y over the rows of each candidate (0 outside them, and y read
        // as 0 where absent): one pass over the union of their rows.
        std::vector<const double*> xs;
        std::size_t begin = dates_, end = 0;
        for (const Candidate& c : prepared) {
            xs.push_back(c.usable ? c.centred.data() : zeros.data());
            if (!c.usable) continue;
            begin = std::min(begin, c.first);
            end = std::max(end, c.last + 1);
        }
        if (begin < end && streamed) {
            streamed_products(pnl_ + j0, series_, width, begin, end, xs.data(), xs.size(), dot.data());
        } else if (begin < end) {
            products(pnl_ + j0, series_, width, begin, end, xs.data(), xs.size(), dot.data());
        }
        for (std::size_t m = 0; m < prepared.size(); ++m) {
            const Candidate& c = prepared[m];
            double* result = out + m * series_ + j0;
            if (!c.usable) {
                std::fill_n(result, width, NaN);
                continue;
            }
            if (c.run) {
                running(c.first, lower_sum.data(), lower_square.data());
                running(c.last + 1, upper_sum.data(), upper_square.data());
            }
            for (std::size_t j = 0; j < width; ++j) {
                const Column& column = columns_[j0 + j];
                if (column.empty) {
                    result[j] = NaN;
                    continue;
                }
                if (!c.run || column.gaps) {
                    std::vector<double> xs, ys;
                    for (std::size_t t = std::max(c.first, column.first); t <= std::min(c.last, column.last); ++t) {
                        const double y = pnl_[t * series_ + j0 + j];
                        if (present(c.raw[t]) && present(y)) xs.push_back(c.raw[t]), ys.push_back(y);
                    }
                    result[j] = pearson(xs, ys);
                    continue;
                }
                const std::size_t a = std::max(c.first, column.first), b = std::min(c.last, column.last);
                if (b <= a) {
                    result[j] = NaN;
                    continue;
                }
                const double n = static_cast<double>(b - a + 1);
                // Before the series' first value its running sums are 0; past its last, its totals.
                const double y_low = c.first >= column.first ? lower_sum[j] : 0.0;
                const double yy_low = c.first >= column.first ? lower_square[j] : 0.0;
                const double y_high = c.last <= column.last ? upper_sum[j] : block_sum_[kept * series_ + j0 + j];
                const double yy_high =
                    c.last <= column.last ? upper_square[j] : block_square_[kept * series_ + j0 + j];
                const double sy = y_high - y_low, syy = yy_high - yy_low;
                const double sx = c.sum[b + 1] - c.sum[a], sxx = c.square[b + 1] - c.square[a];
                const double vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
                if (!(vx > FLAT * sxx) || !(vy > FLAT * syy)) {
                    result[j] = NaN;
                    continue;
                }
                result[j] = (dot[m * width + j] - sx * sy / n) / (std::sqrt(vx) * std::sqrt(vy));
            }
        }
    });
}

std::vector<double> Pool::max_correlation(std::span<const double* const> candidates, unsigned threads) const {
    std::vector<double> best(candidates.size(), NaN);
    // A bounded share of candidates at a time: their correlations with every series are held.
    const std::size_t share = std::max<std::size_t>(8, (std::size_t{1} << 22) / std::max<std::size_t>(series_, 1));
    std::vector<double> all;
    for (std::size_t c0 = 0; c0 < candidates.size(); c0 += share) {
        const std::size_t count = std::min(share, candidates.size() - c0);
        all.assign(count * series_, NaN);
        correlations(candidates.subspan(c0, count), all.data(), threads);
        for (std::size_t c = 0; c < count; ++c) {
            for (std::size_t j = 0; j < series_; ++j) {
                const double v = all[c * series_ + j];
                if (!std::isnan(v) && (std::isnan(best[c0 + c]) || v > best[c0 + c])) best[c0 + c] = v;
            }
        }
    }
    return best;
}

}  // namespace zephlar::simulate
