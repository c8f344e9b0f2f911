#include "evaluate/windows.h"

#include <algorithm>
#include <atomic>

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

std::size_t strip_width(std::size_t d, std::size_t fields, const Frame& frame) {
    // Somewhat more than a core's 2 MB second-level cache: the suffixes a block reads last may come
    // from the third level, which costs less than the narrower strips that would avoid it (a strip's
    // row spans fewer lines per page, and every page costs a translation).
    constexpr std::size_t budget = std::size_t{3} << 20;
    const std::size_t per_lane = ((d + 2) * fields + d) * sizeof(double);
    std::size_t width = std::clamp<std::size_t>(budget / per_lane / 8 * 8, 64, 4096);
    if (frame.threads > 1) {
        // Four strips per thread at least, so that threads finish together.
        const std::size_t share = (frame.instruments + 4 * frame.threads - 1) / (4 * frame.threads);
        width = std::min(width, std::max<std::size_t>((share + 7) / 8 * 8, 64));
    }
    return width;
}

namespace {

Isa widest_supported() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
    return Isa::Baseline;
}

std::atomic<Isa>& isa_limit() {
    static std::atomic<Isa> limit{Isa::Avx512};
    return limit;
}

}  // namespace

Isa vector_isa() {
    static const Isa supported = widest_supported();
    return std::min(supported, isa_limit().load(std::memory_order_relaxed));
}

void limit_vector_isa(Isa widest) { isa_limit().store(widest, std::memory_order_relaxed); }

}  // namespace zephlar::evaluate::ts
