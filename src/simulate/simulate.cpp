#include "simulate/simulate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "batch/pool.h"

namespace zephlar::simulate {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// A weight below this share of its row's largest is what the neutralization's rounding left of a
// zero, not a position.
constexpr double RESIDUE = 1e-9;
constexpr double DAYS_PER_YEAR = 252;

bool valid(double v) { return std::isfinite(v); }

// Pearson correlation of n pairs; NaN for fewer than 2 or for a side whose values are all equal
// (its dispersion is exactly zero, whatever the rounding of its mean).
double pearson(const double* x, const double* y, std::size_t n) {
    if (n < 2) return NaN;
    bool flat_x = true, flat_y = true;
    double sum_x = 0, sum_y = 0;
    for (std::size_t k = 0; k < n; ++k) {
        sum_x += x[k];
        sum_y += y[k];
        flat_x = flat_x && x[k] == x[0];
        flat_y = flat_y && y[k] == y[0];
    }
    if (flat_x || flat_y) return NaN;
    const double mean_x = sum_x / static_cast<double>(n), mean_y = sum_y / static_cast<double>(n);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double dx = x[k] - mean_x, dy = y[k] - mean_y;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// What every book of a pass reads from one trading row, built once per row.
struct Row {
    std::vector<std::int32_t> group;       // the dense group of each instrument, -1: none
    std::size_t groups = 0;
    std::vector<std::uint32_t> by_return;  // the instruments with a finite return, ascending by it
    std::vector<std::pair<double, std::uint32_t>> keyed;

    void build(const Market& market, const Settings& settings, std::size_t t) {
        const std::size_t n = market.instruments;
        const double* returns = market.returns + t * n;
        keyed.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (valid(returns[i])) keyed.emplace_back(returns[i], i);
        }
        std::sort(keyed.begin(), keyed.end());
        by_return.clear();
        for (const auto& [r, i] : keyed) by_return.push_back(i);
        if (settings.neutralization != Neutralization::Group) return;
        // Equal ids are one group (+0 and -0 too); NaN and -1 are none.
        const double* ids = settings.groups + t * n;
        keyed.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!std::isnan(ids[i]) && ids[i] != -1) keyed.emplace_back(ids[i] == 0 ? 0.0 : ids[i], i);
        }
        std::sort(keyed.begin(), keyed.end());
        group.assign(n, -1);
        groups = 0;
        for (std::size_t k = 0; k < keyed.size(); ++k) {
            if (k > 0 && keyed[k].first != keyed[k - 1].first) ++groups;
            group[keyed[k].second] = static_cast<std::int32_t>(groups);
        }
        groups += !keyed.empty();
    }
};

// Working rows shared by the books of one thread.
struct Scratch {
    std::vector<double> z, numerator, denominator;  // per instrument
    std::vector<double> sum, low, high;             // per group
    std::vector<std::uint32_t> count;
    std::vector<double> xs, ys, rank_signal, rank_return;
    std::vector<std::uint32_t> members;

    explicit Scratch(std::size_t n) : z(n), numerator(n), denominator(n), rank_signal(n), rank_return(n) {}
};

// Average ranks (from 1) of the values of `members`, in the order `members` is sorted by them.
template <class Value>
void average_ranks(const std::vector<std::uint32_t>& members, Value value, std::vector<double>& rank) {
    for (std::size_t k = 0; k < members.size();) {
        std::size_t end = k + 1;
        while (end < members.size() && value(members[end]) == value(members[k])) ++end;
        const double average = static_cast<double>(k + 1 + end) / 2;  // positions k+1 .. end
        for (std::size_t j = k; j < end; ++j) rank[members[j]] = average;
        k = end;
    }
}

// The book of one alpha, stepped through the trading rows in order.
class Book {
public:
    Book(const double* alpha, const Market& market, const Settings& settings)
        : alpha_(alpha), market_(market), settings_(settings), n_(market.instruments),
          window_(settings.decay >= 2 ? std::min(settings.decay, market.dates) : 0),
          ring_(window_ * n_, NaN), signal_(n_, NaN), held_(n_, 0.0), before_(n_, 0.0) {
        daily_.pnl.assign(market.dates, NaN);
        daily_.traded.assign(market.dates, NaN);
        daily_.turnover.assign(market.dates, NaN);
        daily_.ic.assign(market.dates, NaN);
        daily_.rank_ic.assign(market.dates, NaN);
        daily_.longs.assign(market.dates, 0);
        daily_.shorts.assign(market.dates, 0);
    }

    // The day that ends at row t (from the books of rows t - 1 and t - 2 and the signal of row
    // t - 1), then the signal and book of row t.
    void step(std::size_t t, const Row& row, Scratch& scratch) {
        if (t > 0) day(t, row, scratch);
        read_signal(t);
        neutralize(t, row, scratch);
        double* w = before_.data();  // w_{t-2} is read no more
        decay(t, scratch, w);
        scale(w);
        truncate(w);
        std::swap(held_, before_);
        if (first_book_ == NONE && std::any_of(held_.begin(), held_.end(), [](double v) { return v != 0; })) {
            first_book_ = t;
        }
    }

    const std::vector<double>& held() const { return held_; }

    Result finish() {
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

private:
    static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

    void day(std::size_t t, const Row& row, Scratch& scratch) {
        const double* returns = market_.returns + t * n_;
        double pnl = 0, traded = 0, gross = 0;
        std::uint32_t longs = 0, shorts = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            const double h = held_[i];
            if (valid(returns[i])) pnl += h * returns[i];  // a missing return earns nothing
            traded += std::abs(h - before_[i]);
            gross += std::abs(h);
            longs += h > 0;
            shorts += h < 0;
        }
        daily_.pnl[t] = settings_.booksize * pnl;
        daily_.traded[t] = settings_.booksize * traded;
        daily_.turnover[t] = gross > 0 ? traded / gross : NaN;
        daily_.longs[t] = longs;
        daily_.shorts[t] = shorts;

        // The signal of row t - 1 against the returns it was traded for, over the instruments
        // where both are finite: returns in ascending order, then signals sorted.
        std::vector<std::uint32_t>& members = scratch.members;
        members.clear();
        for (std::uint32_t i : row.by_return) {
            if (valid(signal_[i])) members.push_back(i);
        }
        scratch.xs.clear();
        scratch.ys.clear();
        for (std::uint32_t i : members) {
            scratch.xs.push_back(signal_[i]);
            scratch.ys.push_back(returns[i]);
        }
        daily_.ic[t] = pearson(scratch.xs.data(), scratch.ys.data(), members.size());
        if (members.size() < 2) return;
        average_ranks(members, [&](std::uint32_t i) { return returns[i]; }, scratch.rank_return);
        std::sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) { return signal_[a] < signal_[b]; });
        average_ranks(members, [&](std::uint32_t i) { return signal_[i]; }, scratch.rank_signal);
        for (std::size_t k = 0; k < members.size(); ++k) {
            scratch.xs[k] = scratch.rank_signal[members[k]];
            scratch.ys[k] = scratch.rank_return[members[k]];
        }
        daily_.rank_ic[t] = pearson(scratch.xs.data(), scratch.ys.data(), members.size());
    }

    // The alpha's row t - delay, NaN where not finite or outside the universe of row t.
    void read_signal(std::size_t t) {
        if (t < settings_.delay) {
            std::fill(signal_.begin(), signal_.end(), NaN);
            return;
        }
        const double* values = alpha_ + (t - settings_.delay) * n_;
        const std::uint8_t* in = market_.universe ? market_.universe + t * n_ : nullptr;
        for (std::size_t i = 0; i < n_; ++i) {
            signal_[i] = valid(values[i]) && (!in || in[i]) ? values[i] : NaN;
        }
    }

    // z = the signal less the mean of its set (the row, or the instrument's group on row t). A set
    // whose values are all equal gives exactly 0, not the residue of its rounded mean.
    void neutralize(std::size_t, const Row& row, Scratch& scratch) {
        double* z = scratch.z.data();
        switch (settings_.neutralization) {
            case Neutralization::None:
                std::copy(signal_.begin(), signal_.end(), z);
                return;
            case Neutralization::Market: {
                double sum = 0, low = 0, high = 0;
                std::size_t count = 0;
                for (std::size_t i = 0; i < n_; ++i) {
                    const double s = signal_[i];
                    if (std::isnan(s)) continue;
                    low = count ? std::min(low, s) : s;
                    high = count ? std::max(high, s) : s;
                    sum += s;
                    ++count;
                }
                const double mean = low == high ? low : sum / static_cast<double>(count);
                for (std::size_t i = 0; i < n_; ++i) z[i] = signal_[i] - mean;
                return;
            }
            case Neutralization::Group: {
                scratch.sum.assign(row.groups, 0.0);
                scratch.low.assign(row.groups, NaN);
                scratch.high.assign(row.groups, NaN);
                scratch.count.assign(row.groups, 0);
                for (std::size_t i = 0; i < n_; ++i) {
                    const std::int32_t g = row.group[i];
                    const double s = signal_[i];
                    if (g < 0 || std::isnan(s)) continue;
                    const auto k = static_cast<std::size_t>(g);
                    scratch.low[k] = scratch.count[k] ? std::min(scratch.low[k], s) : s;
                    scratch.high[k] = scratch.count[k] ? std::max(scratch.high[k], s) : s;
                    scratch.sum[k] += s;
                    ++scratch.count[k];
                }
                for (std::size_t k = 0; k < row.groups; ++k) {
                    if (scratch.low[k] != scratch.high[k]) scratch.sum[k] /= static_cast<double>(scratch.count[k]);
                    else scratch.sum[k] = scratch.low[k];
                }
                for (std::size_t i = 0; i < n_; ++i) {
                    const std::int32_t g = row.group[i];
                    z[i] = g < 0 ? NaN : signal_[i] - scratch.sum[static_cast<std::size_t>(g)];
                }
                return;
            }
        }
    }

    // v into `out`: with decay k, the average of the last k neutralized rows weighted k, k - 1, …,
    // over the rows where the instrument's value is valid; NaN where today's is not.
    void decay(std::size_t t, Scratch& scratch, double* out) {
        const double* z = scratch.z.data();
        if (window_ == 0) {
            std::copy(z, z + n_, out);
            return;
        }
        std::copy(z, z + n_, ring_.data() + (t % window_) * n_);
        double* numerator = scratch.numerator.data();
        double* denominator = scratch.denominator.data();
        std::fill(numerator, numerator + n_, 0.0);
        std::fill(denominator, denominator + n_, 0.0);
        const std::size_t rows = std::min(window_, t + 1);
        for (std::size_t j = 0; j < rows; ++j) {
            const double weight = static_cast<double>(settings_.decay - j);
            const double* past = ring_.data() + ((t - j) % window_) * n_;
            for (std::size_t i = 0; i < n_; ++i) {
                if (!valid(past[i])) continue;
                numerator[i] += weight * past[i];
                denominator[i] += weight;
            }
        }
        for (std::size_t i = 0; i < n_; ++i) out[i] = valid(z[i]) ? numerator[i] / denominator[i] : NaN;
    }

    // To unit gross; invalid cells hold nothing, and rounding residues are dropped.
    void scale(double* w) const {
        double gross = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            if (valid(w[i])) gross += std::abs(w[i]);
        }
        double largest = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            w[i] = gross > 0 && valid(w[i]) ? w[i] / gross : 0.0;
            largest = std::max(largest, std::abs(w[i]));
        }
        const double residue = RESIDUE * largest;
        for (std::size_t i = 0; i < n_; ++i) {
            if (std::abs(w[i]) < residue) w[i] = 0;
        }
    }

    // Caps every |weight| at tau. With m weights and m * tau >= 1: w = sign(w) * min(lambda |w|, tau)
    // with lambda >= 1 making the gross 1 again, the limit of clipping and rescaling repeated.
    // Lambda is found by capping, in rounds, every weight that lambda would lift past tau: a round
    // caps at least one more, and the capped set only grows.
    void truncate(double* w) const {
        const double tau = settings_.truncation;
        if (tau <= 0) return;
        std::size_t m = 0;
        double largest = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            m += w[i] != 0;
            largest = std::max(largest, std::abs(w[i]));
        }
        if (largest <= tau) return;
        if (static_cast<double>(m) * tau < 1) {  // the cap cannot be met at unit gross
            for (std::size_t i = 0; i < n_; ++i) w[i] = w[i] > 0 ? tau : w[i] < 0 ? -tau : 0.0;
            return;
        }
        double lambda = 1;
        std::size_t capped = 0;
        for (;;) {
            std::size_t count = 0;
            double rest = 0;
            for (std::size_t i = 0; i < n_; ++i) {
                const double a = std::abs(w[i]);
                if (a == 0) continue;
                if (lambda * a >= tau) ++count;
                else rest += a;
            }
            if (rest == 0) {
                lambda = std::numeric_limits<double>::infinity();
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
        for (std::size_t i = 0; i < n_; ++i) {
            const double a = std::min(lambda * std::abs(w[i]), tau);
            w[i] = w[i] > 0 ? a : w[i] < 0 ? -a : 0.0;
        }
    }

    const double* alpha_;
    const Market& market_;
    const Settings& settings_;
    std::size_t n_;
    std::size_t window_;         // rows kept for the decay: min(decay, dates), 0 without decay
    std::vector<double> ring_;   // the neutralized rows of the last window_ rows; row t at t % window_
    std::vector<double> signal_; // the signal of the last row stepped
    std::vector<double> held_;   // the book of the last row stepped
    std::vector<double> before_; // the book of the row before it
    std::size_t first_book_ = NONE;  // the first row whose book holds a position
    Daily daily_;
};

// Steps the books of `alphas` through every row together, each row built once for all.
void run(std::span<const double* const> alphas, const Market& market, const Settings& settings, Result* out) {
    std::vector<Book> books;
    books.reserve(alphas.size());
    for (const double* alpha : alphas) books.emplace_back(alpha, market, settings);
    Row row;
    Scratch scratch(market.instruments);
    for (std::size_t t = 0; t < market.dates; ++t) {
        row.build(market, settings, t);
        for (Book& book : books) book.step(t, row, scratch);
    }
    for (std::size_t k = 0; k < books.size(); ++k) out[k] = books[k].finish();
}

}  // namespace

std::string check(const Market& market, const Settings& settings) {
    const bool cells = market.dates > 0 && market.instruments > 0;
    if (cells && market.returns == nullptr) return "the simulation needs the returns";
    if (market.dates > 0 && market.years == nullptr) return "the simulation needs the year of each date";
    if (settings.neutralization == Neutralization::Group && cells && settings.groups == nullptr) {
        return "group neutralization needs the groups";
    }
    if (!(settings.truncation >= 0 && settings.truncation <= 1)) return "truncation must lie in [0, 1]";
    if (!(settings.booksize > 0 && std::isfinite(settings.booksize))) return "booksize must be positive and finite";
    return {};
}

std::expected<std::vector<Result>, std::string> simulate(std::span<const double* const> alphas, const Market& market,
                                                         const Settings& settings, unsigned threads) {
    if (std::string why = check(market, settings); !why.empty()) return std::unexpected(std::move(why));
    std::vector<Result> results(alphas.size());
    // Contiguous shares of the alphas, one per thread: each pass builds every row once.
    const unsigned workers = batch::thread_count(threads);
    const std::size_t parts = std::min<std::size_t>(workers, alphas.size());
    batch::run_parallel(parts, workers, [&](std::size_t part) {
        const std::size_t begin = alphas.size() * part / parts, end = alphas.size() * (part + 1) / parts;
        run(alphas.subspan(begin, end - begin), market, settings, results.data() + begin);
    });
    return results;
}

std::expected<std::vector<double>, std::string> weights(const double* alpha, const Market& market,
                                                        const Settings& settings) {
    if (std::string why = check(market, settings); !why.empty()) return std::unexpected(std::move(why));
    const std::size_t n = market.instruments;
    std::vector<double> out(market.dates * n);
    Book book(alpha, market, settings);
    Row row;
    Scratch scratch(n);
    for (std::size_t t = 0; t < market.dates; ++t) {
        row.build(market, settings, t);
        book.step(t, row, scratch);
        std::copy(book.held().begin(), book.held().end(), out.begin() + static_cast<std::ptrdiff_t>(t * n));
    }
    return out;
}

Stats statistics(const Daily& daily, std::size_t begin, std::size_t end, double booksize, std::int32_t year) {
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
        flat = flat && pnl == daily.pnl[begin];
        cumulative += pnl;
        peak = std::max(peak, cumulative);
        drawdown = std::max(drawdown, peak - cumulative);
        traded += daily.traded[u];
        longs += daily.longs[u];
        shorts += daily.shorts[u];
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
        s.sharpe = std::sqrt(DAYS_PER_YEAR) * mean / std::sqrt(squares / (days - 1));
    }
    if (turnover_days) s.turnover = turnover / static_cast<double>(turnover_days);
    s.max_drawdown = drawdown / booksize;
    if (traded > 0) s.margin_bps = 1e4 * total / traded;
    s.long_count = longs / days;
    s.short_count = shorts / days;
    if (ic_days) s.ic = ic / static_cast<double>(ic_days);
    if (rank_ic_days) s.rank_ic = rank_ic / static_cast<double>(rank_ic_days);
    return s;
}

}  // namespace zephlar::simulate
