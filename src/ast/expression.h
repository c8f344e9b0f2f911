// The expression tree of a parsed alpha.
//
// Trees are stored flat: the nodes of one tree (or of several, for an alpha) live in one vector in
// postorder, each node knowing how many nodes its subtree holds. A subtree is therefore a
// contiguous range ending at its root, a copy is a handful of vector copies, and release never
// recurses, however deep the tree. Operator chains of a million terms make trees a million levels
// deep, so nothing here or in any walk of a tree may depend on the call stack's depth.
//
// Nodes hold no positions and no kinds; the tree records what was written and nothing more.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "field/field.h"

namespace zephlar {

enum class BinaryOp : std::uint8_t {
#define ZEPHLAR_BINARY(MEMBER, TEXT, POWER) MEMBER,
#include "ast/operators.def"
};

enum class UnaryOp : std::uint8_t {
#define ZEPHLAR_UNARY(MEMBER, TEXT) MEMBER,
#include "ast/operators.def"
};

// What the table of ast/operators.def says of an operator: its text and, for an infix operator,
// its binding power, associativity and commutativity.
struct OperatorSpelling {
    std::string_view text;
    int power;
    bool associative = false, commutative = false;
};

inline constexpr OperatorSpelling BINARY_OPS[] = {
#define ZEPHLAR_INFIX(MEMBER, TEXT, POWER, ASSOCIATIVE, COMMUTATIVE) {TEXT, POWER, ASSOCIATIVE, COMMUTATIVE},
#include "ast/operators.def"
};
inline constexpr OperatorSpelling UNARY_OPS[] = {
#define ZEPHLAR_UNARY(MEMBER, TEXT) {TEXT, 0, false, false},
#include "ast/operators.def"
};

inline constexpr std::string_view spelling(BinaryOp op) { return BINARY_OPS[static_cast<std::size_t>(op)].text; }
inline constexpr std::string_view spelling(UnaryOp op) { return UNARY_OPS[static_cast<std::size_t>(op)].text; }
inline constexpr int binding_power(BinaryOp op) { return BINARY_OPS[static_cast<std::size_t>(op)].power; }
inline constexpr bool associative(BinaryOp op) { return BINARY_OPS[static_cast<std::size_t>(op)].associative; }
inline constexpr bool commutative(BinaryOp op) { return BINARY_OPS[static_cast<std::size_t>(op)].commutative; }

// The eight alternatives of an expression, in declaration order.
enum class ExprKind : std::uint8_t { Ternary, Binary, Unary, Operation, Constant, Placeholder, Variable, Group };

std::string_view name(BinaryOp op);
std::string_view name(UnaryOp op);
std::string_view name(ExprKind kind);

using NodeId = std::uint32_t;

class Expr;
struct Operator;

// Flat postorder storage of expression nodes. Builders append children before their parent; the
// last `n` complete subtrees on the vector become the children of the node appended next.
class Tree {
public:
    struct Node {
        ExprKind kind;
        std::uint8_t op;    // BinaryOp or UnaryOp code
        std::uint32_t size; // nodes in this subtree, the node itself included
        std::uint32_t a;    // Variable/Placeholder: offset into names_; Constant: index into constants_;
                            // Operation: index into operations_
        std::uint32_t b;    // Variable/Placeholder: name length
    };

    static_assert(sizeof(Node) == 16, "one node per operand and operator: keep them small");

    struct Operation {
        std::uint32_t name_offset, name_length;  // into names_
        std::uint32_t args_begin, args_count;    // into args_: the roots of the positional arguments
        std::uint32_t kw_begin, kw_count;        // into kw_args_, in the order written
        const Operator* callee;                  // its catalogue entry, when the builder looked it up
    };
    static_assert(sizeof(Operation) == 32);

    // Builders. Each returns the id of the node it appended.
    NodeId add_variable(std::string_view name);
    NodeId add_placeholder(std::string_view name);
    NodeId add_constant(Constant constant);
    NodeId add_unary(UnaryOp op, NodeId operand);
    NodeId add_group(NodeId inner);
    NodeId add_binary(BinaryOp op, NodeId left, NodeId right);
    NodeId add_ternary(NodeId cond, NodeId then_branch, NodeId else_branch);
    // `kw_args` are moved into the tree. `callee` is the operator's catalogue entry, if known.
    NodeId add_operation(std::string_view name, std::span<const NodeId> args, std::span<KwArg> kw_args,
                         const Operator* callee = nullptr);

    // Keeps a copy of the text the names about to be added are taken from: a name that is a slice
    // of that text is then stored as its place in the copy, not copied again.
    void adopt_source(std::string_view text);
    // Forgets the adopted text once building is done (its copy stays): the text may go away.
    void forget_source() { source_ = {}; }

    // Appends a copy of the subtree rooted at `root` of `source` and returns the copy's root.
    NodeId append_copy(const Tree& source, NodeId root);

    Expr operator[](NodeId id) const;
    std::size_t size() const { return nodes_.size(); }

    // Room for what a builder is about to add, so that building allocates once per table.
    struct Capacity {
        std::size_t nodes = 0, constants = 0, operations = 0, args = 0, kw_args = 0;
    };
    void reserve(const Capacity& capacity);
    // Empties the tree but keeps the room of its tables, for another alpha to be built in.
    void clear();
    // The bytes of that room.
    std::size_t capacity_bytes() const;

private:
    friend class Expr;

    std::uint32_t store_name(std::string_view name);
    NodeId push(Node node);

    std::vector<Node> nodes_;
    std::string names_;                  // the adopted source, then any other names, back to back
    std::string_view source_;            // the text whose copy begins names_
    std::vector<Constant> constants_;
    std::vector<Operation> operations_;
    std::vector<NodeId> args_;
    std::vector<KwArg> kw_args_;
};

// A read-only view of one node of a tree. Cheap to copy; valid while the tree lives.
class Expr {
public:
    Expr(const Tree* tree, NodeId id) : tree_(tree), id_(id) {}

    ExprKind kind() const { return node().kind; }
    NodeId id() const { return id_; }
    const Tree& tree() const { return *tree_; }
    std::uint32_t subtree_size() const { return node().size; }

    // Ternary
    Expr cond() const;
    Expr then_branch() const;
    Expr else_branch() const;
    // Binary
    Expr left() const;
    Expr right() const;
    BinaryOp binary_op() const { return static_cast<BinaryOp>(node().op); }
    // Unary and Group
    Expr expr() const { return child(id_ - 1); }
    UnaryOp unary_op() const { return static_cast<UnaryOp>(node().op); }
    // Operation: `name()` is the operator name; Variable, Placeholder: the name as written
    std::string_view name() const;
    std::size_t arg_count() const { return operation().args_count; }
    Expr arg(std::size_t i) const;
    std::span<const KwArg> kw_args() const;
    // The catalogue entry parse found for the operator; null for an unknown operator, or when the
    // tree's builder did not look it up.
    const Operator* callee() const { return operation().callee; }
    // Constant
    const Constant& constant() const { return tree_->constants_[node().a]; }

    // Skips any number of enclosing groups.
    Expr ungrouped() const;

private:
    const Tree::Node& node() const { return tree_->nodes_[id_]; }
    const Tree::Operation& operation() const { return tree_->operations_[node().a]; }
    Expr child(NodeId id) const { return Expr(tree_, id); }

    const Tree* tree_;
    NodeId id_;
};

// The accessors every walk of a tree calls, once per node: inline.
inline Expr Tree::operator[](NodeId id) const { return Expr(this, id); }

inline Expr Expr::right() const { return child(id_ - 1); }
inline Expr Expr::left() const {
    const NodeId right_id = id_ - 1;
    return child(right_id - tree_->nodes_[right_id].size);
}

inline std::string_view Expr::name() const {
    const Tree::Node& n = node();
    const char* names = tree_->names_.data();
    if (n.kind == ExprKind::Operation) {
        const Tree::Operation& op = operation();
        return {names + op.name_offset, op.name_length};
    }
    return {names + n.a, n.b};
}

inline Expr Expr::arg(std::size_t i) const {
    assert(i < arg_count());
    return child(tree_->args_[operation().args_begin + i]);
}

inline std::span<const KwArg> Expr::kw_args() const {
    const Tree::Operation& op = operation();
    return std::span<const KwArg>(tree_->kw_args_).subspan(op.kw_begin, op.kw_count);
}

inline Expr Expr::ungrouped() const {
    Expr e = *this;
    while (e.kind() == ExprKind::Group) e = e.expr();
    return e;
}

// The catalogue entry of the operator `call` names, or null for an unknown operator.
const Operator* look_up_operator(Expr call);

// The catalogue entry of the call `call`: the one its tree recorded (parse records every one it
// finds), else looked up by name, for a tree built without it; null for an unknown operator.
inline const Operator* operator_of(Expr call) {
    return call.callee() != nullptr ? call.callee() : look_up_operator(call);
}

// One expression that owns its tree alone.
class Expression {
public:
    Expression(Tree tree, NodeId root) : tree_(std::move(tree)), root_(root) { tree_.forget_source(); }

    // A deep copy of any expression, independent of its source.
    static Expression copy_of(Expr source);

    Expr view() const { return tree_[root_]; }

private:
    Tree tree_;
    NodeId root_;
};

// The free names of an alpha, filed by the kind expected where each is used. Each list holds a name
// at most once, at the place of its first use.
struct AlphaFields {
    std::vector<std::string> matrix;  // Matrix, and every kind that is not Vector or Group
    std::vector<std::string> vector;
    std::vector<std::string> group;

    friend bool operator==(const AlphaFields&, const AlphaFields&) = default;
};

// One parsed alpha: its assignments in source order and its signal, all in one tree.
class Alpha {
public:
    struct Assignment {
        std::string variable;  // the assigned name as written
        NodeId value;          // root of the right-hand side
    };

    Alpha() = default;
    Alpha(Tree tree, std::vector<Assignment> assignments, NodeId signal)
        : tree_(std::move(tree)), assignments_(std::move(assignments)), signal_(signal) {
        tree_.forget_source();
    }

    std::span<const Assignment> assignments() const { return assignments_; }
    Expr value(const Assignment& assignment) const { return tree_[assignment.value]; }
    Expr signal() const { return tree_[signal_]; }
    const Tree& tree() const { return tree_; }

    // The data fields the alpha reads: every variable no assignment of the alpha defines, and
    // every placeholder.
    AlphaFields fields() const;
    // Every operator called anywhere in the alpha, once each, in order of first call.
    std::vector<std::string> operators() const;
    // Both in one walk of the tree.
    struct Inventory {
        std::vector<std::string> operators;
        AlphaFields fields;
    };
    Inventory inventory() const;

    // Empties the alpha, handing over its storage with the room it has, for another to be built in.
    std::pair<Tree, std::vector<Assignment>> take_storage() && {
        tree_.clear();
        assignments_.clear();
        return {std::move(tree_), std::move(assignments_)};
    }

private:
    Tree tree_;
    std::vector<Assignment> assignments_;
    NodeId signal_ = 0;
};

}  // namespace zephlar
