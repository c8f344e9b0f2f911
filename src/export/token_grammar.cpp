// The token-level grammar: nodes over tokens, simplified as they are built, and the derivatives
// that split a rule by its first token.
#include "export/passes.h"

namespace zephlar::grammar_export {

// ---- The token-level grammar ------------------------------------------------------------------------

GrammarNode seq(std::vector<GrammarNode> items) {
    // Builds a sequence while simplifying it: nested sequences are flattened, Empty items vanish,
    // and any Never item makes the whole sequence Never. For example, seq({a, Empty, seq({b, c})})
    // gives Seq[a, b, c], and seq({a, Never}) gives Never.
    GrammarNode out{.op = GrammarNode::Op::Seq};
    for (GrammarNode& n : items) {
        if (n.op == GrammarNode::Op::Never) return never();
        if (n.op == GrammarNode::Op::Empty) continue;
        if (n.op == GrammarNode::Op::Seq) {
            for (GrammarNode& m : n.items) out.items.push_back(std::move(m));
        } else {
            out.items.push_back(std::move(n));
        }
    }
    // If every item was Empty the sequence matches only the empty string; a single surviving item
    // is returned bare instead of as a one-item Seq.
    if (out.items.empty()) return empty();
    if (out.items.size() == 1) return std::move(out.items[0]);
    return out;
}

GrammarNode alt(std::vector<GrammarNode> items) {
    // Never alternatives are dropped and nested Alt is flattened. Empty, or an Opt alternative,
    // only sets a flag, so the empty string ends up as one outer Opt. For example, alt({a, Empty,
    // Opt(b)}) gives Opt(Alt[a, b]).
    GrammarNode out{.op = GrammarNode::Op::Alt};
    bool has_empty = false;
    for (GrammarNode& n : items) {
        if (n.op == GrammarNode::Op::Never) continue;
        if (n.op == GrammarNode::Op::Empty) {
            has_empty = true;
        } else if (n.op == GrammarNode::Op::Alt) {
            for (GrammarNode& m : n.items) out.items.push_back(std::move(m));
        } else if (n.op == GrammarNode::Op::Opt) {
            has_empty = true;
            out.items.push_back(std::move(n.items[0]));
        } else {
            out.items.push_back(std::move(n));
        }
    }
    // With no alternatives left, the result is Empty if an empty alternative was seen and Never
    // otherwise, so alt({}) is Never.
    GrammarNode body = out.items.empty() ? (has_empty ? empty() : never())
                : out.items.size() == 1 ? std::move(out.items[0]) : std::move(out);
    if (has_empty && body.op != GrammarNode::Op::Empty) return {.op = GrammarNode::Op::Opt, .items = {std::move(body)}};
    return body;
}

GrammarNode unary(GrammarNode::Op op, GrammarNode inner) {
    // Star and Opt of Never still match the empty string, so they become Empty, while Plus needs
    // at least one match and becomes Never. Any of the three over Empty is just Empty.
    if (inner.op == GrammarNode::Op::Never) return op == GrammarNode::Op::Plus ? never() : empty();
    if (inner.op == GrammarNode::Op::Empty) return empty();
    return {.op = op, .items = {std::move(inner)}};
}

// Tells whether n can match the empty string. Results for rule references are memoized by rule
// name in nullable_.
bool Derivatives::nullable(const GrammarNode& n) {
    switch (n.op) {
        case GrammarNode::Op::Empty:
        case GrammarNode::Op::Star:
        case GrammarNode::Op::Opt: return true;
        case GrammarNode::Op::Never:
        case GrammarNode::Op::Token: return false;
        case GrammarNode::Op::Plus: return nullable(n.items[0]);
        case GrammarNode::Op::Seq:
            return std::all_of(n.items.begin(), n.items.end(), [&](const GrammarNode& m) { return nullable(m); });
        case GrammarNode::Op::Alt:
            return std::any_of(n.items.begin(), n.items.end(), [&](const GrammarNode& m) { return nullable(m); });
        case GrammarNode::Op::Ref: {
            if (auto it = nullable_.find(n.name); it != nullable_.end()) return it->second;
            // The provisional false is overwritten as soon as the rule's body has been evaluated.
            nullable_[n.name] = false;  // a cycle through a rule's first position: no left recursion
            const bool result = nullable(cfg_.rules.at(n.name));
            nullable_[n.name] = result;
            return result;
        }
    }
    return false;
}

// Two tokens are the same only when both the name and the literal flag agree. Empty and Never have
// no strings that start with t, so both give Never.
GrammarNode Derivatives::after(const GrammarNode& n, const GrammarNode& t) {
    switch (n.op) {
        case GrammarNode::Op::Token: return n.name == t.name && n.literal == t.literal ? empty() : never();
        case GrammarNode::Op::Empty:
        case GrammarNode::Op::Never: return never();
        case GrammarNode::Op::Alt: {
            std::vector<GrammarNode> out;
            for (const GrammarNode& m : n.items) out.push_back(after(m, t));
            return alt(std::move(out));
        }
        case GrammarNode::Op::Seq: {
            std::vector<GrammarNode> rest(n.items.begin() + 1, n.items.end());
            // t is taken off the first item and the rest follows. When the first item can be
            // empty, t may also come from the rest. For example, for seq(Opt(a), b) after b, the
            // first branch is Never and the second is Empty, so the result is Empty.
            GrammarNode head = seq({after(n.items[0], t), seq(rest)});
            if (!nullable(n.items[0])) return head;
            return alt({std::move(head), after(seq(rest), t)});
        }
        case GrammarNode::Op::Star:
        // One repetition consumes t and any number may follow. Star and Plus share this form
        // because the part before t is the same for both.
        case GrammarNode::Op::Plus: return seq({after(n.items[0], t), unary(GrammarNode::Op::Star, n.items[0])});
        case GrammarNode::Op::Opt: return after(n.items[0], t);
        case GrammarNode::Op::Ref:
            // A rule's derivative becomes its own rule, such as "expression_after_(" for a literal
            // "(", and derived reuses it by name. t is captured by copy so that the stored lambda
            // does not hold a reference to the argument.
            return derived(n.name, n.name + "_after_" + lowered(t.name),
                           [&, t](const GrammarNode& body) { return after(body, t); });
    }
    return never();
}

GrammarNode Derivatives::not_starting(const GrammarNode& n, const TokenSet& set) {
    switch (n.op) {
        // Empty gives Never because the result holds only non-empty strings. A token survives only
        // when the set does not contain it.
        case GrammarNode::Op::Token: return set.contains(n) ? never() : n;
        case GrammarNode::Op::Empty:
        case GrammarNode::Op::Never: return never();
        case GrammarNode::Op::Alt: {
            std::vector<GrammarNode> out;
            for (const GrammarNode& m : n.items) out.push_back(not_starting(m, set));
            return alt(std::move(out));
        }
        case GrammarNode::Op::Seq: {
            std::vector<GrammarNode> rest(n.items.begin() + 1, n.items.end());
            // This has the same shape as the sequence case of after: a nullable first item lets
            // the rest supply the first token.
            GrammarNode head = seq({not_starting(n.items[0], set), seq(rest)});
            if (!nullable(n.items[0])) return head;
            return alt({std::move(head), not_starting(seq(rest), set)});
        }
        case GrammarNode::Op::Star:
        case GrammarNode::Op::Plus:
            // The first repetition must be non-empty and must not start with a token of the set,
            // and any repetitions may follow it. The empty string of Star is excluded here, as the
            // contract requires.
            return seq({not_starting(n.items[0], set), unary(GrammarNode::Op::Star, n.items[0])});
        case GrammarNode::Op::Opt: return not_starting(n.items[0], set);
        case GrammarNode::Op::Ref:
            // The derived rule is named from the rule and the set's tag, so two different sets
            // must have different tags or they would share a rule.
            return derived(n.name, n.name + "_" + set.tag,
                           [&, set](const GrammarNode& body) { return not_starting(body, set); });
    }
    return never();
}

// Lowers ASCII letters only, by adding 32 ('A' is 65 and 'a' is 97); other bytes are unchanged.
std::string Derivatives::lowered(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

// Memoizes derived rules by name in made_. The value true means the rule exists or is being built,
// and false means its body turned out to be Never.
GrammarNode Derivatives::derived(const std::string& rule, const std::string& name,
                                 const std::function<GrammarNode(const GrammarNode&)>& make) {
    if (auto it = made_.find(name); it != made_.end()) return it->second ? ref(name) : never();
    // A reference to this same derivative that is reached again while make runs returns ref(name).
    // That is what ends recursion through the rule.
    made_[name] = true;  // optimistic while its own body is made
    GrammarNode body = make(cfg_.rules.at(rule));
    // A Never body adds no rule, and the recorded false makes later requests return Never without
    // deriving again.
    if (body.op == GrammarNode::Op::Never) {
        made_[name] = false;
        return never();
    }
    if (body.op == GrammarNode::Op::Token || body.op == GrammarNode::Op::Empty) {
        // Small bodies are written in place, but the rule exists for references made meanwhile.
    }
    // set appends the name to cfg_.order only the first time, so derived rules keep their creation
    // order.
    cfg_.set(name, std::move(body));
    return ref(name);
}

}  // namespace zephlar::grammar_export
