#include "simulate/book.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "simulate/rows.h"

namespace zephlar::simulate {
namespace {

// A weight below this share of its row's largest is what the neutralization's rounding left of a
// zero, not a position.
constexpr double RESIDUE = 1e-9;

}  // namespace

Book::Book(const double* alpha, const Market& market, const Settings& settings)
    : alpha_(alpha), market_(market), settings_(settings), n_(market.instruments), stride_(padded(n_)),
      window_(settings.decay >= 2 ? std::min(settings.decay, market.dates) : 0),
      ring_(window_ * stride_, NaN), signal_(stride_, NaN), held_(stride_, 0.0), before_(stride_, 0.0) {
    for (std::size_t j = 0; j < window_; ++j) weights_.push_back(static_cast<double>(settings.decay - j));
    daily_.pnl.assign(market.dates, NaN);
    daily_.traded.assign(market.dates, NaN);
    daily_.turnover.assign(market.dates, NaN);
    daily_.ic.assign(market.dates, NaN);
    daily_.rank_ic.assign(market.dates, NaN);
    daily_.longs.assign(market.dates, 0);
    daily_.shorts.assign(market.dates, 0);
}

void Book::run() {
    GroupRow groups;
    for (std::size_t t = 0; t < market_.dates; ++t) {
        if (settings_.neutralization == Neutralization::Group) groups.build(settings_.groups + t * n_, n_);
        step(t, groups);
    }
}

void Book::step(std::size_t t, const GroupRow& groups) {
    if (t > 0) day(t);
    double* w = before_.data();  // w_{t-2} is read no more
    double* z = window_ ? ring_.data() + (t % window_) * stride_ : w;
    neutralize(t, groups, z);
    Gross gross;
    if (window_) {
        const std::size_t rows = std::min(window_, t + 1);
        for (std::size_t j = 0; j < rows; ++j) rows_[j] = ring_.data() + ((t - j) % window_) * stride_;
        gross = decay_row(rows_.data(), weights_.data(), rows, stride_, w);
    } else {
        gross = gross_row(w, stride_);
    }
    std::size_t held = 0;
    double largest = 0;
    if (gross.sum > 0) {
        // |v| / G is largest where |v| is: dividing by G keeps the order.
        largest = gross.largest / gross.sum;
        held = scale_row(w, stride_, gross.sum, RESIDUE * largest);
    } else {
        std::fill(before_.begin(), before_.end(), 0.0);
    }
    if (held > 0) truncate(w, held, largest);
    std::swap(held_, before_);
    if (first_book_ == NONE && held > 0) first_book_ = t;
}

Result Book::finish() {
    Result result;
    const std::size_t dates = market_.dates;
    const std::size_t u0 = first_book_ == NONE ? dates : first_book_ + 1;
    result.first_day = std::max(u0, market_.first);
    result.end_day = std::max(result.first_day, std::min(market_.end, dates));
    const double booksize = settings_.booksize;
    result.whole = statistics(daily_, result.first_day, result.end_day, booksize);
    for (std::size_t u = result.first_day; u < result.end_day;) {
        std::size_t end = u + 1;
        while (end < result.end_day && market_.years[end] == market_.years[u]) ++end;
        result.years.push_back(statistics(daily_, u, end, booksize, market_.years[u]));
        u = end;
    }
    result.daily = std::move(daily_);
    return result;
}

void Book::day(std::size_t t) {
    const Day d = day_row(held_.data(), before_.data(), market_.returns + t * n_, n_);
    daily_.pnl[t] = settings_.booksize * d.pnl;
    daily_.traded[t] = settings_.booksize * d.traded;
    daily_.turnover[t] = d.gross > 0 ? d.traded / d.gross : NaN;
    daily_.longs[t] = d.longs;
    daily_.shorts[t] = d.shorts;
}

// z = the signal of row t (the alpha's row t - delay, NaN where not finite or outside the
// universe of row t) less the mean of its set (the row, or the instrument's group on row t). A
// set whose values are all equal gives exactly 0, not the residue of its rounded mean.
void Book::neutralize(std::size_t t, const GroupRow& groups, double* z) {
    double* s = signal_.data();
    Spread spread;
    if (t < settings_.delay) {
        std::fill(signal_.begin(), signal_.end(), NaN);
    } else {
        const std::uint8_t* in = market_.universe ? market_.universe + t * n_ : nullptr;
        spread = read_signal(alpha_ + (t - settings_.delay) * n_, in, n_, s);
    }
    switch (settings_.neutralization) {
        case Neutralization::None:
            std::copy(signal_.begin(), signal_.end(), z);
            return;
        case Neutralization::Market: {
            const double mean =
                spread.low == spread.high ? spread.low : spread.sum / static_cast<double>(spread.count);
            subtract(s, mean, stride_, z);
            return;
        }
        case Neutralization::Group: {
            // Cells without a group or a value go to a slot past the groups, whose mean is NaN.
            const std::int32_t* group = groups.group();
            const std::size_t none = groups.groups();
            sum_.assign(none + 1, 0.0);
            low_.assign(none + 1, INF);
            high_.assign(none + 1, -INF);
            count_.assign(none + 1, 0);
            for (std::size_t i = 0; i < n_; ++i) {
                const double v = s[i];
                const std::size_t k = std::isnan(v) ? none : static_cast<std::size_t>(group[i]);
                low_[k] = std::min(low_[k], v);
                high_[k] = std::max(high_[k], v);
                sum_[k] += v;
                ++count_[k];
            }
            for (std::size_t k = 0; k < none; ++k) {
                if (low_[k] != high_[k]) sum_[k] /= static_cast<double>(count_[k]);
                else sum_[k] = low_[k];
            }
            sum_[none] = NaN;
            for (std::size_t i = 0; i < n_; ++i) z[i] = s[i] - sum_[static_cast<std::size_t>(group[i])];
            std::fill(z + n_, z + stride_, NaN);
            return;
        }
    }
}

// Caps every |weight| at tau. With m weights and m * tau >= 1: w = sign(w) * min(lambda |w|, tau)
// with lambda >= 1 making the gross 1 again, the limit of clipping and rescaling repeated.
// Lambda is found by capping, in rounds, every weight that lambda would lift past tau: a round
// caps at least one more, and the capped set only grows.
void Book::truncate(double* w, std::size_t m, double largest) const {
    const double tau = settings_.truncation;
    if (tau <= 0 || largest <= tau) return;
    if (static_cast<double>(m) * tau < 1) {  // the cap cannot be met at unit gross
        for (std::size_t i = 0; i < n_; ++i) w[i] = w[i] > 0 ? tau : w[i] < 0 ? -tau : 0.0;
        return;
    }
    double lambda = 1;
    std::size_t capped = 0;
    for (;;) {
        const auto [count, rest] = truncation_round(w, stride_, lambda, tau);
        if (rest == 0) {
            lambda = INF;
            break;
        }
        const double next = (1 - static_cast<double>(count) * tau) / rest;
        if (count == capped && next <= lambda) {
            lambda = std::max(lambda, next);
            break;
        }
        capped = count;
        lambda = std::max(lambda, next);
    }
    truncation_apply(w, stride_, lambda, tau);
}

}  // namespace zephlar::simulate
