#include "ast/inspect.h"

#include <algorithm>
#include <unordered_set>

#include "operator/operator.h"

namespace zephlar {

namespace {

// A list of distinct names in order of first addition, growing an existing output list.
//
// Names found during a walk are views into the tree; they reach the output list only in
// `finish`, so the views of the list's earlier entries, which the index may hold, stay valid
// while the walk runs. Short lists are searched linearly; past a few entries a hash index keeps
// an alpha with very many distinct names linear overall.
class NameList {
public:
    explicit NameList(std::vector<std::string>& out) : out_(out) {}

    void add(std::string_view name) {
        if (index_.empty()) {
            if (std::find(out_.begin(), out_.end(), name) != out_.end() ||
                std::find(added_.begin(), added_.end(), name) != added_.end()) {
                return;
            }
            added_.push_back(name);
            if (out_.size() + added_.size() > LINEAR_LIMIT) build_index();
        } else if (index_.insert(name).second) {
            added_.push_back(name);
        }
    }

    void finish() {
        out_.reserve(out_.size() + added_.size());
        for (std::string_view name : added_) out_.emplace_back(name);
        added_.clear();
        index_.clear();
    }

private:
    static constexpr std::size_t LINEAR_LIMIT = 16;

    void build_index() {
        index_.reserve(2 * (out_.size() + added_.size()));
        index_.insert(out_.begin(), out_.end());
        index_.insert(added_.begin(), added_.end());
    }

    std::vector<std::string>& out_;
    std::vector<std::string_view> added_;          // new names, in order of first addition
    std::unordered_set<std::string_view> index_;   // every name of out_ and added_, once built
};

// The three field lists of an alpha being collected.
struct FieldLists {
    NameList matrix, vector, group;

    explicit FieldLists(AlphaFields& fields) : matrix(fields.matrix), vector(fields.vector), group(fields.group) {}

    NameList& of(ValueKind::Kind kind) {
        switch (kind) {
            case ValueKind::Kind::Vector: return vector;
            case ValueKind::Kind::Group: return group;
            case ValueKind::Kind::Matrix:
            case ValueKind::Kind::Symbol:
            case ValueKind::Kind::Universe:
            case ValueKind::Kind::Constant: return matrix;
        }
        return matrix;
    }

    void finish() {
        matrix.finish();
        vector.finish();
        group.finish();
    }
};

// The kind expected of positional argument `i` of a call of `op` (null: an unknown operator).
ValueKind::Kind expected_argument(const Operator* op, std::size_t i) {
    if (op == nullptr) return ValueKind::Kind::Matrix;
    const ValueKind* expected = op->expected_kind(i);
    return expected != nullptr ? expected->kind : ValueKind::Kind::Matrix;
}

struct Pending {
    NodeId id;
    ValueKind::Kind expected;
};

// Walks `root` depth first, left to right, with an explicit stack: the operators called go to
// `operators`, and, when `fields` is given, the free names to the list their expected kind selects.
// Operands of the conditional and of prefix and infix operators are expected to be matrices;
// parentheses pass the expected kind through; an argument takes its parameter's kind.
void walk(Expr root, ValueKind::Kind expected, const AssignedNames* assigned, FieldLists* fields, NameList* operators,
          std::vector<Pending>& stack) {
    const Tree& tree = root.tree();
    stack.clear();
    stack.push_back({root.id(), expected});
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        const Expr e = tree[item.id];
        switch (e.kind()) {
            case ExprKind::Group:
                stack.push_back({e.expr().id(), item.expected});
                break;
            case ExprKind::Ternary:
                stack.push_back({e.else_branch().id(), ValueKind::Kind::Matrix});
                stack.push_back({e.then_branch().id(), ValueKind::Kind::Matrix});
                stack.push_back({e.cond().id(), ValueKind::Kind::Matrix});
                break;
            case ExprKind::Binary:
                stack.push_back({e.right().id(), ValueKind::Kind::Matrix});
                stack.push_back({e.left().id(), ValueKind::Kind::Matrix});
                break;
            case ExprKind::Unary:
                stack.push_back({e.expr().id(), ValueKind::Kind::Matrix});
                break;
            case ExprKind::Operation: {
                if (operators != nullptr) operators->add(e.name());
                const Operator* op = fields != nullptr ? operator_of(e) : nullptr;
                for (std::size_t i = e.arg_count(); i-- > 0;) {
                    stack.push_back({e.arg(i).id(), expected_argument(op, i)});
                }
                break;
            }
            case ExprKind::Constant:
                break;
            case ExprKind::Placeholder:
                if (fields != nullptr) fields->of(item.expected).add(e.name());
                break;
            case ExprKind::Variable:
                if (fields != nullptr && !assigned->contains(e.name())) fields->of(item.expected).add(e.name());
                break;
        }
    }
}

}  // namespace

AssignedNames::AssignedNames(std::vector<std::string_view> names) : names_(std::move(names)) {
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

AssignedNames::AssignedNames(const Alpha& alpha) {
    names_.reserve(alpha.assignments().size());
    for (const Alpha::Assignment& assignment : alpha.assignments()) names_.push_back(assignment.variable);
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool AssignedNames::contains(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
}

void collect_fields(Expr e, ValueKind::Kind expected, const AssignedNames& assigned, AlphaFields& fields,
                    std::vector<std::string>& operators) {
    FieldLists lists(fields);
    NameList called(operators);
    std::vector<Pending> stack;
    walk(e, expected, &assigned, &lists, &called, stack);
    lists.finish();
    called.finish();
}

void collect_operators(Expr e, std::vector<std::string>& operators) {
    NameList called(operators);
    std::vector<Pending> stack;
    walk(e, ValueKind::Kind::Matrix, nullptr, nullptr, &called, stack);
    called.finish();
}

void add_field(AlphaFields& fields, ValueKind::Kind kind, std::string_view name) {
    std::vector<std::string>& list = kind == ValueKind::Kind::Vector ? fields.vector
                                     : kind == ValueKind::Kind::Group ? fields.group
                                                                  : fields.matrix;
    if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

void add_operator(std::vector<std::string>& operators, std::string_view name) {
    if (std::find(operators.begin(), operators.end(), name) == operators.end()) operators.emplace_back(name);
}

// One set of lists for the whole alpha: the assignments in order, then the signal. The operators
// each walk finds are not wanted here, so none are collected.
AlphaFields Alpha::fields() const {
    AlphaFields result;
    if (tree_.size() == 0) return result;  // a default-constructed alpha has no signal
    const AssignedNames assigned(*this);
    FieldLists lists(result);
    std::vector<Pending> stack;
    for (const Assignment& assignment : assignments_) {
        walk(value(assignment), ValueKind::Kind::Matrix, &assigned, &lists, nullptr, stack);
    }
    walk(signal(), ValueKind::Kind::Matrix, &assigned, &lists, nullptr, stack);
    lists.finish();
    return result;
}

std::vector<std::string> Alpha::operators() const {
    std::vector<std::string> result;
    if (tree_.size() == 0) return result;
    NameList called(result);
    std::vector<Pending> stack;
    for (const Assignment& assignment : assignments_) {
        walk(value(assignment), ValueKind::Kind::Matrix, nullptr, nullptr, &called, stack);
    }
    walk(signal(), ValueKind::Kind::Matrix, nullptr, nullptr, &called, stack);
    called.finish();
    return result;
}

Alpha::Inventory Alpha::inventory() const {
    Inventory result;
    if (tree_.size() == 0) return result;
    const AssignedNames assigned(*this);
    FieldLists lists(result.fields);
    NameList called(result.operators);
    std::vector<Pending> stack;
    for (const Assignment& assignment : assignments_) {
        walk(value(assignment), ValueKind::Kind::Matrix, &assigned, &lists, &called, stack);
    }
    walk(signal(), ValueKind::Kind::Matrix, &assigned, &lists, &called, stack);
    lists.finish();
    called.finish();
    return result;
}

}  // namespace zephlar
