// The simulator on books small enough to work by hand: the weights each setting gives, the daily
// quantities and statistics of one whole book, and the correlation gate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "simulate/simulate.h"

namespace zephlar::simulate {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A panel of `rows` of values per date, its returns, and the years of its dates.
struct Fixture {
    std::size_t dates, instruments;
    std::vector<double> returns;
    std::vector<std::int32_t> years;
    std::vector<std::uint8_t> universe;

    Fixture(std::size_t d, std::size_t n) : dates(d), instruments(n), returns(d * n, 0.0), years(d, 2020) {}

    Market market() const {
        return Market{dates, instruments, returns.data(), universe.empty() ? nullptr : universe.data(), years.data()};
    }
};

void expect_row(const std::vector<double>& weights, std::size_t n, std::size_t t, std::vector<double> expected) {
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(weights[t * n + i], expected[i], 1e-15) << "row " << t << " instrument " << i;
    }
}

void expect_same(double actual, double expected, const char* what) {
    if (std::isnan(expected)) EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    else EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::abs(expected))) << what;
}

// ---- From values to weights --------------------------------------------------------------------

TEST(SimulateWeights, NeutralizationAndDelay) {
    Fixture f(4, 3);
    const std::vector<double> alpha = {
        1, 2, -1,      // market: mean 2/3, z = [1/3, 4/3, -5/3], gross 10/3
        2, NaN, 2,     // market: all valid values equal: no position, whatever the rounding
        3, 1, 2,       // market: z = [1, -1, 0]
        INF, 4, 2,     // an infinite value is no signal
    };
    struct Case {
        const char* name;
        Neutralization neutralization;
        std::size_t delay;
        std::vector<std::vector<double>> rows;
    };
    const std::vector<Case> cases = {
        {"none", Neutralization::None, 0, {{0.25, 0.5, -0.25}, {0.5, 0, 0.5}, {0.5, 1.0 / 6, 1.0 / 3}, {0, 2.0 / 3, 1.0 / 3}}},
        {"market", Neutralization::Market, 0, {{0.1, 0.4, -0.5}, {0, 0, 0}, {0.5, -0.5, 0}, {0, 0.5, -0.5}}},
        {"market, delay 1", Neutralization::Market, 1, {{0, 0, 0}, {0.1, 0.4, -0.5}, {0, 0, 0}, {0.5, -0.5, 0}}},
        {"none, delay 3", Neutralization::None, 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0.25, 0.5, -0.25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.neutralization = c.neutralization;
        s.delay = c.delay;
        const auto w = weights(alpha.data(), f.market(), s);
        ASSERT_TRUE(w.has_value());
        for (std::size_t t = 0; t < 4; ++t) expect_row(*w, 3, t, c.rows[t]);
    }
}

TEST(SimulateWeights, GroupNeutralizationAndUniverse) {
    Fixture f(3, 4);
    const std::vector<double> alpha = {
        1, 2, -1, 7,
        3, 1, 2, 5,
        3, 1, 2, 5,
    };
    const std::vector<double> groups = {
        1, 1, 2, NaN,    // a lone member is its own mean; no group: no position
        4, -1, 4, 4,     // -1 is no group
        -0.0, 0.0, 9, 9, // -0 and +0 are one group
    };
    // The universe removes instrument 3 on row 1 before the group means are taken.
    f.universe = {1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1};
    Settings s;
    s.delay = 0;
    s.neutralization = Neutralization::Group;
    s.groups = groups.data();
    const auto w = weights(alpha.data(), f.market(), s);
    ASSERT_TRUE(w.has_value());
    expect_row(*w, 4, 0, {-0.5, 0.5, 0, 0});
    expect_row(*w, 4, 1, {0.5, 0, -0.5, 0});
    expect_row(*w, 4, 2, {0.2, -0.2, -0.3, 0.3});
}

TEST(SimulateWeights, Decay) {
    Fixture f(4, 3);
    const std::vector<double> alpha = {
        1, 2, -1,
        2, NaN, 2,
        1, 1, 1,
        NaN, NaN, 4,
    };
    Settings s;
    s.delay = 0;
    s.decay = 2;
    s.neutralization = Neutralization::None;
    const auto w = weights(alpha.data(), f.market(), s);
    ASSERT_TRUE(w.has_value());
    // Row 0 has no earlier row: the average of one row is the row.
    expect_row(*w, 3, 0, {0.25, 0.5, -0.25});
    // v = (2 z_1 + z_0) / 3 = [5/3, NaN, 1]; NaN today gives no position.
    expect_row(*w, 3, 1, {5.0 / 8, 0, 3.0 / 8});
    // Instrument 1 was NaN yesterday: its average is today's value alone.
    expect_row(*w, 3, 2, {4.0 / 11, 3.0 / 11, 4.0 / 11});
    expect_row(*w, 3, 3, {0, 0, 1});

    // A decay longer than the panel reaches back to row 0 and no further.
    s.decay = 40;
    const auto long_decay = weights(alpha.data(), f.market(), s);
    ASSERT_TRUE(long_decay.has_value());
    // Row 1: v = (40 * 2 + 39 * 1) / 79 and (40 * 2 + 39 * -1) / 79; gross 160/79.
    expect_row(*long_decay, 3, 1, {119.0 / 160, 0, 41.0 / 160});
}

TEST(SimulateWeights, Truncation) {
    struct Case {
        const char* name;
        double tau;
        std::vector<double> alpha, expected;
    };
    const std::vector<Case> cases = {
        {"lambda 1.4", 0.3, {5, 2, 2, 1}, {0.3, 0.28, 0.28, 0.14}},
        {"two rounds of capping", 0.3, {40, 28, 20, 12}, {0.3, 0.3, 0.25, 0.15}},
        {"signs kept", 0.3, {-5, 2, -2, 1}, {-0.3, 0.28, -0.28, 0.14}},
        {"no weight above the cap", 0.5, {5, 2, 2, 1}, {0.5, 0.2, 0.2, 0.1}},
        {"m tau < 1: every weight at the cap", 0.3, {3, 1, -1, NaN}, {0.3, 0.3, -0.3, 0}},
        {"m tau = 1: every weight at the cap", 0.25, {5, 2, -2, 1}, {0.25, 0.25, -0.25, 0.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(1, 4);
        Settings s;
        s.delay = 0;
        s.neutralization = Neutralization::None;
        s.truncation = c.tau;
        const auto w = weights(c.alpha.data(), f.market(), s);
        ASSERT_TRUE(w.has_value());
        expect_row(*w, 4, 0, c.expected);
    }
}

TEST(SimulateWeights, ResidueOfNeutralizationDropped) {
    // The mean of 0.1, 0.2 and 0.3 rounds to 0.20000000000000004: the middle member keeps a
    // residue of its group's mean, far below the real positions of the other group.
    Fixture f(1, 5);
    const std::vector<double> alpha = {0.1, 0.2, 0.3, 0, 10};
    const std::vector<double> groups = {1, 1, 1, 2, 2};
    Settings s;
    s.delay = 0;
    s.neutralization = Neutralization::Group;
    s.groups = groups.data();
    const auto w = weights(alpha.data(), f.market(), s);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ((*w)[1], 0.0);
    EXPECT_NEAR((*w)[4], 5 / 10.2, 1e-15);
}

// ---- One whole book ----------------------------------------------------------------------------

// 3 instruments, 8 days, delay 0, market neutralization, booksize 1000.
struct WholeBook : ::testing::Test {
    Fixture f{8, 3};
    std::vector<double> alpha = {
        NaN, NaN, NaN,  // no book: the first day is u0 = 2
        3, 1, 2,        // w1 = [.5, -.5, 0]
        3, 1, 2,        // w2 = w1
        1, 3, 2,        // w3 = [-.5, .5, 0]
        4, 1, 1,        // w4 = [.5, -.25, -.25]
        1, 1, 1,        // w5 = 0
        2, NaN, 0,      // w6 = [.5, 0, -.5]
        5, 5, 6,        // the last book earns nothing
    };
    Settings settings;

    void SetUp() override {
        f.returns = {
            0, 0, 0,
            0.1, 0.2, 0.3,
            0.02, -0.01, 0.05,
            0.01, 0.03, NaN,
            -0.02, 0.02, 0,
            0.04, 0, -0.04,
            0.01, 0.01, 0.01,
            0.03, INF, -0.01,
        };
        f.years = {2020, 2020, 2020, 2020, 2021, 2021, 2021, 2021};
        settings.delay = 0;
        settings.booksize = 1000;
    }
};

TEST_F(WholeBook, DailyQuantities) {
    const double* alphas[] = {alpha.data()};
    const auto results = simulate(alphas, f.market(), settings, 1);
    ASSERT_TRUE(results.has_value());
    const Result& r = (*results)[0];
    const double half_root3 = std::sqrt(3.0) / 2;
    const std::vector<double> pnl = {NaN, 0, 15, -10, 20, 30, 0, 20};
    const std::vector<double> traded = {NaN, 0, 1000, 0, 2000, 2000, 1000, 1000};
    const std::vector<double> turnover = {NaN, NaN, 1, 0, 2, 2, NaN, 1};
    const std::vector<double> ic = {NaN, NaN, 0.5, -1, 1, half_root3, NaN, 1};
    const std::vector<std::uint32_t> longs = {0, 0, 1, 1, 1, 1, 0, 1}, shorts = {0, 0, 1, 1, 1, 2, 0, 1};
    for (std::size_t u = 0; u < 8; ++u) {
        SCOPED_TRACE(u);
        expect_same(r.daily.pnl[u], pnl[u], "pnl");
        expect_same(r.daily.traded[u], traded[u], "traded");
        expect_same(r.daily.turnover[u], turnover[u], "turnover");
        expect_same(r.daily.ic[u], ic[u], "ic");
        expect_same(r.daily.rank_ic[u], ic[u], "rank ic");
        EXPECT_EQ(r.daily.longs[u], longs[u]);
        EXPECT_EQ(r.daily.shorts[u], shorts[u]);
    }
    EXPECT_EQ(r.first_day, 2u);
    EXPECT_EQ(r.end_day, 8u);
}

TEST_F(WholeBook, Statistics) {
    const double* alphas[] = {alpha.data()};
    const auto results = simulate(alphas, f.market(), settings, 1);
    ASSERT_TRUE(results.has_value());
    const Result& r = (*results)[0];
    // Days 2..7: pnl 15, -10, 20, 30, 0, 20; sum of squared deviations from 12.5 is 1087.5.
    const Stats& s = r.whole;
    EXPECT_EQ(s.days, 6u);
    expect_same(s.total_pnl, 75, "total");
    expect_same(s.annual_return, 3.15, "annual return");
    expect_same(s.sharpe, std::sqrt(252.0) * 12.5 / std::sqrt(1087.5 / 5), "sharpe");
    expect_same(s.turnover, 1.2, "turnover");
    expect_same(s.max_drawdown, 0.01, "drawdown");
    expect_same(s.margin_bps, 1e4 * 75 / 7000, "margin");
    expect_same(s.long_count, 5.0 / 6, "long");
    expect_same(s.short_count, 1, "short");
    expect_same(s.ic, (0.5 - 1 + 1 + std::sqrt(3.0) / 2 + 1) / 5, "ic");
    expect_same(s.rank_ic, (0.5 - 1 + 1 + std::sqrt(3.0) / 2 + 1) / 5, "rank ic");

    ASSERT_EQ(r.years.size(), 2u);
    EXPECT_EQ(r.years[0].year, 2020);
    EXPECT_EQ(r.years[0].days, 2u);
    expect_same(r.years[0].total_pnl, 5, "2020 total");
    expect_same(r.years[0].sharpe, std::sqrt(252.0) * 2.5 / std::sqrt(312.5), "2020 sharpe");
    expect_same(r.years[0].max_drawdown, 0.01, "2020 drawdown");
    EXPECT_EQ(r.years[1].year, 2021);
    EXPECT_EQ(r.years[1].days, 4u);
    expect_same(r.years[1].total_pnl, 70, "2021 total");
    expect_same(r.years[1].max_drawdown, 0, "2021 drawdown: the cumulative PnL restarts");
    expect_same(r.years[1].turnover, 5.0 / 3, "2021 turnover");
}

TEST_F(WholeBook, StartAndEndAndThreads) {
    Market m = f.market();
    m.first = 3;  // the dates from row 3 to row 5
    m.end = 6;
    std::vector<const double*> alphas(5, alpha.data());
    const auto one = simulate(alphas, m, settings, 1);
    const auto three = simulate(alphas, m, settings, 3);
    ASSERT_TRUE(one.has_value() && three.has_value());
    const Result& r = (*one)[0];
    EXPECT_EQ(r.first_day, 3u);
    EXPECT_EQ(r.end_day, 6u);
    expect_same(r.whole.total_pnl, 40, "total");
    for (std::size_t k = 0; k < alphas.size(); ++k) {
        EXPECT_EQ((*three)[k].whole.sharpe, r.whole.sharpe);
        // Bit for bit, NaN included.
        EXPECT_EQ(std::memcmp((*three)[k].daily.rank_ic.data(), r.daily.rank_ic.data(), 8 * sizeof(double)), 0);
    }
}

// A random panel with NaN, ties, universe gaps and groups, wide enough for the radix road of the
// ranks and long enough for several blocks of days: every thread count, and alpha counts that
// take the lockstep and the split of books and days, give the same doubles.
TEST(SimulateThreads, SameDoublesOnEveryThreadCount) {
    const std::size_t dates = 75, n = 400;
    Fixture f(dates, n);
    std::mt19937_64 random(3);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> values(3, std::vector<double>(dates * n));
    std::vector<double> groups(dates * n);
    f.universe.assign(dates * n, 1);
    for (std::size_t c = 0; c < dates * n; ++c) {
        f.returns[c] = random() % 20 == 0 ? NaN : std::round(normal(random) * 200) / 1e4;  // ties
        for (auto& v : values) v[c] = random() % 10 == 0 ? NaN : std::round(normal(random) * 8);
        groups[c] = random() % 30 == 0 ? NaN : static_cast<double>(c % n % 7);
        f.universe[c] = random() % 15 != 0;
    }
    for (std::size_t t = 0; t < dates; ++t) f.years[t] = 2020 + static_cast<std::int32_t>(t / 40);
    Settings settings;
    settings.decay = 3;
    settings.truncation = 0.01;
    settings.neutralization = Neutralization::Group;
    settings.groups = groups.data();
    for (const std::size_t count : {1, 2, 3}) {
        std::vector<const double*> alphas;
        for (std::size_t k = 0; k < count; ++k) alphas.push_back(values[k].data());
        const auto one = simulate(alphas, f.market(), settings, 1);
        ASSERT_TRUE(one.has_value());
        EXPECT_GT((*one)[0].whole.days, 60u);
        EXPECT_FALSE(std::isnan((*one)[0].whole.rank_ic));
        for (const unsigned threads : {2u, 3u, 8u}) {
            const auto other = simulate(alphas, f.market(), settings, threads);
            ASSERT_TRUE(other.has_value());
            for (std::size_t k = 0; k < count; ++k) {
                const Daily &a = (*one)[k].daily, &b = (*other)[k].daily;
                for (const auto& [x, y] : {std::pair{&a.pnl, &b.pnl}, {&a.traded, &b.traded}, {&a.turnover, &b.turnover},
                                           {&a.ic, &b.ic}, {&a.rank_ic, &b.rank_ic}}) {
                    EXPECT_EQ(std::memcmp(x->data(), y->data(), dates * sizeof(double)), 0)
                        << count << " alphas, " << threads << " threads";
                }
                EXPECT_EQ(a.longs, b.longs);
                EXPECT_EQ((*one)[k].whole.sharpe, (*other)[k].whole.sharpe);
            }
        }
    }
}

TEST_F(WholeBook, NeverHoldingHasNoDay) {
    std::vector<double> flat(alpha.size(), 1.0);  // market-neutral: nothing to hold, ever
    const double* alphas[] = {flat.data()};
    const auto results = simulate(alphas, f.market(), settings, 1);
    ASSERT_TRUE(results.has_value());
    const Result& r = (*results)[0];
    EXPECT_EQ(r.whole.days, 0u);
    EXPECT_TRUE(std::isnan(r.whole.sharpe) && std::isnan(r.whole.total_pnl) && std::isnan(r.whole.max_drawdown));
    EXPECT_EQ(r.whole.long_count, 0);
    EXPECT_TRUE(r.years.empty());
}

TEST(SimulateChecks, RejectsBadSettings) {
    Fixture f(2, 2);
    std::vector<double> alpha(4, 1.0);
    const double* alphas[] = {alpha.data()};
    Settings s;
    s.truncation = 1.5;
    EXPECT_FALSE(simulate(alphas, f.market(), s, 1).has_value());
    s = Settings{};
    s.booksize = 0;
    EXPECT_FALSE(simulate(alphas, f.market(), s, 1).has_value());
    s = Settings{};
    s.neutralization = Neutralization::Group;
    EXPECT_FALSE(simulate(alphas, f.market(), s, 1).has_value());
}

// ---- Statistics of a given series ----------------------------------------------------------------

TEST(SimulateStatistics, HandWorkedSeries) {
    Daily d;
    d.pnl = {NaN, 100, -50, 200, 0, -100};
    d.traded = {NaN, 1000, 500, 0, 250, 250};
    d.turnover = {NaN, 1, 0.5, NaN, 0.25, 0};
    d.ic = {NaN, 0.1, NaN, 0.3, NaN, NaN};
    d.rank_ic = {NaN, NaN, NaN, NaN, NaN, NaN};
    d.longs = {0, 2, 2, 1, 0, 1};
    d.shorts = {0, 1, 1, 1, 1, 1};
    const Stats s = statistics(d, 1, 6, 1000);
    EXPECT_EQ(s.days, 5u);
    expect_same(s.total_pnl, 150, "total");
    expect_same(s.annual_return, 7.56, "annual");
    // Deviations from 30: 70, -80, 170, -30, -130; squares sum to 58000.
    expect_same(s.sharpe, std::sqrt(252.0) * 30 / std::sqrt(14500.0), "sharpe");
    // Cumulative 100, 50, 250, 250, 150 under peaks 100, 100, 250, 250, 250.
    expect_same(s.max_drawdown, 0.1, "drawdown");
    expect_same(s.margin_bps, 750, "margin");
    expect_same(s.turnover, 0.4375, "turnover over the days where it is defined");
    expect_same(s.ic, 0.2, "ic");
    expect_same(s.rank_ic, NaN, "rank ic with no day defined");
    expect_same(s.long_count, 1.2, "long");

    // A losing start: the peak is at least 0, so the drawdown counts from the first day.
    Daily loss = d;
    loss.pnl = {NaN, -30, 10, 10, 10, 10};
    expect_same(statistics(loss, 1, 3, 1000).max_drawdown, 0.03, "drawdown from 0");
    // One day: no Sharpe; constant PnL: no Sharpe; nothing traded: no margin.
    expect_same(statistics(loss, 1, 2, 1000).sharpe, NaN, "one day");
    expect_same(statistics(loss, 2, 6, 1000).sharpe, NaN, "constant");
    expect_same(statistics(d, 3, 4, 1000).margin_bps, NaN, "nothing traded");
}

// ---- Correlation with a pool ---------------------------------------------------------------------

// Pearson correlation over the rows where both are finite, the plain way.
double plain(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> a, b;
    for (std::size_t t = 0; t < x.size(); ++t) {
        if (std::isfinite(x[t]) && std::isfinite(y[t])) a.push_back(x[t]), b.push_back(y[t]);
    }
    if (a.size() < 2) return NaN;
    double ma = 0, mb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) ma += a[k], mb += b[k];
    ma /= static_cast<double>(a.size());
    mb /= static_cast<double>(a.size());
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        sab += (a[k] - ma) * (b[k] - mb);
        saa += (a[k] - ma) * (a[k] - ma);
        sbb += (b[k] - mb) * (b[k] - mb);
    }
    if (saa == 0 || sbb == 0) return NaN;
    return sab / std::sqrt(saa * sbb);
}

TEST(SimulatePool, HandWorkedCorrelations) {
    // 4 dates × 5 series; the candidate lacks date 0.
    const std::vector<double> pool = {
        1, 5, NaN, 2, 7,
        2, 5, 1, 4, 7,
        3, 5, NaN, 6, 7,
        5, 5, 2, 8, 8,
    };
    const std::vector<double> candidate = {NaN, 1, 2, 3};
    Pool p(pool.data(), 4, 5);
    double out[5];
    const double* candidates[] = {candidate.data()};
    p.correlations(candidates, out, 1);
    // Series 0 on dates 1..3: [2, 3, 5] against [1, 2, 3].
    EXPECT_NEAR(out[0], 3 / std::sqrt(2 * (14.0 / 3)), 1e-14);
    EXPECT_TRUE(std::isnan(out[1])) << "a constant series";
    EXPECT_NEAR(out[2], 1, 1e-14) << "two common dates, around a gap";
    EXPECT_NEAR(out[3], 1, 1e-14);
    EXPECT_NEAR(out[4], std::sqrt(3.0) / 2, 1e-14);
    EXPECT_NEAR(p.max_correlation(candidates, 1)[0], 1, 1e-14);
}

TEST(SimulatePool, AgreesWithThePlainWayOnRaggedSeries) {
    // Series of every shape: starting before, inside or after the candidate, ending likewise, with
    // gaps, empty; candidates with and without gaps. More dates than one block of running sums.
    const std::size_t dates = 101, series = 40;
    std::vector<double> pool(dates * series);
    std::uint64_t state = 12345;
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (std::size_t j = 0; j < series; ++j) {
        const std::size_t first = j % 7 * 9, last = dates - 1 - j % 5 * 13;
        for (std::size_t t = 0; t < dates; ++t) {
            const bool present = t >= first && t <= last && !(j % 6 == 5 && t % 17 == 3) && j != 11;
            pool[t * series + j] = present ? 1e4 * (uniform() - 0.45) + (j == 13 ? 1e6 : 0) : NaN;
        }
    }
    std::vector<std::vector<double>> candidates;
    for (std::size_t k = 0; k < 11; ++k) {
        std::vector<double> x(dates, NaN);
        for (std::size_t t = k * 5; t < dates - k * 3; ++t) x[t] = 1e4 * (uniform() - 0.5);
        if (k == 4) x[50] = NaN;                  // a gap
        if (k == 7) std::fill(x.begin(), x.end(), NaN);  // nothing
        candidates.push_back(x);
    }
    for (std::size_t t = 0; t < dates; ++t) candidates[3][t] = pool[t * series + 0];  // a copy of a series
    std::vector<const double*> pointers;
    for (const auto& x : candidates) pointers.push_back(x.data());
    Pool p(pool.data(), dates, series);
    std::vector<double> one(candidates.size() * series), two(one.size());
    p.correlations(pointers, one.data(), 1);
    p.correlations(pointers, two.data(), 2);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        for (std::size_t j = 0; j < series; ++j) {
            std::vector<double> y(dates);
            for (std::size_t t = 0; t < dates; ++t) y[t] = pool[t * series + j];
            const double expected = plain(candidates[c], y);
            const double actual = one[c * series + j];
            SCOPED_TRACE(testing::Message() << "candidate " << c << " series " << j);
            if (std::isnan(expected)) EXPECT_TRUE(std::isnan(actual)) << actual;
            else EXPECT_NEAR(actual, expected, 1e-10);
            EXPECT_EQ(std::isnan(actual), std::isnan(two[c * series + j]));
            if (!std::isnan(actual)) {
                EXPECT_EQ(actual, two[c * series + j]);
            }
        }
    }
    EXPECT_NEAR(p.max_correlation(pointers, 1)[3], 1, 1e-12);
    EXPECT_TRUE(std::isnan(p.max_correlation(pointers, 1)[7]));
}

}  // namespace
}  // namespace zephlar::simulate
