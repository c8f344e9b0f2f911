#include "evaluate/windows.h"

#include <algorithm>

namespace zephlar::evaluate::ts {

namespace {

std::string message(std::string_view op, std::string_view name, std::string_view rule, const Param& param) {
    std::string text(op);
    text += ": ";
    text += name;
    text += " must be ";
    text += rule;
    text += ", got ";
    text += param.text.empty() ? std::string("nothing") : param.text;
    return text;
}

}  // namespace

std::expected<std::int64_t, std::string> integer_at_least(const Call& call, std::size_t index, std::int64_t least,
                                                          std::string_view op, std::string_view name) {
    const Param& param = call.param(index);
    const std::string rule = least == 1 ? "a positive integer" : "an integer of at least " + std::to_string(least);
    if (!param.is_number || !std::isfinite(param.number)) return std::unexpected(message(op, name, rule, param));
    // Beyond 2^62 every window covers the whole panel; the clamp keeps the cast defined.
    const double floored = std::min(std::floor(param.number), 4.0e18);
    if (floored < static_cast<double>(least)) return std::unexpected(message(op, name, rule, param));
    return static_cast<std::int64_t>(floored);
}

std::expected<std::size_t, std::string> window_length(const Call& call, std::string_view op, std::size_t index,
                                                      std::string_view name) {
    const auto d = integer_at_least(call, index, 1, op, name);
    if (!d) return std::unexpected(d.error());
    return static_cast<std::size_t>(*d);
}

std::expected<double, std::string> finite_number(const Call& call, std::size_t index, std::string_view op,
                                                 std::string_view name) {
    const Param& param = call.param(index);
    if (!param.is_number || !std::isfinite(param.number))
        return std::unexpected(message(op, name, "a finite number", param));
    return param.number;
}

void fill_nan(double* out, std::size_t cells) { std::fill(out, out + cells, NaN); }

std::size_t strip_width(std::size_t rows, std::size_t fields) {
    // Most of a core's 2 MB second-level cache for the kept aggregates.
    constexpr std::size_t budget = std::size_t{1} << 21;
    const std::size_t lanes = budget / (rows * fields * sizeof(double));
    return std::clamp<std::size_t>(lanes / 8 * 8, 16, 1024);
}

}  // namespace zephlar::evaluate::ts
