// The element-wise transforms: bucket, clamp and tail.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "evaluate/arguments.h"
#include "evaluate/elementwise.h"
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

namespace {

using elementwise::map;

// The bounds b_0 < ... < b_K of bucket: a list as given, or a range's evenly spaced points
// b_k = start + ((end - start) * k) / K, computed in that order so that b_K is exactly end.
struct Bounds {
    std::vector<double> points;  // b_0 ... b_K; empty for a range too long to hold
    double start = 0, width = 0;
    std::int64_t count = 0;      // K
    bool even = false;           // from a range

    double at(std::int64_t k) const {
        return points.empty() ? start + (width * static_cast<double>(k)) / static_cast<double>(count)
                              : points[static_cast<std::size_t>(k)];
    }
};

// A range with more bounds than this computes each bound when it is read.
constexpr std::int64_t HELD_BOUNDS = std::int64_t{1} << 20;

// An option of bucket is unset when left out or NaN.
bool unset(const Param& param) {
    if (!param.given) return true;
    if (param.is_number) return std::isnan(param.number);
    const auto values = parse_number_list(param.text, "bucket");
    return values && values->size() == 1 && std::isnan(values->front());
}

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The bounds of `range="start,end,step"`: K is the integer nearest (end - start) / step, halves
// up, at least 1.
std::expected<Bounds, std::string> range_bounds(const Param& param) {
    const auto values = number_list(param, "bucket range");
    if (!values) return fail(values.error());
    const std::vector<double>& v = *values;
    if (v.size() != 3) return fail("bucket: range must be \"start,end,step\"");
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
        return fail("bucket: range's start, end and step must be finite numbers");
    }
    if (!(v[2] > 0)) return fail("bucket: range's step must be positive");
    if (!(v[1] > v[0])) return fail("bucket: range's end must be greater than its start");
    Bounds bounds;
    bounds.start = v[0];
    bounds.width = v[1] - v[0];
    const double steps = std::round(bounds.width / v[2]);
    // Ids are float64 cells: every id up to K + 2 must be an exact integer.
    if (!std::isfinite(bounds.width) || !(steps <= 0x1p52)) return fail("bucket: range gives too many buckets");
    bounds.count = steps < 1 ? 1 : static_cast<std::int64_t>(steps);
    bounds.even = true;
    if (bounds.count <= HELD_BOUNDS) {
        bounds.points.resize(static_cast<std::size_t>(bounds.count) + 1);
        for (std::int64_t k = 0; k <= bounds.count; ++k) {
            bounds.points[static_cast<std::size_t>(k)] =
                bounds.start + (bounds.width * static_cast<double>(k)) / static_cast<double>(bounds.count);
        }
    }
    return bounds;
}

std::expected<Bounds, std::string> list_bounds(const Param& param) {
    auto values = number_list(param, "bucket buckets");
    if (!values) return fail(values.error());
    if (values->size() < 2) return fail("bucket: buckets needs at least two bounds");
    for (std::size_t k = 0; k < values->size(); ++k) {
        if (!std::isfinite((*values)[k]) || (k > 0 && !((*values)[k] > (*values)[k - 1]))) {
            return fail("bucket: buckets must be strictly increasing numbers");
        }
    }
    Bounds bounds;
    bounds.count = static_cast<std::int64_t>(values->size()) - 1;
    bounds.points = std::move(*values);
    return bounds;
}

// The id of x: 0 below b_0, j for [b_{j-1}, b_j) (the last bucket closed), K + 1 above b_K.
double bucket_of(const Bounds& b, double x, bool skip_both, double nan_id) {
    if (std::isnan(x)) return nan_id;
    const std::int64_t k_max = b.count;
    if (x < b.at(0)) return skip_both ? NaN : 0.0;
    const double top = b.at(k_max);
    if (x > top) return skip_both ? NaN : static_cast<double>(k_max + 1);
    if (x == top) return static_cast<double>(k_max);
    // Keep b_lo <= x < b_hi while narrowing; the computed bounds never decrease. Evenly spaced
    // bounds put x next to its place at once, up to the rounding of the bounds.
    std::int64_t lo = 0, hi = k_max;
    if (b.even) {
        const double place = std::floor((x - b.start) / b.width * static_cast<double>(k_max));
        const std::int64_t guess =
            place < 1 ? 0 : place >= static_cast<double>(k_max) ? k_max - 1 : static_cast<std::int64_t>(place);
        const std::int64_t near_lo = guess > 0 ? guess - 1 : 0, near_hi = guess + 2 < k_max ? guess + 2 : k_max;
        if (b.at(near_lo) <= x && x < b.at(near_hi)) {
            lo = near_lo;
            hi = near_hi;
        }
    }
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (b.at(mid) <= x) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return static_cast<double>(lo + 1);
}

enum class MaskRule { Number, Mean, NearestBound };

}  // namespace

Status kernel_BUCKET(const Call& call) {
    if (auto ok = expect_params(call, 4, "bucket"); !ok) return ok;
    const Param& range = call.param(0);
    const Param& buckets = call.param(1);
    const bool has_range = !unset(range), has_buckets = !unset(buckets);
    if (has_range == has_buckets) return fail("bucket: give exactly one of range and buckets");
    auto bounds = has_range ? range_bounds(range) : list_bounds(buckets);
    if (!bounds) return std::unexpected(bounds.error());
    const bool skip_both = flag(call.param(2));
    const double nan_id = flag(call.param(3)) ? static_cast<double>(bounds->count + 2) : NaN;
    const Bounds& b = *bounds;
    return map<1>(call, [&b, skip_both, nan_id](double x) { return bucket_of(b, x, skip_both, nan_id); });
}

Status kernel_CLAMP(const Call& call) {
    if (auto ok = expect_params(call, 4, "clamp"); !ok) return ok;
    const auto lower = number(call.param(0), "clamp lower");
    if (!lower) return std::unexpected(lower.error());
    const auto upper = number(call.param(1), "clamp upper");
    if (!upper) return std::unexpected(upper.error());
    const double lo = *lower, hi = *upper;
    if (!(lo <= hi)) return fail("clamp: lower must not be above upper");
    if (!flag(call.param(2))) {
        return map<1>(call, [lo, hi](double x) { return x < lo ? lo : x > hi ? hi : x; });
    }

    const Param& mask_param = call.param(3);
    MaskRule rule = MaskRule::Number;
    double mask = NaN;  // left out: NaN
    if (mask_param.given && mask_param.is_number) {
        mask = mask_param.number;
    } else if (mask_param.given) {
        const std::string word = lower_word(mask_param);
        if (word == "mean") {
            rule = MaskRule::Mean;
        } else if (word == "nearest_bound") {
            rule = MaskRule::NearestBound;
        } else {
            const auto value = number(mask_param, "clamp mask");
            if (!value) return fail("clamp: mask must be a number, nan, mean or nearest_bound");
            mask = *value;
        }
    }
    const auto inside = [lo, hi](double x) { return lo <= x && x <= hi; };
    switch (rule) {
        case MaskRule::Number:
            return map<1>(call, [=](double x) { return inside(x) ? mask : x; });
        case MaskRule::Mean: {
            const double middle = (lo + hi) / 2;
            return map<1>(call, [=](double x) { return inside(x) ? middle : x; });
        }
        case MaskRule::NearestBound:
            return map<1>(call, [=](double x) { return !inside(x) ? x : x - lo <= hi - x ? lo : hi; });
    }
    return {};
}

Status kernel_TAIL(const Call& call) {
    if (auto ok = expect_params(call, 3, "tail"); !ok) return ok;
    const auto lower = number(call.param(0), "tail lower");
    if (!lower) return std::unexpected(lower.error());
    const auto upper = number(call.param(1), "tail upper");
    if (!upper) return std::unexpected(upper.error());
    const auto newval = number(call.param(2), "tail newval");
    if (!newval) return std::unexpected(newval.error());
    const double lo = *lower, hi = *upper, replacement = *newval;
    return map<1>(call, [=](double x) { return lo < x && x < hi ? replacement : x; });
}

}  // namespace zephlar::evaluate
