// Kernels that read given rows of the past rather than reduce a window: ts_delay, ts_delta,
// ts_returns, ts_step, jump_decay, and the searches of the latest rows that pass a test:
// ts_backfill, kth_element and last_diff_value.
#include <cmath>
#include <string_view>
#include <vector>

#include "evaluate/windows.h"
#include "field/field.h"

namespace zephlar::evaluate {

namespace {

using ts::finite;

// out[t] = f(x[t], x[t - d]) on every row t >= d, NaN before. Rows are independent and whole rows
// are contiguous, so the work is split over rows.
template <class F>
void lagged_rows(const Call& call, std::size_t d, F f) {
    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    const double* x = call.inputs[0].data;
    const std::size_t warm = std::min(d, frame.dates);
    ts::fill_nan(call.out, warm * n);
    if (warm == frame.dates || n == 0) return;
    frame.parallel(frame.dates - d, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = d + first; t < d + last; ++t) {
            const double* now = x + t * n;
            const double* then = now - d * n;
            double* out = call.out + t * n;
            for (std::size_t i = 0; i < n; ++i) out[i] = f(now[i], then[i]);
        }
    });
}

// The window reaches back to row t - d + 1; a row index `row` <= t is inside it when row + d > t.
// Past the panel's length every existing row is inside, and the clamp keeps the sum in range.
std::size_t reach(std::size_t d, std::size_t dates) { return std::min(d, dates + 1); }

// A list parameter: numbers separated by commas and/or spaces; `nan` in any case is NaN.
struct ValueList {
    std::vector<double> numbers;
    bool nan = false;

    bool contains(double v) const {
        if (std::isnan(v)) return nan;
        for (const double u : numbers)
            if (u == v) return true;
        return false;
    }
};

std::expected<ValueList, std::string> value_list(const Param& param, std::string_view op, std::string_view name) {
    ValueList list;
    const auto add = [&](double v) {
        if (std::isnan(v)) list.nan = true;
        else list.numbers.push_back(v);
    };
    if (param.is_number) {
        add(param.number);
        return list;
    }
    std::string_view text = param.text;
    while (!text.empty()) {
        const std::size_t skip = text.find_first_not_of(", \t\r\n");
        if (skip == std::string_view::npos) break;
        text.remove_prefix(skip);
        const std::size_t end = std::min(text.find_first_of(", \t\r\n"), text.size());
        const std::optional<double> v = parse_float(text.substr(0, end));
        if (!v) {
            return std::unexpected(std::string(op) + ": " + std::string(name) + " must list numbers, got \"" +
                                   param.text + "\"");
        }
        add(*v);
        text.remove_prefix(end);
    }
    return list;
}

// The k-th latest row (k >= 1) of those whose value `counts`, per lane, kept as a ring of the
// latest k such rows. Rows are stored as doubles (exact far beyond any panel's length).
struct LatestRows {
    std::size_t k;
    double* rows;   // k per lane
    double* seen;   // per lane: rows counted so far

    void clear(std::size_t width) {
        std::fill(seen, seen + width, 0.0);
    }
    void add(std::size_t lane, std::size_t row) {
        const auto count = static_cast<std::size_t>(seen[lane]);
        rows[lane * k + count % k] = static_cast<double>(row);
        seen[lane] += 1;
    }
    // The k-th latest counted row, or false when fewer than k were counted.
    bool kth(std::size_t lane, std::size_t& row) const {
        const auto count = static_cast<std::size_t>(seen[lane]);
        if (count < k) return false;
        row = static_cast<std::size_t>(rows[lane * k + (count - k) % k]);
        return true;
    }
};

}  // namespace

Status kernel_TS_DELAY(const Call& call) {
    const auto d = ts::window_length(call, "ts_delay");
    if (!d) return std::unexpected(d.error());
    lagged_rows(call, *d, [](double, double then) { return then; });
    return {};
}

Status kernel_TS_DELTA(const Call& call) {
    const auto d = ts::window_length(call, "ts_delta");
    if (!d) return std::unexpected(d.error());
    lagged_rows(call, *d, [](double now, double then) { return now - then; });
    return {};
}

Status kernel_TS_RETURNS(const Call& call) {
    const auto d = ts::window_length(call, "ts_returns");
    if (!d) return std::unexpected(d.error());
    const auto mode = ts::integer_at_least(call, 1, 1, "ts_returns", "mode");
    if (!mode || *mode > 2) return std::unexpected("ts_returns: mode must be 1 or 2, got " + call.param(1).text);
    if (*mode == 1) {
        lagged_rows(call, *d, [](double now, double then) { return (now - then) / then; });
    } else {
        lagged_rows(call, *d, [](double now, double then) { return (now - then) / ((now + then) / 2); });
    }
    return {};
}

Status kernel_TS_STEP(const Call& call) {
    const Param& n = call.param(0);
    if (!n.is_number || !std::isfinite(n.number)) return std::unexpected("ts_step: n must be an integer, got " + n.text);
    const double step = std::floor(n.number);
    const Frame& f = call.frame;
    for (std::size_t t = 0; t < f.dates; ++t) {
        std::fill(call.out + t * f.instruments, call.out + (t + 1) * f.instruments, static_cast<double>(t + 1) * step);
    }
    return {};
}

// A jump beyond the threshold is damped: out = x[t-1] + (1 - force) * (x[t] - x[t-1]).
Status kernel_JUMP_DECAY(const Call& call) {
    const bool by_std = call.param(1).number > 0;
    const auto sensitivity = ts::finite_number(call, 2, "jump_decay", "sensitivity");
    if (!sensitivity) return std::unexpected(sensitivity.error());
    const auto force = ts::finite_number(call, 3, "jump_decay", "force");
    if (!force) return std::unexpected(force.error());
    const Frame& f = call.frame;
    const double* x = call.inputs[0].data;
    std::vector<double> spread;
    if (by_std) {
        const auto d = ts::window_length(call, "jump_decay");
        if (!d) return std::unexpected(d.error());
        spread.resize(f.cells());
        ts::rolling_std_dev(f, x, *d, spread.data());
    }
    const std::size_t n = f.instruments;
    if (f.dates == 0) return {};
    std::copy(x, x + n, call.out);
    const double keep = 1 - *force;
    f.parallel(f.dates - 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = first + 1; t < last + 1; ++t) {
            const double* now = x + t * n;
            const double* before = now - n;
            const double* s = by_std ? spread.data() + t * n : nullptr;
            double* out = call.out + t * n;
            for (std::size_t i = 0; i < n; ++i) {
                const double delta = now[i] - before[i];
                const double threshold = by_std ? *sensitivity * s[i] : *sensitivity;
                const bool damp = finite(now[i]) && finite(before[i]) && std::fabs(delta) > threshold;
                out[i] = damp ? before[i] + keep * delta : now[i];
            }
        }
    });
    return {};
}

// x where it is not NaN; else the k-th latest non-NaN value of rows t-1 ... t-d+1.
Status kernel_TS_BACKFILL(const Call& call) {
    const auto d = ts::window_length(call, "ts_backfill");
    if (!d) return std::unexpected(d.error());
    const auto k = ts::integer_at_least(call, 1, 1, "ts_backfill", "k");
    if (!k) return std::unexpected(k.error());
    const Frame& f = call.frame;
    const std::size_t n = f.instruments, span = reach(*d, f.dates);
    const std::size_t kk = std::min<std::size_t>(static_cast<std::size_t>(*k), f.dates + 1);
    const double* x = call.inputs[0].data;
    ts::for_strips(f, 64, (kk + 1) * 64, [&](ts::Strip s, double* scratch) {
        LatestRows latest{kk, scratch, scratch + kk * s.width};
        latest.clear(s.width);
        for (std::size_t t = 0; t < f.dates; ++t) {
            const double* now = x + t * n + s.begin;
            double* out = call.out + t * n + s.begin;
            for (std::size_t l = 0; l < s.width; ++l) {
                if (!std::isnan(now[l])) {
                    out[l] = now[l];
                    latest.add(l, t);
                    continue;
                }
                std::size_t row = 0;
                out[l] = latest.kth(l, row) && row + span > t ? x[row * n + s.begin + l] : NaN;
            }
        }
    });
    return {};
}

// Scanning rows t, t-1, ..., t-d+1, the k-th value not in `ignore`.
Status kernel_KTH_ELEMENT(const Call& call) {
    const auto d = ts::window_length(call, "kth_element");
    if (!d) return std::unexpected(d.error());
    const auto k = ts::integer_at_least(call, 1, 1, "kth_element", "k");
    if (!k) return std::unexpected(k.error());
    ValueList ignore;
    ignore.nan = true;  // the default ignores NaN only
    if (call.params.size() > 2 && call.param(2).given) {
        auto list = value_list(call.param(2), "kth_element", "ignore");
        if (!list) return std::unexpected(list.error());
        ignore = std::move(*list);
    }
    const Frame& f = call.frame;
    const std::size_t n = f.instruments, span = reach(*d, f.dates);
    const std::size_t kk = std::min<std::size_t>(static_cast<std::size_t>(*k), f.dates + 1);
    const double* x = call.inputs[0].data;
    ts::for_strips(f, 64, (kk + 1) * 64, [&](ts::Strip s, double* scratch) {
        LatestRows latest{kk, scratch, scratch + kk * s.width};
        latest.clear(s.width);
        for (std::size_t t = 0; t < f.dates; ++t) {
            const double* now = x + t * n + s.begin;
            double* out = call.out + t * n + s.begin;
            for (std::size_t l = 0; l < s.width; ++l) {
                if (!ignore.contains(now[l])) latest.add(l, t);
                std::size_t row = 0;
                out[l] = latest.kth(l, row) && row + span > t ? x[row * n + s.begin + l] : NaN;
            }
        }
    });
    return {};
}

// The latest non-NaN value of rows t-1 ... t-d+1 that differs from x[t]. Per lane: the latest
// non-NaN value and its row, and the latest value different from it and its row; every earlier
// row either holds NaN or repeats one of the two.
Status kernel_LAST_DIFF_VALUE(const Call& call) {
    const auto d = ts::window_length(call, "last_diff_value");
    if (!d) return std::unexpected(d.error());
    const Frame& f = call.frame;
    const std::size_t n = f.instruments, span = reach(*d, f.dates);
    const double* x = call.inputs[0].data;
    constexpr std::size_t width = 64;
    ts::for_strips(f, width, 4 * width, [&](ts::Strip s, double* scratch) {
        double* last = scratch;                  // the latest non-NaN value
        double* last_row = scratch + width;      // its row, -1 for none
        double* other = scratch + 2 * width;     // the latest value before it that differs from it
        double* other_row = scratch + 3 * width; // its row, -1 for none
        std::fill(last_row, last_row + s.width, -1.0);
        std::fill(other_row, other_row + s.width, -1.0);
        const double reach_rows = static_cast<double>(span);
        for (std::size_t t = 0; t < f.dates; ++t) {
            const double* now = x + t * n + s.begin;
            double* out = call.out + t * n + s.begin;
            const double row_t = static_cast<double>(t);
            for (std::size_t l = 0; l < s.width; ++l) {
                const double v = now[l];
                if (std::isnan(v)) {
                    out[l] = NaN;
                    continue;
                }
                const bool same = last_row[l] >= 0 && v == last[l];
                const double value = same ? other[l] : last[l];
                const double row = same ? other_row[l] : last_row[l];
                out[l] = row >= 0 && row + reach_rows > row_t ? value : NaN;
                if (!same) {
                    other[l] = last[l];
                    other_row[l] = last_row[l];
                }
                last[l] = v;
                last_row[l] = row_t;
            }
        }
    });
    return {};
}

}  // namespace zephlar::evaluate
