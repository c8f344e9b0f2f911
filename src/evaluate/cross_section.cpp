// Cross-sectional kernels. On each date the cross-section is S_t, the instruments in the universe
// whose x is valid; a kernel computes over S_t in instrument order and writes only its cells, the
// rest of the row being NaN (the whole row when S_t is empty).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "evaluate/kernel.h"
#include "evaluate/quantile_driver.h"
#include "evaluate/reduce.h"

namespace zephlar::evaluate {

namespace {

// One row's cross-section, in buffers reused from row to row.
struct Section {
    std::vector<std::uint32_t> index;  // the instruments of S_t, ascending
    std::vector<double> value;         // their x
    std::size_t n = 0;

    explicit Section(std::size_t instruments) : index(instruments), value(instruments) {}

    void gather(const Frame& frame, const double* x, std::size_t t) {
        const std::size_t base = t * frame.instruments;
        n = 0;
        // Written unconditionally, kept by the count: no branch to mispredict on scattered NaN.
        for (std::size_t i = 0; i < frame.instruments; ++i) {
            const double v = x[base + i];
            index[n] = static_cast<std::uint32_t>(i);
            value[n] = v;
            n += static_cast<std::size_t>(valid(v) & frame.in(base + i));
        }
    }
    std::span<const double> values() const { return {value.data(), n}; }
};

// A section with a ranker.
struct RankedSection : Section {
    Ranker ranker;
    explicit RankedSection(std::size_t instruments) : Section(instruments), ranker(instruments) {}
};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

}  // namespace

// y = x - mean; with useStd, y / std (the row NaN unless n >= 2 and std > 0); limit > 0 clips y
// to [-limit, limit].
Status kernel_NORMALIZE(const Call& call) {
    const bool use_std = holds(call.param(0).number);
    const double limit = call.param(1).number;
    const double* x = call.inputs[0].data;
    each_row<Section>(call, [&](std::size_t t, double* out, Section& s) {
        s.gather(call.frame, x, t);
        const Spread sp = spread(s.values(), use_std);
        if (sp.n == 0 || (use_std && !(sp.sd > 0))) return;
        for (std::size_t k = 0; k < s.n; ++k) {
            double y = s.value[k] - sp.mean;
            if (use_std) y /= sp.sd;
            if (limit > 0) y = clip(y, -limit, limit);
            out[s.index[k]] = y;
        }
    });
    return {};
}

// sigma · F⁻¹((r - 0.5) / n), F the driver's distribution.
Status kernel_QUANTILE(const Call& call) {
    const auto driver = quantile_driver(call.param(0).text, "quantile");
    if (!driver) return std::unexpected(driver.error());
    const double sigma = call.param(1).number;
    const double* x = call.inputs[0].data;
    each_row<RankedSection>(call, [&](std::size_t t, double* out, RankedSection& s) {
        s.gather(call.frame, x, t);
        const double n = static_cast<double>(s.n);
        s.ranker.rank(s.values(), [&](std::size_t k, double r) {
            out[s.index[k]] = sigma * inverse_cdf(*driver, (r - 0.5) / n);
        });
    });
    return {};
}

// (r - 1) / (n - 1), ties averaged; 0.5 for a single value. `rate` selects nothing: ranks are exact.
Status kernel_RANK(const Call& call) {
    const double rate = std::floor(call.param(0).number);
    if (!(rate == 0 || rate == 2))
        return std::unexpected("rank: rate must be 0 or 2, not " + call.param(0).text);
    const double* x = call.inputs[0].data;
    each_row<RankedSection>(call, [&](std::size_t t, double* out, RankedSection& s) {
        s.gather(call.frame, x, t);
        if (s.n == 1) {
            out[s.index[0]] = 0.5;
            return;
        }
        const double last = static_cast<double>(s.n - 1);
        s.ranker.rank(s.values(), [&](std::size_t k, double r) { out[s.index[k]] = (r - 1) / last; });
    });
    return {};
}

// x · scale / Σ|x|, then times longscale where x > 0 and shortscale where x < 0; 0 where Σ|x| = 0.
Status kernel_SCALE(const Call& call) {
    const double scale = call.param(0).number, longscale = call.param(1).number, shortscale = call.param(2).number;
    const double* x = call.inputs[0].data;
    each_row<Section>(call, [&](std::size_t t, double* out, Section& s) {
        s.gather(call.frame, x, t);
        Sum gross;
        for (std::size_t k = 0; k < s.n; ++k) gross.add(std::abs(s.value[k]));
        const double g = gross.value();
        for (std::size_t k = 0; k < s.n; ++k) {
            const double v = s.value[k];
            double y = g == 0 ? 0.0 : v * scale / g;
            if (v > 0) y *= longscale;
            else if (v < 0) y *= shortscale;
            out[s.index[k]] = y;
        }
    });
    return {};
}

// (x - min) / (max - min) - constant; the row NaN when max = min.
Status kernel_SCALE_DOWN(const Call& call) {
    const double constant = call.param(0).number;
    const double* x = call.inputs[0].data;
    each_row<Section>(call, [&](std::size_t t, double* out, Section& s) {
        s.gather(call.frame, x, t);
        const Spread sp = spread(s.values(), false);
        if (sp.n == 0 || sp.flat()) return;
        const double range = sp.high - sp.low;
        for (std::size_t k = 0; k < s.n; ++k) out[s.index[k]] = (s.value[k] - sp.low) / range - constant;
    });
    return {};
}

// x - (Σ x y / Σ y²) · y over P_t, the instruments in the universe with x and y valid; the row NaN
// when Σ y² = 0.
Status kernel_VECTOR_NEUT(const Call& call) {
    const double* x = call.inputs[0].data;
    const double* y = call.inputs[1].data;
    const Frame& frame = call.frame;
    each_row<Section>(call, [&](std::size_t t, double* out, Section& s) {
        const std::size_t base = t * frame.instruments;
        s.n = 0;
        Sum xy, yy;
        for (std::size_t i = 0; i < frame.instruments; ++i) {
            const double a = x[base + i], b = y[base + i];
            if (valid(a) && valid(b) && frame.in(base + i)) {
                s.index[s.n++] = static_cast<std::uint32_t>(i);
                xy.add(a * b);
                yy.add(b * b);
            }
        }
        const double syy = yy.value();
        if (s.n == 0 || syy == 0) return;
        const double c = xy.value() / syy;
        for (std::size_t k = 0; k < s.n; ++k) {
            const std::size_t i = s.index[k];
            out[i] = x[base + i] - c * y[base + i];
        }
    });
    return {};
}

// clip(x, m - std · s, m + std · s), bounds from one pass; with fewer than 2 values x is kept.
Status kernel_WINSORIZE(const Call& call) {
    const double width = call.param(0).number;
    const double* x = call.inputs[0].data;
    each_row<Section>(call, [&](std::size_t t, double* out, Section& s) {
        s.gather(call.frame, x, t);
        const Spread sp = spread(s.values());
        if (sp.n < 2) {
            for (std::size_t k = 0; k < s.n; ++k) out[s.index[k]] = s.value[k];
            return;
        }
        const double lower = sp.mean - width * sp.sd, upper = sp.mean + width * sp.sd;
        for (std::size_t k = 0; k < s.n; ++k) out[s.index[k]] = clip(s.value[k], lower, upper);
    });
    return {};
}

// (x - m) / s; the row NaN unless n >= 2 and s > 0.
Status kernel_ZSCORE(const Call& call) {
    const double* x = call.inputs[0].data;
    each_row<Section>(call, [&](std::size_t t, double* out, Section& s) {
        s.gather(call.frame, x, t);
        const Spread sp = spread(s.values());
        if (!(sp.sd > 0)) return;
        for (std::size_t k = 0; k < s.n; ++k) out[s.index[k]] = (s.value[k] - sp.mean) / sp.sd;
    });
    return {};
}

}  // namespace zephlar::evaluate
