// Pieces shared by the kernels that reduce over the instruments of a row (cross-sections and
// groups): a compensated sum, the spread of a set of values, an order-preserving integer key of a
// double, clipping, the walk over rows, and the ranking of a set of values with ties averaged.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "evaluate/kernel.h"

namespace zephlar::evaluate {

// Neumaier's compensated sum: the rounding error of each addition is carried apart, so terms that
// cancel do not take the low digits with them. Terms are added in the caller's (fixed) order.
struct Sum {
    double sum = 0, carry = 0;

    void add(double v) {
        const double t = sum + v;
        carry += std::abs(sum) >= std::abs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }
    // An overflowed sum is its infinity (the carry is then NaN).
    double value() const { return std::isfinite(sum) ? sum + carry : sum; }
};

// The count, extremes, mean and sample standard deviation of a set of valid values.
struct Spread {
    std::size_t n = 0;
    double low = 0, high = 0;
    double mean = std::numeric_limits<double>::quiet_NaN();  // n >= 1; exactly the value when all are equal
    double sd = std::numeric_limits<double>::quiet_NaN();    // n >= 2; exactly 0 when all are equal

    // All values are equal: zero dispersion, whatever rounding would make of the deviations.
    bool flat() const { return n > 0 && low == high; }
};

// The spread of the values `visit(f)` calls f with, in a fixed order (called a second time for the
// standard deviation, taken around the mean of the first pass).
template <class Visit>
Spread spread(Visit&& visit, bool with_std = true) {
    Spread out;
    Sum sum;
    double low = std::numeric_limits<double>::infinity(), high = -low;
    std::size_t n = 0;
    visit([&](double v) {
        ++n;
        sum.add(v);
        low = v < low ? v : low;
        high = v > high ? v : high;
    });
    out.n = n;
    if (n == 0) return out;
    out.low = low;
    out.high = high;
    out.mean = low == high ? low : sum.value() / static_cast<double>(n);
    if (!with_std || n < 2) return out;
    if (low == high) {
        out.sd = 0;
        return out;
    }
    double squares = 0;
    const double mean = out.mean;
    visit([&](double v) { squares += (v - mean) * (v - mean); });
    out.sd = std::sqrt(squares / static_cast<double>(n - 1));
    return out;
}

inline Spread spread(std::span<const double> values, bool with_std = true) {
    return spread([values](auto&& f) { for (const double v : values) f(v); }, with_std);
}

// min(max(v, lower), upper), as numpy's clip (so inverted bounds give `upper`).
inline double clip(double v, double lower, double upper) {
    const double raised = v < lower ? lower : v;
    return raised > upper ? upper : raised;
}

// An unsigned key whose order is the numeric order of the non-NaN doubles, with -0 and +0 one key,
// so that equal keys are exactly the equal doubles.
inline std::uint64_t ordered_key(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v + 0.0);  // -0 + 0 is +0
    const std::uint64_t flip = (0 - (bits >> 63)) | (std::uint64_t{1} << 63);
    return bits ^ flip;
}

// Calls row(t, out_row, scratch) for every date t, with the output row first filled with NaN; the
// dates are spread over the frame's threads, each range of dates with a Scratch of its own, made
// once for the range (Scratch(instruments)).
template <class Scratch, class Row>
void each_row(const Call& call, Row&& row) {
    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    frame.parallel(frame.dates, [&](std::size_t begin, std::size_t end) {
        Scratch scratch(n);
        for (std::size_t t = begin; t < end; ++t) {
            double* out = call.out + t * n;
            std::fill_n(out, n, std::numeric_limits<double>::quiet_NaN());
            row(t, out, scratch);
        }
    });
}

// Average ranks (1-based, ties sharing the mean of their positions) of up to `capacity` values.
// Its buffers are made once and reused for every set it ranks.
//
// The values are sorted by the top bits of their keys, with their positions in the low bits of the
// same word: a radix sort of three passes over 8-byte words. Runs that share those top bits (exact
// ties, and values equal to about 5 digits) are then put in order by their full keys.
class Ranker {
public:
    explicit Ranker(std::size_t capacity);

    // Calls emit(k, r) for every k, r the rank of values[k] among `values`, which hold no NaN.
    template <class Emit>
    void rank(std::span<const double> values, Emit&& emit) {
        const std::size_t n = values.size();
        sort(values);
        for (std::size_t i = 0; i < n;) {
            const std::uint64_t high = packed_[i] & HIGH;
            std::size_t j = i + 1;
            while (j < n && (packed_[j] & HIGH) == high) ++j;
            if (j == i + 1) {
                emit(packed_[i] & LOW, static_cast<double>(i + 1));
                i = j;
                continue;
            }
            order_run(i, j);
            // A run of equal keys [a, b] holds positions a + 1 ... b + 1, whose mean is (a + b + 2) / 2.
            for (std::size_t a = i; a < j;) {
                const std::uint64_t key = keys_[packed_[a] & LOW];
                std::size_t b = a;
                while (b + 1 < j && keys_[packed_[b + 1] & LOW] == key) ++b;
                const double r = static_cast<double>(a + b + 2) * 0.5;
                for (std::size_t k = a; k <= b; ++k) emit(packed_[k] & LOW, r);
                a = b + 1;
            }
            i = j;
        }
    }

    // Calls emit(k) for every k, in ascending order of values[k] (equal values in any order).
    template <class Emit>
    void in_order(std::span<const double> values, Emit&& emit) {
        const std::size_t n = values.size();
        sort(values);
        for (std::size_t i = 0; i < n;) {
            const std::uint64_t high = packed_[i] & HIGH;
            std::size_t j = i + 1;
            while (j < n && (packed_[j] & HIGH) == high) ++j;
            if (j > i + 1) order_run(i, j);
            for (; i < j; ++i) emit(packed_[i] & LOW);
        }
    }

private:
    // A word is the key's top 30 bits over the position: three radix digits of 10 bits, and
    // positions up to 2^34.
    static constexpr unsigned POSITION_BITS = 34;
    static constexpr std::uint64_t HIGH = ~std::uint64_t{0} << POSITION_BITS, LOW = ~HIGH;

    // Fills keys_ and packed_, and sorts packed_ by the keys' top bits.
    void sort(std::span<const double> values);
    void order_run(std::size_t begin, std::size_t end);

    std::vector<std::uint64_t> keys_;            // by position
    std::vector<std::uint64_t> packed_, spare_;  // the key's top bits, then the position
    std::vector<std::uint32_t> counts_;          // each radix digit's bucket counts
};

}  // namespace zephlar::evaluate
