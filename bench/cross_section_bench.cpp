// Cross-sectional and group kernels on a 2,500 dates × 3,000 instruments panel, one thread unless
// the name says otherwise. The panel: normal values, 10% NaN, a tenth of the instruments on a
// coarse grid (ties); groups: 50 sectors fixed per instrument, with 2% of cells in none.
//
//   xs/<kernel>[/threads:2]        the kernel over the whole panel
//
// bench/cross_section_rank.py times bottleneck's nanrankdata on a panel of the same shape and
// makeup beside xs/rank, in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "evaluate/kernel.h"

namespace {

using namespace zephlar::evaluate;

constexpr std::size_t DATES = 2500, INSTRUMENTS = 3000;

struct Data {
    std::vector<double> x, y, sector;
};

const Data& data() {
    static const Data d = [] {
        Data d;
        const std::size_t cells = DATES * INSTRUMENTS;
        d.x.resize(cells);
        d.y.resize(cells);
        d.sector.resize(cells);
        std::mt19937_64 rng(1);
        std::normal_distribution<double> normal;
        std::vector<double> sector_of(INSTRUMENTS);
        for (double& s : sector_of) s = static_cast<double>(rng() % 50);
        for (std::size_t c = 0; c < cells; ++c) {
            const std::size_t i = c % INSTRUMENTS;
            const double v = normal(rng);
            d.x[c] = rng() % 10 == 0 ? std::numeric_limits<double>::quiet_NaN() : i % 10 == 0 ? std::round(v * 10) / 10 : v;
            d.y[c] = normal(rng);
            d.sector[c] = rng() % 50 == 0 ? -1 : sector_of[i];
        }
        return d;
    }();
    return d;
}

Param number(double v) {
    Param p;
    p.number = v;
    p.is_number = true;
    return p;
}

Param word(const char* text) {
    Param p;
    p.text = text;
    return p;
}

enum class Shape { X, XY, XGroup, XYGroup, Group };

void run(benchmark::State& state, Kernel kernel, Shape shape, std::vector<Param> params) {
    const Data& d = data();
    std::vector<Input> inputs;
    if (shape != Shape::Group) inputs.push_back(Input{d.x.data()});
    if (shape == Shape::XY || shape == Shape::XYGroup) inputs.push_back(Input{d.y.data()});
    if (shape != Shape::X && shape != Shape::XY) inputs.push_back(Input{d.sector.data()});
    const Frame frame{DATES, INSTRUMENTS, nullptr, static_cast<unsigned>(state.range(0))};
    std::vector<double> out(frame.cells());
    const Call call{frame, inputs, params, out.data()};
    for (auto _ : state) {
        if (!kernel(call)) state.SkipWithError("kernel failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frame.cells()));
}

#define XS_BENCH(NAME, KERNEL, SHAPE, ...)                                                               \
    BENCHMARK_CAPTURE(run, NAME, KERNEL, Shape::SHAPE, std::vector<Param>{__VA_ARGS__})                  \
        ->Name("xs/" #NAME)                                                                              \
        ->ArgName("threads")                                                                             \
        ->Arg(1)                                                                                         \
        ->Unit(benchmark::kMillisecond)                                                                  \
        ->UseRealTime()

XS_BENCH(rank, kernel_RANK, X, number(2))->Arg(2);
XS_BENCH(quantile, kernel_QUANTILE, X, word("gaussian"), number(1));
XS_BENCH(zscore, kernel_ZSCORE, X);
XS_BENCH(normalize, kernel_NORMALIZE, X, number(1), number(3));
XS_BENCH(scale, kernel_SCALE, X, number(1), number(1), number(1));
XS_BENCH(vector_neut, kernel_VECTOR_NEUT, XY);
XS_BENCH(winsorize, kernel_WINSORIZE, X, number(4));
XS_BENCH(group_rank, kernel_GROUP_RANK, XGroup)->Arg(2);
XS_BENCH(group_neutralize, kernel_GROUP_NEUTRALIZE, XGroup);
XS_BENCH(group_zscore, kernel_GROUP_ZSCORE, XGroup);
XS_BENCH(group_mean, kernel_GROUP_MEAN, XYGroup);
XS_BENCH(group_backfill_20, kernel_GROUP_BACKFILL, XGroup, number(20), number(4));
XS_BENCH(densify, kernel_DENSIFY, Group);
// Every value its own id: about 2,700 groups a row.
XS_BENCH(densify_distinct, kernel_DENSIFY, X);

}  // namespace
