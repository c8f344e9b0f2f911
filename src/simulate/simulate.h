// Simulation of a daily long-short book from an alpha's values, its daily quantities and its
// statistics, and the correlation of PnL series with a pool of earlier ones.
//
// Every matrix is date-major (cell (t, i) at t * instruments + i) and viewed, never copied. The
// alphas of one call run in lockstep: one pass over the dates, each date's rows read once for all
// the alphas a thread holds. With fewer alphas than threads can share evenly, each book is stepped
// on its own and the days' information coefficients, each of which depends on no other day, are
// computed in blocks of days on the other threads. Results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace zephlar::simulate {

enum class Neutralization : std::uint8_t { None, Market, Group };

struct Settings {
    std::size_t delay = 1;   // the book of row t uses the alpha's row t - delay
    std::size_t decay = 0;   // 0 and 1: none; k >= 2: a linear average of the last k rows
    Neutralization neutralization = Neutralization::Market;
    const double* groups = nullptr;  // Group: ids per cell, NaN and -1 meaning no group
    double truncation = 0;           // 0: none; else the cap in (0, 1] on a weight of the unit-gross book
    double booksize = 20'000'000;    // dollars of gross exposure
};

struct Market {
    std::size_t dates = 0, instruments = 0;
    const double* returns = nullptr;         // simple return from the close of row t - 1 to that of row t
    const std::uint8_t* universe = nullptr;  // non-zero: in; null: every cell in
    const std::int32_t* years = nullptr;     // the calendar year of each date
    std::size_t first = 0, end = SIZE_MAX;   // rows [first, end): the dates from start to end
};

// The statistics of a set of days. A set with no day has days, long_count and short_count 0 and
// every other figure NaN.
struct Stats {
    std::int32_t year = 0;  // per-year rows; 0 for the whole period
    std::size_t days = 0;
    double total_pnl, annual_return, sharpe, turnover, max_drawdown, margin_bps, ic, rank_ic, long_count,
        short_count;
};

// One value per row u: the quantities of the day that ends at the close of row u, from the book of
// row u - 1. Row 0 has no day: NaN, counts 0.
struct Daily {
    std::vector<double> pnl, traded, turnover, ic, rank_ic;
    std::vector<std::uint32_t> longs, shorts;
};

struct Result {
    Daily daily;
    std::size_t first_day = 0;  // the first day: the first row u >= u0 in [first, end)
    std::size_t end_day = 0;    // one past the last day; first_day == end_day: no day
    Stats whole;
    std::vector<Stats> years;   // the years that have days, in order
};

// Empty when `market` and `settings` can be simulated, else why not.
std::string check(const Market& market, const Settings& settings);

// One result per alpha (a dates × instruments matrix each), in input order.
std::expected<std::vector<Result>, std::string> simulate(std::span<const double* const> alphas, const Market& market,
                                                         const Settings& settings, unsigned threads);

// The unit-gross book of every row (dates × instruments), as the simulation holds it; for tests.
std::expected<std::vector<double>, std::string> weights(const double* alpha, const Market& market,
                                                        const Settings& settings);

// The statistics of the days [begin, end) of `daily`, `year` naming them.
Stats statistics(const Daily& daily, std::size_t begin, std::size_t end, double booksize, std::int32_t year = 0);

// ---- Correlation with a pool -------------------------------------------------------------------

// A pool of PnL series over one set of dates (dates × series, date-major; NaN or infinite where a
// series has no value on a date), prepared once and queried by any number of candidates. The
// series are viewed, not copied: they must outlive the pool.
class Pool {
public:
    Pool(const double* pnl, std::size_t dates, std::size_t series);

    std::size_t dates() const { return dates_; }
    std::size_t series() const { return series_; }

    // For each candidate (a series of `dates()` values, NaN where absent): the Pearson correlation
    // with every pool series over their common dates, NaN with fewer than 2 common dates or a
    // series constant there; `out` has candidates × series values.
    void correlations(std::span<const double* const> candidates, double* out, unsigned threads) const;

    // For each candidate: the largest of its correlations, NaN ones left out; NaN if none.
    std::vector<double> max_correlation(std::span<const double* const> candidates, unsigned threads) const;

private:
    struct Column {
        std::size_t first = 0, last = 0;  // the rows of its first and last value
        bool empty = true;                // no value at all
        bool gaps = false;                // a row without value between first and last
    };

    const double* pnl_;
    std::size_t dates_, series_;
    std::vector<Column> columns_;
    // Sums of the values (and of their squares) of each series over the rows before each block
    // boundary: (blocks + 1) × series each.
    std::vector<double> block_sum_, block_square_;
};

}  // namespace zephlar::simulate
