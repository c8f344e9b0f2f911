#include "evaluate/reduce.h"

#include <algorithm>
#include <utility>

namespace zephlar::evaluate {

namespace {

// Below this many values a comparison sort of the words beats the radix passes and their tables.
constexpr std::size_t RADIX_FROM = 192;
// The key's top bits in three digits: bits 34-43, 44-53 and 54-63.
constexpr unsigned DIGIT_BITS = 10, DIGITS = 3;
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
// A run sharing its top bits that is longer than this is sorted, not insertion-sorted.
constexpr std::size_t SHORT_RUN = 16;

}  // namespace

Ranker::Ranker(std::size_t capacity)
    : keys_(capacity), packed_(capacity), spare_(capacity), counts_(DIGITS * BUCKETS) {}

// Sorts the words by the keys' top bits (positions, the low bits, break ties): least significant
// digit first, each pass stable, a digit that every word shares skipped.
void Ranker::sort(std::span<const double> values) {
    const std::size_t n = values.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t key = ordered_key(values[k]);
        keys_[k] = key;
        packed_[k] = (key & HIGH) | k;
    }
    if (n < RADIX_FROM) {
        std::sort(packed_.begin(), packed_.begin() + static_cast<std::ptrdiff_t>(n));
        return;
    }
    std::fill(counts_.begin(), counts_.end(), 0u);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t high = packed_[k] >> POSITION_BITS;
        ++counts_[high & (BUCKETS - 1)];
        ++counts_[BUCKETS + ((high >> DIGIT_BITS) & (BUCKETS - 1))];
        ++counts_[2 * BUCKETS + (high >> (2 * DIGIT_BITS))];
    }
    std::uint64_t* from = packed_.data();
    std::uint64_t* to = spare_.data();
    for (unsigned d = 0; d < DIGITS; ++d) {
        const unsigned shift = POSITION_BITS + d * DIGIT_BITS;
        std::uint32_t* count = counts_.data() + d * BUCKETS;
        if (count[(from[0] >> shift) & (BUCKETS - 1)] == n) continue;
        std::uint32_t offset = 0;
        for (std::size_t b = 0; b < BUCKETS; ++b) offset += std::exchange(count[b], offset);
        for (std::size_t k = 0; k < n; ++k) to[count[(from[k] >> shift) & (BUCKETS - 1)]++] = from[k];
        std::swap(from, to);
    }
    if (from != packed_.data()) std::copy_n(from, n, packed_.data());
}

// Orders packed_[begin, end), whose top bits are equal, by the full keys of their positions.
void Ranker::order_run(std::size_t begin, std::size_t end) {
    const auto key = [this](std::uint64_t word) { return keys_[word & LOW]; };
    std::uint64_t* run = packed_.data() + begin;
    const std::size_t size = end - begin;
    if (size > SHORT_RUN) {
        std::sort(run, run + size, [&](std::uint64_t a, std::uint64_t b) { return key(a) < key(b); });
        return;
    }
    for (std::size_t k = 1; k < size; ++k) {
        const std::uint64_t word = run[k];
        std::size_t at = k;
        for (; at > 0 && key(run[at - 1]) > key(word); --at) run[at] = run[at - 1];
        run[at] = word;
    }
}

}  // namespace zephlar::evaluate
