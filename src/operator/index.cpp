/*
 * Fills the name index by linear probing. Each definition goes into the first empty slot from its
 * hash's slot, and index_operators throws when a name appears twice.
 */
#include "operator/index.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace zephlar {

bool OperatorIndex::insert(const Operator* op) {
    const std::uint32_t h = hash(op->name);
    // The loop stops only at an empty slot or a match. The index keeps pointers into `operators`,
    // so the span must outlive it.
    for (std::size_t i = h & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
        Slot& slot = slots_[i];
        if (slot.op == nullptr) {
            slot = {h, op};
            return true;
        }
        if (slot.hash == h && slot.op->name == op->name) return false;
    }
}

OperatorIndex index_operators(std::span<const Operator> operators) {
    OperatorIndex index;
    for (const Operator& op : operators) {
        if (!index.insert(&op)) throw std::logic_error("duplicate operator name: " + std::string(op.name));
    }
    return index;
}

}  // namespace zephlar
