#include "evaluate/reduce.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zephlar::evaluate {

namespace {

// Below this many values a comparison sort beats the radix passes and their bucket tables.
constexpr std::size_t RADIX_FROM = 256;
constexpr unsigned DIGIT_BITS = 11;
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
constexpr unsigned DIGITS = (64 + DIGIT_BITS - 1) / DIGIT_BITS;

}  // namespace

Ranker::Ranker(std::size_t capacity)
    : keys_(capacity), keys_spare_(capacity), positions_(capacity), positions_spare_(capacity),
      pairs_(std::min(capacity, RADIX_FROM)), counts_(DIGITS * BUCKETS) {}

void Ranker::rank(std::span<const double> values, double* ranks) {
    const std::size_t n = values.size();
    for (std::size_t k = 0; k < n; ++k) {
        keys_[k] = ordered_key(values[k]);
        positions_[k] = static_cast<std::uint32_t>(k);
    }
    sort(n);
    // A run of equal keys [i, j] holds positions i + 1 ... j + 1, whose mean is (i + j + 2) / 2.
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && keys_[j + 1] == keys_[i]) ++j;
        const double r = static_cast<double>(i + j + 2) * 0.5;
        for (std::size_t k = i; k <= j; ++k) ranks[positions_[k]] = r;
        i = j + 1;
    }
}

// Sorts keys_[0, n) with positions_ alongside: least significant digit first, each pass stable,
// skipping a digit that all keys share.
void Ranker::sort(std::size_t n) {
    if (n < RADIX_FROM) {
        for (std::size_t k = 0; k < n; ++k) pairs_[k] = {keys_[k], positions_[k]};
        std::sort(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t k = 0; k < n; ++k) std::tie(keys_[k], positions_[k]) = pairs_[k];
        return;
    }

    std::fill(counts_.begin(), counts_.end(), 0u);
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t key = keys_[k];
        for (unsigned d = 0; d < DIGITS; ++d, key >>= DIGIT_BITS) ++counts_[d * BUCKETS + (key & (BUCKETS - 1))];
    }
    std::uint64_t* keys = keys_.data();
    std::uint64_t* keys_out = keys_spare_.data();
    std::uint32_t* positions = positions_.data();
    std::uint32_t* positions_out = positions_spare_.data();
    for (unsigned d = 0; d < DIGITS; ++d) {
        const unsigned shift = d * DIGIT_BITS;
        std::uint32_t* count = counts_.data() + d * BUCKETS;
        if (count[(keys[0] >> shift) & (BUCKETS - 1)] == n) continue;
        std::uint32_t offset = 0;
        for (std::size_t b = 0; b < BUCKETS; ++b) offset += std::exchange(count[b], offset);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t at = count[(keys[k] >> shift) & (BUCKETS - 1)]++;
            keys_out[at] = keys[k];
            positions_out[at] = positions[k];
        }
        std::swap(keys, keys_out);
        std::swap(positions, positions_out);
    }
    if (keys != keys_.data()) {
        std::copy_n(keys, n, keys_.data());
        std::copy_n(positions, n, positions_.data());
    }
}

}  // namespace zephlar::evaluate
