#include "evaluate/group_ids.h"

#include <algorithm>
#include <bit>

namespace zephlar::evaluate {

namespace {

// The splitmix64 finalizer: ids are often small integers, whose keys differ only in a few high
// bits, so every bit of the key must reach the low bits the table indexes by.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

GroupSlots::GroupSlots(std::size_t instruments) {
    // At most `instruments` groups a row, in a table at least twice that size: probes stay short.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * instruments));
    table_.assign(capacity, Entry{0, 0});
    mask_ = capacity - 1;
    keys_.reserve(instruments);
}

void GroupSlots::clear() {
    keys_.clear();
    if (++row_ == 0) {
        for (Entry& entry : table_) entry.row = 0;
        row_ = 1;
    }
}

std::uint32_t GroupSlots::slot(std::uint64_t a, std::uint64_t b) {
    for (std::size_t at = mix(a ^ mix(b + 0x9e3779b97f4a7c15ULL)) & mask_;; at = (at + 1) & mask_) {
        Entry& entry = table_[at];
        if (entry.row != row_) {
            entry = Entry{static_cast<std::uint32_t>(keys_.size()), row_};
            keys_.push_back({a, b});
            return entry.slot;
        }
        if (keys_[entry.slot].a == a && keys_[entry.slot].b == b) return entry.slot;
    }
}

void Members::map(const Frame& frame, const double* ids, std::size_t t) {
    groups.clear();
    const std::size_t n = frame.instruments, base = t * n;
    for (std::size_t i = 0; i < n; ++i) {
        const double id = ids[base + i];
        slot[i] = has_group(id) && frame.in(base + i) ? groups.slot(ordered_key(id)) : NO_SLOT;
    }
}

}  // namespace zephlar::evaluate
