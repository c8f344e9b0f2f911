#include "simulate/coefficients.h"

#include <algorithm>
#include <cmath>

#include "simulate/rows.h"

namespace zephlar::simulate {
namespace {

__extension__ using Wide = unsigned __int128;
__extension__ using Signed = __int128;

}  // namespace

Coefficients::Coefficients(const Market& market, const Settings& settings)
    : market_(market), settings_(settings), n_(market.instruments), signal_(padded(n_), NaN),
      member_class_(n_), values_(n_), index_(n_), y_(n_) {}

void Coefficients::days(std::size_t begin, std::size_t end, std::span<Book> books) {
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

void Coefficients::day(std::size_t u, const double* signal, Daily& daily) {
    daily.ic[u] = pearson_row(signal, market_.returns + u * n_, n_);
    daily.rank_ic[u] = spearman(signal);
}

void Coefficients::order_returns(const double* returns) {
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

// The sums of products of doubled ranks in `Sum`, which holds 4 m^3.
template <class Sum>
double Coefficients::rank_correlation(std::size_t m) {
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

// The Pearson correlation of the average ranks of the signal and of the returns, over the
// instruments where both are finite. Ranks are doubled to whole numbers, so the sums are exact
// and only the last division rounds.
double Coefficients::spearman(const double* s) {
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

}  // namespace zephlar::simulate
