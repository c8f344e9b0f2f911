// The steps on whole rows of instruments that a book and its coefficients are made of.
//
// Sums across instruments run in four lanes, instrument i in lane i % 4, and the lanes are added
// in one fixed tree: the same order on any thread count and processor, and one the vector unit
// runs. The working rows of a book are padded to a whole number of lanes (NaN signals, zero
// weights past the last instrument); rows of the market are read past their end through a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace zephlar::simulate {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr std::size_t LANES = 4;

// The length of a working row of n instruments: a whole number of lanes.
inline std::size_t padded(std::size_t n) { return (n + LANES - 1) / LANES * LANES; }

// The valid values of a signal row: their sum, count, least and largest.
struct Spread {
    double sum = 0, low = 0, high = 0;
    std::size_t count = 0;
};

// The sum and the largest of |v| over the valid cells of a padded row.
struct Gross {
    double sum = 0, largest = 0;
};

// The quantities of one day from the held book h, the one before p and the day's returns.
struct Day {
    double pnl = 0, traded = 0, gross = 0;
    std::uint32_t longs = 0, shorts = 0;
};

// s = the alpha's row, NaN where not finite or outside the universe (`in`, null: all in), over the
// padded row; returns the spread of its valid values.
Spread read_signal(const double* values, const std::uint8_t* in, std::size_t n, double* s);

// z = s - mean over the padded row (NaN stays NaN).
void subtract(const double* s, double mean, std::size_t stride, double* z);

// v = the decayed row of rows[0] (today's neutralized row) and rows[1, count) (the days before,
// nearest first), weighted weights[j]; returns the gross of v.
Gross decay_row(const double* const* rows, const double* weights, std::size_t count, std::size_t stride, double* v);

Gross gross_row(const double* v, std::size_t stride);

// w = v / gross where valid, 0 elsewhere and where |w| is below the residue; returns the count of
// weights not 0.
std::size_t scale_row(double* w, std::size_t stride, double gross, double residue);

// One round of the truncation's search: of the weights not 0, the count that lambda lifts to tau
// or past it, and the sum of |w| of the others.
std::pair<std::size_t, double> truncation_round(const double* w, std::size_t stride, double lambda, double tau);

// w = sign(w) * min(lambda |w|, tau).
void truncation_apply(double* w, std::size_t stride, double lambda, double tau);

Day day_row(const double* h, const double* p, const double* returns, std::size_t n);

// Pearson correlation of the signal row s (padded) and the returns over the instruments where
// both are finite; NaN for fewer than 2 or a side whose values are all equal (its dispersion is
// exactly zero, whatever the rounding of its mean).
double pearson_row(const double* s, const double* returns, std::size_t n);

// Asks for the cache lines of [p, p + bytes).
inline void prefetch(const void* p, std::size_t bytes) {
    const char* at = static_cast<const char*>(p);
    for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(at + k);
}

}  // namespace zephlar::simulate
