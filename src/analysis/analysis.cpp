#include "analysis/analysis.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "analysis/source_map.h"
#include "operator/operator.h"
#include "parser/parser.h"

namespace zephlar::analysis {

// ---- Field catalogue ------------------------------------------------------------------------------

bool FieldCatalogue::add(std::string name, ValueKind::Kind kind) {
    if (kind != ValueKind::Kind::Matrix && kind != ValueKind::Kind::Vector && kind != ValueKind::Kind::Group) return false;
    auto [at, inserted] = kinds_.try_emplace(std::move(name), kind);
    if (inserted) {
        names_.push_back(at->first);  // a node's key never moves
    } else {
        at->second = kind;
    }
    return true;
}

const ValueKind::Kind* FieldCatalogue::find(std::string_view name) const {
    auto at = kinds_.find(name);
    return at == kinds_.end() ? nullptr : &at->second;
}

// ---- Suggestions ----------------------------------------------------------------------------------

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Rows of the edit distance table, kept between calls of one search.
struct Rows {
    std::vector<std::size_t> before, previous, current;
};

// Edit distance with adjacent transpositions (optimal string alignment), letter case ignored;
// stops early, returning `bound + 1`, once the distance must exceed `bound`.
std::size_t distance(std::string_view a, std::string_view b, std::size_t bound, Rows& rows) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > bound) return bound + 1;
    auto& [before, previous, current] = rows;
    for (auto* row : {&before, &previous, &current}) row->assign(b.size() + 1, 0);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        std::size_t row_min = current[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            std::size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d = std::min(d, before[j - 2] + 1);
            }
            current[j] = d;
            row_min = std::min(row_min, d);
        }
        if (row_min > bound) return bound + 1;
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// How many edits still make a plausible typo of a name this long.
std::size_t typo_bound(std::size_t length) { return length <= 3 ? 1 : length <= 8 ? 2 : 3; }

}  // namespace

std::vector<std::string_view> suggestions(std::string_view name, std::span<const std::string_view> candidates) {
    for (std::string_view c : candidates) {
        if (equal_ignoring_case(name, c)) return {c};
    }
    std::vector<std::string_view> best;
    std::size_t best_distance = typo_bound(name.size());
    Rows rows;
    for (std::string_view c : candidates) {
        const std::size_t d = distance(name, c, best_distance, rows);
        if (d > best_distance) continue;
        if (d < best_distance) {
            best.clear();
            best_distance = d;
        }
        best.push_back(c);
    }
    // Among equally near names, the ones that keep more of the name's start: a typo is more often
    // made later in a word than at its beginning (`ts_men` is `ts_mean` sooner than `ts_min`).
    auto kept = [name](std::string_view c) {
        std::size_t n = 0;
        while (n < name.size() && n < c.size() && lower(name[n]) == lower(c[n])) ++n;
        return n;
    };
    std::size_t longest = 0;
    for (std::string_view c : best) longest = std::max(longest, kept(c));
    std::erase_if(best, [&](std::string_view c) { return kept(c) < longest; });
    if (best.size() > 3) best.resize(3);
    return best;
}

namespace {

// ---- Helpers ----------------------------------------------------------------------------------------

std::string quoted(std::string_view name) {
    std::string text(1, '`');
    text.append(name);
    text.push_back('`');
    return text;
}

std::string number_text(double v) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// "did you mean `a`?", "did you mean `a` or `b`?", "did you mean `a`, `b` or `c`?"
std::string did_you_mean(const std::vector<std::string_view>& names) {
    std::string text = "did you mean ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += quoted(names[i]);
    }
    return text + "?";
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

Expect expect_of(const ValueKind& param) {
    switch (param.kind) {
        case ValueKind::Kind::Matrix: return Expect::Matrix;
        case ValueKind::Kind::Vector: return Expect::Vector;
        case ValueKind::Kind::Group: return Expect::Group;
        default: return Expect::Other;
    }
}

Expect expected_argument(const Operator* op, std::size_t i) {
    if (op == nullptr) return Expect::Unknown;
    if (op->arity == -1) return op->params.empty() ? Expect::Unknown : expect_of(op->params.front());
    return i < op->params.size() ? expect_of(op->params[i]) : Expect::Unknown;
}

// Lines and columns of many byte offsets in one pass over the text.
class Positions {
public:
    explicit Positions(std::string_view text) : text_(text) {}

    void want(std::size_t offset) { offsets_.push_back(offset); }

    void resolve() {
        std::sort(offsets_.begin(), offsets_.end());
        offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
        found_.resize(offsets_.size());
        std::size_t line = 1, column = 1, p = 0;
        for (std::size_t k = 0; k < offsets_.size(); ++k) {
            const std::size_t target = std::min(offsets_[k], text_.size());
            for (; p < target; ++p) {
                const auto c = static_cast<unsigned char>(text_[p]);
                if (c == '\n') {
                    ++line;
                    column = 1;
                } else if ((c & 0xC0) != 0x80) {
                    ++column;
                }
            }
            found_[k] = {line, column};
        }
    }

    peg::LineColumn at(std::size_t offset) const {
        auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
        return found_[static_cast<std::size_t>(it - offsets_.begin())];
    }

private:
    std::string_view text_;
    std::vector<std::size_t> offsets_;
    std::vector<peg::LineColumn> found_;
};

// ---- The analysis -----------------------------------------------------------------------------------

// Where a finding lies, named by what the tree knows; turned into text positions only at the end,
// and only when there are findings.
struct Place {
    enum Kind : std::uint8_t { NODE, OPERATION_NAME, BINARY_OPERATOR, ASSIGNMENT_NAME, STATEMENT, WHOLE } kind;
    std::uint32_t index;  // node id or assignment index
};

struct Finding {
    Finding(RuleId rule, Place place, std::string message, std::string help = {})
        : rule(rule), place(place), message(std::move(message)), help(std::move(help)) {}

    RuleId rule;
    Place place;
    std::string message;
    std::string help;
    // A fix replacing the text at `fix_place` by `replacement`, when `has_fix`.
    bool has_fix = false;
    Place fix_place{Place::WHOLE, 0};
    std::string replacement;
};

class Linter {
public:
    Linter(const Alpha& alpha, const Options& options) : alpha_(alpha), tree_(alpha.tree()), options_(options) {}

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
        return options_.fields != nullptr && !options_.fields->empty() ? options_.fields : nullptr;
    }

    void add(RuleId rule, Place place, std::string message, std::string help = {}) {
        found_.emplace_back(rule, place, std::move(message), std::move(help));
    }

    // Assignments by name, sorted by name and then by place, so that the assignments of one name
    // are one range found by a binary search; most alphas have none or a few.
    void index_assignments() {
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
        if (by_name_.empty()) return {};
        auto lo = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
        auto hi = lo;
        while (hi != by_name_.end() && hi->first == name) ++hi;
        return {lo, hi};
    }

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
        static const std::vector<std::string_view> names = [] {
            std::vector<std::string_view> all;
            for (const Operator* known : all_operators()) all.push_back(known->name);
            return all;
        }();
        return names;
    }

    void operation(Expr e) {
        const Operator* op = operator_of(e);
        if (check_kinds_) {
            for (std::size_t i = 0; i < e.arg_count(); ++i) operand(e.arg(i), expected_argument(op, i));
        }
        if (op == nullptr) {
            if (!on(RuleId::UNKNOWN_OPERATOR)) return;
            const auto near = suggestions(e.name(), operator_names());
            Finding f{RuleId::UNKNOWN_OPERATOR, {Place::OPERATION_NAME, e.id()},
                      "unknown operator " + quoted(e.name()), near.empty() ? "" : did_you_mean(near)};
            if (near.size() == 1) {
                f.has_fix = true;
                f.fix_place = f.place;
                f.replacement = std::string(near.front());
            }
            found_.push_back(std::move(f));
            return;
        }
        if (on(RuleId::SAME_INPUTS) && op->distinct_inputs && e.arg_count() >= 2 &&
            same(e.arg(0).ungrouped(), e.arg(1).ungrouped())) {
            add(RuleId::SAME_INPUTS, {Place::NODE, e.id()},
                quoted(op->name) + " is given the same input twice",
                "its first two inputs must be different series for the result to vary");
        }
        if (on(RuleId::SHORT_WINDOW) && op->window_arg >= 0 && static_cast<std::size_t>(op->window_arg) < e.arg_count()) {
            const Expr window = e.arg(static_cast<std::size_t>(op->window_arg)).ungrouped();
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

    void binary(Expr e) {
        const BinaryOp op = e.binary_op();
        if (op == BinaryOp::Subtract && on(RuleId::SELF_SUBTRACTION) && same(e.left().ungrouped(), e.right().ungrouped())) {
            add(RuleId::SELF_SUBTRACTION, {Place::NODE, e.id()}, "a value subtracted from itself: this is always 0");
        } else if (op == BinaryOp::Divide && on(RuleId::SELF_DIVISION) &&
                   same(e.left().ungrouped(), e.right().ungrouped())) {
            add(RuleId::SELF_DIVISION, {Place::NODE, e.id()}, "a value divided by itself: this is always 1");
        }
    }

    void variable(Expr e, std::size_t statement) {
        const std::string_view name = e.name();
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
        e = e.ungrouped();
        if (e.kind() != ExprKind::Variable) return;
        const std::string_view name = e.name();
        if (!assignments_of(name).empty()) return;  // a variable, or a field read before its assignment (B003)
        const FieldCatalogue* catalogue = fields();
        const ValueKind::Kind* kind = catalogue->find(name);
        if (kind == nullptr) {
            if (!on(RuleId::UNKNOWN_FIELD)) return;
            const auto near = suggestions(name, catalogue->names());
            Finding f{RuleId::UNKNOWN_FIELD, {Place::NODE, e.id()}, "unknown data field " + quoted(name),
                      near.empty() ? "" : did_you_mean(near)};
            if (near.size() == 1) {
                f.has_fix = true;
                f.fix_place = f.place;
                f.replacement = std::string(near.front());
            }
            found_.push_back(std::move(f));
            return;
        }
        if (!on(RuleId::FIELD_KIND)) return;
        const bool wrong = (*kind == ValueKind::Kind::Vector && (expected == Expect::Matrix || expected == Expect::Group)) ||
                           (*kind == ValueKind::Kind::Matrix && (expected == Expect::Group || expected == Expect::Vector)) ||
                           (*kind == ValueKind::Kind::Group && expected == Expect::Vector);
        if (!wrong) return;
        const ValueKind::Kind wanted = expected == Expect::Vector ? ValueKind::Kind::Vector
                                   : expected == Expect::Group ? ValueKind::Kind::Group
                                                               : ValueKind::Kind::Matrix;
        std::string help;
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
            const bool first = assignments_of(name).front().second == i;
            if (on(RuleId::UNUSED_ASSIGNMENT) && !used_[i]) {
                Finding f{RuleId::UNUSED_ASSIGNMENT, {Place::ASSIGNMENT_NAME, static_cast<std::uint32_t>(i)},
                          "variable " + quoted(name) + " is assigned but never used",
                          "remove the assignment, or use the variable"};
                f.has_fix = true;
                f.fix_place = {Place::STATEMENT, static_cast<std::uint32_t>(i)};
                found_.push_back(std::move(f));
            }
            if (on(RuleId::REASSIGNED_VARIABLE) && !first && !refines_[i]) {
                add(RuleId::REASSIGNED_VARIABLE, {Place::ASSIGNMENT_NAME, static_cast<std::uint32_t>(i)},
                    "variable " + quoted(name) + " is assigned a second time",
                    "give the new value a name of its own");
            }
            const FieldCatalogue* catalogue = fields();
            if (on(RuleId::SHADOWED_FIELD) && first && catalogue != nullptr && catalogue->find(name) != nullptr) {
                add(RuleId::SHADOWED_FIELD, {Place::ASSIGNMENT_NAME, static_cast<std::uint32_t>(i)},
                    "variable " + quoted(name) + " hides the data field " + quoted(name),
                    "rename the variable: after this assignment " + quoted(name) + " no longer reads the data");
            }
        }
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
    if (std::none_of(options.limits.begin(), options.limits.end(), [](const auto& limit) { return limit.has_value(); })) {
        return;
    }
    const Measures m = measure(alpha, text);
    for (const Rule& r : all_rules()) {
        if (r.measure == Measure::NONE || !options.enabled[static_cast<std::size_t>(r.id)]) continue;
        const auto limit = options.limits[static_cast<std::size_t>(r.measure)];
        if (!limit || (r.measure == Measure::LENGTH && !text)) continue;
        const double value = m[r.measure];
        if (value > *limit) {
            found.emplace_back(r.id, Place{Place::WHOLE, 0},
                               std::string(name(r.measure)) + " " + number_text(value) + " is over the limit " +
                                   number_text(*limit) + " (" + std::string(r.name) + ")");
        }
    }
}

// The statement `i` to delete: from its name through its ";" and the blanks after it, and, when
// nothing else is left on its line, that line's end too.
Span statement_removal(const SourceMap& map, const Alpha& alpha, std::size_t i, std::string_view text) {
    Span s = map.statement(alpha, i);
    std::size_t end = s.end;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    std::size_t line_start = s.start;
    while (line_start > 0 && (text[line_start - 1] == ' ' || text[line_start - 1] == '\t')) --line_start;
    const bool alone = line_start == 0 || text[line_start - 1] == '\n';
    if (alone) {
        if (end < text.size() && text[end] == '\r') ++end;
        if (end < text.size() && text[end] == '\n') {
            ++end;
            s.start = static_cast<std::uint32_t>(line_start);
        }
    }
    s.end = static_cast<std::uint32_t>(end);
    return s;
}

Span span_of(const SourceMap& map, const Alpha& alpha, Place place, std::string_view text) {
    switch (place.kind) {
        case Place::NODE: return map.node(place.index);
        case Place::OPERATION_NAME: {
            const Span call = map.node(place.index);
            return {call.start, call.start + static_cast<std::uint32_t>(alpha.tree()[place.index].name().size())};
        }
        case Place::BINARY_OPERATOR: return map.binary_operator(alpha, place.index);
        case Place::ASSIGNMENT_NAME: return map.assignment_name(place.index);
        case Place::STATEMENT: return statement_removal(map, alpha, place.index, text);
        case Place::WHOLE: return map.whole();
    }
    return {};
}

// A fix that renames is safe only if the renamed alpha still parses.
bool still_parses(std::string_view text, Span span, std::string_view replacement) {
    std::string fixed;
    fixed.reserve(text.size() + replacement.size());
    fixed.append(text.substr(0, span.start)).append(replacement).append(text.substr(span.end));
    return ScratchParse(fixed).result.has_value();
}

}  // namespace

Measures measure(const Alpha& alpha, std::optional<std::string_view> text) {
    Measures m;
    const Tree& tree = alpha.tree();
    if (tree.size() == 0) return m;
    std::vector<std::uint32_t> depth(tree.size(), 0);
    std::unordered_set<std::string_view> operators, fields;
    std::unordered_set<std::string_view> assigned;
    for (const Alpha::Assignment& a : alpha.assignments()) assigned.insert(a.variable);
    double nodes = 0, calls = 0, constants = 0, expression_constants = 0;
    std::uint32_t deepest = 0;
    for (NodeId id = 0; id < tree.size(); ++id) {
        const Expr e = tree[id];
        std::uint32_t below = 0;
        switch (e.kind()) {
            case ExprKind::Group: depth[id] = depth[e.expr().id()]; continue;
            case ExprKind::Unary: below = depth[e.expr().id()]; break;
            case ExprKind::Binary: below = std::max(depth[e.left().id()], depth[e.right().id()]); break;
            case ExprKind::Ternary:
                below = std::max({depth[e.cond().id()], depth[e.then_branch().id()], depth[e.else_branch().id()]});
                break;
            case ExprKind::Operation:
                for (std::size_t i = 0; i < e.arg_count(); ++i) below = std::max(below, depth[e.arg(i).id()]);
                ++calls;
                operators.insert(e.name());
                for (const KwArg& kw : e.kw_args()) constants += kw.value.is_numeric() ? 1 : 0;
                break;
            case ExprKind::Constant:
                if (e.constant().is_numeric()) {
                    ++constants;
                    ++expression_constants;
                }
                break;
            case ExprKind::Variable:
                if (!assigned.contains(e.name())) fields.insert(e.name());
                break;
            case ExprKind::Placeholder: fields.insert(e.name()); break;
        }
        depth[id] = below + 1;
        deepest = std::max(deepest, depth[id]);
        ++nodes;
    }
    auto set = [&m](Measure which, double v) { m.values[static_cast<std::size_t>(which)] = v; };
    set(Measure::DEPTH, deepest);
    set(Measure::NODES, nodes);
    set(Measure::CALLS, calls);
    set(Measure::OPERATORS, static_cast<double>(operators.size()));
    set(Measure::FIELDS, static_cast<double>(fields.size()));
    set(Measure::CONSTANTS, constants);
    set(Measure::CONSTANT_SHARE, nodes > 0 ? expression_constants / nodes : 0);
    if (text) {
        const std::string_view t = trim_white_space_end(*text);
        set(Measure::LENGTH, static_cast<double>(std::count_if(t.begin(), t.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            })));
    }
    return m;
}

std::vector<Diagnostic> lint(const Alpha& alpha, std::optional<std::string_view> text, const Options& options) {
    std::vector<Finding> found = Linter(alpha, options).run();
    limit_findings(alpha, text, options, found);
    std::vector<Diagnostic> out;
    out.reserve(found.size());
    if (found.empty()) return out;
    std::optional<SourceMap> map;
    if (text) map = SourceMap::build(alpha, *text);
    if (!map) {
        for (Finding& f : found) out.push_back({f.rule, std::nullopt, std::move(f.message), std::move(f.help), std::nullopt});
        return out;
    }
    const std::string_view t = *text;
    std::vector<Span> spans, fix_spans;
    Positions positions(t);
    for (Finding& f : found) {
        spans.push_back(span_of(*map, alpha, f.place, t));
        Span fix_span{};
        if (f.has_fix) {
            fix_span = span_of(*map, alpha, f.fix_place, t);
            if (f.fix_place.kind != Place::STATEMENT && !still_parses(t, fix_span, f.replacement)) f.has_fix = false;
        }
        fix_spans.push_back(fix_span);
        for (const Span& s : {spans.back(), fix_span}) {
            positions.want(s.start);
            positions.want(s.end);
        }
    }
    positions.resolve();
    auto location = [&positions](Span s) {
        return Location{s.start, s.end, positions.at(s.start), positions.at(s.end)};
    };
    for (std::size_t k = 0; k < found.size(); ++k) {
        Finding& f = found[k];
        Diagnostic d{f.rule, location(spans[k]), std::move(f.message), std::move(f.help), std::nullopt};
        if (f.has_fix) d.fix = Fix{location(fix_spans[k]), std::move(f.replacement)};
        out.push_back(std::move(d));
    }
    std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
        return std::pair(a.where->start, a.rule) < std::pair(b.where->start, b.rule);
    });
    return out;
}

std::vector<Diagnostic> lint_text(std::string_view text, const Options& options) {
    const ScratchParse parsed(text);
    const auto& alpha = parsed.result;
    if (alpha) return lint(*alpha, text, options);
    if (!options.enabled[static_cast<std::size_t>(RuleId::PARSE_ERROR)]) return {};
    const ParseError& error = alpha.error();
    Location where;
    where.start = where.end = error.position();
    where.start_at = error.start();
    where.end_at = error.end().value_or(peg::LineColumn{error.start().line, error.start().column + 1});
    std::vector<Diagnostic> out;
    out.push_back({RuleId::PARSE_ERROR, where, error.message(), {}, std::nullopt});
    return out;
}

}  // namespace zephlar::analysis
