// The plan of a batch: one node per distinct computation over the panel, shared by every alpha
// that reads it.
//
// A node is keyed by a hash of what it computes: a field by its name, a number by its bits, a call
// by its kernel, its parameters and its inputs' keys. Alphas are planned from their canonical
// (level-2) trees, with a variable read through to the value assigned to it, so one subtree written
// in two ways, or in two alphas, is one node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast/expression.h"
#include "evaluate/evaluate.h"
#include "normal/normal.h"

namespace zephlar::evaluate {

struct PlanNode {
    enum class Kind : std::uint8_t {
        Field,   // a panel field, read in place
        Number,  // a number in every cell, not stored
        Fill,    // a number stored in every cell, for a kernel that reads matrices only
        Call,    // a kernel's result
    };
    Kind kind = Kind::Number;
    const Field* field = nullptr;        // Field
    double number = 0;                   // Number, Fill
    const KernelRow* row = nullptr;      // Call
    std::vector<std::uint32_t> inputs;   // Call: nodes, in positional order
    std::vector<Param> params;           // Call

    bool stored() const { return kind == Kind::Fill || kind == Kind::Call; }
    bool is_vector() const { return kind == Kind::Field && field->kind == Field::Kind::Vector; }
};

// Why an alpha cannot be planned. `name` is the data field at fault, when one is, so that the
// error can be placed where the alpha's text reads it.
struct PlanError {
    std::string message;
    std::string name;
};

class Planner {
public:
    Planner(const Panel& panel, std::span<const Placeholder> placeholders)
        : panel_(panel), placeholders_(placeholders) {}

    // Adds the nodes of `canonical` (an alpha in normal form) and returns its root: a node whose
    // value is a matrix (a number is filled, a vector is an error).
    std::expected<std::uint32_t, PlanError> add(const Alpha& canonical);

    std::vector<PlanNode>& nodes() { return nodes_; }
    const std::vector<PlanNode>& nodes() const { return nodes_; }

private:
    // What a node of the tree stands for: a plan node, a literal (for a constant position), or both.
    struct Meaning {
        std::uint32_t node = NONE;
        bool literal = false;
        Param param;
    };
    static constexpr std::uint32_t NONE = 0xffffffffu;

    std::expected<Meaning, PlanError> meaning(Expr e, std::span<const Meaning> tree_meanings);
    std::expected<Meaning, PlanError> call(const KernelRow& row, const Operator& op, Expr e,
                                           std::span<const Meaning> tree_meanings,
                                           std::span<const Expr> args);
    std::uint32_t intern(PlanNode node, Hash128 key);
    std::uint32_t field_node(std::string_view name, const Field* field);
    std::uint32_t number_node(double value);
    std::uint32_t fill_node(double value);

    const Panel& panel_;
    std::span<const Placeholder> placeholders_;
    std::vector<PlanNode> nodes_;
    std::vector<Hash128> keys_;  // per node
    struct KeyHash {
        std::size_t operator()(const Hash128& h) const { return static_cast<std::size_t>(h.low); }
    };
    std::unordered_map<Hash128, std::uint32_t, KeyHash> index_;
};

}  // namespace zephlar::evaluate
