// Recursive kernels (days_from_last_change, keep, trade_when, filter, hump) and the turnover-
// targeting ones: hand-worked series, the target turnover met on random panels, the same
// output on any thread count, and no row read after the one written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "evaluate/sort_by_key.h"
#include "evaluate_kernel_call.h"

namespace zephlar::evaluate {
namespace {

using namespace kernel_test;

// A date-major panel from one series per instrument.
Values by_instrument(const std::vector<Values>& series) {
    const std::size_t dates = series.front().size(), instruments = series.size();
    Values out(dates * instruments);
    for (std::size_t i = 0; i < instruments; ++i) {
        for (std::size_t t = 0; t < dates; ++t) out[t * instruments + i] = series[i][t];
    }
    return out;
}

Frame frame_of(const std::vector<Values>& series, const std::uint8_t* universe = nullptr, unsigned threads = 1) {
    return Frame{series.front().size(), series.size(), universe, threads};
}

TEST(EvaluateRecursive, DaysFromLastChangeAndKeep) {
    const std::vector<Values> x{{5, 5, 7, 7, NAN, NAN}, {NAN, NAN, INF, INF, 0, -0.0}};
    EXPECT_TRUE(matches(run("days_from_last_change", frame_of(x), {matrix(by_instrument(x))}),
                        by_instrument({{NAN, NAN, 0, 1, 0, 1}, {NAN, NAN, 0, 1, 0, 1}})));

    const std::vector<Values> kept{{10, 11, 12, 13, 14, 15}, {1, 2, 3, 4, 5, 6}};
    const std::vector<Values> y{{1, 1, 2, 2, 2, 2}, {NAN, 3, 3, NAN, NAN, NAN}};
    // days_from_last_change(y): [NaN, NaN, 0, 1, 2, 3] and [NaN, 0, 1, 0, 1, 2].
    EXPECT_TRUE(matches(run("keep", frame_of(y), {matrix(by_instrument(kept)), matrix(by_instrument(y))}, {num(2)}),
                        by_instrument({{NAN, NAN, 12, 13, 14, NAN}, {NAN, 2, 3, 4, 5, 6}})));
    // The period is floored: 1.9 keeps what 1 keeps.
    EXPECT_TRUE(matches(run("keep", frame_of(y), {matrix(by_instrument(kept)), matrix(by_instrument(y))}, {num(1.9)}),
                        by_instrument({{NAN, NAN, 12, 13, NAN, NAN}, {NAN, 2, 3, 4, 5, NAN}})));
    EXPECT_FALSE(run("keep", frame_of(y), {matrix(by_instrument(kept)), matrix(by_instrument(y))}, {num(0.5)}));
}

TEST(EvaluateRecursive, TradeWhen) {
    const std::vector<Values> x{{1, 0, 0, 1}, {1, 0, 1, 0}, {INF, -INF, 1, 0}};
    const std::vector<Values> y{{5, 6, 7, 8}, {5, 6, NAN, 9}, {INF, 1, 2, 3}};
    const std::vector<Values> z{{0, 0, 1, 0}, {NAN, -1, -1, NAN}, {0, 0, INF, 0}};
    EXPECT_TRUE(matches(run("trade_when", frame_of(x), {matrix(by_instrument(x)), matrix(by_instrument(y)), matrix(by_instrument(z))}),
                        by_instrument({{5, 5, NAN, 8}, {5, 5, NAN, NAN}, {INF, INF, NAN, NAN}})));
}

TEST(EvaluateRecursive, Filter) {
    const auto filter = [](const Values& x, Param h, Param t) {
        return run("filter", Frame{x.size(), 1, nullptr, 1}, {matrix(x)}, {std::move(h), std::move(t)});
    };
    EXPECT_TRUE(matches(filter({1, NAN, 0, 2}, text("1"), text("0.5")), {1, NAN, 0.25, 2.125}));
    // y: 1; 2 + 1 + 0.25; 0 + 2 + 0.8125 - 0.1; 0.5 + 0 + 0.678125 - 0.325.
    EXPECT_TRUE(matches(filter({2, 4, NAN, 1}, text("0.5, 0.5"), text("0.25 -0.1")), {1, 3.25, NAN, 0.853125}, 1e-15));
    EXPECT_TRUE(matches(filter({1, NAN, 0, 2}, num(2), text("")), {2, NAN, 0, 4}));
    // An infinite x enters as 0 and gives NaN on its own row.
    EXPECT_TRUE(matches(filter({INF, 1, -INF, 3}, text("1"), text("1")), {NAN, 1, NAN, 4}));
    for (const auto& [h, t] : {std::pair{text(""), text("")}, std::pair{text("1,x"), text("")},
                               std::pair{text("1"), text("nan")}, std::pair{text("1"), text("0.5,")}}) {
        EXPECT_FALSE(filter({1, 2}, h, t)) << h.text << " | " << t.text;
    }
}

TEST(EvaluateRecursive, Hump) {
    // theta = 0.5 * mean(|x0|, |x1|) = 1 on every date.
    const std::vector<Values> x{{0, 0.5, 3, 2.5}, {4, 3.5, 1, 1.5}};
    EXPECT_TRUE(matches(run("hump", frame_of(x), {matrix(by_instrument(x))}, {num(0.5)}),
                        by_instrument({{0, 0, 2, 2}, {4, 4, 2, 2}})));

    // Instrument 2 is outside the universe and takes no part in theta; a NaN restarts at x.
    const std::vector<Values> y{{1, 2, 5, 5}, {-1, NAN, -3, 1}, {100, 100, 100, 100}};
    const auto universe = std::vector<std::uint8_t>{1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0};
    EXPECT_TRUE(matches(run("hump", frame_of(y, universe.data()), {matrix(by_instrument(y))}, {num(1)}),
                        by_instrument({{1, 1, 1, 2}, {-1, NAN, -3, -2}, {NAN, NAN, NAN, NAN}})));
    for (double bad : {0.0, -1.0, NaN}) EXPECT_FALSE(run("hump", frame_of(x), {matrix(by_instrument(x))}, {num(bad)}));
}

std::vector<Param> tvr_params(double lambda_min, double lambda_max, double target) {
    return {num(lambda_min), num(lambda_max), num(target)};
}

TEST(EvaluateTargetTvr, Decay) {
    // Instruments 2-4: NaN x, a first value, and a cell outside the universe: none is tuned.
    const std::vector<Values> x{{1, 3}, {1, -1}, {2, NAN}, {NAN, 4}, {7, 7}};
    const std::vector<std::uint8_t> universe{1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    const auto decay = [&](std::vector<Param> params) {
        return run("ts_target_tvr_decay", frame_of(x, universe.data()), {matrix(by_instrument(x))}, std::move(params));
    };
    // delta = [2, 2], G = 2, T = 1: lambda* = 1 - 1/4.
    EXPECT_TRUE(matches(decay({by_default(0), by_default(1), num(0.5)}),
                        by_instrument({{1, 1.5}, {1, 0.5}, {2, NAN}, {NAN, 4}, {7, NAN}})));
    // T = 2 trades half of the 4 asked; T above 4 clips at lambda 0, the output then x.
    EXPECT_TRUE(matches(decay({by_default(0), by_default(1), num(1)}),
                        by_instrument({{1, 2}, {1, 0}, {2, NAN}, {NAN, 4}, {7, NAN}})));
    EXPECT_TRUE(matches(decay({num(0.9), by_default(1), num(0.5)}),
                        by_instrument({{1, 1.2}, {1, 0.8}, {2, NAN}, {NAN, 4}, {7, NAN}}), 1e-15));
    EXPECT_TRUE(matches(decay({by_default(0), by_default(1), num(0)}),
                        by_instrument({{1, 1}, {1, 1}, {2, NAN}, {NAN, 4}, {7, NAN}})));
}

TEST(EvaluateTargetTvr, DeltaLimit) {
    // delta = [4, 2, 2], c = [1, 1, 2], G = 40; instrument 3 has no y on the second date.
    const std::vector<Values> x{{10, 14}, {10, 8}, {-20, -18}, {3, 5}};
    const std::vector<Values> y{{0, 1}, {0, -1}, {0, 2}, {0, NAN}};
    const auto limit = [&](std::vector<Param> params) {
        return run("ts_target_tvr_delta_limit", frame_of(x), {matrix(by_instrument(x)), matrix(by_instrument(y))},
                   std::move(params));
    };
    // T = 5 lies past the first kink (lambda 1, f 4): 2 + 2 lambda = 5.
    EXPECT_TRUE(matches(limit(tvr_params(0, 10, 0.125)),
                        by_instrument({{10, 11.5}, {10, 8.5}, {-20, -18}, {3, 5}})));
    // T = 2 before it: 4 lambda = 2.
    EXPECT_TRUE(matches(limit(tvr_params(0, 10, 0.05)),
                        by_instrument({{10, 10.5}, {10, 9.5}, {-20, -19}, {3, 5}})));
    // T = 10 is out of reach (f stops at 8): lambda_max.
    EXPECT_TRUE(matches(limit(tvr_params(0, 10, 0.25)), by_instrument({{10, 14}, {10, 8}, {-20, -18}, {3, 5}})));
    EXPECT_TRUE(matches(limit(tvr_params(0, 1, 0.25)), by_instrument({{10, 11}, {10, 9}, {-20, -18}, {3, 5}})));
    EXPECT_TRUE(matches(limit(tvr_params(2, 10, 0.125)), by_instrument({{10, 12}, {10, 8}, {-20, -18}, {3, 5}})));
}

TEST(EvaluateTargetTvr, Hump) {
    // delta = [4, 2, 2], G = 40, M = 40 / 3; theta = lambda M.
    const std::vector<Values> x{{10, 14}, {10, 8}, {-20, -18}};
    const auto hump = [&](std::vector<Param> params) {
        return run("ts_target_tvr_hump", frame_of(x), {matrix(by_instrument(x))}, std::move(params));
    };
    // T = 5: 8 - 3 theta = 5, theta = 1.
    EXPECT_TRUE(matches(hump(tvr_params(0, 1, 0.125)), by_instrument({{10, 13}, {10, 9}, {-20, -19}}), 1e-14));
    // T = 1 lies past two kinks: 4 - theta = 1, theta = 3.
    EXPECT_TRUE(matches(hump(tvr_params(0, 1, 0.025)), by_instrument({{10, 11}, {10, 10}, {-20, -20}}), 1e-14));
    // T = 0: theta = the largest delta, no trade; T >= 8: lambda 0, the output x.
    EXPECT_TRUE(matches(hump(tvr_params(0, 1, 0)), by_instrument({{10, 10}, {10, 10}, {-20, -20}}), 1e-14));
    EXPECT_TRUE(matches(hump(tvr_params(0, 1, 1)), by_instrument({{10, 14}, {10, 8}, {-20, -18}})));
    // lambda_max 0.03 caps theta at 0.4.
    EXPECT_TRUE(matches(hump(tvr_params(0, 0.03, 0.025)), by_instrument({{10, 13.6}, {10, 8.4}, {-20, -18.4}}), 1e-14));
}

TEST(EvaluateTargetTvr, RejectsBadParameters) {
    const std::vector<Values> x{{1, 2}};
    for (const char* op : {"ts_target_tvr_decay", "ts_target_tvr_hump"}) {
        for (const auto& params : {tvr_params(0.5, 0.2, 0.1), tvr_params(-1, 1, 0.1), tvr_params(0, 1, 1.5),
                                   tvr_params(0, 1, -0.1), tvr_params(0, 1, NAN)}) {
            EXPECT_FALSE(run(op, frame_of(x), {matrix(by_instrument(x))}, params)) << op;
        }
    }
}

// Random panels with ties, NaN, infinities and a universe; each input repeats its previous row
// half of the time, so that changes and non-changes both occur.
struct RandomInputs {
    static constexpr std::size_t DATES = 40, INSTRUMENTS = 17, CELLS = DATES * INSTRUMENTS;
    std::vector<Values> panels;
    std::vector<std::uint8_t> universe;

    explicit RandomInputs(std::uint64_t seed) : universe(random_universe(CELLS, seed, 0.85)) {
        std::mt19937_64 rng(seed);
        for (std::uint64_t k = 0; k < 3; ++k) {
            Values v = random_panel(CELLS, seed * 10 + k);
            for (std::size_t c = INSTRUMENTS; c < CELLS; ++c) {
                if (rng() % 2 == 0) v[c] = v[c - INSTRUMENTS];
            }
            panels.push_back(std::move(v));
        }
    }
    std::vector<Input> inputs(std::size_t count) const {
        std::vector<Input> in;
        for (std::size_t k = 0; k < count; ++k) in.push_back(matrix(panels[k]));
        return in;
    }
};

struct RecursiveOp {
    const char* name;
    std::size_t inputs;
    std::vector<Param> params;
    bool reads_universe;
};

const std::vector<RecursiveOp>& recursive_ops() {
    static const std::vector<RecursiveOp> ops = {
        {"days_from_last_change", 1, {}, false},
        {"keep", 2, {num(3)}, false},
        {"trade_when", 3, {}, false},
        {"filter", 1, {text("0.5 0.3 0.2"), text("0.4, -0.2")}, false},
        {"hump", 1, {num(0.05)}, true},
        {"ts_target_tvr_decay", 1, tvr_params(0, 1, 0.3), true},
        {"ts_target_tvr_delta_limit", 2, tvr_params(0.1, 5, 0.2), true},
        {"ts_target_tvr_hump", 1, tvr_params(0, 3, 0.25), true},
    };
    return ops;
}

TEST(EvaluateRecursive, SameOnAnyThreadCount) {
    const RandomInputs data(21);
    for (const RecursiveOp& op : recursive_ops()) {
        const auto one = run(op.name, Frame{data.DATES, data.INSTRUMENTS, data.universe.data(), 1}, data.inputs(op.inputs), op.params);
        const auto three = run(op.name, Frame{data.DATES, data.INSTRUMENTS, data.universe.data(), 3}, data.inputs(op.inputs), op.params);
        ASSERT_TRUE(one && three) << op.name;
        EXPECT_TRUE(bit_identical(*one, *three)) << op.name;
        EXPECT_EQ(std::count(one->begin(), one->end(), UNWRITTEN), 0) << op.name;
        // The universe reaches only the operators tuned across instruments.
        const auto everywhere = run(op.name, Frame{data.DATES, data.INSTRUMENTS, nullptr, 2}, data.inputs(op.inputs), op.params);
        ASSERT_TRUE(everywhere) << op.name;
        EXPECT_EQ(!bit_identical(*one, *everywhere), op.reads_universe) << op.name;
    }
}

TEST(EvaluateRecursive, NoLookAhead) {
    const RandomInputs data(22), later(23);
    constexpr std::size_t N = RandomInputs::INSTRUMENTS;
    for (const RecursiveOp& op : recursive_ops()) {
        const auto full = run(op.name, Frame{data.DATES, N, data.universe.data(), 2}, data.inputs(op.inputs), op.params);
        ASSERT_TRUE(full) << op.name;
        for (std::size_t cut : {0u, 1u, 9u, 25u, 38u}) {
            // Rows after `cut` replaced, inputs and universe alike.
            RandomInputs changed = data;
            for (std::size_t k = 0; k < 3; ++k) {
                std::copy(later.panels[k].begin() + static_cast<std::ptrdiff_t>((cut + 1) * N), later.panels[k].end(),
                          changed.panels[k].begin() + static_cast<std::ptrdiff_t>((cut + 1) * N));
            }
            std::copy(later.universe.begin() + static_cast<std::ptrdiff_t>((cut + 1) * N), later.universe.end(),
                      changed.universe.begin() + static_cast<std::ptrdiff_t>((cut + 1) * N));
            const auto part = run(op.name, Frame{data.DATES, N, changed.universe.data(), 2}, changed.inputs(op.inputs), op.params);
            ASSERT_TRUE(part) << op.name;
            const Values head_full(full->begin(), full->begin() + static_cast<std::ptrdiff_t>((cut + 1) * N));
            const Values head_part(part->begin(), part->begin() + static_cast<std::ptrdiff_t>((cut + 1) * N));
            EXPECT_TRUE(bit_identical(head_full, head_part)) << op.name << " cut " << cut;
            EXPECT_FALSE(bit_identical(*full, *part)) << op.name << " cut " << cut << ": the change reached nothing";
        }
    }
}

// On every date, the traded amount over the tuned cells is target_tvr times their gross of
// yesterday, unless lambda had to be clipped; untuned cells are NaN or x.
TEST(EvaluateTargetTvr, MeetsTheTargetTurnover) {
    const RandomInputs data(31);
    constexpr std::size_t D = RandomInputs::DATES, N = RandomInputs::INSTRUMENTS;
    const Values& x = data.panels[0];
    const Values& y = data.panels[1];
    struct Tuning {
        const char* op;
        double lambda_max;
    };
    for (const Tuning tuning : {Tuning{"ts_target_tvr_decay", 1}, Tuning{"ts_target_tvr_delta_limit", 1e9},
                                Tuning{"ts_target_tvr_hump", 1e9}}) {
        const bool limit = std::string(tuning.op) == "ts_target_tvr_delta_limit";
        for (double target : {0.0, 0.05, 0.3, 0.9}) {
            const auto out = run(tuning.op, Frame{D, N, data.universe.data(), 1}, data.inputs(limit ? 2 : 1),
                                 tvr_params(0, tuning.lambda_max, target));
            ASSERT_TRUE(out) << tuning.op;
            std::size_t reached = 0;
            for (std::size_t t = 0; t < D; ++t) {
                double gross = 0, traded = 0, movable = 0;
                bool tuned_any = false, all_at_x = true;
                for (std::size_t i = 0; i < N; ++i) {
                    const std::size_t c = t * N + i;
                    const double o = t == 0 ? NAN : (*out)[c - N];
                    const double v = (*out)[c];
                    if (!data.universe[c] || !std::isfinite(x[c])) {
                        EXPECT_TRUE(std::isnan(v)) << tuning.op << " cell " << c;
                    } else if (std::isnan(o) || (limit && !std::isfinite(y[c]))) {
                        EXPECT_EQ(v, x[c]) << tuning.op << " cell " << c;
                    } else {
                        tuned_any = true;
                        gross += std::fabs(o);
                        traded += std::fabs(v - o);
                        if (!limit || y[c] != 0) {
                            movable += std::fabs(x[c] - o);
                            // o + (x - o) may round to a neighbour of x.
                            all_at_x = all_at_x && std::fabs(v - x[c]) <= 1e-15 * std::fabs(o) + 1e-15 * std::fabs(x[c]);
                        }
                    }
                }
                if (!tuned_any) continue;
                const double goal = target * gross;
                if (goal < movable) {
                    EXPECT_NEAR(traded, goal, 1e-9 * gross + 1e-12) << tuning.op << " date " << t << " target " << target;
                    ++reached;
                } else {
                    // Everything that can move is at x: lambda 0 (decay, hump) or lambda_max.
                    EXPECT_TRUE(all_at_x) << tuning.op << " date " << t << " target " << target;
                }
            }
            // Most dates are tuned unclipped at the lower targets.
            if (target > 0 && target < 0.5) {
                EXPECT_GT(reached, D / 2) << tuning.op << " target " << target;
            }
        }
    }
}

// The breakpoints of a date are sorted by lambda, ties kept in row order, as a comparison sort
// with the row as tie-break would order them: a table of keys with ties, zeros, subnormals and
// infinities, at sizes on both sides of the switch to the byte-wise sort.
TEST(EvaluateTargetTvr, BreakpointsSortByValueThenRow) {
    struct Item {
        double key;
        std::uint32_t row;
    };
    std::mt19937_64 rng(11);
    const double specials[] = {0.0, std::numeric_limits<double>::denorm_min(), 3 * std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(), 1e300, std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity()};
    for (const std::size_t count : {0, 1, 2, 255, 256, 257, 3000}) {
        std::vector<Item> items, spare;
        for (std::uint32_t k = 0; k < count; ++k) {
            double key;
            switch (rng() % 4) {
                case 0: key = specials[rng() % std::size(specials)]; break;
                case 1: key = static_cast<double>(rng() % 8) * 0.25; break;  // ties
                case 2: key = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 120)); break;
                default: key = static_cast<double>(rng() >> 11) * 1e-3; break;
            }
            items.push_back({key, k});
        }
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
        sort_by_key(items, spare, [](const Item& item) { return item.key; });
        ASSERT_EQ(items.size(), expected.size());
        for (std::size_t k = 0; k < count; ++k) {
            ASSERT_EQ(items[k].row, expected[k].row) << "count " << count << " at " << k;
            ASSERT_EQ(items[k].key, expected[k].key);
        }
    }
}

}  // namespace
}  // namespace zephlar::evaluate
