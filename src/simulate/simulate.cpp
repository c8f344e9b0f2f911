// The entry points: the settings checked, and the books, and the days of their coefficients, shared
// among the threads.
#include "simulate/simulate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "batch/pool.h"
#include "simulate/book.h"
#include "simulate/coefficients.h"
#include "simulate/groups.h"
#include "simulate/rows.h"

namespace zephlar::simulate {
namespace {

// The days whose information coefficients one unit of work computes, for every alpha of the call.
constexpr std::size_t IC_DAYS = 32;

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

}  // namespace zephlar::simulate
