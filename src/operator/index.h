// The operator index: operator names to their definitions, which the registry looks every call up
// in. Internal to the operator stage and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "operator/operator.h"

namespace zephlar {

// Name to definition: an open-addressing table with a cheap hash, since every call in every alpha
// is looked up. Keys view the definitions' own names.
class OperatorIndex {
public:
    const Operator* find(std::string_view name) const;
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

}  // namespace zephlar
