// Time-series kernels against a plain copy of the panel, side by side in one run, on one thread:
// 2,500 dates x 3,000 instruments of normal values with about 5% NaN, written into an output the
// size of the panel that was touched before timing.
//
//   evaluate/copy                   memcpy of the panel
//   evaluate/<kernel>/<d>           the kernel with window d (20 and 250)
//   evaluate/move_rank_scalar/<d>   a rank done per cell by a plain O(d) scalar loop over the window
//                                   (how bottleneck's move_rank works), for scale against ts_rank
//
// Targets: ts_mean, ts_sum, ts_delta within 2x the copy; ts_std_dev within 3x; d = 250 within 1.5x
// of d = 20; ts_rank(x, 20) at least 10x faster than an O(d) scalar rank.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "evaluate/kernel.h"

namespace {

using namespace zephlar::evaluate;

constexpr std::size_t DATES = 2500, INSTRUMENTS = 3000;

const std::vector<double>& panel() {
    static const std::vector<double> values = [] {
        std::vector<double> v(DATES * INSTRUMENTS);
        std::mt19937_64 rng(7);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> unit;
        for (double& x : v) x = unit(rng) < 0.05 ? NaN : normal(rng);
        return v;
    }();
    return values;
}

std::vector<double>& output() {
    static std::vector<double> out(DATES * INSTRUMENTS, 0.0);
    return out;
}

void copy(benchmark::State& state) {
    const std::vector<double>& x = panel();
    std::vector<double>& out = output();
    for (auto _ : state) {
        std::memcpy(out.data(), x.data(), x.size() * sizeof(double));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * x.size() * sizeof(double)));
}
BENCHMARK(copy)->Name("evaluate/copy")->Unit(benchmark::kMillisecond);

void run(benchmark::State& state, Kernel kernel) {
    const Frame frame{DATES, INSTRUMENTS, nullptr, 1};
    const Input inputs[] = {Input{panel().data()}};
    Param d;
    d.number = static_cast<double>(state.range(0));
    d.text = std::to_string(state.range(0));
    d.is_number = d.given = true;
    const Param params[] = {d, Param{0.0, "0", true, false}};
    const Call call{frame, inputs, params, output().data()};
    for (auto _ : state) {
        if (!kernel(call)) state.SkipWithError("kernel failed");
        benchmark::DoNotOptimize(output().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DATES * INSTRUMENTS * sizeof(double)));
}

#define ZEPHLAR_TS_BENCH(NAME, KERNEL)                                                  \
    void NAME(benchmark::State& state) { run(state, KERNEL); }                         \
    BENCHMARK(NAME)->Name("evaluate/" #NAME)->Arg(20)->Arg(250)->Unit(benchmark::kMillisecond)

ZEPHLAR_TS_BENCH(ts_mean, kernel_TS_MEAN);
ZEPHLAR_TS_BENCH(ts_sum, kernel_TS_SUM);
ZEPHLAR_TS_BENCH(ts_delta, kernel_TS_DELTA);
ZEPHLAR_TS_BENCH(ts_std_dev, kernel_TS_STD_DEV);
ZEPHLAR_TS_BENCH(ts_rank, kernel_TS_RANK);

// The per-cell O(d) scalar rank: for each cell, one pass over its window counting the values
// below and equal to today's.
void move_rank_scalar(benchmark::State& state) {
    const std::size_t d = static_cast<std::size_t>(state.range(0));
    const std::vector<double>& x = panel();
    std::vector<double>& out = output();
    for (auto _ : state) {
        for (std::size_t i = 0; i < INSTRUMENTS; ++i) {
            for (std::size_t t = 0; t < DATES; ++t) {
                const double c = x[t * INSTRUMENTS + i];
                if (t + 1 < d || std::isnan(c)) {
                    out[t * INSTRUMENTS + i] = NaN;
                    continue;
                }
                double less = 0, equal = 0, n = 0;
                for (std::size_t s = t + 1 - d; s <= t; ++s) {
                    const double v = x[s * INSTRUMENTS + i];
                    if (std::isnan(v)) continue;
                    n += 1;
                    if (v < c) less += 1;
                    else if (v == c) equal += 1;
                }
                out[t * INSTRUMENTS + i] = n > 1 ? (less + (equal - 1) / 2) / (n - 1) : 0.5;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(move_rank_scalar)->Name("evaluate/move_rank_scalar")->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace


