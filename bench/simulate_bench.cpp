// Benchmarks of the simulation on a panel of 2,500 dates × 3,000 instruments, and of the
// correlation gate against a pool of 10,000 series × 2,500 dates (target: under 5 ms an alpha).
//
//   simulate/alphas:A/threads:T   A alphas simulated together, market-neutral, decay 4, truncation 0.05
//   gate/candidates:C             C candidates (a chunk of a batch) against the pool, per call
//   order/values:N                the order behind the rank IC: N normal values, a new set each time
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "simulate/order.h"
#include "simulate/simulate.h"

namespace {

using namespace zephlar::simulate;

constexpr std::size_t DATES = 2500, INSTRUMENTS = 3000, SERIES = 10000;

struct Data {
    std::vector<double> returns, values;
    std::vector<std::int32_t> years;
    Data() : returns(DATES * INSTRUMENTS), values(DATES * INSTRUMENTS), years(DATES) {
        std::mt19937_64 random(1);
        std::normal_distribution<double> normal;
        for (double& r : returns) r = 0.02 * normal(random);
        for (double& v : values) v = normal(random);
        for (std::size_t t = 0; t < DATES; ++t) years[t] = 2010 + static_cast<std::int32_t>(t / 252);
    }
};

const Data& data() {
    static const Data d;
    return d;
}

void simulate_alphas(benchmark::State& state) {
    const Data& d = data();
    const std::vector<const double*> alphas(static_cast<std::size_t>(state.range(0)), d.values.data());
    const Market market{DATES, INSTRUMENTS, d.returns.data(), nullptr, d.years.data()};
    Settings settings;
    settings.decay = 4;
    settings.truncation = 0.05;
    for (auto _ : state) {
        auto results = simulate(alphas, market, settings, static_cast<unsigned>(state.range(1)));
        benchmark::DoNotOptimize(results);
    }
    state.counters["s_per_alpha"] = benchmark::Counter(static_cast<double>(state.iterations() * alphas.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct PoolData {
    std::vector<double> pnl, candidates;
    PoolData() : pnl(DATES * SERIES), candidates(64 * DATES) {
        std::mt19937_64 random(2);
        std::normal_distribution<double> normal;
        for (std::size_t t = 0; t < DATES; ++t) {
            for (std::size_t j = 0; j < SERIES; ++j) {
                // Each series starts on a day of its own, as the first days of alphas do.
                pnl[t * SERIES + j] = t < j % 40 ? std::numeric_limits<double>::quiet_NaN() : 1e4 * normal(random);
            }
        }
        for (std::size_t c = 0; c < 64; ++c) {
            for (std::size_t t = 0; t < DATES; ++t) {
                candidates[c * DATES + t] = t < 5 + c ? std::numeric_limits<double>::quiet_NaN() : 1e4 * normal(random);
            }
        }
    }
};

void gate(benchmark::State& state) {
    static const PoolData d;
    static const Pool pool(d.pnl.data(), DATES, SERIES);
    std::vector<const double*> candidates;
    for (std::int64_t c = 0; c < state.range(0); ++c) candidates.push_back(d.candidates.data() + c * DATES);
    for (auto _ : state) {
        auto best = pool.max_correlation(candidates, 1);
        benchmark::DoNotOptimize(best);
    }
    state.counters["s_per_alpha"] = benchmark::Counter(static_cast<double>(state.iterations() * candidates.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void order(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 random(3);
    std::normal_distribution<double> normal;
    std::vector<double> sets(64 * n);
    for (double& v : sets) v = normal(random);
    Order o;
    std::size_t k = 0;
    for (auto _ : state) {
        o.sort(sets.data() + k % 64 * n, n);
        benchmark::DoNotOptimize(o.position(n / 2));
        ++k;
    }
}

}  // namespace

BENCHMARK(order)->ArgName("values")->Arg(100)->Arg(3000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(simulate_alphas)->ArgNames({"alphas", "threads"})->Args({1, 1})->Args({8, 1})->Args({8, 2})->Unit(benchmark::kMillisecond);
BENCHMARK(gate)->ArgName("candidates")->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
