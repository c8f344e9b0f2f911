// The quantile drivers: the inverse distribution functions that map a rank's probability
// p = (r - 0.5) / n, strictly inside (0, 1), to a value.
#pragma once

#include <cmath>
#include <expected>
#include <numbers>
#include <string>
#include <string_view>

namespace zephlar::evaluate {

enum class QuantileDriver { Gaussian, Uniform, Cauchy };

// The driver named `word` ("gaussian", "uniform" or "cauchy"); any other word is an error that
// names the operator.
std::expected<QuantileDriver, std::string> quantile_driver(std::string_view word, std::string_view op);

// The standard normal quantile, to about one unit in the last place (Wichura's AS 241).
double normal_quantile(double p);

inline double inverse_cdf(QuantileDriver driver, double p) {
    switch (driver) {
        case QuantileDriver::Gaussian: return normal_quantile(p);
        case QuantileDriver::Uniform: return p;
        case QuantileDriver::Cauchy: return std::tan(std::numbers::pi * (p - 0.5));
    }
    return p;
}

}  // namespace zephlar::evaluate
