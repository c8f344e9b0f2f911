#include "operator/index.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace zephlar {

// Mixes the length with the first and the last eight bytes: a handful of instructions whatever the
// name, and no two names of the catalogue collide.
std::uint32_t OperatorIndex::hash(std::string_view name) {
    std::uint64_t head = 0, tail = 0;
    if (name.size() >= 8) {
        std::memcpy(&head, name.data(), 8);
        std::memcpy(&tail, name.data() + name.size() - 8, 8);
    } else {
        std::memcpy(&head, name.data(), name.size());
    }
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ name.size();
    return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
}

const Operator* OperatorIndex::find(std::string_view name) const {
    const std::uint32_t h = hash(name);
    for (std::size_t i = h & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
        const Slot& slot = slots_[i];
        if (slot.op == nullptr) return nullptr;
        if (slot.hash == h && slot.op->name == name) return slot.op;
    }
}

bool OperatorIndex::insert(const Operator* op) {
    const std::uint32_t h = hash(op->name);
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
