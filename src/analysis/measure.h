// The complexity measures of an alpha, which the limit rules compare with their limits.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "analysis/rules.h"
#include "ast/expression.h"

namespace zephlar::analysis {

// The complexity measures of one alpha.
struct Measures {
    std::array<double, MEASURE_COUNT> values{};
    double operator[](Measure m) const { return values[static_cast<std::size_t>(m)]; }
};

// The complexity measures of `alpha`; LENGTH needs the text, and is 0 without.
Measures measure(const Alpha& alpha, std::optional<std::string_view> text);

}  // namespace zephlar::analysis
