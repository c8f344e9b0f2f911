// The matcher's rules lowered to the token-level grammar: ordered choice as alternation, the skip
// sequence left to each format, and the lookahead `!(VARIABLE "=")` compiled away.
#include "export/passes.h"

namespace zephlar::grammar_export {

// ---- From the matcher's rules to the token-level grammar --------------------------------------------

// n restricted by the lookahead !(head next): strings of n not starting with a head token directly
// followed by a token of `nexts`.
GrammarNode restrict(const GrammarNode& n, const Lookahead& la, Derivatives& d) {
    // Builds an alternation of three parts. The first is empty text, if `n` can be empty. The
    // second is the strings of `n` that start with no head token. The third is, for each head
    // token, that token followed by the rest of `n`, where the rest is empty or does not start
    // with a literal token whose text begins with the lookahead's literal. With a head of VARIABLE
    // and "=", both VARIABLE "=" and VARIABLE "==" are excluded.
    std::vector<GrammarNode> out;
    if (d.nullable(n)) out.push_back(empty());
    out.push_back(d.not_starting(n, la.heads));
    for (const GrammarNode& head : la.head_tokens) {
        GrammarNode rest = d.after(n, head);
        // `n` cannot start with this head token, so it adds no alternative.
        if (rest.op == GrammarNode::Op::Never) continue;
        std::vector<GrammarNode> tail;
        if (d.nullable(rest)) tail.push_back(empty());
        tail.push_back(d.not_starting(rest, la.nexts));
        out.push_back(seq({head, alt(std::move(tail))}));
    }
    return alt(std::move(out));
}

// Lowering runs in three steps, in order: every normal rule gets an entry in `cfg_`, every body is
// lowered, and then the pending lookaheads are compiled over the finished rules.
void Lowering::run() {
    for (const peg::RuleSyntax& r : g_.rules) {
        if (is_lexical(r)) {
            lexical_.push_back(r.rule);
        } else {
            normal_.push_back(r.rule);
        }
    }
    for (std::uint8_t id : normal_) cfg_.set(rule_name(id), empty());
    for (std::uint8_t id : normal_) cfg_.rules[rule_name(id)] = lower(g_.find(id)->body);
    // Lookaheads are compiled once every rule they may reach is known.
    for (auto& [name, node, la] : pending_) cfg_.rules[name] = restrict(node, la, d_);
}

const std::vector<std::uint8_t>& Lowering::lexical() const { return lexical_; }

const std::optional<Lookahead>& Lowering::lookahead() const { return lookahead_; }

// Returns a copy of the token names, in order of first use.
std::vector<std::string> Lowering::token_rules() const { return used_tokens_; }

GrammarNode Lowering::lower(const Syntax& s) {
    switch (s.op) {
        case SOp::Literal: {
            literals_.insert(s.text);
            return literal(s.text);
        }
        case SOp::StartOfInput:
        // Anchors lower to empty text; the token-level grammar already spans the whole input.
        case SOp::EndOfInput: return empty();
        case SOp::RuleRef: {
            const peg::RuleSyntax* r = g_.find(s.rule);
            // A rule whose whole body is EndOfInput lowers to empty text, like the anchor itself.
            if (r->body.op == SOp::EndOfInput) return empty();
            if (is_lexical(*r)) {
                const std::string n = rule_name(s.rule);
                if (std::find(used_tokens_.begin(), used_tokens_.end(), n) == used_tokens_.end()) used_tokens_.push_back(n);
                return token(n);
            }
            return ref(rule_name(s.rule));
        }
        case SOp::Sequence: {
            std::vector<GrammarNode> items;
            for (std::size_t i = 0; i < s.items.size(); ++i) {
                // A lookahead and the item after it become a reference to a new rule. `run` fills
                // in that rule's body later. The name comes from the item and the lookahead's
                // tags: heads "not_variable" and nexts "no_eq" give "..._not_like_variable_eq".
                if (s.items[i].op == SOp::NotFollowedBy) {
                    if (i + 1 == s.items.size()) unsupported("lookahead at the end of a sequence");
                    const Lookahead la = compile_lookahead(s.items[i].items[0]);
                    const Syntax& y = s.items[i + 1];
                    const std::string name = (y.op == SOp::RuleRef ? rule_name(y.rule) : "expression") +
                                             "_not_like_" + la.heads.tag.substr(4) + "_" + la.nexts.tag.substr(3);
                    cfg_.set(name, empty());
                    pending_.push_back({name, lower(s.items[i + 1]), la});
                    items.push_back(ref(name));
                    // The item after the lookahead went into the pending entry, so it is skipped
                    // here.
                    ++i;
                    continue;
                }
                items.push_back(lower(s.items[i]));
            }
            return seq(std::move(items));
        }
        case SOp::Choice: {
            std::vector<GrammarNode> items;
            for (const Syntax& item : s.items) items.push_back(lower(item));
            return alt(std::move(items));
        }
        case SOp::ZeroOrMore: return unary(GrammarNode::Op::Star, lower(s.items[0]));
        case SOp::OneOrMore: return unary(GrammarNode::Op::Plus, lower(s.items[0]));
        // An optional becomes an alternation with empty text.
        case SOp::Optional: return alt({lower(s.items[0]), empty()});
        default: unsupported("a character match outside a token");
    }
}

// Accepts only !(TOKEN "literal"). Any other atomic token whose first characters overlap the head
// token joins the heads only if every word it can match is also a whole match of the head token.
// Such a token is recorded in `shadowing_`, which the Lark export reads to prefer the head token.
// Any other overlap ends the export.
Lookahead Lowering::compile_lookahead(const Syntax& s) {
    if (s.op != SOp::Sequence || s.items.size() != 2 || s.items[0].op != SOp::RuleRef ||
        !is_lexical(*g_.find(s.items[0].rule)) || s.items[1].op != SOp::Literal) {
        unsupported("a lookahead other than !(TOKEN \"literal\")");
    }
    const std::uint8_t head = s.items[0].rule;
    const Syntax& head_body = g_.find(head)->body;
    const std::string next = s.items[1].text;
    std::set<std::string> heads{rule_name(head)};
    const auto head_first = lex_.first(head_body).chars;
    for (std::uint8_t id : all_token_rules()) {
        if (id == head) continue;
        const Syntax& body = g_.find(id)->body;
        if ((lex_.first(body).chars & head_first).none()) continue;
        auto words = lex_.words(body);
        if (!words || !std::all_of(words->begin(), words->end(),
                                   [&](const std::string& w) { return lex_.matches_whole(head_body, w); })) {
            unsupported("a token overlapping the lookahead's first token");
        }
        heads.insert(rule_name(id));
        shadowing_[rule_name(head)].insert(rule_name(id));
    }
    // No token may start with the literal's first character. The `nexts` test only recognises
    // literal tokens by their text, so such a token would slip past it.
    for (std::uint8_t id : all_token_rules()) {
        if (lex_.first(g_.find(id)->body).chars.test(static_cast<unsigned char>(next[0]))) {
            unsupported("a token that may start like the lookahead's literal");
        }
    }
    Lookahead la;
    for (const std::string& h : heads) la.head_tokens.push_back(token(h));
    // Heads match non-literal tokens by name; nexts match literal tokens whose text starts with
    // the lookahead's literal.
    la.heads = {[heads](const GrammarNode& t) { return !t.literal && heads.contains(t.name); }, "not_" + join(heads)};
    la.nexts = {[next](const GrammarNode& t) { return t.literal && t.name.starts_with(next); }, "no_" + word_for(next)};
    // Each call replaces the stored lookahead, so `lookahead()` returns the last one compiled.
    lookahead_ = la;
    return la;
}

std::vector<std::uint8_t> Lowering::all_token_rules() const {
    std::vector<std::uint8_t> out;
    for (const peg::RuleSyntax& r : g_.rules) {
        if (r.kind == peg::Kind::Atomic) out.push_back(r.rule);
    }
    return out;
}

// Names come in the set's sorted order, lower-cased and joined by "_or_": {"BOOLEAN", "VARIABLE"}
// gives "boolean_or_variable".
std::string Lowering::join(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += "_or_";
        for (char c : n) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
}

// Makes a rule-name word from a literal: lower-case letters and digits are kept, "=" becomes "eq",
// and any other character becomes 'x' followed by its code. So "==" gives "eqeq" and "->" gives
// "x45x62".
std::string Lowering::word_for(const std::string& text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (c == '=') {
            out += "eq";
        } else {
            out += 'x';
            out += std::to_string(static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace zephlar::grammar_export
