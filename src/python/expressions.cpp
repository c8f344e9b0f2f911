// The seven expression node classes.
//
// A node object is an (Alpha object, node id) pair. The alpha never changes after parsing, so
// sharing it is unobservable: every read builds a new object for the child it asks for, in O(1),
// and the child keeps the Alpha object alive by itself, not through its parent.
#include "python/module.h"

namespace zephlar::python {
namespace {

struct NodeRef {
    Ref alpha;  // the Alpha object whose tree holds the node
    NodeId id;  // the node within the alpha's tree
};

// Resolves the node from the alpha's tree on every access, so an instance stores only the id and
// never a pointer into the tree.
Expr view(PyObject* self) noexcept {
    const NodeRef& node = native_of<NodeRef>(self);
    return native_of<Alpha>(node.alpha.get()).tree()[node.id];
}

// The child gets the parent's alpha, not the parent object, so a child outlives its parent freely;
// a constant child comes back from build_pyconstant rather than as a node instance.
PyObject* child(PyObject* self, Expr node) noexcept { return build_pyexpression(native_of<NodeRef>(self).alpha.get(), node); }

// Each getter builds its result anew on every access; nothing is cached in the instance.
PyObject* cond(PyObject* self, void*) noexcept { return child(self, view(self).cond()); }
PyObject* then_branch(PyObject* self, void*) noexcept { return child(self, view(self).then_branch()); }
PyObject* else_branch(PyObject* self, void*) noexcept { return child(self, view(self).else_branch()); }
PyObject* left(PyObject* self, void*) noexcept { return child(self, view(self).left()); }
PyObject* right(PyObject* self, void*) noexcept { return child(self, view(self).right()); }
PyObject* inner(PyObject* self, void*) noexcept { return child(self, view(self).expr()); }
// Operators are returned as enumeration members through the conversion helpers, not as raw
// numbers.
PyObject* binary_op(PyObject* self, void*) noexcept { return binary_op_member(view(self).binary_op()); }
PyObject* unary_op(PyObject* self, void*) noexcept { return unary_op_member(view(self).unary_op()); }
// Serves both `name` on placeholder and variable nodes and `op` on operation nodes, whose operator
// is stored as a name.
PyObject* name(PyObject* self, void*) noexcept { return new_str(view(self).name()); }

PyObject* pos_args(PyObject* self, void*) noexcept {
    const Expr node = view(self);
    // new_list calls the lambda once per index, so the list holds the positional arguments in
    // argument order.
    return new_list(node.arg_count(), [&](std::size_t i) { return child(self, node.arg(i)); });
}

// Keyword arguments in the order they were written.
PyObject* kw_args(PyObject* self, void*) noexcept {
    // Keyword values go through build_pyconstant, so they come back as constants, never as
    // expression nodes; Ref frees the partial dict on any early return.
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const KwArg& kw : view(self).kw_args()) {
        Ref key(new_str(kw.name));
        if (!key) return nullptr;
        Ref value(build_pyconstant(kw.value));
        if (!value) return nullptr;
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Each table ends with the empty `{}` sentinel that CPython uses to find the end of a getset
// array.
PyGetSetDef ternary_getset[] = {
    read_only("cond", cond), read_only("then_branch", then_branch), read_only("else_branch", else_branch), {}};
PyGetSetDef binary_getset[] = {read_only("left", left), read_only("right", right), read_only("op", binary_op), {}};
PyGetSetDef unary_getset[] = {read_only("expr", inner), read_only("op", unary_op), {}};
PyGetSetDef operation_getset[] = {
    read_only("op", name), read_only("pos_args", pos_args), read_only("kw_args", kw_args), {}};
PyGetSetDef group_getset[] = {read_only("expr", inner), {}};
PyGetSetDef name_getset[] = {read_only("name", name), {}};

// One slot array is instantiated per getset table; all of them share the same deallocator, which
// releases the NodeRef and so its alpha reference.
template <PyGetSetDef* Getset>
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<NodeRef>)},
    {Py_tp_getset, Getset},
    {0, nullptr},
};

template <PyGetSetDef* Getset>
constexpr ClassDef node_class(Class id) {
    // All seven classes have the same instance size and differ only in their getset table.
    return {id, sizeof(Instance<NodeRef>), slots<Getset>};
}

// Placeholder and variable nodes share one table; constants have no class here because
// build_pyexpression hands them to build_pyconstant.
const ClassDef EXPRESSION_CLASSES[] = {
    node_class<ternary_getset>(Class::TernaryExpr),
    node_class<binary_getset>(Class::BinaryExpr),
    node_class<unary_getset>(Class::UnaryExpr),
    node_class<operation_getset>(Class::OperationExpr),
    node_class<name_getset>(Class::PlaceholderExpr),
    node_class<name_getset>(Class::VariableExpr),
    node_class<group_getset>(Class::GroupExpr),
};

}  // namespace

// Consumed by collect_definitions, which requires each class id to appear exactly once across all
// families.
std::span<const ClassDef> expression_classes() noexcept { return EXPRESSION_CLASSES; }

// Picks the class from the node kind; an unknown kind raises SystemError through internal_failure
// and returns nullptr.
PyObject* build_pyexpression(PyObject* alpha, Expr node) noexcept {
    Class c;
    switch (node.kind()) {
        case ExprKind::Ternary:
            c = Class::TernaryExpr;
            break;
        case ExprKind::Binary:
            c = Class::BinaryExpr;
            break;
        case ExprKind::Unary:
            c = Class::UnaryExpr;
            break;
        case ExprKind::Operation:
            c = Class::OperationExpr;
            break;
        case ExprKind::Constant:
            return build_pyconstant(node.constant());
        case ExprKind::Placeholder:
            c = Class::PlaceholderExpr;
            break;
        case ExprKind::Variable:
            c = Class::VariableExpr;
            break;
        case ExprKind::Group:
            c = Class::GroupExpr;
            break;
        default:
            internal_failure("expression node of unknown kind");
            return nullptr;
    }
    // Py_NewRef gives the new instance its own strong reference to the alpha, which the Ref in
    // NodeRef then owns.
    return new_instance(c, NodeRef{Ref(Py_NewRef(alpha)), node.id()});
}

}  // namespace zephlar::python
