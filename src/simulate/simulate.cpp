#include "simulate/simulate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "batch/pool.h"
#include "simulate/order.h"

namespace zephlar::simulate {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// A weight below this share of its row's largest is what the neutralization's rounding left of a
// zero, not a position.
constexpr double RESIDUE = 1e-9;
constexpr double DAYS_PER_YEAR = 252;
// The days whose information coefficients one unit of work computes, for every alpha of the call.
constexpr std::size_t IC_DAYS = 32;


// ---- Rows in lanes ------------------------------------------------------------------------------
//
// Sums across instruments run in four lanes, instrument i in lane i % 4, and the lanes are added
// in one fixed tree: the same order on any thread count and processor, and one the vector unit
// runs. The working rows of a book are padded to a whole number of lanes (NaN signals, zero
// weights past the last instrument); rows of the market are read past their end through a copy.
// Compiled for AVX2 too where the processor has it, with no fused multiply-add either way, so every
// processor gives the same doubles. Choices are bit masks, which the vector unit takes as they are.

constexpr std::size_t LANES = 4;
using Lanes = double __attribute__((vector_size(32)));
using Mask = std::int64_t __attribute__((vector_size(32)));
using Bytes = std::uint8_t __attribute__((vector_size(4)));
#define ZEPHLAR_LANES __attribute__((target_clones("avx2", "default")))
// The helpers on lanes are always inlined: no lane vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

std::size_t padded(std::size_t n) { return (n + LANES - 1) / LANES * LANES; }

[[gnu::always_inline]] inline Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline Lanes broadcast(double x) { return Lanes{} + x; }
[[gnu::always_inline]] inline Mask finite(Lanes v) { return (v - v) == 0; }
// a where m is set, else b.
[[gnu::always_inline]] inline Lanes pick(Mask m, Lanes a, Lanes b) {
    return reinterpret_cast<Lanes>((reinterpret_cast<Mask>(a) & m) | (reinterpret_cast<Mask>(b) & ~m));
}
// a where m is set, else 0.
[[gnu::always_inline]] inline Lanes only(Mask m, Lanes a) { return reinterpret_cast<Lanes>(reinterpret_cast<Mask>(a) & m); }
[[gnu::always_inline]] inline Lanes magnitude(Lanes v) {
    return reinterpret_cast<Lanes>(reinterpret_cast<Mask>(v) & std::numeric_limits<std::int64_t>::max());
}
[[gnu::always_inline]] inline double total(Lanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }
[[gnu::always_inline]] inline std::int64_t total(Mask v) { return (v[0] + v[1]) + (v[2] + v[3]); }
[[gnu::always_inline]] inline double least(Lanes v) { return std::min(std::min(v[0], v[1]), std::min(v[2], v[3])); }
[[gnu::always_inline]] inline double most(Lanes v) { return std::max(std::max(v[0], v[1]), std::max(v[2], v[3])); }

// The four values of a market row from instrument i: in place, or copied with `fill` past n.
[[gnu::always_inline]] inline Lanes load(const double* row, std::size_t i, std::size_t n, double fill) {
    if (i + LANES <= n) return load(row + i);
    double part[LANES];
    for (std::size_t k = 0; k < LANES; ++k) part[k] = i + k < n ? row[i + k] : fill;
    return load(part);
}
// The universe's cells from instrument i as a mask; none past n.
[[gnu::always_inline]] inline Mask inside(const std::uint8_t* in, std::size_t i, std::size_t n) {
    Bytes b{};
    if (i + LANES <= n) std::memcpy(&b, in + i, LANES);
    else for (std::size_t k = 0; i + k < n; ++k) b[k] = in[i + k];
    return __builtin_convertvector(b, Mask) != 0;
}

// The valid values of a signal row: their sum, count, least and largest.
struct Spread {
    double sum = 0, low = 0, high = 0;
    std::size_t count = 0;
};

// s = the alpha's row, NaN where not finite or outside the universe (`in`, null: all in), over the
// padded row; returns the spread of its valid values.
ZEPHLAR_LANES Spread read_signal(const double* values, const std::uint8_t* in, std::size_t n, double* s) {
    const Lanes nan = broadcast(NaN);
    Lanes sum{}, low = broadcast(INF), high = broadcast(-INF);
    Mask count{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes a = load(values, i, n, NaN);
        Mask ok = finite(a);
        if (in) ok &= inside(in, i, n);
        store(s + i, pick(ok, a, nan));
        sum += only(ok, a);
        count -= ok;
        low = pick(ok & (a < low), a, low);
        high = pick(ok & (a > high), a, high);
    }
    Spread spread;
    spread.count = static_cast<std::size_t>(total(count));
    if (spread.count) spread.sum = total(sum), spread.low = least(low), spread.high = most(high);
    return spread;
}

// z = s - mean over the padded row (NaN stays NaN).
ZEPHLAR_LANES void subtract(const double* s, double mean, std::size_t stride, double* z) {
    for (std::size_t i = 0; i < stride; ++i) z[i] = s[i] - mean;
}

// The sum and the largest of |v| over the valid cells of a padded row.
struct Gross {
    double sum = 0, largest = 0;
};

// v = the decayed row of rows[0] (today's neutralized row) and rows[1, count) (the days before,
// nearest first), weighted weights[j]; returns the gross of v.
ZEPHLAR_LANES Gross decay_row(const double* const* rows, const double* weights, std::size_t count, std::size_t stride,
                              double* v) {
    const Lanes nan = broadcast(NaN);
    Lanes gross{}, largest{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        Lanes numerator{}, denominator{};
        for (std::size_t j = 0; j < count; ++j) {
            const Lanes past = load(rows[j] + i);
            const Mask ok = finite(past);
            numerator += only(ok, weights[j] * past);
            denominator += only(ok, broadcast(weights[j]));
        }
        const Lanes today = load(rows[0] + i);
        const Lanes out = pick(finite(today), numerator / denominator, nan);
        store(v + i, out);
        const Lanes a = magnitude(out);
        const Mask ok = finite(out);
        gross += only(ok, a);
        largest = pick(ok & (a > largest), a, largest);
    }
    return {total(gross), most(largest)};
}

ZEPHLAR_LANES Gross gross_row(const double* v, std::size_t stride) {
    Lanes gross{}, largest{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes x = load(v + i);
        const Lanes a = magnitude(x);
        const Mask ok = finite(x);
        gross += only(ok, a);
        largest = pick(ok & (a > largest), a, largest);
    }
    return {total(gross), most(largest)};
}

// w = v / gross where valid, 0 elsewhere and where |w| is below the residue; returns the count of
// weights not 0.
ZEPHLAR_LANES std::size_t scale_row(double* w, std::size_t stride, double gross, double residue) {
    Mask count{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes v = load(w + i);
        const Lanes q = v / gross;
        const Mask keep = finite(v) & (magnitude(q) >= residue) & (q != 0);
        store(w + i, only(keep, q));
        count -= keep;
    }
    return static_cast<std::size_t>(total(count));
}

// One round of the truncation's search: of the weights not 0, the count that lambda lifts to tau
// or past it, and the sum of |w| of the others.
ZEPHLAR_LANES std::pair<std::size_t, double> truncation_round(const double* w, std::size_t stride, double lambda,
                                                                double tau) {
    Lanes rest{};
    Mask count{};
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes a = magnitude(load(w + i));
        const Mask held = a != 0;
        const Mask capped = held & (lambda * a >= tau);
        count -= capped;
        rest += only(held & ~capped, a);
    }
    return {static_cast<std::size_t>(total(count)), total(rest)};
}

// w = sign(w) * min(lambda |w|, tau).
ZEPHLAR_LANES void truncation_apply(double* w, std::size_t stride, double lambda, double tau) {
    const Lanes cap = broadcast(tau);
    for (std::size_t i = 0; i < stride; i += LANES) {
        const Lanes x = load(w + i);
        const Lanes scaled = lambda * magnitude(x);
        const Lanes a = pick(scaled < cap, scaled, cap);
        store(w + i, pick(x > 0, a, only(x < 0, -a)));
    }
}

// The quantities of one day from the held book h, the one before p and the day's returns.
struct Day {
    double pnl = 0, traded = 0, gross = 0;
    std::uint32_t longs = 0, shorts = 0;
};

ZEPHLAR_LANES Day day_row(const double* h, const double* p, const double* returns, std::size_t n) {
    Lanes pnl{}, traded{}, gross{};
    Mask longs{}, shorts{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes held = load(h + i), before = load(p + i);
        const Lanes r = load(returns, i, n, 0.0);
        pnl += only(finite(r), held * r);  // a missing return earns nothing
        traded += magnitude(held - before);
        gross += magnitude(held);
        longs -= held > 0;
        shorts -= held < 0;
    }
    return {total(pnl), total(traded), total(gross), static_cast<std::uint32_t>(total(longs)),
            static_cast<std::uint32_t>(total(shorts))};
}

// Pearson correlation of the signal row s (padded) and the returns over the instruments where
// both are finite; NaN for fewer than 2 or a side whose values are all equal (its dispersion is
// exactly zero, whatever the rounding of its mean).
ZEPHLAR_LANES double pearson_row(const double* s, const double* returns, std::size_t n) {
    Lanes sum_x{}, sum_y{}, low_x = broadcast(INF), high_x = broadcast(-INF), low_y = low_x, high_y = high_x;
    Mask count{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes x = load(s + i), y = load(returns, i, n, NaN);
        const Mask ok = finite(x) & finite(y);
        count -= ok;
        sum_x += only(ok, x);
        sum_y += only(ok, y);
        low_x = pick(ok & (x < low_x), x, low_x);
        high_x = pick(ok & (x > high_x), x, high_x);
        low_y = pick(ok & (y < low_y), y, low_y);
        high_y = pick(ok & (y > high_y), y, high_y);
    }
    const auto k = static_cast<double>(total(count));
    if (k < 2 || least(low_x) == most(high_x) || least(low_y) == most(high_y)) return NaN;
    const double mean_x = total(sum_x) / k, mean_y = total(sum_y) / k;
    Lanes sxy{}, sxx{}, syy{};
    for (std::size_t i = 0; i < n; i += LANES) {
        const Lanes x = load(s + i), y = load(returns, i, n, NaN);
        const Mask ok = finite(x) & finite(y);
        const Lanes dx = x - mean_x, dy = y - mean_y;
        sxy += only(ok, dx * dy);
        sxx += only(ok, dx * dx);
        syy += only(ok, dy * dy);
    }
    return total(sxy) / (std::sqrt(total(sxx)) * std::sqrt(total(syy)));
}

// Asks for the cache lines of [p, p + bytes).
void prefetch(const void* p, std::size_t bytes) {
    const char* at = static_cast<const char*>(p);
    for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(at + k);
}

// ---- Groups -------------------------------------------------------------------------------------

// The dense group of each instrument on one row, numbered from 0 as they first appear, and
// groups() for none. Equal ids are one group (+0 and -0 too); NaN and -1 are none. A row whose ids
// are those of the row before keeps its groups.
class GroupRow {
public:
    void build(const double* ids, std::size_t n) {
        if (last_ != nullptr && std::memcmp(last_, ids, n * sizeof(double)) == 0) {
            last_ = ids;
            return;
        }
        last_ = ids;
        group_.resize(n);
        const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, 2 * n));
        const auto bits = static_cast<unsigned>(std::countr_zero(size));
        if (keys_.size() != size) {
            keys_.assign(size, 0);
            slots_.assign(size, 0);
            stamps_.assign(size, 0);
            stamp_ = 0;
        }
        if (++stamp_ == 0) {  // every stamp left from before is stale again
            std::fill(stamps_.begin(), stamps_.end(), 0);
            stamp_ = 1;
        }
        groups_ = 0;
        bool none = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double id = ids[i];
            if (std::isnan(id) || id == -1) {
                none = true;
                continue;
            }
            const auto key = std::bit_cast<std::uint64_t>(id == 0 ? 0.0 : id);
            std::size_t h = (key * 0x9E3779B97F4A7C15ull) >> (64 - bits);
            while (stamps_[h] == stamp_ && keys_[h] != key) h = (h + 1) & (size - 1);
            if (stamps_[h] != stamp_) {
                stamps_[h] = stamp_;
                keys_[h] = key;
                slots_[h] = static_cast<std::int32_t>(groups_++);
            }
            group_[i] = slots_[h];
        }
        if (!none) return;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(ids[i]) || ids[i] == -1) group_[i] = static_cast<std::int32_t>(groups_);
        }
    }

    const std::int32_t* group() const { return group_.data(); }
    std::size_t groups() const { return groups_; }

private:
    const double* last_ = nullptr;
    std::vector<std::int32_t> group_;
    std::size_t groups_ = 0;
    // An open-addressed table of the row's ids; a slot is in use when its stamp is the row's.
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> slots_;
    std::vector<std::uint32_t> stamps_;
    std::uint32_t stamp_ = 0;
};

// ---- A book -------------------------------------------------------------------------------------

// The book of one alpha, stepped through the trading rows in order. Its information coefficients
// are not computed here: each day's depends on no other, and they are found by days apart.
class Book {
public:
    Book(const double* alpha, const Market& market, const Settings& settings)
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

    const double* alpha() const { return alpha_; }
    Daily& daily() { return daily_; }
    const double* held() const { return held_.data(); }
    // The signal of the last row stepped (padded).
    const double* signal() const { return signal_.data(); }

    // Every row in order.
    void run() {
        GroupRow groups;
        for (std::size_t t = 0; t < market_.dates; ++t) {
            if (settings_.neutralization == Neutralization::Group) groups.build(settings_.groups + t * n_, n_);
            step(t, groups);
        }
    }

    // The day that ends at row t (from the books of rows t - 1 and t - 2), then the book of row t;
    // `groups` holds the groups of row t when they neutralize.
    void step(std::size_t t, const GroupRow& groups) {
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

    void day(std::size_t t) {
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
    void neutralize(std::size_t t, const GroupRow& groups, double* z) {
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
    void truncate(double* w, std::size_t m, double largest) const {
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

// ---- Information coefficients -------------------------------------------------------------------

__extension__ using Wide = unsigned __int128;
__extension__ using Signed = __int128;

// The IC and rank IC of the days [begin, end) of every book: the signal of row u - 1 against the
// returns of row u, over the instruments where both are finite. The returns of each day are put in
// order once for all the books.
class Coefficients {
public:
    Coefficients(const Market& market, const Settings& settings)
        : market_(market), settings_(settings), n_(market.instruments), signal_(padded(n_), NaN),
          member_class_(n_), values_(n_), index_(n_), y_(n_) {}

    // The days [begin, end) of every book, each reading its alpha's rows itself.
    void days(std::size_t begin, std::size_t end, std::span<Book> books) {
        for (std::size_t u = std::max<std::size_t>(begin, settings_.delay + 1); u < end; ++u) {
            const double* returns = market_.returns + u * n_;
            order_returns(returns);
            const std::uint8_t* in = market_.universe ? market_.universe + (u - 1) * n_ : nullptr;
            for (Book& book : books) {
                read_signal(book.alpha() + (u - 1 - settings_.delay) * n_, in, n_, signal_.data());
                day(u, signal_.data(), book.daily());
            }
        }
    }

    // Whether day u has coefficients: its signal row u - 1 comes from a row of the alpha.
    bool has(std::size_t u) const { return u >= settings_.delay + 1; }

    // The instruments with a finite return on row u, ascending by it, and the class of equal
    // returns of each; then day() for any number of signals.
    void order_returns(std::size_t u) { order_returns(market_.returns + u * n_); }

    // The IC and rank IC of day u from the signal of row u - 1 (padded), once the returns of row u
    // are in order.
    void day(std::size_t u, const double* signal, Daily& daily) {
        daily.ic[u] = pearson_row(signal, market_.returns + u * n_, n_);
        daily.rank_ic[u] = spearman(signal);
    }

private:
    void order_returns(const double* returns) {
        std::size_t count = 0;
        for (std::uint32_t i = 0; i < n_; ++i) {  // without a branch: the missing are anywhere
            values_[count] = returns[i];
            index_[count] = i;
            count += returns[i] - returns[i] == 0;
        }
        order_.sort(values_.data(), count);
        by_return_.resize(count);
        class_.resize(count);
        std::uint32_t klass = 0;
        std::uint64_t previous = count ? order_.key(0) : 0;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t position = order_.position(k);
            const std::uint64_t key = order_.key_of_position(position);
            by_return_[k] = index_[position];
            klass += key != previous;
            previous = key;
            class_[k] = klass;
        }
    }

    // The Pearson correlation of the average ranks of the signal and of the returns, over the
    // instruments where both are finite. Ranks are doubled to whole numbers, so the sums are exact
    // and only the last division rounds.
    double spearman(const double* s) {
        // The members in the returns' order, without a branch.
        std::size_t m = 0;
        for (std::size_t k = 0; k < by_return_.size(); ++k) {
            const double v = s[by_return_[k]];
            values_[m] = v;
            member_class_[m] = class_[k];
            m += v - v == 0;
        }
        if (m < 2) return NaN;
        return m < (std::size_t{1} << 20) ? rank_correlation<std::uint64_t>(m) : rank_correlation<Wide>(m);
    }

    // The sums of products of doubled ranks in `Sum`, which holds 4 m^3.
    template <class Sum>
    double rank_correlation(std::size_t m) {
        // A run of equal returns over members run ... end - 1 shares the mean of the positions
        // run + 1 ... end, doubled: run + 1 + end.
        Sum syy = 0;
        for (std::size_t run = 0; run < m;) {
            std::size_t end = run + 1;
            while (end < m && member_class_[end] == member_class_[run]) ++end;
            const std::uint64_t y = run + 1 + end;
            for (std::size_t k = run; k < end; ++k) y_[k] = y;
            syy += static_cast<Sum>(end - run) * y * y;
            run = end;
        }
        order_.sort(values_.data(), m);
        // Runs of equal signals likewise, each adding its doubled rank times its members' y.
        Sum sxx = 0, sxy = 0, ys = 0;
        std::size_t run = 0;
        std::uint64_t previous = order_.key(0);
        const auto close = [&](std::size_t end) {
            const std::uint64_t x = run + 1 + end;
            sxy += static_cast<Sum>(x) * ys;
            sxx += static_cast<Sum>(end - run) * x * x;
        };
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint32_t position = order_.position(k);
            const std::uint64_t key = order_.key_of_position(position);
            if (key != previous) {
                close(k);
                run = k;
                ys = 0;
                previous = key;
            }
            ys += y_[position];
        }
        close(m);
        // With sum(x) = sum(y) = m (m + 1): the co-dispersions times m, exactly.
        const Wide square = static_cast<Wide>(m) * (m + 1) * m * (m + 1);
        const auto vx = static_cast<Signed>(m * static_cast<Wide>(sxx) - square);
        const auto vy = static_cast<Signed>(m * static_cast<Wide>(syy) - square);
        if (vx == 0 || vy == 0) return NaN;
        const auto cross = static_cast<Signed>(m * static_cast<Wide>(sxy)) - static_cast<Signed>(square);
        return static_cast<double>(cross) / (std::sqrt(static_cast<double>(vx)) * std::sqrt(static_cast<double>(vy)));
    }

    const Market& market_;
    const Settings& settings_;
    std::size_t n_;
    std::vector<double> signal_;
    Order order_;
    std::vector<std::uint32_t> by_return_, class_;  // the instruments by return, and their classes of equal returns
    std::vector<std::uint32_t> member_class_;
    std::vector<double> values_;                    // returns, then the members' signals
    std::vector<std::uint32_t> index_;
    std::vector<std::uint64_t> y_;                  // the doubled return rank of each member
};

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

namespace {

// Steps `books` through every row together: the coefficients of day t from each book's signal of
// row t - 1, then its book of row t.
void lockstep(std::span<Book> books, const Market& market, const Settings& settings) {
    Coefficients coefficients(market, settings);
    GroupRow groups;
    const std::size_t n = market.instruments;
    for (std::size_t t = 0; t < market.dates; ++t) {
        if (t + 1 < market.dates) {
            // The rows of the next date are a page apart each, beyond what the processor fetches
            // ahead by itself: asked for now, they arrive while this date is worked.
            prefetch(market.returns + (t + 1) * n, n * sizeof(double));
            if (market.universe) prefetch(market.universe + (t + 1) * n, n);
            if (settings.neutralization == Neutralization::Group) prefetch(settings.groups + (t + 1) * n, n * sizeof(double));
            if (t + 1 >= settings.delay) {
                for (Book& book : books) prefetch(book.alpha() + (t + 1 - settings.delay) * n, n * sizeof(double));
            }
        }
        if (t > 0 && coefficients.has(t)) {
            coefficients.order_returns(t);
            for (Book& book : books) coefficients.day(t, book.signal(), book.daily());
        }
        if (settings.neutralization == Neutralization::Group) groups.build(settings.groups + t * n, n);
        for (Book& book : books) book.step(t, groups);
    }
}

}  // namespace

std::expected<std::vector<Result>, std::string> simulate(std::span<const double* const> alphas, const Market& market,
                                                         const Settings& settings, unsigned threads) {
    if (std::string why = check(market, settings); !why.empty()) return std::unexpected(std::move(why));
    std::vector<Book> books;
    books.reserve(alphas.size());
    for (const double* alpha : alphas) books.emplace_back(alpha, market, settings);
    const unsigned workers = batch::thread_count(threads);
    if (workers == 1 || books.size() % workers == 0 || books.size() >= 4 * workers) {
        // Contiguous shares of the books, one per thread, in lockstep: each row of returns is put in
        // order once for a share, and each alpha row read once.
        const std::size_t parts = std::min<std::size_t>(workers, books.size());
        batch::run_parallel(parts, workers, [&](std::size_t part) {
            const std::size_t begin = books.size() * part / parts, end = books.size() * (part + 1) / parts;
            lockstep(std::span<Book>(books).subspan(begin, end - begin), market, settings);
        });
    } else {
        // Fewer books than threads can share evenly: each book is one unit of work, stepped through
        // the rows in order, and the information coefficients of every book come in units of days,
        // each day's returns put in order once. No result depends on the unit that computes it.
        const std::size_t blocks = (market.dates + IC_DAYS - 1) / IC_DAYS;
        batch::run_parallel(books.size() + blocks, workers, [&](std::size_t unit) {
            if (unit < books.size()) {
                books[unit].run();
                return;
            }
            const std::size_t begin = (unit - books.size()) * IC_DAYS;
            Coefficients(market, settings).days(begin, std::min(market.dates, begin + IC_DAYS), books);
        });
    }
    std::vector<Result> results;
    results.reserve(books.size());
    for (Book& book : books) results.push_back(book.finish());
    return results;
}

std::expected<std::vector<double>, std::string> weights(const double* alpha, const Market& market,
                                                        const Settings& settings) {
    if (std::string why = check(market, settings); !why.empty()) return std::unexpected(std::move(why));
    const std::size_t n = market.instruments;
    std::vector<double> out(market.dates * n);
    Book book(alpha, market, settings);
    GroupRow groups;
    for (std::size_t t = 0; t < market.dates; ++t) {
        if (settings.neutralization == Neutralization::Group) groups.build(settings.groups + t * n, n);
        book.step(t, groups);
        std::copy_n(book.held(), n, out.begin() + static_cast<std::ptrdiff_t>(t * n));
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
