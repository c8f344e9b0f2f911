/*
 * Stores expression trees as flat postorder arrays: each node holds its kind, an operator byte,
 * its subtree size and two fields that index side tables of names, constants, operations and
 * arguments. Builders push children before their parent, so a parent's id always exceeds its
 * children's, and subtree sizes let Expr reach children by arithmetic alone. Names lying inside
 * the adopted source are kept as offsets into it; others are appended to a name buffer.
 * append_copy rebases one subtree into another tree, and Expression::copy_of builds a standalone
 * expression from it.
 */
#include "ast/expression.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "operator/operator.h"

namespace zephlar {

// The MEMBER column of operators.def is stringized in enum order, so a BinaryOp's value indexes
// its own name.
std::string_view name(BinaryOp op) {
    static constexpr std::string_view names[] = {
#define ZEPHLAR_BINARY(MEMBER, TEXT, POWER) #MEMBER,
#include "ast/operators.def"
    };
    return names[static_cast<std::size_t>(op)];
}

std::string_view name(UnaryOp op) {
    static constexpr std::string_view names[] = {
#define ZEPHLAR_UNARY(MEMBER, TEXT) #MEMBER,
#include "ast/operators.def"
    };
    return names[static_cast<std::size_t>(op)];
}

std::string_view name(ExprKind kind) {
    // Indexed by the ExprKind value, so this order has to follow the enumerators.
    static constexpr std::array<std::string_view, 8> names = {
        "Ternary", "Binary", "Unary", "Operation", "Constant", "Placeholder", "Variable", "Group"};
    return names[static_cast<std::size_t>(kind)];
}

// ---- Tree -------------------------------------------------------------------------------------

namespace {
// Makes room for `more` entries, growing geometrically from eight, so that a typical alpha
// allocates each table once and an alpha without calls or constants not at all.
template <class T>
void make_room(std::vector<T>& v, std::size_t more = 1) {
    // From empty with more = 1 this reserves 8; a full capacity of 8 grows to 16; asking for 20
    // more at size 8 reserves max(8, 16, 28) = 28.
    if (v.size() + more > v.capacity()) v.reserve(std::max({std::size_t{8}, 2 * v.capacity(), v.size() + more}));
}
}  // namespace

NodeId Tree::push(Node node) {
    // Ids are positions in nodes_, so pushing children first yields postorder ids.
    nodes_.push_back(node);
    return static_cast<NodeId>(nodes_.size() - 1);
}

// names_ begins as a copy of the source, so an offset into source_ reads the same characters in
// names_; names from elsewhere are appended after it.
void Tree::adopt_source(std::string_view text) {
    names_.assign(text);
    source_ = text;
}

std::uint32_t Tree::store_name(std::string_view name) {
    // Comparing addresses as integers: the name need not lie inside the source at all.
    const auto at = reinterpret_cast<std::uintptr_t>(name.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(source_.data());
    // A name lying wholly inside the source is stored as its offset without copying; with source
    // "a+bb", the name "bb" at byte 2 gives offset 2 and length 2.
    if (at >= begin && at + name.size() <= begin + source_.size()) return static_cast<std::uint32_t>(at - begin);
    // Otherwise the name's text is appended, and its offset is where names_ ended before.
    auto offset = static_cast<std::uint32_t>(names_.size());
    names_.append(name);
    return offset;
}

NodeId Tree::add_variable(std::string_view name) {
    // Leaves have size 1; the last two fields hold the name's offset and length.
    return push({ExprKind::Variable, 0, 1, store_name(name), static_cast<std::uint32_t>(name.size())});
}

NodeId Tree::add_placeholder(std::string_view name) {
    return push({ExprKind::Placeholder, 0, 1, store_name(name), static_cast<std::uint32_t>(name.size())});
}

NodeId Tree::add_constant(Constant constant) {
    make_room(constants_);
    constants_.push_back(std::move(constant));
    // The constant is found by its index in constants_; the last field is unused.
    return push({ExprKind::Constant, 0, 1, static_cast<std::uint32_t>(constants_.size() - 1), 0});
}

NodeId Tree::add_unary(UnaryOp op, NodeId operand) {
    // Size adds one for this node to the operand's subtree size; a unary operator on a leaf has
    // size 2.
    return push({ExprKind::Unary, static_cast<std::uint8_t>(op), nodes_[operand].size + 1, 0, 0});
}

NodeId Tree::add_group(NodeId inner) {
    return push({ExprKind::Group, 0, nodes_[inner].size + 1, 0, 0});
}

NodeId Tree::add_binary(BinaryOp op, NodeId left, NodeId right) {
    return push({ExprKind::Binary, static_cast<std::uint8_t>(op), nodes_[left].size + nodes_[right].size + 1, 0, 0});
}

NodeId Tree::add_ternary(NodeId cond, NodeId then_branch, NodeId else_branch) {
    // For a ? b : c over three leaves the size is 4, spanning ids root - 3 through root.
    std::uint32_t size = nodes_[cond].size + nodes_[then_branch].size + nodes_[else_branch].size + 1;
    return push({ExprKind::Ternary, 0, size, 0, 0});
}

NodeId Tree::add_operation(std::string_view name, std::span<const NodeId> args, std::span<KwArg> kw_args,
                           const Operator* callee) {
    std::uint32_t size = 1;
    // Only positional arguments are nodes, so keyword arguments do not add to the size.
    for (NodeId arg : args) size += nodes_[arg].size;
    // The begin offsets are taken before appending, so they point at where this call's arguments
    // are about to start.
    Operation operation{store_name(name),
                        static_cast<std::uint32_t>(name.size()),
                        static_cast<std::uint32_t>(args_.size()),
                        static_cast<std::uint32_t>(args.size()),
                        static_cast<std::uint32_t>(kw_args_.size()),
                        static_cast<std::uint32_t>(kw_args.size()),
                        callee};
    make_room(args_, args.size());
    args_.insert(args_.end(), args.begin(), args.end());
    if (!kw_args.empty()) make_room(kw_args_, kw_args.size());
    // Keyword arguments are moved out of the caller's span, which leaves its elements moved-from.
    for (KwArg& kw : kw_args) kw_args_.push_back(std::move(kw));
    make_room(operations_);
    operations_.push_back(operation);
    return push({ExprKind::Operation, 0, size, static_cast<std::uint32_t>(operations_.size() - 1), 0});
}

// The subtree of `root` is the contiguous range [root - size + 1, root]; copying it node by node
// in order keeps every child before its parent, and shifts every node id by the same amount.
NodeId Tree::append_copy(const Tree& source, NodeId root) {
    // For example, root 9 with size 4 gives first = 6.
    const NodeId first = root + 1 - source.nodes_[root].size;
    // Signed because the shift can be negative: copying ids 6 through 9 into a tree with 3 nodes
    // gives a shift of -3, so they become ids 3 through 6.
    const auto shift = static_cast<std::int64_t>(nodes_.size()) - first;
    nodes_.reserve(nodes_.size() + source.nodes_[root].size);
    for (NodeId id = first; id <= root; ++id) {
        Node node = source.nodes_[id];
        switch (node.kind) {
            case ExprKind::Variable:
            case ExprKind::Placeholder:
                // The name is re-stored against this tree's source: kept as an offset if it falls
                // inside it, appended otherwise.
                node.a = store_name(std::string_view(source.names_).substr(node.a, node.b));
                break;
            case ExprKind::Constant:
                constants_.push_back(source.constants_[node.a]);
                node.a = static_cast<std::uint32_t>(constants_.size() - 1);
                break;
            case ExprKind::Operation: {
                Operation operation = source.operations_[node.a];
                operation.name_offset =
                    store_name(std::string_view(source.names_).substr(operation.name_offset, operation.name_length));
                const auto args_begin = static_cast<std::uint32_t>(args_.size());
                for (std::uint32_t i = 0; i < operation.args_count; ++i) {
                    // Argument ids are the only child ids stored explicitly, so they are the ones
                    // that need shifting.
                    args_.push_back(static_cast<NodeId>(source.args_[operation.args_begin + i] + shift));
                }
                operation.args_begin = args_begin;
                const auto kw_begin = static_cast<std::uint32_t>(kw_args_.size());
                kw_args_.insert(kw_args_.end(), source.kw_args_.begin() + operation.kw_begin,
                                source.kw_args_.begin() + operation.kw_begin + operation.kw_count);
                operation.kw_begin = kw_begin;
                operations_.push_back(operation);
                node.a = static_cast<std::uint32_t>(operations_.size() - 1);
                break;
            }
            // These nodes store no child ids and find their children by position, so they copy
            // unchanged.
            case ExprKind::Ternary:
            case ExprKind::Binary:
            case ExprKind::Unary:
            case ExprKind::Group:
                break;
        }
        nodes_.push_back(node);
    }
    return static_cast<NodeId>(nodes_.size() - 1);
}

void Tree::reserve(const Capacity& capacity) {
    nodes_.reserve(capacity.nodes);
    constants_.reserve(capacity.constants);
    operations_.reserve(capacity.operations);
    args_.reserve(capacity.args);
    kw_args_.reserve(capacity.kw_args);
}

// Clearing keeps the vectors' capacity, so a reused tree can be refilled without reallocating.
void Tree::clear() {
    nodes_.clear();
    names_.clear();
    source_ = {};
    constants_.clear();
    operations_.clear();
    args_.clear();
    kw_args_.clear();
}

// Counts allocated capacity rather than the entries in use, with names_ counted in bytes.
std::size_t Tree::capacity_bytes() const {
    return nodes_.capacity() * sizeof(Node) + names_.capacity() + constants_.capacity() * sizeof(Constant) +
           operations_.capacity() * sizeof(Operation) + args_.capacity() * sizeof(NodeId) +
           kw_args_.capacity() * sizeof(KwArg);
}

// ---- Expr -------------------------------------------------------------------------------------

// In postorder the last child sits just before its parent, and each earlier sibling just before
// the subtree of the one after it.
Expr Expr::else_branch() const { return child(id_ - 1); }
// then's subtree ends just before else's, so its root sits at else_id minus else's size; with
// leaves a, b, c at ids 0, 1, 2 and the ternary at 3, else is 2, then is 1 and cond is 0.
Expr Expr::then_branch() const {
    NodeId else_id = id_ - 1;
    return child(else_id - tree_->nodes_[else_id].size);
}
Expr Expr::cond() const {
    NodeId then_id = then_branch().id_;
    return child(then_id - tree_->nodes_[then_id].size);
}

// ---- Expression -------------------------------------------------------------------------------

Expression Expression::copy_of(Expr source) {
    // The new tree starts empty, so the copy occupies ids 0 onward and its root id is the subtree
    // size minus one.
    Tree tree;
    NodeId root = tree.append_copy(source.tree(), source.id());
    return Expression(std::move(tree), root);
}

const Operator* look_up_operator(Expr call) { return get_operator(call.name()); }

}  // namespace zephlar
