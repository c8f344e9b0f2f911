// The turnover-targeting operators. Each is recursive per instrument, but one value lambda_t is
// shared by every instrument on a date, tuned so that the day's traded amount
// f(lambda) = sum |u_lambda(o, x) - o| over the tuned cells equals target_tvr times yesterday's
// gross of those cells. Dates are therefore the outer loop, and each date is solved exactly: f
// is piecewise linear in lambda, so its breakpoints are sorted and the segment holding the target
// is solved in closed form.
//
// On a date: cells outside the universe or with x not valid are NaN; cells whose previous output
// is NaN (every cell on row 0), and for delta_limit those whose y is not valid, take x; the
// rest, A, are tuned.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "evaluate/arguments.h"
#include "evaluate/kernel.h"
#include "evaluate/sort_by_key.h"

namespace zephlar::evaluate {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

enum class Update : std::uint8_t {
    Decay,       // lambda o + (1 - lambda) x
    DeltaLimit,  // o + clip(x - o, -lambda |y|, lambda |y|)
    Hump,        // clamp(o, x - lambda M, x + lambda M), M = the row's mean |x|
};

// A breakpoint of f, ordered by its lambda and then by the row's order, so that every sum over a
// sorted run is taken in one defined order.
struct Break {
    double at;
    std::uint32_t i;
    bool operator<(const Break& other) const { return at < other.at || (at == other.at && i < other.i); }
};

struct Tuned {
    std::uint32_t i;
    double o, x, c;  // c: |y| for delta_limit
};

// decay: f(lambda) = (1 - lambda) sum delta, so lambda* = 1 - T / sum delta (at least 0).
double solve_decay(const std::vector<Tuned>& tuned, double target) {
    double moved = 0;
    for (const Tuned& a : tuned) moved += std::fabs(a.x - a.o);
    return moved == 0 ? 0.0 : std::max(0.0, 1.0 - target / moved);
}

// delta_limit: f(lambda) = sum min(delta_i, lambda c_i) rises, with a kink at delta_i / c_i;
// lambda* is the least lambda with f(lambda) >= T, +inf when f stays below T.
double solve_delta_limit(const std::vector<Tuned>& tuned, double target, std::vector<Break>& breaks,
                         std::vector<Break>& spare, std::vector<double>& slope_after) {
    if (!(target > 0)) return 0.0;
    breaks.clear();
    for (std::uint32_t k = 0; k < tuned.size(); ++k) {
        const double delta = std::fabs(tuned[k].x - tuned[k].o);
        if (delta > 0 && tuned[k].c > 0) breaks.push_back({delta / tuned[k].c, k});
    }
    // Pushed in the order of k, so a stable sort by lambda alone orders them by (lambda, k).
    sort_by_key(breaks, spare, [](const Break& b) { return b.at; });
    // slope_after[k]: the sum of c over breakpoints k ... end, still growing linearly before
    // breakpoint k.
    slope_after.assign(breaks.size() + 1, 0.0);
    for (std::size_t k = breaks.size(); k-- > 0;) slope_after[k] = slope_after[k + 1] + tuned[breaks[k].i].c;
    double reached = 0;  // the sum of delta over the breakpoints passed
    for (std::size_t k = 0; k < breaks.size(); ++k) {
        if (reached + breaks[k].at * slope_after[k] >= target) return (target - reached) / slope_after[k];
        const Tuned& a = tuned[breaks[k].i];
        reached += std::fabs(a.x - a.o);
    }
    return INF;
}

// hump: in terms of theta = lambda M, f = sum max(delta_i - theta, 0) falls, with a kink at each
// delta_i; lambda* is the least lambda with f(lambda) <= T, +inf when none (M = 0, f > T).
double solve_hump(const std::vector<Tuned>& tuned, double target, double mean_abs, std::vector<double>& deltas,
                  std::vector<double>& above) {
    deltas.clear();
    for (const Tuned& a : tuned) deltas.push_back(std::fabs(a.x - a.o));
    sort_by_key(deltas, above, [](double v) { return v; });
    const std::size_t n = deltas.size();
    // above[k]: the sum of deltas k ... n - 1, largest first.
    above.assign(n + 1, 0.0);
    for (std::size_t k = n; k-- > 0;) above[k] = above[k + 1] + deltas[k];
    if (above[0] <= target) return 0.0;
    if (!(mean_abs > 0)) return INF;
    for (std::size_t k = 0; k < n; ++k) {
        // f at theta = deltas[k]: only the deltas after k still count.
        if (above[k + 1] - deltas[k] * static_cast<double>(n - k - 1) <= target) {
            const double theta = (above[k] - target) / static_cast<double>(n - k);
            return theta / mean_abs;
        }
    }
    return INF;  // not reached: f is 0 <= T at the largest delta
}

Status target_tvr(const Call& call, Update update, const char* op) {
    const std::size_t inputs = update == Update::DeltaLimit ? 2 : 1;
    if (auto ok = expect_matrices(call, inputs, op); !ok) return ok;
    if (auto ok = expect_params(call, 3, op); !ok) return ok;
    const double lambda_min = call.param(0).number, lambda_max = call.param(1).number;
    const double target_tvr = call.param(2).number;
    const auto fail = [op](const char* message) { return std::unexpected(std::string(op) + ": " + message); };
    if (!(lambda_min >= 0) || !(lambda_max >= 0) || !std::isfinite(lambda_min) || !std::isfinite(lambda_max)) {
        return fail("lambda_min and lambda_max must be non-negative numbers");
    }
    if (lambda_min > lambda_max) return fail("lambda_min must not be above lambda_max");
    if (!(target_tvr >= 0 && target_tvr <= 1)) return fail("target_tvr must lie in [0, 1]");

    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    const double* x = call.inputs[0].data;
    const double* y = update == Update::DeltaLimit ? call.inputs[1].data : nullptr;
    double* out = call.out;

    std::vector<Tuned> tuned;
    std::vector<Break> breaks, spare_breaks;
    std::vector<double> scratch_a, scratch_b;
    tuned.reserve(n);
    for (std::size_t t = 0; t < frame.dates; ++t) {
        const std::size_t row = t * n;
        tuned.clear();
        double gross = 0, abs_sum = 0;
        std::size_t members = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = row + i;
            const double v = x[c];
            if (!frame.in(c) || !valid(v)) {
                out[c] = NaN;
                continue;
            }
            abs_sum += std::fabs(v);
            ++members;
            const double o = t == 0 ? NaN : out[c - n];
            if (std::isnan(o) || (y != nullptr && !valid(y[c]))) {
                out[c] = v;
                continue;
            }
            tuned.push_back({static_cast<std::uint32_t>(i), o, v, y != nullptr ? std::fabs(y[c]) : 0.0});
            gross += std::fabs(o);
        }
        if (tuned.empty()) continue;

        const double target = target_tvr * gross;
        const double mean_abs = abs_sum / static_cast<double>(members);
        double lambda = 0;
        switch (update) {
            case Update::Decay: lambda = solve_decay(tuned, target); break;
            case Update::DeltaLimit: lambda = solve_delta_limit(tuned, target, breaks, spare_breaks, scratch_a); break;
            case Update::Hump: lambda = solve_hump(tuned, target, mean_abs, scratch_a, scratch_b); break;
        }
        lambda = std::min(std::max(lambda, lambda_min), lambda_max);

        for (const Tuned& a : tuned) {
            double u = 0;
            switch (update) {
                case Update::Decay: u = lambda * a.o + (1 - lambda) * a.x; break;
                case Update::DeltaLimit: {
                    const double step = lambda * a.c;
                    const double move = a.x - a.o;
                    u = a.o + (move < -step ? -step : move > step ? step : move);
                    break;
                }
                case Update::Hump: {
                    const double band = lambda * mean_abs;
                    u = std::min(std::max(a.o, a.x - band), a.x + band);
                    break;
                }
            }
            out[row + a.i] = u;
        }
    }
    return {};
}

}  // namespace

Status kernel_TS_TARGET_TVR_DECAY(const Call& call) { return target_tvr(call, Update::Decay, "ts_target_tvr_decay"); }

Status kernel_TS_TARGET_TVR_DELTA_LIMIT(const Call& call) {
    return target_tvr(call, Update::DeltaLimit, "ts_target_tvr_delta_limit");
}

Status kernel_TS_TARGET_TVR_HUMP(const Call& call) { return target_tvr(call, Update::Hump, "ts_target_tvr_hump"); }

}  // namespace zephlar::evaluate
