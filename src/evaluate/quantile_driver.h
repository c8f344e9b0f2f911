// The quantile drivers: the inverse distribution functions that map a rank's probability
// p = (r - 0.5) / n, strictly inside (0, 1), to a value.
#pragma once

#include <cmath>
#include <expected>
#include <numbers>
#include <string>
#include <string_view>

#include "evaluate/normal_quantile.h"
#include "field/field.h"

namespace zephlar::evaluate {

// The driver named `word` (in any case); any other word is an error that names the operator.
std::expected<Driver, std::string> quantile_driver(std::string_view word, std::string_view op);

inline double inverse_cdf(Driver driver, double p) {
    switch (driver) {
        case Driver::Gaussian: return normal_quantile(p);
        case Driver::Uniform: return p;
        case Driver::Cauchy: return std::tan(std::numbers::pi * (p - 0.5));
    }
    return p;
}

}  // namespace zephlar::evaluate
