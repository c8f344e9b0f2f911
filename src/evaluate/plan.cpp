/*
 * Builds the shared plan of a batch: each alpha's canonical tree is walked children-first, and
 * every tree node gets a Meaning, which is a plan node, a literal parameter, or both. Operator
 * uses are checked against the operator's parameter kinds before they become Call nodes. Every
 * node passes through intern, which keys it by a 128-bit XXH3 hash of tagged bytes, so equal
 * computations share one index into nodes_. Because a call's key includes its inputs' keys,
 * sharing spreads bottom-up. add returns a root that is always a stored matrix node.
 */
#include "evaluate/plan.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "operator/operator.h"

#define XXH_INLINE_ALL
#include "xxhash.h"

namespace zephlar::evaluate {

namespace {

// The bytes a node's key is hashed from.
class KeyWriter {
public:
    // The leading tag byte ('F', 'N', 'L' or 'C') keeps the kinds apart, so a Number and a Fill of
    // the same value get different keys.
    explicit KeyWriter(char tag) { bytes_.push_back(tag); }
    // Appends the value's in-memory bytes, so a key depends on the host's byte order; keys are
    // compared only inside one Planner.
    void word(std::uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
    // Hashes the exact bit pattern, so 0.0 and -0.0 give different keys.
    void number(double v) { word(std::bit_cast<std::uint64_t>(v)); }
    void text(std::string_view s) {
        // The length prefix keeps adjacent texts from running together: "ab" then "c" writes
        // different bytes from "a" then "bc".
        word(s.size());
        bytes_.append(s);
    }
    void key(const Hash128& h) {
        word(h.high);
        word(h.low);
    }
    Hash128 hash() const {
        const XXH128_hash_t h = XXH3_128bits(bytes_.data(), bytes_.size());
        return {h.high64, h.low64};
    }

private:
    std::string bytes_;
};

// Every NaN becomes "nan", whatever its sign; other values get to_chars' shortest round-trip form,
// e.g. 0.5 gives "0.5".
std::string number_text(double v) {
    if (std::isnan(v)) return "nan";
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

// Indexed in param_of by a Driver's underlying value; the entries follow their order in kinds.def.
constexpr std::string_view DRIVER_WORDS[] = {
#define ZEPHLAR_DRIVER(MEMBER, WORD) WORD,
#include "field/kinds.def"
};
constexpr std::string_view MASK_WORDS[] = {
#define ZEPHLAR_MASK(MEMBER, WORD) WORD,
#include "field/kinds.def"
};

// A constant as a kernel reads it: numbers as numbers, words and lists as text.
Param param_of(const Constant& c) {
    using K = Constant::Kind;
    // Numeric kinds set number, is_number and text. The other kinds set only text and leave
    // is_number false, so meaning gives them no plan node.
    Param p;
    const auto set_number = [&](double v) {
        p.number = v;
        p.is_number = true;
        p.text = number_text(v);
    };
    switch (c.kind()) {
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio: set_number(c.as_double()); break;
        case K::Integer: set_number(static_cast<double>(c.as_int())); break;
        case K::NonNegativeInteger:
        case K::PositiveInteger: set_number(static_cast<double>(c.as_uint())); break;
        case K::Zero: set_number(0); break;
        case K::One: set_number(1); break;
        case K::EnumInteger: set_number(static_cast<double>(c.as_enum().value)); break;
        case K::Boolean: set_number(c.as_bool() ? 1 : 0); break;
        case K::NaN: set_number(NaN); break;
        case K::Mask: p.text = MASK_WORDS[static_cast<std::size_t>(c.as_mask())]; break;
        case K::Driver: p.text = DRIVER_WORDS[static_cast<std::size_t>(c.as_driver())]; break;
        // A range literal is always "0,1,step": its start and end are fixed by its kind.
        case K::Range: p.text = "0,1," + number_text(c.as_double()); break;
        case K::Array:
        case K::Set:
            // Joined with bare commas: a list {1, 2.5} gives "1,2.5", and an empty list leaves the
            // text empty.
            for (double v : c.as_list()) {
                if (!p.text.empty()) p.text += ',';
                p.text += number_text(v);
            }
            break;
        case K::String: p.text = c.as_string(); break;
    }
    return p;
}

// The names meaning uses to look up the operator and kernel row of a binary expression.
constexpr std::string_view binary_operator_name(BinaryOp op) {
    switch (op) {
        case BinaryOp::NotEqual: return "not_equal";
        case BinaryOp::Equal: return "equal";
        case BinaryOp::GreaterEqual: return "greater_equal";
        case BinaryOp::LessEqual: return "less_equal";
        case BinaryOp::Greater: return "greater";
        case BinaryOp::Less: return "less";
        case BinaryOp::Add: return "add";
        case BinaryOp::Subtract: return "subtract";
        case BinaryOp::Multiply: return "multiply";
        case BinaryOp::Divide: return "divide";
        case BinaryOp::Or: return "or";
        case BinaryOp::And: return "and";
    }
    return "";
}

std::string ordinal(std::size_t i) {
    static constexpr std::string_view words[] = {"first", "second", "third", "fourth", "fifth"};
    // Indices 0 to 4 read as words; index 5 gives "6th".
    return i < std::size(words) ? std::string(words[i]) : std::to_string(i + 1) + "th";
}

}  // namespace

// try_emplace stores the next free index only for a new key. The node and key are then appended
// together, so nodes_[i] and keys_[i] stay aligned. On a repeated key the given node is dropped
// and the earlier index is returned.
std::uint32_t Planner::intern(PlanNode node, Hash128 key) {
    const auto [at, inserted] = index_.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
    if (inserted) {
        nodes_.push_back(std::move(node));
        keys_.push_back(key);
    }
    return at->second;
}

// Keyed by name alone: a variable and a placeholder that name the same field share one node.
std::uint32_t Planner::field_node(std::string_view name, const Field* field) {
    KeyWriter key('F');
    key.text(name);
    PlanNode node;
    node.kind = PlanNode::Kind::Field;
    node.field = field;
    return intern(std::move(node), key.hash());
}

std::uint32_t Planner::number_node(double value) {
    KeyWriter key('N');
    key.number(value);
    PlanNode node;
    node.kind = PlanNode::Kind::Number;
    node.number = value;
    return intern(std::move(node), key.hash());
}

// The 'L' tag keeps a Fill apart from a Number of the same value, so each can exist once.
std::uint32_t Planner::fill_node(double value) {
    KeyWriter key('L');
    key.number(value);
    PlanNode node;
    node.kind = PlanNode::Kind::Fill;
    node.number = value;
    return intern(std::move(node), key.hash());
}

// Positional arguments come first. A constant slot takes the argument's literal param, and an
// expression slot takes its plan node after the vector checks. Keyword params follow in
// op.kw_params order, so a node's params are the positional constants and then the keywords.
std::expected<Planner::Meaning, PlanError> Planner::call(const KernelRow& row, const Operator& op, Expr e,
                                                         std::span<const Meaning> tree_meanings,
                                                         std::span<const Expr> args) {
    PlanNode node;
    node.kind = PlanNode::Kind::Call;
    node.row = &row;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Meaning& arg = tree_meanings[args[i].id()];
        // A negative arity checks every positional argument against params[0].
        const ValueKind& expected = op.params[op.arity < 0 ? 0 : i];
        if (expected.is_constant()) {
            // Any literal passes here, including a numeric placeholder; an argument with only a
            // plan node fails.
            if (!arg.literal) {
                return std::unexpected(PlanError{"`" + std::string(op.name) + "` takes a literal constant as its " +
                                                     ordinal(i) + " argument",
                                                 {}});
            }
            node.params.push_back(arg.param);
            continue;
        }
        // NONE here means a non-numeric literal, such as a string, list, mask or driver.
        if (arg.node == NONE) {
            return std::unexpected(PlanError{"`" + std::string(op.name) + "` takes an expression as its " + ordinal(i) +
                                                 " argument, not the literal `" + arg.param.text + "`",
                                             {}});
        }
        std::uint32_t input = arg.node;
        const PlanNode& read = nodes_[input];
        if (expected.kind == ValueKind::Kind::Vector && !read.is_vector()) {
            return std::unexpected(
                PlanError{"`" + std::string(op.name) + "` reads a vector field; its argument is no vector field", {}});
        }
        if (expected.kind != ValueKind::Kind::Vector && read.is_vector()) {
            // Ungrouping lets a parenthesised name such as (x) still be reported as x; the name
            // goes into PlanError.name.
            const Expr written = args[i].ungrouped();
            std::string name = written.kind() == ExprKind::Variable ? std::string(written.name()) : std::string();
            return std::unexpected(PlanError{"vector field" + (name.empty() ? std::string() : " `" + name + "`") +
                                                 " is read by `" + std::string(op.name) +
                                                 "`; a vector field is read only by the vec_* operators",
                                             name});
        }
        // Only elementwise kernels read an unstored Number; every other family gets a Fill of the
        // same value as its input.
        if (row.family != Family::Elementwise && read.kind == PlanNode::Kind::Number) input = fill_node(read.number);
        node.inputs.push_back(input);
    }
    // Only an Operation carries written keywords; unary, binary and ternary forms get defaults
    // only.
    const std::span<const KwArg> given = e.tree().size() > 0 && e.kind() == ExprKind::Operation ? e.kw_args()
                                                                                               : std::span<const KwArg>{};
    for (const ParamSpec& spec : op.kw_params) {
        const KwArg* written = nullptr;
        // The last matching keyword wins when one is written twice; written keywords that
        // op.kw_params does not list are not read here.
        for (const KwArg& kw : given)
            if (kw.name == spec.name) written = &kw;
        if (written != nullptr) {
            Param p = param_of(written->value);
            // given enters the key, so writing a keyword's default value explicitly keys
            // differently from leaving it out.
            p.given = true;
            node.params.push_back(std::move(p));
        } else if (spec.default_value) {
            node.params.push_back(param_of(*spec.default_value));
        } else {
            return std::unexpected(PlanError{"`" + std::string(op.name) + "` needs its keyword `" +
                                                 std::string(spec.name) + "`",
                                             {}});
        }
    }

    // The key is the operator name, each param's number, text and flags, and then the input keys
    // in positional order. Hashing input keys rather than indices makes identity depend on
    // structure alone.
    KeyWriter key('C');
    key.text(op.name);
    for (const Param& p : node.params) {
        key.number(p.number);
        key.text(p.text);
        key.word((p.is_number ? 1u : 0u) | (p.given ? 2u : 0u));
    }
    for (std::uint32_t input : node.inputs) key.key(keys_[input]);
    Meaning m;
    m.node = intern(std::move(node), key.hash());
    return m;
}

// tree_meanings is indexed by node id and must already hold the meanings of e's children; add
// fills it children-first.
std::expected<Planner::Meaning, PlanError> Planner::meaning(Expr e, std::span<const Meaning> tree_meanings) {
    const auto of = [&](Expr child) -> const Meaning& { return tree_meanings[child.id()]; };
    const auto operator_call = [&](std::string_view name, Expr at, std::span<const Expr> args) {
        const Operator* op = get_operator(name);
        return call(*kernel_row(name), *op, at, tree_meanings, args);
    };
    switch (e.kind()) {
        case ExprKind::Constant: {
            Meaning m;
            m.literal = true;
            m.param = param_of(e.constant());
            // A numeric constant is both a literal and a Number node, so it can fill a constant
            // slot or an expression slot.
            if (m.param.is_number) m.node = number_node(m.param.number);
            return m;
        }
        // Group and Positive return the child's meaning, so (x), +x and x are one node.
        case ExprKind::Group: return of(e.expr());
        case ExprKind::Unary: {
            const Meaning& inner = of(e.expr());
            switch (e.unary_op()) {
                case UnaryOp::Positive: return inner;
                case UnaryOp::Negative: {
                    // A negated numeric literal is folded: -(3) becomes the literal -3, with text
                    // "-3" and a Number node. Anything else becomes a reverse call.
                    if (inner.literal && inner.param.is_number) {
                        Meaning m = inner;
                        m.param.number = -inner.param.number;
                        m.param.text = number_text(m.param.number);
                        m.node = number_node(m.param.number);
                        return m;
                    }
                    const Expr args[] = {e.expr()};
                    return operator_call("reverse", e, args);
                }
                case UnaryOp::Not: {
                    const Expr args[] = {e.expr()};
                    return operator_call("not", e, args);
                }
            }
            break;
        }
        case ExprKind::Binary: {
            const Expr args[] = {e.left(), e.right()};
            return operator_call(binary_operator_name(e.binary_op()), e, args);
        }
        case ExprKind::Ternary: {
            const Expr args[] = {e.cond(), e.then_branch(), e.else_branch()};
            return operator_call("if_else", e, args);
        }
        case ExprKind::Operation: {
            const Operator* op = operator_of(e);
            const KernelRow* row = op != nullptr ? kernel_row(op->name) : nullptr;
            if (row == nullptr) {
                return std::unexpected(PlanError{"unknown operator `" + std::string(e.name()) + "`", {}});
            }
            std::vector<Expr> args;
            args.reserve(e.arg_count());
            for (std::size_t i = 0; i < e.arg_count(); ++i) args.push_back(e.arg(i));
            return call(*row, *op, e, tree_meanings, args);
        }
        case ExprKind::Placeholder: {
            // The first placeholder whose text matches wins. A numeric one acts as a numeric
            // constant; otherwise it names the panel field p.field.
            for (const Placeholder& p : placeholders_) {
                if (p.text != e.name()) continue;
                Meaning m;
                if (p.is_number) {
                    m.literal = true;
                    m.param.number = p.number;
                    m.param.is_number = true;
                    m.param.text = number_text(p.number);
                    m.node = number_node(p.number);
                    return m;
                }
                const Field* field = panel_.field(p.field);
                if (field == nullptr) {
                    return std::unexpected(PlanError{"placeholder `" + std::string(e.name()) + "` stands for `" +
                                                         p.field + "`, a field the panel lacks",
                                                     std::string(e.name())});
                }
                m.node = field_node(p.field, field);
                return m;
            }
            // An unlisted placeholder falls back to a panel field of its own name.
            const Field* field = panel_.field(e.name());
            if (field == nullptr) {
                return std::unexpected(PlanError{"placeholder `" + std::string(e.name()) +
                                                     "` has no value: pass it in placeholders, or give the panel a "
                                                     "field of that name",
                                                 std::string(e.name())});
            }
            Meaning m;
            m.node = field_node(e.name(), field);
            return m;
        }
        case ExprKind::Variable: {
            const Field* field = panel_.field(e.name());
            if (field == nullptr) {
                return std::unexpected(
                    PlanError{"unknown data field `" + std::string(e.name()) + "`: the panel has no field of that name",
                              std::string(e.name())});
            }
            Meaning m;
            m.node = field_node(e.name(), field);
            return m;
        }
    }
    // Reached when no case returns, such as through the break after the unary switch.
    return std::unexpected(PlanError{"an expression of an unknown form", {}});
}

std::expected<std::uint32_t, PlanError> Planner::add(const Alpha& canonical) {
    const Tree& tree = canonical.tree();
    std::vector<Meaning> meanings(tree.size());
    std::vector<std::pair<std::string_view, NodeId>> bound;  // assigned name and its value's root, in order

    const auto walk = [&](NodeId root) -> std::expected<void, PlanError> {
        // A subtree's nodes are contiguous and end at its root: a root with id 9 and subtree size
        // 4 covers ids 6 to 9. Children come before parents, so their meanings are ready.
        const NodeId first = root + 1 - tree[root].subtree_size();
        for (NodeId id = first; id <= root; ++id) {
            const Expr e = tree[id];
            if (e.kind() == ExprKind::Variable) {
                // Searching from the back makes the latest assignment of a name win. A value is
                // walked before its name is pushed, so x = x + 1 reads the earlier x or the panel
                // field.
                const auto at = std::find_if(bound.rbegin(), bound.rend(),
                                             [&](const auto& b) { return b.first == e.name(); });
                if (at != bound.rend()) {
                    meanings[id] = meanings[at->second];
                    continue;
                }
            }
            auto m = meaning(e, meanings);
            if (!m) return std::unexpected(std::move(m.error()));
            meanings[id] = std::move(*m);
        }
        return {};
    };
    // Every assignment is walked even if its variable is never read, so its errors still fail add
    // and its nodes are still interned.
    for (const Alpha::Assignment& a : canonical.assignments()) {
        if (auto ok = walk(a.value); !ok) return std::unexpected(std::move(ok.error()));
        bound.emplace_back(a.variable, a.value);
    }
    const NodeId signal = canonical.signal().id();
    if (auto ok = walk(signal); !ok) return std::unexpected(std::move(ok.error()));

    const Meaning& result = meanings[signal];
    if (result.node == NONE) {
        return std::unexpected(PlanError{"the alpha's value is the literal `" + result.param.text + "`, not a number", {}});
    }
    const PlanNode& root = nodes_[result.node];
    // A numeric result is returned as a Fill, so the root is always stored.
    if (root.kind == PlanNode::Kind::Number) return fill_node(root.number);
    if (root.is_vector()) return std::unexpected(PlanError{"the alpha's value is a vector field, not a matrix", {}});
    return result.node;
}

}  // namespace zephlar::evaluate
