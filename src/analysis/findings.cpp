/*
 * Turns an accepted alpha into findings: a Linter walks each assignment's value and then the
 * signal, node by node, and a second pass compares measures of the alpha with the configured
 * limits. During the walk, visit() hands each node to the rule that concerns it, and, when a field
 * catalogue is given, operand() checks each child value against the kind its parent expects. The
 * walk also fills state that after_walk() reads: which assignments are used, which refine their
 * variable's earlier value, and whether any data is read; so after_walk() must follow the visit of
 * every statement. Findings name their place by node id or assignment index, not by text.
 */
#include "analysis/findings.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "analysis/measure.h"
#include "analysis/suggest.h"
#include "operator/operator.h"

namespace zephlar::analysis {
namespace {

// std::to_chars with no format gives the shortest text that reads back as the same double, such as
// "2.5" or "10"; a failed conversion shows as "?".
std::string number_text(double v) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

std::string_view kind_noun(ValueKind::Kind kind) {
    switch (kind) {
        case ValueKind::Kind::Vector: return "a vector";
        case ValueKind::Kind::Group: return "a grouping";
        default: return "a matrix";
    }
}

// Structural equality of two subtrees: same shapes, operators, names and constants. Subtrees are
// contiguous postorder ranges, so comparing node by node, sizes included, compares the shapes.
bool same(Expr a, Expr b) {
    // The two subtrees may lie in different trees. Example: a root with id 7 and subtree size 3
    // starts at node 5, so nodes 5, 6 and 7 are compared with b's nodes at the same offsets; since
    // each node's own subtree size must match too, the shapes match, and Ternary and Group need no
    // further test.
    const std::uint32_t size = a.subtree_size();
    if (size != b.subtree_size()) return false;
    const Tree& ta = a.tree();
    const Tree& tb = b.tree();
    const NodeId first_a = a.id() + 1 - size, first_b = b.id() + 1 - size;
    for (std::uint32_t k = 0; k < size; ++k) {
        const Expr x = ta[first_a + k], y = tb[first_b + k];
        if (x.kind() != y.kind() || x.subtree_size() != y.subtree_size()) return false;
        switch (x.kind()) {
            case ExprKind::Binary:
                if (x.binary_op() != y.binary_op()) return false;
                break;
            case ExprKind::Unary:
                if (x.unary_op() != y.unary_op()) return false;
                break;
            case ExprKind::Variable:
            case ExprKind::Placeholder:
                if (x.name() != y.name()) return false;
                break;
            case ExprKind::Constant:
                if (!(x.constant() == y.constant())) return false;
                break;
            case ExprKind::Operation:
                if (x.name() != y.name() || x.arg_count() != y.arg_count() ||
                    !std::ranges::equal(x.kw_args(), y.kw_args())) {
                    return false;
                }
                break;
            case ExprKind::Ternary:
            case ExprKind::Group:
                break;
        }
    }
    return true;
}

// The kind of value expected where a node stands, as far as the field rules tell kinds apart.
enum class Expect : std::uint8_t { Matrix, Vector, Group, Other, Unknown };

// Kinds other than the three field kinds become Other, which FIELD_KIND never reports as wrong.
Expect expect_of(const ValueKind& param) {
    switch (param.kind) {
        case ValueKind::Kind::Matrix: return Expect::Matrix;
        case ValueKind::Kind::Vector: return Expect::Vector;
        case ValueKind::Kind::Group: return Expect::Group;
        default: return Expect::Other;
    }
}

// Unknown when the operator is not known or gives no expected kind for argument i; operand() then
// only checks that the field exists.
Expect expected_argument(const Operator* op, std::size_t i) {
    if (op == nullptr) return Expect::Unknown;
    const ValueKind* expected = op->expected_kind(i);
    return expected != nullptr ? expect_of(*expected) : Expect::Unknown;
}

class Linter {
public:
    Linter(const Alpha& alpha, const Options& options) : alpha_(alpha), tree_(alpha.tree()), options_(options) {}

    // Statements 0 to n-1 are the assignments in order and statement n is the signal; each is
    // visited from its first node to its root, children before parents, e.g. a root with id 9 and
    // subtree size 4 covers nodes 6 to 9. The statement index lets variable() decide which
    // assignment a read sees. Statement roots get their operand() check after the walk, as no
    // parent checks them.
    std::vector<Finding> run() {
        if (tree_.size() == 0) return {};
        const auto& assignments = alpha_.assignments();
        index_assignments();
        check_kinds_ = fields() != nullptr && (on(RuleId::UNKNOWN_FIELD) || on(RuleId::FIELD_KIND));
        for (std::size_t s = 0; s <= assignments.size(); ++s) {
            const NodeId root = s < assignments.size() ? assignments[s].value : alpha_.signal().id();
            const NodeId first = root + 1 - tree_[root].subtree_size();
            for (NodeId id = first; id <= root; ++id) visit(tree_[id], s);
        }
        // The signal must be a matrix; an assignment's value may be of any kind its uses take.
        if (check_kinds_) {
            for (const Alpha::Assignment& a : assignments) operand(alpha_.value(a), Expect::Unknown);
            operand(alpha_.signal(), Expect::Matrix);
        }
        after_walk();
        return std::move(found_);
    }

private:
    bool on(RuleId r) const { return options_.enabled[static_cast<std::size_t>(r)]; }
    const FieldCatalogue* fields() const {
        // An empty catalogue counts as none. check_kinds_ needs a non-null result here, so
        // operand() may use the catalogue without a test.
        return options_.fields != nullptr && !options_.fields->empty() ? options_.fields : nullptr;
    }

    void add(RuleId rule, Place place, std::string message, std::string help = {}) {
        found_.emplace_back(rule, place, std::move(message), std::move(help));
    }

    // Assignments by name, sorted by name and then by place, so that the assignments of one name
    // are one range found by a binary search; most alphas have none or a few.
    void index_assignments() {
        // Sorting the pairs orders them by name and then by assignment index, so each name's range
        // lists its assignments in text order. used_ and refines_ are sized only here; variable()
        // reaches them only for a name that has an assignment.
        const auto& assignments = alpha_.assignments();
        if (assignments.empty()) return;
        used_.assign(assignments.size(), false);
        refines_.assign(assignments.size(), false);
        by_name_.reserve(assignments.size());
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            by_name_.emplace_back(assignments[i].variable, static_cast<std::uint32_t>(i));
        }
        std::sort(by_name_.begin(), by_name_.end());
    }

    // The places of the assignments of `name`, in order; empty when none assigns it.
    std::span<const std::pair<std::string_view, std::uint32_t>> assignments_of(std::string_view name) const {
        // lower_bound finds the first entry of `name` and the linear step finds its end; the span
        // points into by_name_.
        if (by_name_.empty()) return {};
        auto lo = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
        auto hi = lo;
        while (hi != by_name_.end() && hi->first == name) ++hi;
        return {lo, hi};
    }

    // Binary, unary and ternary operands are wanted as matrices. A placeholder counts as a data
    // read; variables are resolved in variable(). A group needs nothing here, as operand() looks
    // through it from the parent.
    void visit(Expr e, std::size_t statement) {
        switch (e.kind()) {
            case ExprKind::Operation: operation(e); break;
            case ExprKind::Binary:
                binary(e);
                if (check_kinds_) {
                    operand(e.left(), Expect::Matrix);
                    operand(e.right(), Expect::Matrix);
                }
                break;
            case ExprKind::Unary:
                if (check_kinds_) operand(e.expr(), Expect::Matrix);
                break;
            case ExprKind::Ternary:
                if (check_kinds_) {
                    operand(e.cond(), Expect::Matrix);
                    operand(e.then_branch(), Expect::Matrix);
                    operand(e.else_branch(), Expect::Matrix);
                }
                break;
            case ExprKind::Variable: variable(e, statement); break;
            case ExprKind::Placeholder: reads_data_ = true; break;
            default: break;
        }
    }

    static std::span<const std::string_view> operator_names() {
        // Built once, on first use, from all_operators().
        static const std::vector<std::string_view> names = [] {
            std::vector<std::string_view> all;
            for (const Operator* known : all_operators()) all.push_back(known->name);
            return all;
        }();
        return names;
    }

    void operation(Expr e) {
        // Arguments are checked even for an unknown operator, where each expects Unknown and so is
        // only checked to exist as a field.
        const Operator* op = operator_of(e);
        if (check_kinds_) {
            for (std::size_t i = 0; i < e.arg_count(); ++i) operand(e.arg(i), expected_argument(op, i));
        }
        if (op == nullptr) {
            if (!on(RuleId::UNKNOWN_OPERATOR)) return;
            misspelt(RuleId::UNKNOWN_OPERATOR, {Place::OPERATION_NAME, e.id()}, "unknown operator " + quoted(e.name()),
                     e.name(), operator_names());
            return;
        }
        // Only the first two arguments are compared, parentheses around them ignored, so a call
        // given x and (x) is reported.
        if (on(RuleId::SAME_INPUTS) && op->distinct_inputs && e.arg_count() >= 2 &&
            same(e.arg(0).ungrouped(), e.arg(1).ungrouped())) {
            add(RuleId::SAME_INPUTS, {Place::NODE, e.id()},
                quoted(op->name) + " is given the same input twice",
                "its first two inputs must be different series for the result to vary");
        }
        if (on(RuleId::SHORT_WINDOW) && op->window_arg >= 0 && static_cast<std::size_t>(op->window_arg) < e.arg_count()) {
            const Expr window = e.arg(static_cast<std::size_t>(op->window_arg)).ungrouped();
            // Only a constant window is checked. Example: with min_window 5, a window of 3 gives
            // "over a window of 3 days: it needs at least 5", a window of 1 says "day", and a
            // window of 5 passes, the test being strictly below.
            if (window.kind() == ExprKind::Constant) {
                const std::optional<Number> value = window.constant().numeric_value();
                const std::optional<double> days =
                    value ? std::optional<double>(std::visit([](auto v) { return static_cast<double>(v); }, *value))
                          : std::nullopt;
                if (days && *days < op->min_window) {
                    add(RuleId::SHORT_WINDOW, {Place::NODE, window.id()},
                        quoted(op->name) + " over a window of " + number_text(*days) + (*days == 1 ? " day" : " days") +
                            ": it needs at least " + std::to_string(op->min_window),
                        "use a window of " + std::to_string(op->min_window) + " days or more");
                }
            }
        }
    }

    // A name that is not known: with suggestions asked for, the known names near it as help, and
    // the one nearest as a fix when there is exactly one.
    void misspelt(RuleId rule, Place place, std::string message, std::string_view name,
                  std::span<const std::string_view> known) {
        // The finding is added whether or not suggestions are asked for. With exactly one near
        // name the fix replaces the same place, the operator's name or the field's node; with
        // several, only the help lists them.
        Finding& f = found_.emplace_back(rule, place, std::move(message));
        if (!options_.suggest) return;
        const auto near = suggestions(name, known);
        if (!near.empty()) f.help = did_you_mean(near);
        if (near.size() == 1) {
            f.has_fix = true;
            f.fix_place = f.place;
            f.replacement = std::string(near.front());
        }
    }

    void binary(Expr e) {
        const BinaryOp op = e.binary_op();
        // Grouping is ignored on both sides and same() compares structure, so "(x) - x" and "f(x)
        // / f(x)" are both reported.
        if (op == BinaryOp::Subtract && on(RuleId::SELF_SUBTRACTION) && same(e.left().ungrouped(), e.right().ungrouped())) {
            add(RuleId::SELF_SUBTRACTION, {Place::NODE, e.id()}, "a value subtracted from itself: this is always 0");
        } else if (op == BinaryOp::Divide && on(RuleId::SELF_DIVISION) &&
                   same(e.left().ungrouped(), e.right().ungrouped())) {
            add(RuleId::SELF_DIVISION, {Place::NODE, e.id()}, "a value divided by itself: this is always 1");
        }
    }

    void variable(Expr e, std::size_t statement) {
        const std::string_view name = e.name();
        // Places are in text order. Example: "a" assigned in statements 0 and 2; a read in
        // statement 2 stops at entry 2, marks assignment 0 used and, being inside assignment 2,
        // marks 2 as refining. A read in statement 0 has no earlier assignment and reads the data
        // field. The signal, statement n, sees the last assignment of the name.
        if (const auto places = assignments_of(name); !places.empty()) {
            // The latest assignment before this statement, if any, is the one read.
            auto later = std::find_if(places.begin(), places.end(),
                                      [statement](const auto& entry) { return entry.second >= statement; });
            if (later != places.begin()) {
                used_[(later - 1)->second] = true;
                if (later != places.end() && later->second == statement) refines_[statement] = true;
                return;
            }
            reads_data_ = true;
            if (on(RuleId::USED_BEFORE_ASSIGNMENT)) {
                add(RuleId::USED_BEFORE_ASSIGNMENT, {Place::NODE, e.id()},
                    quoted(name) + " is read before it is assigned, so here it reads the data field " + quoted(name),
                    "assign " + quoted(name) + " before this use, or rename the variable");
            }
            return;
        }
        reads_data_ = true;
    }

    // A value in a place where one of kind `expected` is wanted: when it is a data field, whether
    // the catalogue knows it and, then, whether its kind fits. Called once for every node, by its
    // parent or, for the root of a statement, by run().
    void operand(Expr e, Expect expected) {
        // Names with any assignment are left out, even one read before its first assignment, which
        // variable() reports. Only reached with check_kinds_ set, so the catalogue is not null.
        e = e.ungrouped();
        if (e.kind() != ExprKind::Variable) return;
        const std::string_view name = e.name();
        if (!assignments_of(name).empty()) return;  // a variable, or a field read before its assignment (B003)
        const FieldCatalogue* catalogue = fields();
        const ValueKind::Kind* kind = catalogue->find(name);
        if (kind == nullptr) {
            if (!on(RuleId::UNKNOWN_FIELD)) return;
            misspelt(RuleId::UNKNOWN_FIELD, {Place::NODE, e.id()}, "unknown data field " + quoted(name), name,
                     catalogue->names());
            return;
        }
        if (!on(RuleId::FIELD_KIND)) return;
        // A vector is wrong where a matrix or grouping is wanted, a matrix where a grouping or
        // vector is, a grouping only where a vector is; Other and Unknown never make a field
        // wrong.
        const bool wrong = (*kind == ValueKind::Kind::Vector && (expected == Expect::Matrix || expected == Expect::Group)) ||
                           (*kind == ValueKind::Kind::Matrix && (expected == Expect::Group || expected == Expect::Vector)) ||
                           (*kind == ValueKind::Kind::Group && expected == Expect::Vector);
        if (!wrong) return;
        const ValueKind::Kind wanted = expected == Expect::Vector ? ValueKind::Kind::Vector
                                   : expected == Expect::Group ? ValueKind::Kind::Group
                                                               : ValueKind::Kind::Matrix;
        std::string help;
        // For any other mismatch the help names the first catalogue field, in order of addition,
        // of the wanted kind; when there is none, the help stays empty.
        if (*kind == ValueKind::Kind::Vector && wanted == ValueKind::Kind::Matrix) {
            help = "reduce it to a matrix with a vector operator first, such as `vec_avg(" + std::string(name) + ")`";
        } else {
            for (std::string_view other : catalogue->names()) {
                if (*catalogue->find(other) == wanted) {
                    help = "a field of that kind is, for example, " + quoted(other);
                    break;
                }
            }
        }
        add(RuleId::FIELD_KIND, {Place::NODE, e.id()},
            quoted(name) + " is " + std::string(kind_noun(*kind)) + " field, but " + std::string(kind_noun(wanted)) +
                " is expected here",
            std::move(help));
    }

    void after_walk() {
        const auto& assignments = alpha_.assignments();
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            const std::string& name = assignments[i].variable;
            // True for the earliest assignment of the name, the front of its range.
            const bool first = assignments_of(name).front().second == i;
            if (on(RuleId::UNUSED_ASSIGNMENT) && !used_[i]) {
                Finding f{RuleId::UNUSED_ASSIGNMENT, {Place::ASSIGNMENT_NAME, static_cast<std::uint32_t>(i)},
                          "variable " + quoted(name) + " is assigned but never used",
                          "remove the assignment, or use the variable"};
                // The fix deletes the whole statement and is offered only when suggestions are on.
                f.has_fix = options_.suggest;
                f.fix_place = {Place::STATEMENT, static_cast<std::uint32_t>(i)};
                found_.push_back(std::move(f));
            }
            // A later assignment counts as a reassignment unless its value reads the earlier
            // value.
            if (on(RuleId::REASSIGNED_VARIABLE) && !first && !refines_[i]) {
                add(RuleId::REASSIGNED_VARIABLE, {Place::ASSIGNMENT_NAME, static_cast<std::uint32_t>(i)},
                    "variable " + quoted(name) + " is assigned a second time",
                    "give the new value a name of its own");
            }
            const FieldCatalogue* catalogue = fields();
            // Only the first assignment of a name is reported as hiding a field.
            if (on(RuleId::SHADOWED_FIELD) && first && catalogue != nullptr && catalogue->find(name) != nullptr) {
                add(RuleId::SHADOWED_FIELD, {Place::ASSIGNMENT_NAME, static_cast<std::uint32_t>(i)},
                    "variable " + quoted(name) + " hides the data field " + quoted(name),
                    "rename the variable: after this assignment " + quoted(name) + " no longer reads the data");
            }
        }
        // reads_data_ stays false only when no placeholder was met and every variable read, in any
        // statement, used or not, resolved to an earlier assignment.
        if (on(RuleId::NO_DATA) && !reads_data_) {
            add(RuleId::NO_DATA, {Place::NODE, alpha_.signal().id()},
                "the signal reads no data field: it is the same for every instrument on every day");
        }
    }

    const Alpha& alpha_;
    const Tree& tree_;
    const Options& options_;
    std::vector<Finding> found_;
    std::vector<std::pair<std::string_view, std::uint32_t>> by_name_;  // (name, assignment), sorted
    std::vector<bool> used_;                                             // per assignment
    std::vector<bool> refines_;  // per assignment: its value reads the variable's previous value
    bool check_kinds_ = false;  // a catalogue is given and a field rule is on
    bool reads_data_ = false;
};

void limit_findings(const Alpha& alpha, std::optional<std::string_view> text, const Options& options,
                    std::vector<Finding>& found) {
    // With no limit set, the alpha is not measured at all.
    if (std::none_of(options.limits.begin(), options.limits.end(), [](const auto& limit) { return limit.has_value(); })) {
        return;
    }
    const Measures m = measure(alpha, text);
    for (const Rule& r : all_rules()) {
        if (r.measure == Measure::NONE || !options.enabled[static_cast<std::size_t>(r.id)]) continue;
        const auto limit = options.limits[static_cast<std::size_t>(r.measure)];
        // A length limit needs the text and is skipped without it. The test is strictly above: a
        // value equal to its limit passes.
        if (!limit || (r.measure == Measure::LENGTH && !text)) continue;
        const double value = m[r.measure];
        if (value > *limit) {
            found.emplace_back(r.id, Place{Place::WHOLE, 0},
                               std::string(name(r.measure)) + " " + number_text(value) + " is over the limit " +
                                   number_text(*limit) + " (" + std::string(r.name) + ")");
        }
    }
}

}  // namespace

std::vector<Finding> run_rules(const Alpha& alpha, std::optional<std::string_view> text, const Options& options) {
    // Limit findings follow the Linter's; lint reorders diagnostics by place.
    std::vector<Finding> found = Linter(alpha, options).run();
    limit_findings(alpha, text, options, found);
    return found;
}

}  // namespace zephlar::analysis
