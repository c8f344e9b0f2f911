// Printing the canonical tree with minimal parentheses, and the fingerprint of the whole alpha.
#include "normal/normalizer.h"

namespace zephlar::normal_form {

// Whether a node prints without parentheses in `context`.
inline bool Normalizer::bare(std::uint32_t id, Context context) const {
    const CanonicalNode& n = nodes_[id];
    if (context.full() || n.ref) return true;
    switch (n.kind) {
        case ExprKind::Ternary: return false;
        case ExprKind::Binary: return power(static_cast<BinaryOp>(n.op)) >= context.min;
        case ExprKind::Unary: return context.tail();  // a prefix operator takes in every operator after it
        default: return true;
    }
}

// Whether a positional argument's text begins with a name and `=`, which the grammar reads as a
// keyword argument: `f(a == b)` must be written `f((a == b))`.
namespace {

bool reads_as_keyword(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    if (text.empty() || !letter(text[0])) return false;
    while (i < text.size() && (letter(text[i]) || digit(text[i]) || text[i] == '_')) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    return i < text.size() && text[i] == '=';
}

}  // namespace

inline void Normalizer::print(NormalForm& result, std::uint32_t signal) {
    TextWriter out(result.text);
    for (std::uint32_t a : order_) {
        out.put(kept_name(a));
        out.put(" = ");
        print_tree(result, out, kept_root(a));
        out.put("; ");
    }
    print_tree(result, out, signal);
    out.finish();
}

// Prints a tree with an explicit stack of the nodes under way, however deep it is. A leaf is
// printed where it is met, without a frame.
void Normalizer::print_tree(NormalForm& result, TextWriter& out, std::uint32_t root) {
    std::vector<PrintFrame>& frames = frames_;
    frames.clear();
    open(result, out, root, FULL, false);
    while (!frames.empty()) {
        PrintFrame& f = frames.back();
        const CanonicalNode& n = nodes_[f.id];
        if (f.next == n.count) {
            const PrintFrame done = f;
            frames.pop_back();
            close(result, out, done);
            continue;
        }
        const std::uint32_t i = f.next++;
        const std::uint32_t child = kids_[n.first + i];
        Context context = FULL;
        bool argument = false;
        switch (n.kind) {
            case ExprKind::Unary: context = operand(0, true); break;
            case ExprKind::Binary: {
                const auto op = static_cast<BinaryOp>(n.op);
                const int p = power(op);
                if (i == 0) {
                    context = operand(p, false);
                } else {
                    out.put(infix(op));
                    context = operand(p + 1, i + 1 == n.count && f.context.tail());
                }
                break;
            }
            case ExprKind::Ternary:
                if (i == 0) context = operand(0, true);
                if (i > 0) out.put(i == 1 ? " ? " : " : ");
                break;
            default: {  // a call
                if (i > 0) out.put(", ");
                // Only an operator expression can begin with a name and `=`.
                const CanonicalNode& arg = nodes_[child];
                argument = !arg.ref && (arg.kind == ExprKind::Binary || arg.kind == ExprKind::Ternary);
                break;
            }
        }
        open(result, out, child, context, argument);  // may push a frame: `f` is not used after
    }
}

// Begins node `id`'s text: a leaf whole, any other node up to its first child, on a new frame.
inline void Normalizer::open(NormalForm& result, TextWriter& out, std::uint32_t id, Context context, bool argument) {
    const CanonicalNode& n = nodes_[id];
    if (n.count == 0 && n.kind != ExprKind::Operation) {  // a leaf: printed bare, never read as a keyword
        const auto start = static_cast<std::uint32_t>(out.size());
        out.put(n.ref                            ? std::string_view(bindings_[n.payload].name)
                : n.kind == ExprKind::Constant ? text_of(constants_[n.payload].spelling)
                                               : n.name);
        if (with_subtrees_) result.subtrees.push_back({n.key, n.size, start, static_cast<std::uint32_t>(out.size())});
        return;
    }
    PrintFrame& f = frames_.emplace_back(id, 0, 0, context, false, argument);
    if (!bare(id, context)) {
        out.put('(');
        f.enclosed = true;
        f.context = FULL;
    }
    f.start = static_cast<std::uint32_t>(out.size());
    if (n.kind == ExprKind::Unary) {
        out.put(prefix(static_cast<UnaryOp>(n.op)));
    } else if (n.kind == ExprKind::Operation) {
        out.put(n.name);
        out.put('(');
    }
}

// Ends the text of a node that has a frame: a call's keyword arguments and parenthesis, the
// subtree's entry, the parentheses an argument or the context asks for.
inline void Normalizer::close(NormalForm& result, TextWriter& out, const PrintFrame& frame) {
    const CanonicalNode& n = nodes_[frame.id];
    if (n.kind == ExprKind::Operation) {
        for (std::uint32_t i = 0; i < n.kw_count; ++i) {
            const CanonicalKeyword& k = kwargs_[n.kw_first + i];
            out.put(", ");
            out.put(k.name);
            out.put('=');
            out.put(text_of(k.spelling));
        }
        out.put(')');
    }
    if (with_subtrees_) result.subtrees.push_back({n.key, n.size, frame.start, static_cast<std::uint32_t>(out.size())});
    if (frame.argument && reads_as_keyword(out.since(frame.start))) {
        out.enclose(frame.start);
        for (CanonicalSubtree& s : result.subtrees) {
            if (s.begin >= frame.start) ++s.begin, ++s.end;
        }
    }
    if (frame.enclosed) out.put(')');
}

// The fingerprint: a hash of each kept assignment's name and value, then of the signal.
inline Hash128 Normalizer::fingerprint(std::uint32_t signal) {
    std::size_t words = 2;
    for (std::uint32_t a : order_) words += 3 + words_of(kept_name(a).size());
    std::uint64_t local[32];  // room for the words of most alphas
    HashInput in(hash_room(words, local));
    for (std::uint32_t a : order_) {
        in.word(kept_name(a).size());
        in.text(kept_name(a));
        in.hash(nodes_[kept_root(a)].key);
    }
    in.hash(nodes_[signal].key);
    Hash128 h;
    in.hash_into(h);
    return h;
}

// ---- the whole alpha ---------------------------------------------------------------------------

void Normalizer::run(NormalForm& result) {
    const std::uint32_t signal = build_alpha();
    result.text.clear();
    result.rewrites.clear();
    result.subtrees.clear();
    print(result, signal);
    result.fingerprint = fingerprint(signal);
    for (unsigned long rest = applied_.to_ulong(); rest != 0; rest &= rest - 1) {
        result.rewrites.push_back(REWRITE_NAMES[static_cast<std::size_t>(std::countr_zero(rest))]);
    }
}

Hash128 Normalizer::fingerprint() {
    return fingerprint(build_alpha());
}

}  // namespace zephlar::normal_form
