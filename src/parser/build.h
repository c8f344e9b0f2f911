// What both ways of building an alpha share: operator precedence, the check of one call, the signal
// check, and the scratch memory a thread reuses from parse to parse.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ast/expression.h"
#include "field/field.h"
#include "peg/peg.h"

namespace zephlar {

// The kind of an expression as far as it is known without the data, or nothing.
std::optional<ValueKind> infer_kind(Expr e);

}  // namespace zephlar

namespace zephlar::parsing {

// Prefix operators bind loosest of all, so a prefix takes in every infix operator that follows it
// ("-a + b" is the negation of a + b).
inline constexpr int PREFIX_POWER = 10;
static_assert(std::ranges::all_of(BINARY_OPS, [](const OperatorSpelling& op) { return op.power > PREFIX_POWER; }));

// The infix operator a text begins with, found by its first character and, for the two-character
// operators, its second; `length` 0 when the text begins with none.
struct Infix {
    BinaryOp op;
    std::size_t length;
};

namespace detail {
struct InfixTable {
    std::array<std::uint8_t, 256> one{};     // BinaryOp + 1 of the one-character operator, or 0
    std::array<std::uint8_t, 256> two{};     // BinaryOp + 1 of the two-character operator, or 0
    std::array<char, 256> second{};          // the second character of that operator
};
inline constexpr InfixTable INFIX = [] {
    InfixTable table;
    for (std::size_t i = 0; i < std::size(BINARY_OPS); ++i) {
        const std::string_view t = BINARY_OPS[i].text;
        const auto first = static_cast<unsigned char>(t[0]);
        auto& slot = t.size() == 1 ? table.one[first] : table.two[first];
        // Two operators of one length may not share a first character, nor may one be longer.
        if (slot != 0 || t.size() > 2) throw "the infix operators cannot be told apart by this table";
        slot = static_cast<std::uint8_t>(i + 1);
        if (t.size() == 2) table.second[first] = t[1];
    }
    return table;
}();
}  // namespace detail

inline Infix infix_at(std::string_view text) {
    if (text.empty()) return {BinaryOp{}, 0};
    const auto first = static_cast<unsigned char>(text[0]);
    if (const std::uint8_t two = detail::INFIX.two[first]; two != 0 && text.size() > 1 && text[1] == detail::INFIX.second[first]) {
        return {static_cast<BinaryOp>(two - 1), 2};
    }
    if (const std::uint8_t one = detail::INFIX.one[first]; one != 0) return {static_cast<BinaryOp>(one - 1), 1};
    return {BinaryOp{}, 0};
}

// The infix operator an operator's text stands for.
inline BinaryOp binary_op(std::string_view text) { return infix_at(text).op; }

// Whether `c` is the text of a prefix operator.
inline constexpr bool is_prefix(char c) {
    return std::ranges::any_of(UNARY_OPS, [c](const OperatorSpelling& op) { return op.text[0] == c; });
}

// The prefix operator whose text is the character `c`.
inline UnaryOp unary_op(char c) {
    for (std::size_t i = 0; i < std::size(UNARY_OPS); ++i) {
        if (UNARY_OPS[i].text[0] == c) return static_cast<UnaryOp>(i);
    }
    return UnaryOp{};
}

struct PendingOp {
    bool prefix;
    std::uint8_t op;  // UnaryOp or BinaryOp code
    int power;
};
static_assert(sizeof(PendingOp) == 8);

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
    // What an alpha is built in. The last one recycled on this thread is kept, emptied, for the
    // next parse to build in.
    struct Storage {
        Tree tree;
        std::vector<Alpha::Assignment> assignments;
    };
    std::optional<Storage> spare;

    static Workspace& of_this_thread();
    void release_if_large();
    void keep_spare(Alpha&& alpha) noexcept;
    Storage take_spare();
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
        const int p = binding_power(op);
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

// Checks one call of `op`, the catalogue entry of `name` (null when unknown): nothing when it is
// acceptable (or the operator unknown), otherwise the message "operator `name` check failed: ...".
// An argument whose kind cannot be inferred stands as the kind the operator expects in its place.
std::optional<std::string> check_operation(const Operator* op, std::string_view name, const Tree& tree,
                                           std::span<const NodeId> args, std::span<const KwArg> kw_args,
                                           Workspace& workspace);

// Whether `keyword` is among `earlier`, the keywords one call has given so far; called once for
// each keyword in turn. A call gives few keywords and they are searched in a line; past a few a
// set takes over, so that a call with very many stays linear.
bool given_before(std::span<const KwArg> earlier, std::string_view keyword, Workspace& workspace);

// Nothing when the signal is matrix-compatible or its kind unknown; otherwise the message.
std::optional<std::string> check_signal(Expr signal);

}  // namespace zephlar::parsing
