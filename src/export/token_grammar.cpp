// The token-level grammar: nodes over tokens, simplified as they are built, and the derivatives
// that split a rule by its first token.
#include "export/passes.h"

namespace zephlar::grammar_export {

// ---- The token-level grammar ------------------------------------------------------------------------

Node seq(std::vector<Node> items) {
    Node out{.op = Node::Op::Seq};
    for (Node& n : items) {
        if (n.op == Node::Op::Never) return never();
        if (n.op == Node::Op::Empty) continue;
        if (n.op == Node::Op::Seq) {
            for (Node& m : n.items) out.items.push_back(std::move(m));
        } else {
            out.items.push_back(std::move(n));
        }
    }
    if (out.items.empty()) return empty();
    if (out.items.size() == 1) return std::move(out.items[0]);
    return out;
}

Node alt(std::vector<Node> items) {
    Node out{.op = Node::Op::Alt};
    bool has_empty = false;
    for (Node& n : items) {
        if (n.op == Node::Op::Never) continue;
        if (n.op == Node::Op::Empty) {
            has_empty = true;
        } else if (n.op == Node::Op::Alt) {
            for (Node& m : n.items) out.items.push_back(std::move(m));
        } else if (n.op == Node::Op::Opt) {
            has_empty = true;
            out.items.push_back(std::move(n.items[0]));
        } else {
            out.items.push_back(std::move(n));
        }
    }
    Node body = out.items.empty() ? (has_empty ? empty() : never())
                : out.items.size() == 1 ? std::move(out.items[0]) : std::move(out);
    if (has_empty && body.op != Node::Op::Empty) return {.op = Node::Op::Opt, .items = {std::move(body)}};
    return body;
}

Node unary(Node::Op op, Node inner) {
    if (inner.op == Node::Op::Never) return op == Node::Op::Plus ? never() : empty();
    if (inner.op == Node::Op::Empty) return empty();
    return {.op = op, .items = {std::move(inner)}};
}

bool Derivatives::nullable(const Node& n) {
    switch (n.op) {
        case Node::Op::Empty:
        case Node::Op::Star:
        case Node::Op::Opt: return true;
        case Node::Op::Never:
        case Node::Op::Token: return false;
        case Node::Op::Plus: return nullable(n.items[0]);
        case Node::Op::Seq:
            return std::all_of(n.items.begin(), n.items.end(), [&](const Node& m) { return nullable(m); });
        case Node::Op::Alt:
            return std::any_of(n.items.begin(), n.items.end(), [&](const Node& m) { return nullable(m); });
        case Node::Op::Ref: {
            if (auto it = nullable_.find(n.name); it != nullable_.end()) return it->second;
            nullable_[n.name] = false;  // a cycle through a rule's first position: no left recursion
            const bool result = nullable(cfg_.rules.at(n.name));
            nullable_[n.name] = result;
            return result;
        }
    }
    return false;
}

Node Derivatives::after(const Node& n, const Node& t) {
    switch (n.op) {
        case Node::Op::Token: return n.name == t.name && n.literal == t.literal ? empty() : never();
        case Node::Op::Empty:
        case Node::Op::Never: return never();
        case Node::Op::Alt: {
            std::vector<Node> out;
            for (const Node& m : n.items) out.push_back(after(m, t));
            return alt(std::move(out));
        }
        case Node::Op::Seq: {
            std::vector<Node> rest(n.items.begin() + 1, n.items.end());
            Node head = seq({after(n.items[0], t), seq(rest)});
            if (!nullable(n.items[0])) return head;
            return alt({std::move(head), after(seq(rest), t)});
        }
        case Node::Op::Star:
        case Node::Op::Plus: return seq({after(n.items[0], t), unary(Node::Op::Star, n.items[0])});
        case Node::Op::Opt: return after(n.items[0], t);
        case Node::Op::Ref:
            return derived(n.name, n.name + "_after_" + lowered(t.name), [&, t](const Node& body) { return after(body, t); });
    }
    return never();
}

Node Derivatives::not_starting(const Node& n, const TokenSet& set) {
    switch (n.op) {
        case Node::Op::Token: return set.contains(n) ? never() : n;
        case Node::Op::Empty:
        case Node::Op::Never: return never();
        case Node::Op::Alt: {
            std::vector<Node> out;
            for (const Node& m : n.items) out.push_back(not_starting(m, set));
            return alt(std::move(out));
        }
        case Node::Op::Seq: {
            std::vector<Node> rest(n.items.begin() + 1, n.items.end());
            Node head = seq({not_starting(n.items[0], set), seq(rest)});
            if (!nullable(n.items[0])) return head;
            return alt({std::move(head), not_starting(seq(rest), set)});
        }
        case Node::Op::Star:
        case Node::Op::Plus: return seq({not_starting(n.items[0], set), unary(Node::Op::Star, n.items[0])});
        case Node::Op::Opt: return not_starting(n.items[0], set);
        case Node::Op::Ref:
            return derived(n.name, n.name + "_" + set.tag,
                           [&, set](const Node& body) { return not_starting(body, set); });
    }
    return never();
}

std::string Derivatives::lowered(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

Node Derivatives::derived(const std::string& rule, const std::string& name, const std::function<Node(const Node&)>& make) {
    if (auto it = made_.find(name); it != made_.end()) return it->second ? ref(name) : never();
    made_[name] = true;  // optimistic while its own body is made
    Node body = make(cfg_.rules.at(rule));
    if (body.op == Node::Op::Never) {
        made_[name] = false;
        return never();
    }
    if (body.op == Node::Op::Token || body.op == Node::Op::Empty) {
        // Small bodies are written in place, but the rule exists for references made meanwhile.
    }
    cfg_.set(name, std::move(body));
    return ref(name);
}

}  // namespace zephlar::grammar_export
