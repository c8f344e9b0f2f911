// The information coefficients of the days of books: each day's Pearson and rank correlation of
// the signal with the returns that follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "simulate/book.h"
#include "simulate/order.h"
#include "simulate/simulate.h"

namespace zephlar::simulate {

// The IC and rank IC of the days [begin, end) of every book: the signal of row u - 1 against the
// returns of row u, over the instruments where both are finite. The returns of each day are put in
// order once for all the books.
class Coefficients {
public:
    Coefficients(const Market& market, const Settings& settings);

    // The days [begin, end) of every book, each reading its alpha's rows itself.
    void days(std::size_t begin, std::size_t end, std::span<Book> books);

    // Whether day u has coefficients: its signal row u - 1 comes from a row of the alpha.
    bool has(std::size_t u) const { return u >= settings_.delay + 1; }

    // The instruments with a finite return on row u, ascending by it, and the class of equal
    // returns of each; then day() for any number of signals.
    void order_returns(std::size_t u) { order_returns(market_.returns + u * n_); }

    // The IC and rank IC of day u from the signal of row u - 1 (padded), once the returns of row u
    // are in order.
    void day(std::size_t u, const double* signal, Daily& daily);

private:
    void order_returns(const double* returns);
    double spearman(const double* s);
    template <class Sum>
    double rank_correlation(std::size_t m);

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

}  // namespace zephlar::simulate
