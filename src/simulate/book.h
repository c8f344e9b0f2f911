// The book of one alpha, stepped date by date: its signal, neutralized, decayed, scaled to unit
// gross and truncated, and the PnL, trading and counts of each day it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "simulate/groups.h"
#include "simulate/simulate.h"

namespace zephlar::simulate {

// The book of one alpha, stepped through the trading rows in order. Its information coefficients
// are not computed here: each day's depends on no other, and they are found by days apart.
class Book {
public:
    Book(const double* alpha, const Market& market, const Settings& settings);

    const double* alpha() const { return alpha_; }
    Daily& daily() { return daily_; }
    const double* held() const { return held_.data(); }
    // The signal of the last row stepped (padded).
    const double* signal() const { return signal_.data(); }

    // Every row in order.
    void run();

    // The day that ends at row t (from the books of rows t - 1 and t - 2), then the book of row t;
    // `groups` holds the groups of row t when they neutralize.
    void step(std::size_t t, const GroupRow& groups);

    // The days' results and statistics, whole and by year; the daily series move out.
    Result finish();

private:
    static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

    void day(std::size_t t);
    void neutralize(std::size_t t, const GroupRow& groups, double* z);
    void truncate(double* w, std::size_t m, double largest) const;

    const double* alpha_;
    const Market& market_;
    const Settings& settings_;
    std::size_t n_, stride_;     // instruments, and the padded length of a working row
    std::size_t window_;         // rows kept for the decay: min(decay, dates), 0 without decay
    std::vector<double> ring_;   // the neutralized rows of the last window_ rows; row t at t % window_
    std::vector<double> weights_;               // decay - j for the row j days back
    std::vector<const double*> rows_ = std::vector<const double*>(window_);
    std::vector<double> signal_; // the signal of the last row stepped
    std::vector<double> held_;   // the book of the last row stepped
    std::vector<double> before_; // the book of the row before it
    std::vector<double> sum_, low_, high_;  // per group
    std::vector<std::uint32_t> count_;
    std::size_t first_book_ = NONE;  // the first row whose book holds a position
    Daily daily_;
};

}  // namespace zephlar::simulate
