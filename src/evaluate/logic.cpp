// The logical and comparison operators. A value holds when it is greater than 0, so NaN never
// holds; every result is 1 or 0, never NaN, except if_else's, whose NaN condition propagates.
#include <cmath>

#include "evaluate/elementwise.h"
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

namespace {

using elementwise::map;

double truth(bool b) { return b ? 1.0 : 0.0; }

}  // namespace

Status kernel_AND(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(holds(x) && holds(y)); });
}

Status kernel_IF_ELSE(const Call& call) {
    return map<3>(call, [](double x, double y, double z) { return std::isnan(x) ? NaN : holds(x) ? y : z; });
}

// IEEE comparisons: false for a NaN operand, so not_equal alone gives 1 there.
Status kernel_LESS(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(x < y); });
}

Status kernel_LESS_EQUAL(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(x <= y); });
}

Status kernel_EQUAL(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(x == y); });
}

Status kernel_GREATER(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(x > y); });
}

Status kernel_GREATER_EQUAL(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(x >= y); });
}

Status kernel_NOT_EQUAL(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(!(x == y)); });
}

Status kernel_IS_NAN(const Call& call) {
    return map<1>(call, [](double x) { return truth(std::isnan(x)); });
}

Status kernel_IS_NOT_FINITE(const Call& call) {
    return map<1>(call, [](double x) { return truth(!std::isfinite(x)); });
}

Status kernel_NOT(const Call& call) {
    return map<1>(call, [](double x) { return truth(!holds(x)); });
}

Status kernel_OR(const Call& call) {
    return map<2>(call, [](double x, double y) { return truth(holds(x) || holds(y)); });
}

}  // namespace zephlar::evaluate
