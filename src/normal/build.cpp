// Building: the canonical tree, node by node, each hashed as it is made; the order of operands.
#include "normal/normalizer.h"

#include "normal/spelling.h"

namespace zephlar::normal_form {

// A node is made in two steps, its fields written where it is kept: `add` appends it, the caller
// sets its payload, and `seal` gives it its children, size and hash. (A node built elsewhere and
// copied in would be read back in wider pieces than it was written, which stalls the processor.)
CanonicalNode& Normalizer::add(ExprKind kind, std::uint8_t op) {
    CanonicalNode& node = nodes_.emplace_back();
    node.kind = kind;
    node.op = op;
    return node;
}

// A short leaf (no children, no keyword arguments, a payload of at most SPELLED_KEY bytes) is its
// own key: its payload, length and kind, with no hash to compute. No two leaves share one, and a
// hash meets one only by the chance of a collision.
std::uint32_t Normalizer::seal_leaf(std::string_view payload) {
    CanonicalNode& node = nodes_.back();
    node.first = static_cast<std::uint32_t>(kids_.size());
    const std::size_t n = payload.size();
    node.key.low = word_of(payload.data(), std::min<std::size_t>(n, 8));
    node.key.high = n | std::uint64_t{static_cast<std::uint8_t>(node.kind)} << 8 |
                    (n > 8 ? word_of(payload.data() + 8, n - 8) << 16 : 0);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t Normalizer::seal(std::string_view payload, std::span<const std::uint32_t> children,
                               std::span<const CanonicalKeyword> keywords) {
    if (children.empty() && keywords.empty() && payload.size() <= SPELLED_KEY) return seal_leaf(payload);
    CanonicalNode& node = nodes_.back();
    node.first = static_cast<std::uint32_t>(kids_.size());
    node.count = static_cast<std::uint32_t>(children.size());
    for (std::uint32_t child : children) kids_.push_back(child);  // a few: no call to copy them

    // The words hashed: a header (kind, operator, length of the payload), the payload, each
    // keyword argument (a word of the two lengths, its name, its value as printed), and the
    // children's hashes; counted first, then written in place.
    std::size_t words = 1 + words_of(payload.size()) + 2 * children.size();
    for (const CanonicalKeyword& k : keywords) words += 1 + words_of(k.name.size()) + words_of(k.spelling.size);
    std::uint64_t local[32];  // room for nearly every node's words
    HashInput in(hash_room(words, local));
    in.header(static_cast<unsigned>(node.kind), node.op, payload.size());
    in.text(payload);
    for (const CanonicalKeyword& k : keywords) {
        in.word(k.name.size() | std::uint64_t{k.spelling.size} << 32);
        in.text(k.name);
        in.text(text_of(k.spelling));
    }
    std::uint64_t size = 1;
    for (std::uint32_t child : children) {
        in.hash(nodes_[child].key);
        size += nodes_[child].size;
    }
    node.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
    in.hash_into(node.key);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

inline Spelling Normalizer::spelling(const Constant& c, bool keyword) {
    const std::size_t begin = spellings_.size();
    spell(spellings_, c, keyword);
    return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(spellings_.size() - begin)};
}

std::uint32_t Normalizer::make_constant(const Constant* value) {
    const CanonicalConstant& c = constants_.emplace_back(value, spelling(*value, false));
    add(ExprKind::Constant).payload = static_cast<std::uint32_t>(constants_.size() - 1);
    return seal_any_leaf(text_of(c.spelling));
}

std::uint32_t Normalizer::make_ref(std::uint32_t binding) {
    binding = bindings_[binding].same;
    CanonicalNode& node = add(ExprKind::Variable);
    node.ref = true;
    node.payload = binding;
    // Hashed as the value it stands for, under a kind of its own.
    std::uint64_t words[3];
    HashInput in(words);
    in.header(8, 0, 0);
    in.hash(nodes_[bindings_[binding].root].key);
    in.hash_into(node.key);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

bool Normalizer::less(std::uint32_t a, std::uint32_t b) const {
    const CanonicalNode &x = nodes_[a], &y = nodes_[b];
    if (x.size != y.size) return x.size < y.size;
    if (kind_rank(x) != kind_rank(y)) return kind_rank(x) < kind_rank(y);
    if (x.kind == ExprKind::Constant && !x.ref) {
        const int c = text_of(constants_[x.payload].spelling).compare(text_of(constants_[y.payload].spelling));
        if (c != 0) return c < 0;
    } else if (!x.ref && x.name != y.name) {
        return x.name < y.name;
    }
    if (x.op != y.op) return x.op < y.op;
    return x.key < y.key;
}

void Normalizer::sort_operands(std::vector<std::uint32_t>& operands) {
    const auto by_order = [this](std::uint32_t a, std::uint32_t b) { return less(a, b); };
    if (std::is_sorted(operands.begin(), operands.end(), by_order)) return;
    stable_sort(operands);
    applied_.set(SortOperands);
}

// A stable sort by `less`: insertion for the few operands of a typical call or chain, which
// std::stable_sort would give a buffer of their own.
void Normalizer::stable_sort(std::vector<std::uint32_t>& operands) const {
    const auto by_order = [this](std::uint32_t a, std::uint32_t b) { return less(a, b); };
    if (operands.size() > 16) {
        std::stable_sort(operands.begin(), operands.end(), by_order);
        return;
    }
    for (std::size_t i = 1; i < operands.size(); ++i) {
        const std::uint32_t item = operands[i];
        std::size_t j = i;
        for (; j > 0 && less(item, operands[j - 1]); --j) operands[j] = operands[j - 1];
        operands[j] = item;
    }
}

std::optional<ValueKind> Normalizer::kind_of(std::uint32_t id) const {
    const CanonicalNode& n = nodes_[id];
    if (n.ref) return std::nullopt;
    switch (n.kind) {
        case ExprKind::Ternary:
        case ExprKind::Binary:
        case ExprKind::Unary: return ValueKind(ValueKind::Kind::Matrix);
        case ExprKind::Operation:
            if (n.callee) return n.callee->result;
            return std::nullopt;
        case ExprKind::Constant: return ValueKind(*constants_[n.payload].value);
        default: return std::nullopt;
    }
}

// Whether a node may replace an operator expression (whose kind is Matrix) wherever that stood.
bool Normalizer::fits_matrix(std::uint32_t id) const {
    const auto kind = kind_of(id);
    return !kind || ValueKind::fit(ValueKind::Kind::Matrix, *kind);
}

// A group written in the alpha is redundant when what it holds would print bare in its place.
inline void Normalizer::check_group(Expr child, Context context) {
    if (child.kind() != ExprKind::Group) return;
    const Expr inner = child.expr();
    bool needed = false;
    if (out_[child.ungrouped().id()] == ABSORBED) {
        needed = false;  // a chain flattened into its parent
    } else if (!context.full()) {
        switch (inner.kind()) {
            case ExprKind::Ternary: needed = true; break;
            case ExprKind::Binary: needed = power(inner.binary_op()) < context.min; break;
            case ExprKind::Unary: needed = !context.tail(); break;
            default: break;
        }
    } else {
        // `f((a == b))`: an argument may not begin with a name and `=`.
        needed = inner.kind() == ExprKind::Binary && inner.binary_op() == BinaryOp::Equal;
    }
    if (!needed) applied_.set(DropParentheses);
}

inline void Normalizer::check_groups(Expr e) {
    switch (e.kind()) {
        case ExprKind::Ternary:
            check_group(e.cond(), operand(0, true));
            check_group(e.then_branch(), FULL);
            check_group(e.else_branch(), FULL);
            break;
        case ExprKind::Binary: {
            const int p = power(e.binary_op());
            check_group(e.left(), operand(p, false));
            check_group(e.right(), operand(p + 1, false));
            break;
        }
        case ExprKind::Unary: check_group(e.expr(), operand(0, true)); break;
        case ExprKind::Operation:
            for (std::size_t i = 0; i < e.arg_count(); ++i) check_group(e.arg(i), FULL);
            break;
        default: break;
    }
}

std::uint32_t Normalizer::build(NodeId root) {
    const NodeId first = root + 1 - (*tree_)[root].subtree_size();
    if (level_ >= 2) {
        // A chain node whose parent (through parentheses) is the same chain operator is gathered by
        // that parent, so a chain of any length is walked once.
        for (NodeId id = first; id <= root; ++id) {
            const Expr e = (*tree_)[id];
            if (e.kind() != ExprKind::Binary || !chains(e.binary_op())) continue;
            for (Expr side : {e.left().ungrouped(), e.right().ungrouped()}) {
                if (side.kind() == ExprKind::Binary && side.binary_op() == e.binary_op()) out_[side.id()] = ABSORBED;
            }
        }
    }
    // Groups come before their parents: until one is seen, no node has one to check.
    bool grouped = false;
    for (NodeId id = first; id <= root; ++id) {
        const Expr e = (*tree_)[id];
        grouped |= e.kind() == ExprKind::Group;
        if (out_[id] != ABSORBED) out_[id] = e.kind() == ExprKind::Group ? out_[e.expr().id()] : build_node(e);
        if (grouped && !applied_[DropParentheses]) check_groups(e);
    }
    if (grouped) check_group((*tree_)[root], FULL);
    return out_[root];
}

inline std::uint32_t Normalizer::build_node(Expr e) {
    switch (e.kind()) {
        case ExprKind::Variable:
            if (bound_ && ref_of_[e.id()] >= 0) {
                const auto b = static_cast<std::uint32_t>(ref_of_[e.id()]);
                return bindings_[b].kept ? make_ref(b) : bindings_[b].root;
            }
            [[fallthrough]];
        case ExprKind::Placeholder:
            add(e.kind()).name = e.name();
            return seal_any_leaf(e.name());
        case ExprKind::Constant: return make_constant(&e.constant());
        case ExprKind::Unary: return build_unary(e);
        case ExprKind::Binary: return build_binary(e);
        case ExprKind::Ternary: {
            const std::uint32_t children[] = {out_[e.cond().id()], out_[e.then_branch().id()],
                                              out_[e.else_branch().id()]};
            add(ExprKind::Ternary);
            return seal({}, children);
        }
        case ExprKind::Operation: return build_operation(e);
        case ExprKind::Group: break;
    }
    return out_[e.expr().id()];
}

inline std::uint32_t Normalizer::build_unary(Expr e) {
    const std::uint32_t operand_id = out_[e.expr().id()];
    const CanonicalNode& inner = nodes_[operand_id];
    if (level_ >= 3) {
        if (e.unary_op() == UnaryOp::Positive && fits_matrix(operand_id)) {
            applied_.set(DropUnaryPlus);
            return operand_id;
        }
        if (e.unary_op() == UnaryOp::Negative && inner.kind == ExprKind::Unary && !inner.ref &&
            static_cast<UnaryOp>(inner.op) == UnaryOp::Negative && fits_matrix(kids_[inner.first])) {
            applied_.set(DropDoubleNegation);
            return kids_[inner.first];
        }
    }
    add(ExprKind::Unary, static_cast<std::uint8_t>(e.unary_op()));
    return seal({}, std::span(&operand_id, 1));
}

inline std::uint32_t Normalizer::build_binary(Expr e) {
    BinaryOp op = e.binary_op();
    if (level_ >= 2 && chains(op)) return build_chain(e);
    std::uint32_t left = out_[e.left().id()], right = out_[e.right().id()];
    if (level_ >= 2 && (op == BinaryOp::Greater || op == BinaryOp::GreaterEqual)) {
        op = op == BinaryOp::Greater ? BinaryOp::Less : BinaryOp::LessEqual;
        std::swap(left, right);
        applied_.set(FlipComparison);
    }
    if (level_ >= 2 && symmetric(op) && less(right, left)) {
        std::swap(left, right);
        applied_.set(SortOperands);
    }
    if (level_ >= 3 && (op == BinaryOp::Subtract || op == BinaryOp::Divide)) {
        if (const std::uint32_t folded = fold_pair(op, left, right); folded != NONE) return folded;
    }
    const std::uint32_t children[] = {left, right};
    add(ExprKind::Binary, static_cast<std::uint8_t>(op));
    return seal({}, children);
}

// One chain of `+`, `*`, `&&` or `||`: every operand, however the chain was bracketed, sorted.
std::uint32_t Normalizer::build_chain(Expr e) {
    const BinaryOp op = e.binary_op();
    std::vector<std::uint32_t>& operands = operands_;
    std::vector<NodeId>& stack = walk_;
    operands.clear();
    stack.assign(1, e.id());
    while (!stack.empty()) {
        const Expr x = (*tree_)[stack.back()];
        stack.pop_back();
        if (x.kind() == ExprKind::Group) {
            stack.push_back(x.expr().id());
        } else if (x.kind() == ExprKind::Binary && x.binary_op() == op && (x.id() == e.id() || out_[x.id()] == ABSORBED)) {
            const Expr right = x.right().ungrouped();
            if (right.kind() == ExprKind::Binary && right.binary_op() == op) applied_.set(Flatten);
            stack.push_back(x.right().id());
            stack.push_back(x.left().id());
        } else {
            const std::uint32_t o = out_[x.id()];
            const CanonicalNode& n = nodes_[o];
            if (n.kind == ExprKind::Binary && !n.ref && static_cast<BinaryOp>(n.op) == op) {
                // An operand that became such a chain joins this one: an inlined assignment, or at
                // level 3 a chain that lost the `--` or `+` in front of it. As the first operand it
                // reads as written (`t * 1` with `t = a * b` is `a * b * 1`): nothing is flattened.
                if (!operands.empty()) applied_.set(Flatten);
                operands.insert(operands.end(), kids_.begin() + n.first, kids_.begin() + n.first + n.count);
            } else {
                operands.push_back(o);
            }
        }
    }
    sort_operands(operands);
    if (level_ >= 3 && (op == BinaryOp::Add || op == BinaryOp::Multiply)) {
        fold_chain(op, operands);
        if (operands.size() == 1) return operands[0];
    }
    add(ExprKind::Binary, static_cast<std::uint8_t>(op));
    return seal({}, operands);
}

inline std::uint32_t Normalizer::build_operation(Expr e) {
    const Operator* op = operator_of(e);
    std::vector<std::uint32_t>& args = operands_;
    args.resize(e.arg_count());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Expr arg = e.arg(i);
        args[i] = out_[arg.id()];
        const ValueKind* expected = op ? op->expected_kind(i) : nullptr;
        if (expected && inlined(arg.id())) {
            const auto kind = kind_of(args[i]);
            if (kind && !ValueKind::fit(*expected, *kind)) args[i] = keep_binding(arg.id());
        }
    }
    if (level_ >= 2 && op && op->commutative) sort_operands(args);

    const auto kw_first = static_cast<std::uint32_t>(kwargs_.size());
    if (const auto given = e.kw_args(); !given.empty()) add_keywords(given, op);
    CanonicalNode& node = add(ExprKind::Operation);
    node.name = e.name();
    node.callee = op;
    node.kw_first = kw_first;
    node.kw_count = static_cast<std::uint32_t>(kwargs_.size() - kw_first);
    return seal(node.name, args, std::span(kwargs_).subspan(kw_first));
}

// The keyword arguments of a call as printed: in declaration order, those given their default
// left out; with no declaration to follow, in name order.
inline void Normalizer::add_keywords(std::span<const KwArg> given, const Operator* op) {
    const std::size_t first = kwargs_.size();
    if (op) {
        std::size_t last = 0;
        for (const ParamSpec& param : op->kw_params) {
            const auto it = std::find_if(given.begin(), given.end(), [&](const KwArg& k) { return k.name == param.name; });
            if (it == given.end()) continue;
            const auto at = static_cast<std::size_t>(it - given.begin());
            if (at < last) applied_.set(KeywordOrder);
            last = at;
            if (param.default_value && same_value(it->value, *param.default_value)) {
                applied_.set(DropDefaultKeyword);
                continue;
            }
            kwargs_.push_back({param.name, spelling(it->value, true)});
        }
    } else {
        for (const KwArg& k : given) kwargs_.push_back({k.name, spelling(k.value, true)});
        const auto begin = kwargs_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto by_name = [](const CanonicalKeyword& a, const CanonicalKeyword& b) { return a.name < b.name; };
        if (!std::is_sorted(begin, kwargs_.end(), by_name)) {
            std::sort(begin, kwargs_.end(), by_name);
            applied_.set(KeywordOrder);
        }
    }
}

}  // namespace zephlar::normal_form
