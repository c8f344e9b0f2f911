// A stable sort by a double key that is never negative nor NaN, linear in the count.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zephlar::evaluate {

// Sorts `items` by key(item), a double that is never negative nor NaN, keeping items of equal
// keys in their order. The bits of such doubles, read as integers, order as the values do, so
// the items are sorted by a byte of those bits at a time from the lowest (a pass is skipped when
// every key has the same byte there): linear in the count, where a comparison sort is not.
template <class T, class Key>
void sort_by_key(std::vector<T>& items, std::vector<T>& spare, Key key) {
    const std::size_t n = items.size();
    if (n < 256) {
        std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
        return;
    }
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (const T& item : items) {
        const auto bits = std::bit_cast<std::uint64_t>(key(item));
        for (std::size_t b = 0; b < 8; ++b) ++counts[b][(bits >> (8 * b)) & 0xff];
    }
    spare.resize(n);
    for (std::size_t b = 0; b < 8; ++b) {
        std::array<std::uint32_t, 256>& offset = counts[b];
        if (offset[(std::bit_cast<std::uint64_t>(key(items[0])) >> (8 * b)) & 0xff] == n) continue;
        std::uint32_t sum = 0;
        for (std::uint32_t& c : offset) sum += std::exchange(c, sum);
        for (const T& item : items) spare[offset[(std::bit_cast<std::uint64_t>(key(item)) >> (8 * b)) & 0xff]++] = item;
        items.swap(spare);
    }
}

}  // namespace zephlar::evaluate
