#include "parser/build.h"

#include "operator/operator.h"
#include "parser/parser.h"

namespace zephlar {

std::optional<Field> infer_field(Expr e) {
    e = e.ungrouped();
    switch (e.kind()) {
        case ExprKind::Ternary:
        case ExprKind::Binary:
        case ExprKind::Unary: return Field(Field::Kind::Matrix);
        case ExprKind::Operation: {
            const Operator* op = get_operator(e.name());
            if (op == nullptr) return std::nullopt;
            return op->result;
        }
        case ExprKind::Constant: return Field(e.constant());
        default: return std::nullopt;
    }
}

namespace build {

Workspace& Workspace::of_this_thread() {
    thread_local Workspace workspace;
    return workspace;
}

namespace {
constexpr std::size_t keep_bytes = 1 << 16;

template <class T>
void release(std::vector<T>& v) {
    if (v.capacity() * sizeof(T) > keep_bytes) std::vector<T>().swap(v);
}
}  // namespace

void Workspace::release_if_large() {
    release(open_brackets);
    if (parse_nodes.capacity() * sizeof(peg::Node) > keep_bytes) parse_nodes = {};
    release(values);
    release(ops);
    release(call_args);
    release(call_kw_args);
    release(kinds);
}

std::optional<std::string> check_operation(std::string_view name, const Tree& tree, std::span<const NodeId> args,
                                           std::span<const KwArg> kw_args, std::vector<Field>& kinds) {
    const Operator* op = get_operator(name);
    if (op == nullptr) return std::nullopt;
    kinds.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (std::optional<Field> kind = infer_field(tree[args[i]])) {
            kinds.push_back(std::move(*kind));
        } else if (op->arity != -1 && i < op->params.size()) {
            kinds.push_back(op->params[i]);
        } else {
            kinds.push_back(op->params.empty() ? Field(Field::Kind::Matrix) : op->params[0]);
        }
    }
    auto result = op->apply(kinds, kw_args);
    if (result) return std::nullopt;
    std::string message = "operator `";
    message += name;
    message += "` check failed: ";
    render(message, result.error());
    return message;
}

std::optional<std::string> check_signal(Expr signal) {
    std::optional<Field> kind = infer_field(signal);
    if (!kind || Field::fit(Field::Kind::Matrix, *kind)) return std::nullopt;
    std::string message = "signal must be Matrix-compatible, but got ";
    render(message, *kind);
    return message;
}

}  // namespace build
}  // namespace zephlar
