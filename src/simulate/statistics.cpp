// The statistics of a set of days from their daily quantities.
#include "simulate/simulate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zephlar::simulate {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double DAYS_PER_YEAR = 252;

}  // namespace

Stats statistics(const Daily& daily, std::size_t begin, std::size_t end, double booksize, std::int32_t year) {
    // Aggregate order: year, days, the eight figures total_pnl to rank_ic as NaN, then long_count
    // and short_count 0, so an empty range returns exactly the empty set the header describes.
    Stats s{year, 0, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, 0, 0};
    if (end <= begin) return s;
    const std::size_t k = end - begin;
    const double days = static_cast<double>(k);
    s.days = k;
    double total = 0, traded = 0, longs = 0, shorts = 0;
    double turnover = 0, ic = 0, rank_ic = 0;
    std::size_t turnover_days = 0, ic_days = 0, rank_ic_days = 0;
    bool flat = true;
    // The drawdown is additive: the peak of the cumulative PnL (at least 0) less its value.
    double cumulative = 0, peak = 0, drawdown = 0;
    for (std::size_t u = begin; u < end; ++u) {
        const double pnl = daily.pnl[u];
        total += pnl;
        // A constant series has zero dispersion, yet squares of its values less their rounded mean
        // need not be exactly 0; flat keeps the Sharpe ratio NaN instead of dividing by a rounding
        // residue.
        flat = flat && pnl == daily.pnl[begin];
        cumulative += pnl;
        // Peak starts at 0, so early losses count: pnl -5, +2, -4 gives cumulative -5, -3, -7,
        // peak 0, drawdown 7.
        peak = std::max(peak, cumulative);
        drawdown = std::max(drawdown, peak - cumulative);
        traded += daily.traded[u];
        longs += daily.longs[u];
        shorts += daily.shorts[u];
        // These three are averaged over the days where they are defined, not over all k days; a
        // NaN day drops out of both sum and count.
        if (!std::isnan(daily.turnover[u])) turnover += daily.turnover[u], ++turnover_days;
        if (!std::isnan(daily.ic[u])) ic += daily.ic[u], ++ic_days;
        if (!std::isnan(daily.rank_ic[u])) rank_ic += daily.rank_ic[u], ++rank_ic_days;
    }
    const double mean = total / days;
    s.total_pnl = total;
    s.annual_return = DAYS_PER_YEAR * mean / booksize;
    if (k >= 2 && !flat) {
        double squares = 0;
        for (std::size_t u = begin; u < end; ++u) squares += (daily.pnl[u] - mean) * (daily.pnl[u] - mean);
        // Sample standard deviation (divisor k - 1), annualised by sqrt(252): mean 1 with squares
        // / (k - 1) = 4 gives 15.87 * 1 / 2, about 7.94.
        s.sharpe = std::sqrt(DAYS_PER_YEAR) * mean / std::sqrt(squares / (days - 1));
    }
    if (turnover_days) s.turnover = turnover / static_cast<double>(turnover_days);
    s.max_drawdown = drawdown / booksize;
    // PnL per traded dollar in basis points: total 50 over 100000 traded gives 5; no trading
    // leaves NaN.
    if (traded > 0) s.margin_bps = 1e4 * total / traded;
    // Unlike turnover and ic, the counts are averaged over every day of the range.
    s.long_count = longs / days;
    s.short_count = shorts / days;
    if (ic_days) s.ic = ic / static_cast<double>(ic_days);
    if (rank_ic_days) s.rank_ic = rank_ic / static_cast<double>(rank_ic_days);
    return s;
}

}  // namespace zephlar::simulate
