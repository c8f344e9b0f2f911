// The arithmetic operators: IEEE double arithmetic and C's <math.h>, cell by cell, so that
// infinities flow through until purify, pasteurize or the simulator.
#include <cmath>
#include <string>

#include "evaluate/arguments.h"
#include "evaluate/elementwise.h"
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

namespace {

using elementwise::fold;
using elementwise::map;

// filter=true reads a NaN input as 0; an infinity stays.
double nan_as_zero(double x) { return std::isnan(x) ? 0.0 : x; }

// numpy's maximum and minimum: a NaN on either side gives NaN.
double maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }
// When b is NaN both tests fail and b is returned, so minimum(1, NaN) is NaN, like maximum.
double minimum(double a, double b) { return (a <= b || std::isnan(a)) ? a : b; }

// +1, -1, or 0 (for -0 too); NaN stays NaN.
double sign_of(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : x == 0 ? 0.0 : x; }

}  // namespace

// fabs also turns -0 into +0.
Status kernel_ABS(const Call& call) {
    return map<1>(call, [](double x) { return std::fabs(x); });
}

Status kernel_ADD(const Call& call) {
    if (auto ok = expect_params(call, 1, "add"); !ok) return ok;
    // With the flag on, each NaN operand counts as 0, so 2 + NaN is 2 and a cell that is NaN in
    // every input is 0; inf + -inf is still NaN.
    if (flag(call.param(0))) {
        return fold(call, [](double a, double b) { return nan_as_zero(a) + nan_as_zero(b); },
                    [](double sum, double x) { return sum + nan_as_zero(x); });
    }
    const auto plus = [](double a, double b) { return a + b; };
    return fold(call, plus, plus);
}

Status kernel_ARC_TAN(const Call& call) {
    return map<1>(call, [](double x) { return std::atan(x); });
}

// Division by zero yields ±inf, and 0/0 yields NaN; neither is caught here.
Status kernel_DIVIDE(const Call& call) {
    return map<2>(call, [](double x, double y) { return x / y; });
}

Status kernel_INVERSE(const Call& call) {
    return map<1>(call, [](double x) { return 1.0 / x; });
}

Status kernel_LOG(const Call& call) {
    return map<1>(call, [](double x) { return std::log(x); });
}

Status kernel_MAX(const Call& call) { return fold(call, maximum, maximum); }

Status kernel_MIN(const Call& call) { return fold(call, minimum, minimum); }

Status kernel_MULTIPLY(const Call& call) {
    if (auto ok = expect_params(call, 1, "multiply"); !ok) return ok;
    if (flag(call.param(0))) {
        return fold(call, [](double a, double b) { return nan_as_zero(a) * nan_as_zero(b); },
                    [](double product, double x) { return product * nan_as_zero(x); });
    }
    const auto times = [](double a, double b) { return a * b; };
    return fold(call, times, times);
}

Status kernel_NAN_MASK(const Call& call) {
    // A NaN y fails the y >= 0 test, so it masks x as well.
    return map<2>(call, [](double x, double y) { return y >= 0 ? x : NaN; });
}

Status kernel_PASTEURIZE(const Call& call) {
    // Exactly one input is required before any cell is read.
    if (call.inputs.size() != 1) return std::unexpected(std::string("pasteurize: wrong number of inputs"));
    if (auto ok = elementwise::scalar_inputs(call); !ok) return ok;
    const Frame& frame = call.frame;
    const Input& x = call.inputs[0];
    double* out = call.out;
    // frame.parallel hands out [begin, end) ranges of cells, and each range writes only its own
    // out cells. A null universe counts every cell; otherwise a zero universe cell gives NaN, as
    // does a non-finite x.
    frame.parallel(frame.cells(), [&](std::size_t begin, std::size_t end) {
        if (frame.universe == nullptr) {
            for (std::size_t c = begin; c < end; ++c) out[c] = std::isfinite(x[c]) ? x[c] : NaN;
        } else {
            for (std::size_t c = begin; c < end; ++c) out[c] = frame.universe[c] != 0 && std::isfinite(x[c]) ? x[c] : NaN;
        }
    });
    return {};
}

Status kernel_POWER(const Call& call) {
    return map<2>(call, [](double x, double y) { return std::pow(x, y); });
}

Status kernel_PURIFY(const Call& call) {
    // Only ±inf turns into NaN; a NaN input stays NaN.
    return map<1>(call, [](double x) { return std::isinf(x) ? NaN : x; });
}

Status kernel_REVERSE(const Call& call) {
    return map<1>(call, [](double x) { return -x; });
}

// C round: halves away from zero, and no floor(x + 0.5) error just below a half.
Status kernel_ROUND(const Call& call) {
    return map<1>(call, [](double x) { return std::round(x); });
}

Status kernel_ROUND_DOWN(const Call& call) {
    if (auto ok = expect_params(call, 1, "round_down"); !ok) return ok;
    const auto f = number(call.param(0), "round_down f");
    if (!f) return std::unexpected(f.error());
    // Zero and NaN are rejected because they would divide every cell by 0 or NaN. The sign of f is
    // dropped: f = -0.5 gives step 0.5, so x = 1.3 becomes 1.0 and x = -1.3 becomes 0.5 ·
    // floor(-2.6) = -1.5.
    if (*f == 0 || std::isnan(*f)) return std::unexpected(std::string("round_down: f must be a non-zero number"));
    const double step = std::fabs(*f);
    return map<1>(call, [step](double x) { return step * std::floor(x / step); });
}

Status kernel_SIGN(const Call& call) { return map<1>(call, sign_of); }

// 0 ^ y < 0 is 0 * inf = NaN, as the product reads.
Status kernel_SIGNED_POWER(const Call& call) {
    // Taking pow of |x| avoids the NaN that pow gives for a negative base with a fractional
    // exponent: x = -8, y = 1/3 gives -2.
    return map<2>(call, [](double x, double y) { return sign_of(x) * std::pow(std::fabs(x), y); });
}

Status kernel_SQRT(const Call& call) {
    return map<1>(call, [](double x) { return std::sqrt(x); });
}

Status kernel_SUBTRACT(const Call& call) {
    if (auto ok = expect_params(call, 1, "subtract"); !ok) return ok;
    // The flag treats a NaN on either side as 0, so 5 - NaN is 5.
    if (flag(call.param(0))) return map<2>(call, [](double x, double y) { return nan_as_zero(x) - nan_as_zero(y); });
    return map<2>(call, [](double x, double y) { return x - y; });
}

Status kernel_TO_NAN(const Call& call) {
    if (auto ok = expect_params(call, 2, "to_nan"); !ok) return ok;
    const auto value = number(call.param(0), "to_nan value");
    if (!value) return std::unexpected(value.error());
    const double v = *value;
    // With the second parameter true, NaN cells become v; otherwise cells equal to v become NaN. A
    // NaN v never compares equal, so in that mode nothing changes.
    if (flag(call.param(1))) return map<1>(call, [v](double x) { return std::isnan(x) ? v : x; });
    return map<1>(call, [v](double x) { return x == v ? NaN : x; });
}

}  // namespace zephlar::evaluate
