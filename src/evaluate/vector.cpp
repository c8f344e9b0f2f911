// The vec_* operators: one statistic per cell over the finite elements of its list. The universe
// does not apply; an empty list has no valid element.
#include <cmath>
#include <cstdint>
#include <string>

#include "evaluate/kernel.h"

namespace zephlar::evaluate {

namespace {

// The running statistics of one cell's valid elements, in list order.
struct Tally {
    std::int64_t n = 0;
    double sum = 0, norm = 0, min = 0, max = 0;

    void add(double e) {
        if (!valid(e)) return;
        if (n == 0 || e < min) min = e;
        if (n == 0 || e > max) max = e;
        sum += e;
        norm += std::fabs(e);
        ++n;
    }
};

// out[c] = result(tally of cell c, its elements), for every cell.
template <class Result>
Status per_cell(const Call& call, const char* op, const Result& result) {
    if (call.inputs.size() != 1 || call.inputs[0].vector == nullptr) {
        return std::unexpected(std::string(op) + " reads a vector field");
    }
    const VectorField& field = *call.inputs[0].vector;
    double* out = call.out;
    call.frame.parallel(call.frame.cells(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            const double* first = field.values + field.offsets[c];
            const double* last = field.values + field.offsets[c + 1];
            Tally tally;
            for (const double* e = first; e != last; ++e) tally.add(*e);
            out[c] = result(tally, first, last);
        }
    });
    return {};
}

}  // namespace

Status kernel_VEC_AVG(const Call& call) {
    return per_cell(call, "vec_avg", [](const Tally& t, const double*, const double*) {
        return t.n >= 1 ? t.sum / static_cast<double>(t.n) : NaN;
    });
}

Status kernel_VEC_COUNT(const Call& call) {
    return per_cell(call, "vec_count",
                    [](const Tally& t, const double*, const double*) { return static_cast<double>(t.n); });
}

Status kernel_VEC_MAX(const Call& call) {
    return per_cell(call, "vec_max", [](const Tally& t, const double*, const double*) { return t.n >= 1 ? t.max : NaN; });
}

Status kernel_VEC_MIN(const Call& call) {
    return per_cell(call, "vec_min", [](const Tally& t, const double*, const double*) { return t.n >= 1 ? t.min : NaN; });
}

Status kernel_VEC_NORM(const Call& call) {
    return per_cell(call, "vec_norm", [](const Tally& t, const double*, const double*) { return t.n >= 1 ? t.norm : NaN; });
}

Status kernel_VEC_RANGE(const Call& call) {
    return per_cell(call, "vec_range",
                    [](const Tally& t, const double*, const double*) { return t.n >= 1 ? t.max - t.min : NaN; });
}

// Two passes about the mean; equal elements give exactly 0, not the rounding residue of their
// mean.
Status kernel_VEC_STDDEV(const Call& call) {
    return per_cell(call, "vec_stddev", [](const Tally& t, const double* first, const double* last) {
        if (t.n < 2) return NaN;
        if (t.min == t.max) return 0.0;
        const double mean = t.sum / static_cast<double>(t.n);
        double squares = 0;
        for (const double* e = first; e != last; ++e) {
            if (valid(*e)) squares += (*e - mean) * (*e - mean);
        }
        return std::sqrt(squares / static_cast<double>(t.n - 1));
    });
}

Status kernel_VEC_SUM(const Call& call) {
    return per_cell(call, "vec_sum", [](const Tally& t, const double*, const double*) { return t.n >= 1 ? t.sum : NaN; });
}

}  // namespace zephlar::evaluate
