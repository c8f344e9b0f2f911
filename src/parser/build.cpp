/*
 * Infers what kind an expression has without the data, checks one operator call against its
 * catalogue entry, and manages the per-thread scratch memory the builders reuse. check_operation
 * fills the workspace's kind buffers from the argument nodes, hands them by pointer to
 * Operator::apply, and turns a failure into a rendered message. Each thread owns one Workspace.
 * release_if_large trims buffers that grew past a threshold, and keep_spare and take_spare pass
 * one emptied alpha storage from one parse to the next.
 */
#include "parser/build.h"

#include <algorithm>

#include "operator/operator.h"
#include "parser/parser.h"

namespace zephlar {

namespace {

const ValueKind MATRIX(ValueKind::Kind::Matrix);

// The kind of an expression that is not a constant, where it is known: arithmetic, logic and
// conditionals are matrices, a call of a known operator has its result; by reference, so that
// nothing is copied.
const ValueKind* known_kind(Expr e) {
    // The pointers returned here point to a namespace constant or to an operator's result in the
    // process-long registry, so they stay valid after the call.
    switch (e.kind()) {
        case ExprKind::Ternary:
        case ExprKind::Binary:
        case ExprKind::Unary: return &MATRIX;
        case ExprKind::Operation: {
            const Operator* op = operator_of(e);
            return op == nullptr ? nullptr : &op->result;
        }
        case ExprKind::Constant:
        case ExprKind::Placeholder:
        case ExprKind::Variable:
        case ExprKind::Group: return nullptr;
    }
    return nullptr;
}

}  // namespace

std::optional<ValueKind> infer_kind(Expr e) {
    // Grouping is removed first, so a parenthesized constant still counts as a constant.
    e = e.ungrouped();
    if (e.kind() == ExprKind::Constant) return ValueKind(e.constant());
    if (const ValueKind* kind = known_kind(e)) return *kind;
    return std::nullopt;
}

namespace parsing {

Workspace& Workspace::of_this_thread() {
    thread_local Workspace workspace;
    return workspace;
}

namespace {
constexpr std::size_t keep_bytes = 1 << 16;

template <class T>
void release(std::vector<T>& v) {
    // clear() keeps capacity, so only swapping with an empty vector returns the memory; buffers of
    // up to 65536 bytes are kept for reuse.
    if (v.capacity() * sizeof(T) > keep_bytes) std::vector<T>().swap(v);
}
}  // namespace

void Workspace::keep_spare(Alpha&& alpha) noexcept {
    auto [tree, assignments] = std::move(alpha).take_storage();
    // Keeping the room of a very large alpha would hold that memory for the thread's lifetime.
    if (tree.capacity_bytes() > 4 * keep_bytes || assignments.capacity() * sizeof(Alpha::Assignment) > keep_bytes) return;
    // The limits are 262144 bytes of tree and 65536 bytes of assignments; a larger storage returns
    // early and is freed when these locals go out of scope.
    spare.emplace(std::move(tree), std::move(assignments));
}

Workspace::Storage Workspace::take_spare() {
    // With no spare the caller gets an empty Storage; a spare that is taken is reset, so it is
    // handed out only once.
    if (!spare) return {};
    Storage storage = std::move(*spare);
    spare.reset();
    return storage;
}

void Workspace::release_if_large() {
    release(open_brackets);
    if (parse_nodes.capacity() * sizeof(peg::ParseNode) > keep_bytes) parse_nodes = {};
    release(values);
    release(ops);
    release(call_args);
    release(call_kw_args);
    // The set is dropped only when it holds more than 1024 keywords.
    if (keywords.size() > 1024) std::unordered_set<std::string>().swap(keywords);
    release(kinds);
    release(constant_kinds);
}

std::optional<std::string> check_operation(const Operator* op, std::string_view name, const Tree& tree,
                                           std::span<const NodeId> args, std::span<const KwArg> kw_args,
                                           Workspace& workspace) {
    if (op == nullptr) return std::nullopt;
    std::vector<const ValueKind*>& kinds = workspace.kinds;
    std::vector<ValueKind>& constant_kinds = workspace.constant_kinds;
    kinds.clear();
    constant_kinds.clear();
    // The pointers in kinds point into constant_kinds, so it must not reallocate while being
    // filled; at most one element per argument is added, which this reservation covers.
    constant_kinds.reserve(args.size());  // the kinds point into it
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Expr arg = tree[args[i]].ungrouped();
        if (arg.kind() == ExprKind::Constant) {
            kinds.push_back(&constant_kinds.emplace_back(arg.constant()));
        } else if (const ValueKind* kind = known_kind(arg)) {
            kinds.push_back(kind);
        } else {
            // A name stands in as the kind expected, so that only known kinds can fail the check.
            const ValueKind* expected = op->expected_kind(i);
            // Past the last parameter, the matrix kind stands in.
            kinds.push_back(expected != nullptr ? expected : &MATRIX);
        }
    }
    auto result = op->apply(std::span<const ValueKind* const>(kinds), kw_args);
    if (result) return std::nullopt;
    std::string message = "operator `";
    message += name;
    message += "` check failed: ";
    // Example: "operator `clamp` check failed: InvalidExpression(...)".
    render(message, result.error());
    return message;
}

bool given_before(std::span<const KwArg> earlier, std::string_view keyword, Workspace& workspace) {
    constexpr std::size_t searched_in_a_line = 16;
    // Fewer than 16 earlier keywords are scanned in a line. At exactly 16 the set is seeded with
    // all of them; from then on each emplace both tests for the keyword and records it, which
    // works only because the function is called once per keyword, in order.
    if (earlier.size() < searched_in_a_line) {
        return std::any_of(earlier.begin(), earlier.end(), [&](const KwArg& kw) { return kw.name == keyword; });
    }
    if (earlier.size() == searched_in_a_line) {
        workspace.keywords.clear();
        for (const KwArg& kw : earlier) workspace.keywords.emplace(kw.name);
    }
    return !workspace.keywords.emplace(keyword).second;
}

std::optional<std::string> check_signal(Expr signal) {
    std::optional<ValueKind> kind = infer_kind(signal);
    // An unknown kind passes; only a known kind that does not fit Matrix fails.
    if (!kind || ValueKind::fit(ValueKind::Kind::Matrix, *kind)) return std::nullopt;
    std::string message = "signal must be Matrix-compatible, but got ";
    render(message, *kind);
    return message;
}

}  // namespace parsing
}  // namespace zephlar
