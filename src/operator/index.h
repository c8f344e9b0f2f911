// The operator index: operator names to their definitions, which the registry looks every call up
// in. Internal to the operator stage and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "operator/operator.h"

namespace zephlar {

// Name to definition: an open-addressing table with a cheap hash, since every call in every alpha
// is looked up. Keys view the definitions' own names.
class OperatorIndex {
public:
    const Operator* find(std::string_view name) const;  // null when absent
    // False when the name is present already.
    bool insert(const Operator* op);

private:
    static constexpr std::size_t SLOTS = 512;  // a power of two, well above the catalogue's size
    static std::uint32_t hash(std::string_view name);

    struct Slot {
        std::uint32_t hash = 0;
        const Operator* op = nullptr;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(SLOTS);
};

// Indexes `operators` by name. A repeated name is a defect of the catalogue, not of any input: it
// raises std::logic_error("duplicate operator name: <name>"), which the Python layer reports as
// an exception.
OperatorIndex index_operators(std::span<const Operator> operators);

// Inline, as every call of every alpha is looked up.

// Mixes the length with the first and the last eight bytes: a handful of instructions whatever the
// name, and no two names of the catalogue collide.
inline std::uint32_t OperatorIndex::hash(std::string_view name) {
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

inline const Operator* OperatorIndex::find(std::string_view name) const {
    const std::uint32_t h = hash(name);
    for (std::size_t i = h & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
        const Slot& slot = slots_[i];
        if (slot.op == nullptr) return nullptr;
        if (slot.hash == h && slot.op->name == name) return slot.op;
    }
}

}  // namespace zephlar
