// What both ways of building an alpha share: operator precedence, the check of one call, the signal
// check, and the scratch memory a thread reuses from parse to parse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ast/expression.h"
#include "field/field.h"
#include "peg/peg.h"

namespace zephlar::build {

// Binding powers. Prefix operators bind loosest of all, so a prefix takes in every infix operator
// that follows it ("-a + b" is the negation of a + b).
inline constexpr int PREFIX_POWER = 10;
inline constexpr int OR_POWER = 20;
inline constexpr int AND_POWER = 30;
inline constexpr int COMPARISON_POWER = 40;
inline constexpr int ADDITIVE_POWER = 50;
inline constexpr int MULTIPLICATIVE_POWER = 60;

// The infix operator an operator's text stands for, and its binding power.
inline BinaryOp binary_op(std::string_view text) {
    switch (text[0]) {
        case '|': return BinaryOp::Or;
        case '&': return BinaryOp::And;
        case '=': return BinaryOp::Equal;
        case '!': return BinaryOp::NotEqual;
        case '>': return text.size() == 2 ? BinaryOp::GreaterEqual : BinaryOp::Greater;
        case '<': return text.size() == 2 ? BinaryOp::LessEqual : BinaryOp::Less;
        case '+': return BinaryOp::Add;
        case '-': return BinaryOp::Subtract;
        case '*': return BinaryOp::Multiply;
        default: return BinaryOp::Divide;
    }
}

inline int power(BinaryOp op) {
    switch (op) {
        case BinaryOp::Or: return OR_POWER;
        case BinaryOp::And: return AND_POWER;
        case BinaryOp::Add:
        case BinaryOp::Subtract: return ADDITIVE_POWER;
        case BinaryOp::Multiply:
        case BinaryOp::Divide: return MULTIPLICATIVE_POWER;
        default: return COMPARISON_POWER;
    }
}

// The prefix operator "+", "-" or "!".
inline UnaryOp unary_op(char c) { return c == '+' ? UnaryOp::Positive : c == '-' ? UnaryOp::Negative : UnaryOp::Not; }

struct PendingOp {
    bool prefix;
    std::uint8_t op;  // UnaryOp or BinaryOp code
    int power;
};

// Memory one thread reuses from parse to parse, so that a typical parse allocates only what its
// result keeps. What a very large text made it grow to is given back afterwards.
struct Workspace {
    std::vector<std::uint32_t> open_brackets;
    peg::NodeBuffer parse_nodes;
    // Stacks shared by every nesting level of the builders: each level works above the base it
    // found.
    std::vector<NodeId> values;
    std::vector<PendingOp> ops;
    std::vector<NodeId> call_args;
    std::vector<KwArg> call_kw_args;
    std::unordered_set<std::string> keywords;  // those of one call, once it has given very many
    std::vector<const ValueKind*> kinds;   // the kinds of one call's arguments
    std::vector<ValueKind> constant_kinds;  // those of its constant arguments

    static Workspace& of_this_thread();
    void release_if_large();
};

// Folds operands and operators, given in source order, into a tree by binding power, with explicit
// stacks so that neither long chains nor long runs of prefixes recurse. Reducing an operator as
// soon as one of lower or equal power follows makes every infix operator left-associative; a
// prefix, bound loosest, is reduced only at the end.
class Folder {
public:
    Folder(Tree& tree, Workspace& workspace)
        : tree_(tree), values_(workspace.values), ops_(workspace.ops), values_base_(values_.size()), ops_base_(ops_.size()) {}
    ~Folder() {
        values_.resize(values_base_);
        ops_.resize(ops_base_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    void prefix(UnaryOp op) { ops_.push_back({true, static_cast<std::uint8_t>(op), PREFIX_POWER}); }
    void operand(NodeId id) { values_.push_back(id); }
    void infix(BinaryOp op) {
        const int p = power(op);
        while (ops_.size() > ops_base_ && ops_.back().power >= p) reduce();
        ops_.push_back({false, static_cast<std::uint8_t>(op), p});
    }
    NodeId finish() {
        while (ops_.size() > ops_base_) reduce();
        return values_.back();
    }

private:
    void reduce() {
        const PendingOp op = ops_.back();
        ops_.pop_back();
        const NodeId right = values_.back();
        if (op.prefix) {
            values_.back() = tree_.add_unary(static_cast<UnaryOp>(op.op), right);
            return;
        }
        values_.pop_back();
        values_.back() = tree_.add_binary(static_cast<BinaryOp>(op.op), values_.back(), right);
    }

    Tree& tree_;
    std::vector<NodeId>& values_;
    std::vector<PendingOp>& ops_;
    std::size_t values_base_, ops_base_;
};

// Checks one call: nothing when it is acceptable (or the operator unknown), otherwise the message
// "operator `name` check failed: ...". An argument whose kind cannot be inferred stands as the kind
// the operator expects in its place.
std::optional<std::string> check_operation(std::string_view name, const Tree& tree, std::span<const NodeId> args,
                                           std::span<const KwArg> kw_args, Workspace& workspace);

// Whether `keyword` is among `earlier`, the keywords one call has given so far; called once for
// each keyword in turn. A call gives few keywords and they are searched in a line; past a few a
// set takes over, so that a call with very many stays linear.
bool repeats(std::span<const KwArg> earlier, std::string_view keyword, Workspace& workspace);

// Nothing when the signal is matrix-compatible or its kind unknown; otherwise the message.
std::optional<std::string> check_signal(Expr signal);

}  // namespace zephlar::build
