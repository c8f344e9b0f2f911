// The operators that read their own previous output (or a running state) per instrument, from
// row 0: days_from_last_change, keep, trade_when, filter and hump. Work is split over blocks of
// instruments; within a block time is the outer loop and the block's instruments the inner one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "evaluate/arguments.h"
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

namespace {

// x changed from the previous row: not equal, and not NaN on both rows.
bool differs(double now, double before) { return !(now == before || (std::isnan(now) && std::isnan(before))); }

double clamp_to(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

Status kernel_DAYS_FROM_LAST_CHANGE(const Call& call) {
    if (auto ok = expect_matrices(call, 1, "days_from_last_change"); !ok) return ok;
    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    const double* x = call.inputs[0].data;
    double* out = call.out;
    frame.parallel(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = 0; t < frame.dates; ++t) {
            const std::size_t row = t * n;
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t c = row + i;
                out[c] = t == 0 ? NaN : differs(x[c], x[c - n]) ? 0.0 : out[c - n] + 1;
            }
        }
    });
    return {};
}

Status kernel_KEEP(const Call& call) {
    if (auto ok = expect_matrices(call, 2, "keep"); !ok) return ok;
    if (auto ok = expect_params(call, 1, "keep"); !ok) return ok;
    if (!(call.param(0).number >= 1)) return std::unexpected(std::string("keep: period must be a positive integer"));
    const double period = std::floor(call.param(0).number);
    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    const double* x = call.inputs[0].data;
    const double* y = call.inputs[1].data;
    double* out = call.out;
    frame.parallel(n, [&](std::size_t begin, std::size_t end) {
        std::vector<double> days(end - begin, NaN);  // days_from_last_change(y) on the current row
        for (std::size_t t = 0; t < frame.dates; ++t) {
            const std::size_t row = t * n;
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t c = row + i;
                double& d = days[i - begin];
                if (t > 0) d = differs(y[c], y[c - n]) ? 0.0 : d + 1;
                out[c] = d <= period ? x[c] : NaN;
            }
        }
    });
    return {};
}

Status kernel_TRADE_WHEN(const Call& call) {
    if (auto ok = expect_matrices(call, 3, "trade_when"); !ok) return ok;
    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    const double* x = call.inputs[0].data;
    const double* y = call.inputs[1].data;
    const double* z = call.inputs[2].data;
    double* out = call.out;
    frame.parallel(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = 0; t < frame.dates; ++t) {
            const std::size_t row = t * n;
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t c = row + i;
                out[c] = holds(z[c]) ? NaN : holds(x[c]) ? y[c] : t == 0 ? NaN : out[c - n];
            }
        }
    });
    return {};
}

// y_t = sum_k h_k x_{t-k} + sum_j t_j y_{t-j}, with invalid x read as 0 and every value before
// row 0 as 0; out is y_t where x_t is valid.
Status kernel_FILTER(const Call& call) {
    if (auto ok = expect_matrices(call, 1, "filter"); !ok) return ok;
    if (auto ok = expect_params(call, 2, "filter"); !ok) return ok;
    const auto h = number_list(call.param(0), "filter h");
    if (!h) return std::unexpected(h.error());
    const auto t_list = number_list(call.param(1), "filter t");
    if (!t_list) return std::unexpected(t_list.error());
    if (h->empty()) return std::unexpected(std::string("filter: h needs at least one number"));
    const auto finite = [](const std::vector<double>& v) { return std::all_of(v.begin(), v.end(), valid); };
    if (!finite(*h) || !finite(*t_list)) return std::unexpected(std::string("filter: h and t must be finite numbers"));

    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    const std::vector<double>& feed = *h;
    const std::vector<double>& back = *t_list;  // back[j - 1] is t_j
    const std::size_t q = back.size();
    const double* x = call.inputs[0].data;
    double* out = call.out;
    frame.parallel(n, [&](std::size_t begin, std::size_t end) {
        const std::size_t width = end - begin;
        std::vector<double> acc(width);
        // The last q values of y, row s in slot s mod q; zeros stand for the rows before row 0.
        std::vector<double> past(std::max<std::size_t>(q, 1) * width, 0.0);
        for (std::size_t t = 0; t < frame.dates; ++t) {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (std::size_t k = 0; k < feed.size() && k <= t; ++k) {
                const double coefficient = feed[k];
                const double* xs = x + (t - k) * n + begin;
                for (std::size_t i = 0; i < width; ++i) acc[i] += coefficient * (valid(xs[i]) ? xs[i] : 0.0);
            }
            for (std::size_t j = 1; j <= q; ++j) {
                const double coefficient = back[j - 1];
                const double* ys = past.data() + ((t + q - j) % q) * width;
                for (std::size_t i = 0; i < width; ++i) acc[i] += coefficient * ys[i];
            }
            if (q > 0) std::copy(acc.begin(), acc.end(), past.begin() + static_cast<std::ptrdiff_t>((t % q) * width));
            const double* xt = x + t * n + begin;
            double* row = out + t * n + begin;
            for (std::size_t i = 0; i < width; ++i) row[i] = valid(xt[i]) ? acc[i] : NaN;
        }
    });
    return {};
}

// theta_t = hump * mean over the row's valid cells in the universe of |x|. The output follows x
// only as far as needed to stay within theta_t of it, and restarts at x after a NaN.
Status kernel_HUMP(const Call& call) {
    if (auto ok = expect_matrices(call, 1, "hump"); !ok) return ok;
    if (auto ok = expect_params(call, 1, "hump"); !ok) return ok;
    const double hump = call.param(0).number;
    if (!(hump > 0) || !std::isfinite(hump)) return std::unexpected(std::string("hump: hump must be a positive number"));
    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    const double* x = call.inputs[0].data;
    double* out = call.out;

    // The thresholds depend on x alone: one pass over dates, then the recursion over instruments.
    std::vector<double> theta(frame.dates);
    frame.parallel(frame.dates, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            double sum = 0;
            std::size_t count = 0;
            for (std::size_t i = 0, c = t * n; i < n; ++i, ++c) {
                if (frame.in(c) && valid(x[c])) {
                    sum += std::fabs(x[c]);
                    ++count;
                }
            }
            theta[t] = count > 0 ? hump * (sum / static_cast<double>(count)) : NaN;
        }
    });
    frame.parallel(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = 0; t < frame.dates; ++t) {
            const double limit = theta[t];
            for (std::size_t i = begin, c = t * n + begin; i < end; ++i, ++c) {
                const double v = x[c];
                const double before = t == 0 ? NaN : out[c - n];
                if (!frame.in(c) || !valid(v)) {
                    out[c] = NaN;
                } else {
                    out[c] = std::isnan(before) ? v : clamp_to(before, v - limit, v + limit);
                }
            }
        }
    });
    return {};
}

}  // namespace zephlar::evaluate
