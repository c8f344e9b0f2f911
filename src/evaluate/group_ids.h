// Group ids read from a float64 matrix, and the numbering of one row's distinct groups.
//
// NaN and -1 mean no group; any other value is an id, equal values (+0 == -0) one group.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "evaluate/kernel.h"
#include "evaluate/reduce.h"

namespace zephlar::evaluate {

inline bool has_group(double id) { return !std::isnan(id) && id != -1; }

inline constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();

// Numbers the distinct groups of a row 0, 1, ... in the order they are first met: a hash table of
// their keys (one id's `ordered_key`, or two for a pair of ids), kept from row to row so that a
// new row costs no allocation and no clearing.
class GroupSlots {
public:
    explicit GroupSlots(std::size_t instruments);

    // Forgets the groups of the previous row.
    void clear();
    // The slot of the group keyed (a, b), a new group taking the next one.
    std::uint32_t slot(std::uint64_t a, std::uint64_t b = 0);
    std::size_t size() const { return keys_.size(); }
    // The key of the group in slot s.
    std::uint64_t first(std::uint32_t s) const { return keys_[s].a; }
    std::uint64_t second(std::uint32_t s) const { return keys_[s].b; }

private:
    struct Key {
        std::uint64_t a, b;
    };
    // A table entry names a slot; the key is read from keys_, so the table stays small.
    struct Entry {
        std::uint32_t slot;
        std::uint32_t row;  // the row the entry belongs to; any other row's entry is free
    };
    std::vector<Entry> table_;
    std::vector<Key> keys_;  // by slot
    std::size_t mask_;
    std::uint32_t row_ = 0;
};

// One row's members, the instruments in the universe with a group on that date, with their slots.
struct Members {
    GroupSlots groups;
    std::vector<std::uint32_t> slot;  // per instrument; NO_SLOT for a cell that is no member

    explicit Members(std::size_t instruments) : groups(instruments), slot(instruments) {}

    // Maps row t of the grouping `ids` (dates × instruments).
    void map(const Frame& frame, const double* ids, std::size_t t);
    std::size_t count() const { return groups.size(); }
};

}  // namespace zephlar::evaluate
