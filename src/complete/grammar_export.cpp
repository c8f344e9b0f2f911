// The grammar exports. The matcher's rules (read back as data by grammar_syntax) are PEG rules:
// ordered choice, greedy repetition, a negative lookahead, atomic tokens and implicit skipping of
// white space and comments. Exports are context-free, so the rules are lowered in four steps:
//
//  1. Atomic and silent rules become tokens, written in each format's own character syntax; the
//     few PEG idioms inside them ("any character but c", "anything up to */") become character
//     classes.
//  2. The skip sequence becomes `%ignore` (Lark) or a rule `ws` after every token (GBNF).
//  3. Ordered choice becomes plain alternation. Where the first alternative would shadow a later
//     one for the matcher (a BOOLEAN is always read as a VARIABLE in an operand), the language is
//     the same either way; Lark is told to prefer the earlier token.
//  4. The lookahead `!(VARIABLE "=") expression` (a positional argument may not start like a
//     keyword argument) is compiled away: the rules of `expression` are split by their first token
//     (derivatives of the grammar), and after a leading VARIABLE the next token may not start
//     with "=".
//
// The typed grammar then replaces the generic call `VARIABLE "(" args ")"` by one rule per
// catalogue operator, with its arity, the kind of each argument and literals of the constant kinds
// its parameters take, chosen from a small pool of literal shapes each checked against the
// operator checker's own fit relation.
#include "complete/grammar_export.h"

#include <algorithm>
#include <bitset>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "ast/grammar.h"
#include "peg/describe.h"
#include "field/field.h"
#include "operator/operator.h"

// Nodes are built with designated initializers that name only the members that matter; the rest
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zephlar::complete {
namespace {

using peg::Syntax;
using SOp = Syntax::Op;

[[noreturn]] void unsupported(const std::string& what) {
    throw std::logic_error("grammar export: unsupported grammar shape: " + what);
}

// ---- Lexical rules: a small PEG interpreter and first characters --------------------------------

struct Lexicon {
    const peg::GrammarSyntax* grammar;

    const Syntax& body(std::uint8_t rule) const { return grammar->find(rule)->body; }

    // Where an atomic match of `s` at `pos` ends, or nothing; exactly the matcher's semantics.
    std::optional<std::size_t> match(const Syntax& s, std::string_view text, std::size_t pos) const {
        switch (s.op) {
            case SOp::Literal:
                if (text.substr(pos).starts_with(s.text)) return pos + s.text.size();
                return std::nullopt;
            case SOp::CaselessLiteral: {
                if (text.size() - pos < s.text.size()) return std::nullopt;
                for (std::size_t i = 0; i < s.text.size(); ++i) {
                    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                    if (lower(text[pos + i]) != lower(s.text[i])) return std::nullopt;
                }
                return pos + s.text.size();
            }
            case SOp::Range:
                if (pos < text.size() && text[pos] >= s.lo && text[pos] <= s.hi) return pos + 1;
                return std::nullopt;
            case SOp::AnyChar:
                if (pos < text.size()) return pos + 1;  // ASCII is all this interpreter is asked about
                return std::nullopt;
            case SOp::StartOfInput: return pos == 0 ? std::optional(pos) : std::nullopt;
            case SOp::EndOfInput: return pos == text.size() ? std::optional(pos) : std::nullopt;
            case SOp::Sequence:
                for (const Syntax& item : s.items) {
                    auto next = match(item, text, pos);
                    if (!next) return std::nullopt;
                    pos = *next;
                }
                return pos;
            case SOp::Choice:
                for (const Syntax& item : s.items) {
                    if (auto next = match(item, text, pos)) return next;
                }
                return std::nullopt;
            case SOp::ZeroOrMore:
            case SOp::OneOrMore: {
                std::size_t count = 0;
                while (auto next = match(s.items[0], text, pos)) {
                    if (*next == pos) break;
                    pos = *next;
                    ++count;
                }
                if (s.op == SOp::OneOrMore && count == 0) return std::nullopt;
                return pos;
            }
            case SOp::Optional:
                if (auto next = match(s.items[0], text, pos)) return next;
                return pos;
            case SOp::NotFollowedBy:
                if (match(s.items[0], text, pos)) return std::nullopt;
                return pos;
            case SOp::RuleRef: return match(body(s.rule), text, pos);
        }
        return std::nullopt;
    }

    bool matches_whole(const Syntax& s, std::string_view text) const {
        auto end = match(s, text, 0);
        return end && *end == text.size();
    }

    // The characters a match can start with (any byte for AnyChar), and whether it can be empty.
    struct First {
        std::bitset<256> chars;
        bool empty = false;
    };
    First first(const Syntax& s) const {
        First f;
        switch (s.op) {
            case SOp::Literal:
                if (s.text.empty()) f.empty = true;
                else f.chars.set(static_cast<unsigned char>(s.text[0]));
                break;
            case SOp::CaselessLiteral: {
                const char c = s.text[0];
                f.chars.set(static_cast<unsigned char>(c));
                if (c >= 'a' && c <= 'z') f.chars.set(static_cast<unsigned char>(c - 32));
                if (c >= 'A' && c <= 'Z') f.chars.set(static_cast<unsigned char>(c + 32));
                break;
            }
            case SOp::Range:
                for (int c = static_cast<unsigned char>(s.lo); c <= static_cast<unsigned char>(s.hi); ++c) f.chars.set(c);
                break;
            case SOp::AnyChar: f.chars.set(); break;
            case SOp::StartOfInput:
            case SOp::EndOfInput:
            case SOp::NotFollowedBy: f.empty = true; break;
            case SOp::Sequence:
                f.empty = true;
                for (const Syntax& item : s.items) {
                    const First g = first(item);
                    f.chars |= g.chars;
                    if (!g.empty) {
                        f.empty = false;
                        break;
                    }
                }
                break;
            case SOp::Choice:
                for (const Syntax& item : s.items) {
                    const First g = first(item);
                    f.chars |= g.chars;
                    f.empty = f.empty || g.empty;
                }
                break;
            case SOp::ZeroOrMore:
            case SOp::Optional:
                f = first(s.items[0]);
                f.empty = true;
                break;
            case SOp::OneOrMore: f = first(s.items[0]); break;
            case SOp::RuleRef: f = first(body(s.rule)); break;
        }
        return f;
    }

    // Every word of a finite language of literals, or nothing when the language is not one.
    std::optional<std::vector<std::string>> words(const Syntax& s) const {
        switch (s.op) {
            case SOp::Literal: return std::vector<std::string>{s.text};
            case SOp::CaselessLiteral: {
                std::vector<std::string> out{""};
                for (char c : s.text) {
                    std::vector<std::string> next;
                    for (const std::string& w : out) {
                        next.push_back(w + c);
                        if (c >= 'a' && c <= 'z') next.push_back(w + static_cast<char>(c - 32));
                    }
                    out = std::move(next);
                }
                return out;
            }
            case SOp::Choice: {
                std::vector<std::string> out;
                for (const Syntax& item : s.items) {
                    auto w = words(item);
                    if (!w) return std::nullopt;
                    out.insert(out.end(), w->begin(), w->end());
                }
                return out;
            }
            case SOp::RuleRef: return words(body(s.rule));
            default: return std::nullopt;
        }
    }
};

// ---- Character-level patterns of tokens ------------------------------------------------------------

// A token's body in a form every format can write: literals, classes, rule references and the
// regular operators.
struct Chars {
    enum class Op : std::uint8_t { Seq, Alt, Star, Plus, Opt, Literal, Caseless, Class, Ref };
    Op op = Op::Seq;
    std::string text;                              // Literal, Caseless; Ref: the rule's name
    bool negated = false;                          // Class
    std::vector<std::pair<char, char>> ranges;     // Class: inclusive byte ranges (ASCII)
    std::vector<Chars> items;
};

Chars chars_class(std::vector<std::pair<char, char>> ranges, bool negated) {
    return {.op = Chars::Op::Class, .negated = negated, .ranges = std::move(ranges)};
}

bool is_single_char_literal(const Syntax& s) { return s.op == SOp::Literal && s.text.size() == 1; }

// !c ~ ANY (c one character): any character but c.
bool is_any_but_char(const Syntax& a, const Syntax& b) {
    return a.op == SOp::NotFollowedBy && is_single_char_literal(a.items[0]) && b.op == SOp::AnyChar;
}

class CharLowering {
public:
    explicit CharLowering(const peg::GrammarSyntax& g) : g_(g) {}

    // `excluded`: characters an earlier alternative of an enclosing choice claims (see Choice).
    Chars lower(const Syntax& s, const std::string& excluded = "") const {
        switch (s.op) {
            case SOp::Literal: return {.op = Chars::Op::Literal, .text = s.text};
            case SOp::CaselessLiteral: return {.op = Chars::Op::Caseless, .text = s.text};
            case SOp::Range: return chars_class({{s.lo, s.hi}}, false);
            case SOp::AnyChar: return chars_class({}, true);
            case SOp::RuleRef: return {.op = Chars::Op::Ref, .text = std::string(name(static_cast<Rule>(s.rule)))};
            case SOp::ZeroOrMore: return wrap(Chars::Op::Star, lower(s.items[0], excluded));
            case SOp::OneOrMore: return wrap(Chars::Op::Plus, lower(s.items[0], excluded));
            case SOp::Optional: return wrap(Chars::Op::Opt, lower(s.items[0], excluded));
            case SOp::Choice: {
                // ("\\" ~ ANY | !"\"" ~ ANY): the second alternative is tried only where the first
                // failed, so it never takes the escape character itself.
                Chars out{.op = Chars::Op::Alt};
                std::string claimed = excluded;
                for (const Syntax& item : s.items) {
                    out.items.push_back(lower(item, claimed));
                    if (item.op == SOp::Sequence && item.items.size() == 2 && is_single_char_literal(item.items[0]) &&
                        item.items[1].op == SOp::AnyChar) {
                        claimed += item.items[0].text;
                    }
                }
                return out;
            }
            case SOp::Sequence: return sequence(s, excluded);
            default: unsupported("lookahead or anchor inside a token");
        }
    }

private:
    static Chars wrap(Chars::Op op, Chars inner) { return {.op = op, .items = {std::move(inner)}}; }

    Chars sequence(const Syntax& s, const std::string& excluded) const {
        Chars out{.op = Chars::Op::Seq};
        const auto& items = s.items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // !a ~ !b ~ ... ~ ANY, each of a, b, ... one character: any character but those.
            std::size_t end = i;
            while (end < items.size() && items[end].op == SOp::NotFollowedBy && is_single_char_literal(items[end].items[0])) ++end;
            if (end > i && end < items.size() && items[end].op == SOp::AnyChar) {
                std::vector<std::pair<char, char>> ranges;
                for (std::size_t k = i; k < end; ++k) ranges.push_back({items[k].items[0].text[0], items[k].items[0].text[0]});
                for (char c : excluded) ranges.push_back({c, c});
                out.items.push_back(chars_class(std::move(ranges), true));
                i = end;
                continue;
            }
            // (!"ab" ~ ANY)* ~ "ab": everything up to the first "ab", then "ab" itself.
            if (i + 1 < items.size() && items[i].op == SOp::ZeroOrMore && items[i + 1].op == SOp::Literal &&
                items[i + 1].text.size() == 2 && items[i + 1].text[0] != items[i + 1].text[1]) {
                const Syntax& body = items[i].items[0];
                if (body.op == SOp::Sequence && body.items.size() == 2 && body.items[0].op == SOp::NotFollowedBy &&
                    body.items[0].items[0].op == SOp::Literal && body.items[0].items[0].text == items[i + 1].text &&
                    body.items[1].op == SOp::AnyChar) {
                    const char a = items[i + 1].text[0], b = items[i + 1].text[1];
                    Chars not_a = chars_class({{a, a}}, true);
                    Chars a_run = wrap(Chars::Op::Plus, {.op = Chars::Op::Literal, .text = std::string(1, a)});
                    Chars neither = chars_class({{a, a}, {b, b}}, true);
                    Chars loop{.op = Chars::Op::Alt, .items = {not_a, {.op = Chars::Op::Seq, .items = {a_run, neither}}}};
                    out.items.push_back(wrap(Chars::Op::Star, std::move(loop)));
                    out.items.push_back(a_run);
                    out.items.push_back({.op = Chars::Op::Literal, .text = std::string(1, b)});
                    ++i;
                    continue;
                }
            }
            out.items.push_back(lower(items[i], excluded));
        }
        return out;
    }

    const peg::GrammarSyntax& g_;
};

// ---- The token-level grammar ------------------------------------------------------------------------

struct Node {
    enum class Op : std::uint8_t { Seq, Alt, Star, Plus, Opt, Token, Ref, Empty, Never };
    Op op = Op::Empty;
    std::string name;      // Token: the literal text or the token rule's name; Ref: the rule's name
    bool literal = false;  // Token: `name` is literal text
    std::vector<Node> items;
};

Node empty() { return {}; }
Node never() { return {.op = Node::Op::Never}; }
Node literal(std::string text) { return {.op = Node::Op::Token, .name = std::move(text), .literal = true}; }
Node token(std::string rule) { return {.op = Node::Op::Token, .name = std::move(rule)}; }
Node ref(std::string rule) { return {.op = Node::Op::Ref, .name = std::move(rule)}; }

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

struct Cfg {
    std::vector<std::string> order;  // rule names in the order they were made
    std::map<std::string, Node> rules;

    void set(const std::string& name, Node body) {
        if (!rules.contains(name)) order.push_back(name);
        rules[name] = std::move(body);
    }
    bool has(const std::string& name) const { return rules.contains(name); }
};

// A token set, for the derivatives below: tokens are compared by name and literalness.
struct TokenSet {
    std::function<bool(const Node&)> contains;
    std::string tag;  // used in the names of derived rules
};

// Splits rules by their first token. The grammar has no left recursion (it is a PEG), so each
// derived rule is reached through finitely many others.
class Derivatives {
public:
    explicit Derivatives(Cfg& cfg) : cfg_(cfg) {}

    bool nullable(const Node& n) {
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

    // The strings w with t·w in n.
    Node after(const Node& n, const Node& t) {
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

    // The non-empty strings of n whose first token is not in `set`.
    Node not_starting(const Node& n, const TokenSet& set) {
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

private:
    static std::string lowered(std::string s) {
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return s;
    }

    Node derived(const std::string& rule, const std::string& name, const std::function<Node(const Node&)>& make) {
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

    Cfg& cfg_;
    std::map<std::string, bool> nullable_;
    std::map<std::string, bool> made_;
};

// ---- From the matcher's rules to the token-level grammar --------------------------------------------

std::string rule_name(std::uint8_t rule) { return std::string(name(static_cast<Rule>(rule))); }

bool is_lexical(const peg::RuleSyntax& r) { return r.kind != peg::Kind::Normal; }

struct Lookahead {
    TokenSet heads;                 // tokens read as the lookahead's first token
    TokenSet nexts;                 // tokens starting with the lookahead's literal
    std::vector<Node> head_tokens;  // the tokens of `heads`
};

// n restricted by the lookahead !(head next): strings of n not starting with a head token directly
// followed by a token of `nexts`.
Node restrict(const Node& n, const Lookahead& la, Derivatives& d) {
    std::vector<Node> out;
    if (d.nullable(n)) out.push_back(empty());
    out.push_back(d.not_starting(n, la.heads));
    for (const Node& head : la.head_tokens) {
        Node rest = d.after(n, head);
        if (rest.op == Node::Op::Never) continue;
        std::vector<Node> tail;
        if (d.nullable(rest)) tail.push_back(empty());
        tail.push_back(d.not_starting(rest, la.nexts));
        out.push_back(seq({head, alt(std::move(tail))}));
    }
    return alt(std::move(out));
}

class Lowering {
public:
    Lowering(const peg::GrammarSyntax& g, Cfg& cfg) : g_(g), lex_{&g}, cfg_(cfg), d_(cfg) {}

    void run() {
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

    const std::vector<std::uint8_t>& lexical() const { return lexical_; }
    const std::optional<Lookahead>& lookahead() const { return lookahead_; }

    // The token rules the token grammar refers to, in the order first used.
    std::vector<std::string> token_rules() const { return used_tokens_; }

private:
    Node lower(const Syntax& s) {
        switch (s.op) {
            case SOp::Literal: {
                literals_.insert(s.text);
                return literal(s.text);
            }
            case SOp::StartOfInput:
            case SOp::EndOfInput: return empty();
            case SOp::RuleRef: {
                const peg::RuleSyntax* r = g_.find(s.rule);
                if (r->body.op == SOp::EndOfInput) return empty();
                if (is_lexical(*r)) {
                    const std::string n = rule_name(s.rule);
                    if (std::find(used_tokens_.begin(), used_tokens_.end(), n) == used_tokens_.end()) used_tokens_.push_back(n);
                    return token(n);
                }
                return ref(rule_name(s.rule));
            }
            case SOp::Sequence: {
                std::vector<Node> items;
                for (std::size_t i = 0; i < s.items.size(); ++i) {
                    if (s.items[i].op == SOp::NotFollowedBy) {
                        if (i + 1 == s.items.size()) unsupported("lookahead at the end of a sequence");
                        const Lookahead la = compile_lookahead(s.items[i].items[0]);
                        const Syntax& y = s.items[i + 1];
                        const std::string name = (y.op == SOp::RuleRef ? rule_name(y.rule) : "expression") +
                                                 "_not_like_" + la.heads.tag.substr(4) + "_" + la.nexts.tag.substr(3);
                        cfg_.set(name, empty());
                        pending_.push_back({name, lower(s.items[i + 1]), la});
                        items.push_back(ref(name));
                        ++i;
                        continue;
                    }
                    items.push_back(lower(s.items[i]));
                }
                return seq(std::move(items));
            }
            case SOp::Choice: {
                std::vector<Node> items;
                for (const Syntax& item : s.items) items.push_back(lower(item));
                return alt(std::move(items));
            }
            case SOp::ZeroOrMore: return unary(Node::Op::Star, lower(s.items[0]));
            case SOp::OneOrMore: return unary(Node::Op::Plus, lower(s.items[0]));
            case SOp::Optional: return alt({lower(s.items[0]), empty()});
            default: unsupported("a character match outside a token");
        }
    }

    // !(T "L"), T a token rule: the tokens a matcher would read as T here (T itself, and every
    // token of finitely many words that T matches whole), and the tokens that start with L.
    Lookahead compile_lookahead(const Syntax& s) {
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
        for (std::uint8_t id : all_token_rules()) {
            if (lex_.first(g_.find(id)->body).chars.test(static_cast<unsigned char>(next[0]))) {
                unsupported("a token that may start like the lookahead's literal");
            }
        }
        Lookahead la;
        for (const std::string& h : heads) la.head_tokens.push_back(token(h));
        la.heads = {[heads](const Node& t) { return !t.literal && heads.contains(t.name); }, "not_" + join(heads)};
        la.nexts = {[next](const Node& t) { return t.literal && t.name.starts_with(next); }, "no_" + word_for(next)};
        lookahead_ = la;
        return la;
    }

    std::vector<std::uint8_t> all_token_rules() const {
        std::vector<std::uint8_t> out;
        for (const peg::RuleSyntax& r : g_.rules) {
            if (r.kind == peg::Kind::Atomic) out.push_back(r.rule);
        }
        return out;
    }

    static std::string join(const std::set<std::string>& names) {
        std::string out;
        for (const std::string& n : names) {
            if (!out.empty()) out += "_or_";
            for (char c : n) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        return out;
    }

    static std::string word_for(const std::string& text) {
        std::string out;
        for (char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                out += c;
            } else if (c == '=') {
                out += "eq";
            } else {
                out += "x" + std::to_string(static_cast<unsigned char>(c));
            }
        }
        return out;
    }

public:
    // Token rules whose words another token rule matches whole: the other is preferred.
    std::map<std::string, std::set<std::string>> shadowing_;

private:
    const peg::GrammarSyntax& g_;
    Lexicon lex_;
    Cfg& cfg_;
    Derivatives d_;
    std::vector<std::uint8_t> lexical_, normal_;
    std::set<std::string> literals_;
    std::vector<std::string> used_tokens_;
    std::optional<Lookahead> lookahead_;
    struct Pending {
        std::string name;
        Node node;
        Lookahead la;
    };
    std::vector<Pending> pending_;
};

// ---- The typed grammar ---------------------------------------------------------------------------

// Literal shapes a constant parameter may be given; each is kept for a parameter only if every one
// of its words fits the parameter's kind. Finite, so that the check is exhaustive.
struct Shape {
    std::string name;
    Syntax syntax;
};

Syntax lit(std::string text) { return {.op = SOp::Literal, .text = std::move(text)}; }
Syntax range(char lo, char hi) { return {.op = SOp::Range, .lo = lo, .hi = hi}; }
Syntax sseq(std::vector<Syntax> items) { return {.op = SOp::Sequence, .items = std::move(items)}; }
Syntax sopt(Syntax inner) { return {.op = SOp::Optional, .items = {std::move(inner)}}; }
Syntax schoice(std::vector<Syntax> items) { return {.op = SOp::Choice, .items = std::move(items)}; }

std::vector<Shape> literal_shapes() {
    std::vector<Shape> shapes = {
        {"NATURAL", sseq({range('1', '9'), sopt(sseq({range('0', '9'), sopt(range('0', '9'))}))})},
        {"ZERO", lit("0")},
        {"NEGATIVE_INTEGER", sseq({lit("-"), range('1', '9'), sopt(range('0', '9'))})},
        {"FRACTION", sseq({lit("0."), schoice({sseq({range('0', '9'), range('1', '9')}), range('1', '9')})})},
        {"DECIMAL", sseq({range('1', '9'), lit("."), range('0', '9')})},
        {"NEGATIVE_DECIMAL", sseq({lit("-"), range('1', '9'), lit("."), range('0', '9')})},
        {"TRUTH", schoice({lit("true"), lit("false")})},
    };
    for (const char* word : {"nan", "mean", "nearest_bound", "gaussian", "uniform", "cauchy"}) {
        std::string upper;
        for (const char* c = word; *c; ++c) upper += (*c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 32) : *c;
        shapes.push_back({"WORD_" + upper, lit('"' + std::string(word) + '"')});
    }
    shapes.push_back({"RANGE_TEXT", lit("\"0,1,0.1\"")});
    shapes.push_back({"ARRAY_TEXT", lit("\"1,2,3\"")});
    shapes.push_back({"SET_TEXT", lit("\"1 2\"")});
    return shapes;
}

// Every word of a finite shape (ranges expanded).
std::vector<std::string> expand(const Syntax& s) {
    switch (s.op) {
        case SOp::Literal: return {s.text};
        case SOp::Range: {
            std::vector<std::string> out;
            for (char c = s.lo; c <= s.hi; ++c) out.emplace_back(1, c);
            return out;
        }
        case SOp::Optional: {
            auto out = expand(s.items[0]);
            out.emplace_back();
            return out;
        }
        case SOp::Choice: {
            std::vector<std::string> out;
            for (const Syntax& item : s.items) {
                auto w = expand(item);
                out.insert(out.end(), w.begin(), w.end());
            }
            return out;
        }
        case SOp::Sequence: {
            std::vector<std::string> out{""};
            for (const Syntax& item : s.items) {
                std::vector<std::string> next;
                for (const std::string& a : out) {
                    for (const std::string& b : expand(item)) next.push_back(a + b);
                }
                out = std::move(next);
            }
            return out;
        }
        default: unsupported("an infinite literal shape");
    }
}

bool fits(const ValueKind& expected, const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
        return ValueKind::fit(expected, ValueKind(Constant::from(w)));
    });
}

class Typing {
public:
    Typing(Cfg& untyped, Lowering& lowering, Cfg& typed) : u_(untyped), lowering_(lowering), t_(typed), d_(typed) {}

    // Token rules the typed grammar adds (literal shapes), with their bodies.
    std::vector<std::pair<std::string, Syntax>> shape_tokens;

    void run() {
        // The matrix family: the whole expression grammar, with typed operands.
        clone_family("expression", "_matrix", {{"primary", "primary_matrix"}});
        t_.set("primary_matrix", substitute(u_.rules.at("primary"),
                                       {{"operation", ref(call_rule(ValueKind::Kind::Matrix))},
                                        {"CONSTANT", constant_node(ValueKind(ValueKind::Kind::Matrix))},
                                        {"expression", ref("expression_matrix")}}));
        clone_family("start", "", {{"expression", "expression_matrix"}}, true);
        for (const auto& [name, node, la] : pending_) t_.rules[name] = restrict(node, la, d_);
        // Kinds no operator returns leave rules with nothing in them; drop them and their uses.
        for (bool changed = true; changed;) {
            changed = false;
            std::map<std::string, Node> gone;
            for (const auto& [name, body] : t_.rules) {
                if (body.op == Node::Op::Never) gone[name] = never();
            }
            for (auto& [name, body] : t_.rules) {
                if (body.op == Node::Op::Never) continue;
                Node pruned = substitute(body, gone);
                if (pruned.op == Node::Op::Never) changed = true;
                body = std::move(pruned);
            }
        }
    }

private:
    // Copies `root` and every rule below it that reaches a replaced rule, renaming the copies with
    // `suffix`; references to replaced rules go to their replacements.
    std::string clone_family(const std::string& root, const std::string& suffix,
                             std::map<std::string, std::string> replace, bool keep_root_name = false) {
        std::set<std::string> reaching;
        // Rules that reach a replaced rule, by fixed point.
        bool changed = true;
        while (changed) {
            changed = false;
            for (const auto& [name, body] : u_.rules) {
                if (reaching.contains(name) || replace.contains(name)) continue;
                if (mentions(body, [&](const std::string& r) { return replace.contains(r) || reaching.contains(r); })) {
                    reaching.insert(name);
                    changed = true;
                }
            }
        }
        std::map<std::string, std::string> renamed = replace;
        for (const std::string& r : reaching) renamed[r] = (r == root && keep_root_name) ? r : r + suffix;
        std::function<void(const std::string&)> copy = [&](const std::string& r) {
            if (t_.has(renamed.at(r))) return;
            t_.set(renamed.at(r), empty());
            Node body = rename(u_.rules.at(r), renamed);
            t_.rules[renamed.at(r)] = body;
            for_each_ref(u_.rules.at(r), [&](const std::string& m) {
                if (reaching.contains(m)) copy(m);
                else if (!replace.contains(m)) share(m);
            });
        };
        copy(root);
        return renamed.at(root);
    }

    // Brings an untyped rule (and what it refers to) into the typed grammar unchanged.
    void share(const std::string& r) {
        if (t_.has(r)) return;
        t_.set(r, u_.rules.at(r));
        for_each_ref(u_.rules.at(r), [&](const std::string& m) { share(m); });
    }

    static bool mentions(const Node& n, const std::function<bool(const std::string&)>& pred) {
        if (n.op == Node::Op::Ref) return pred(n.name);
        return std::any_of(n.items.begin(), n.items.end(), [&](const Node& m) { return mentions(m, pred); });
    }
    static void for_each_ref(const Node& n, const std::function<void(const std::string&)>& f) {
        if (n.op == Node::Op::Ref) f(n.name);
        for (const Node& m : n.items) for_each_ref(m, f);
    }
    static Node rename(Node n, const std::map<std::string, std::string>& renamed) {
        if (n.op == Node::Op::Ref) {
            if (auto it = renamed.find(n.name); it != renamed.end()) n.name = it->second;
        }
        for (Node& m : n.items) m = rename(std::move(m), renamed);
        return n;
    }
    // Replaces references (rules or token rules) by nodes.
    static Node substitute(const Node& n, const std::map<std::string, Node>& by) {
        if ((n.op == Node::Op::Ref || (n.op == Node::Op::Token && !n.literal)) && by.contains(n.name)) return by.at(n.name);
        Node out = n;
        std::vector<Node> items;
        for (const Node& m : n.items) items.push_back(substitute(m, by));
        switch (n.op) {
            case Node::Op::Seq: return seq(std::move(items));
            case Node::Op::Alt: return alt(std::move(items));
            case Node::Op::Star:
            case Node::Op::Plus:
            case Node::Op::Opt: return unary(n.op, std::move(items[0]));
            default: return out;
        }
    }

    static std::string kind_word(ValueKind::Kind k) {
        switch (k) {
            case ValueKind::Kind::Matrix: return "matrix";
            case ValueKind::Kind::Vector: return "vector";
            case ValueKind::Kind::Group: return "group";
            case ValueKind::Kind::Symbol: return "symbol";
            case ValueKind::Kind::Universe: return "universe";
            case ValueKind::Kind::Constant: return "constant";
        }
        return "value";
    }

    // Literals that fit `expected`: a token of the fitting shapes, or of the allowed members of an
    // enumerated integer; Never when none fits. In a positional argument a sign is a prefix
    // operator, which makes the argument an expression rather than a constant, so only unsigned
    // literals are written there.
    Node constant_node(const ValueKind& expected, bool positional = false) {
        auto writable = [&](const std::vector<std::string>& words) {
            return fits(expected, words) &&
                   (!positional || std::none_of(words.begin(), words.end(), [](const std::string& w) {
                       return w.starts_with('-') || w.starts_with('+');
                   }));
        };
        std::string key;
        std::vector<Syntax> alternatives;
        if (expected.is_constant() && expected.constant.kind() == Constant::Kind::EnumInteger) {
            key = "ENUM";
            for (std::int64_t v : expected.constant.as_enum().range) {
                Syntax w = lit(std::to_string(v));
                if (!writable(expand(w))) continue;
                key += "_" + std::string(v < 0 ? "M" : "") + std::to_string(v < 0 ? -v : v);
                alternatives.push_back(std::move(w));
            }
        } else {
            key = "LITERAL";
            for (const Shape& shape : shapes_) {
                if (!writable(expand(shape.syntax))) continue;
                key += "_" + shape.name;
                alternatives.push_back(shape.syntax);
            }
        }
        if (alternatives.empty()) return never();
        if (!shape_names_.contains(key)) {
            shape_names_.insert(key);
            shape_tokens.emplace_back(key, alternatives.size() == 1 ? alternatives[0] : schoice(alternatives));
        }
        return token(key);
    }

    // The expression grammar of one argument kind.
    Node expression_of(const ValueKind& kind) {
        if (kind.is_constant()) return constant_node(kind, true);
        if (kind.kind == ValueKind::Kind::Matrix) return ref("expression_matrix");
        const std::string name = "expression_" + kind_word(kind.kind);
        if (!t_.has(name)) {
            t_.set(name, empty());
            // An operand of this kind standing alone: operators would make it a matrix.
            Node primary = substitute(u_.rules.at("primary"),
                                      {{"operation", ref(call_rule(kind.kind))}, {"CONSTANT", never()}, {"expression", ref(name)}});
            t_.rules[name] = primary;
        }
        return ref(name);
    }

    // calls_K: every catalogue operator whose result fits kind K.
    std::string call_rule(ValueKind::Kind kind) {
        const std::string name = "call_" + kind_word(kind);
        if (t_.has(name)) return name;
        t_.set(name, never());
        std::vector<Node> calls;
        for (const Operator* op : all_operators()) {
            if (!ValueKind::fit(ValueKind(kind), op->result)) continue;
            Node call = operator_call(*op);
            if (call.op != Node::Op::Never) calls.push_back(std::move(call));
        }
        t_.rules[name] = alt(std::move(calls));
        return name;
    }

    // NAME "(" arguments ("," keyword "=" literal)* ")" for one operator, or Never when its
    // parameters cannot all be written (its own check rule relates arguments, which a grammar
    // cannot express).
    Node operator_call(const Operator& op) {
        if (op.rule != CheckRule::None) return never();
        const std::string name = "call_" + std::string(op.name);
        if (t_.has(name)) return ref(name);
        const Lookahead& la = *lowering_.lookahead();
        // A positional argument may not start like a keyword argument, as in the untyped grammar;
        // the restriction is compiled once every rule it reaches is complete.
        auto positional = [&](const ValueKind& kind) {
            Node e = expression_of(kind);
            if (e.op != Node::Op::Ref) return e;
            const std::string name = "argument_" + e.name.substr(e.name.find('_') + 1);
            if (!t_.has(name)) {
                t_.set(name, empty());
                pending_.push_back({name, e, la});
            }
            return ref(name);
        };
        std::vector<Node> items{literal(std::string(op.name)), literal("(")};
        if (op.arity < 0) {
            Node arg = positional(op.params[0]);
            items.push_back(arg);
            items.push_back(literal(","));
            items.push_back(arg);
            items.push_back(unary(Node::Op::Star, seq({literal(","), arg})));
        } else {
            for (std::size_t i = 0; i < op.params.size(); ++i) {
                if (i > 0) items.push_back(literal(","));
                items.push_back(positional(op.params[i]));
            }
        }
        for (const ParamSpec& kw : op.kw_params) {
            Node value = constant_node(kw.kind);
            Node given = seq({literal(","), literal(std::string(kw.name)), literal("="), value});
            items.push_back(kw.default_value ? alt({std::move(given), empty()}) : std::move(given));
        }
        items.push_back(literal(")"));
        Node body = seq(std::move(items));
        if (body.op == Node::Op::Never) return never();
        t_.set(name, std::move(body));
        return ref(name);
    }

    Cfg& u_;
    Lowering& lowering_;
    Cfg& t_;
    Derivatives d_;
    struct Pending {
        std::string name;
        Node node;
        Lookahead la;
    };
    std::vector<Pending> pending_;
    std::vector<Shape> shapes_ = literal_shapes();
    std::set<std::string> shape_names_;
};

// ---- Words for Lark's lexer -------------------------------------------------------------------

// Lark's lexer cuts one token at each position before the parser sees it, and the identifier token
// outranks the words it also matches (an operand `true` is a variable, as for the matcher). The
// typed grammar writes operator and keyword names as literal words, each always followed by a
// literal ("(" after an operator's name, "=" after a keyword's). Each such pair becomes one token
// of a higher rank, with white space and comments allowed inside: `ts_mean (` is read as the head
// of a call, and a `ts_mean` not followed by "(" stays a variable, as the matcher reads it.
struct JoinedWord {
    std::string name;  // the word and its follower, spelled as a token name
    std::string word;
    std::string next;
};

// The skip sequence as a part of a longer token. A run "up to the end of the line" must then stop
// at that end, as the matcher's greedy run does: a regular expression would otherwise give
// characters back to match what follows (`ts_mean # (` is no call).
Syntax skip_inside_token(const Syntax& s, const Lexicon& lex) {
    if (s.op == SOp::RuleRef) return skip_inside_token(lex.body(s.rule), lex);
    Syntax out = s;
    for (Syntax& item : out.items) item = skip_inside_token(item, lex);
    if (s.op == SOp::Sequence && !s.items.empty()) {
        const Syntax& last = s.items.back();
        if (last.op == SOp::ZeroOrMore && last.items[0].op == SOp::Sequence && last.items[0].items.size() == 2 &&
            is_any_but_char(last.items[0].items[0], last.items[0].items[1])) {
            out.items.push_back(last.items[0].items[0].items[0]);  // the character the run stops at
        }
    }
    return out;
}

class WordJoining {
public:
    explicit WordJoining(std::function<bool(const std::string&)> is_token_word) : is_token_word_(std::move(is_token_word)) {}

    std::vector<JoinedWord> joined;

    Node join(const Node& n) {
        if (n.op == Node::Op::Token && n.literal && is_token_word_(n.name)) {
            throw std::logic_error("grammar export: the word \"" + n.name + "\" is not followed by a literal");
        }
        Node out = n;
        out.items.clear();
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            const Node& m = n.items[i];
            if (n.op == Node::Op::Seq && m.op == Node::Op::Token && m.literal && is_token_word_(m.name) &&
                i + 1 < n.items.size() && n.items[i + 1].op == Node::Op::Token && n.items[i + 1].literal) {
                out.items.push_back(token(name_of(m.name, n.items[i + 1].name)));
                ++i;
                continue;
            }
            out.items.push_back(join(m));
        }
        return out;
    }

private:
    std::string name_of(const std::string& word, const std::string& next) {
        std::string name;
        for (char c : word) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        for (char c : next) {
            switch (c) {
                case '(': name += "_LPAR"; break;
                case '=': name += "_EQUAL"; break;
                default: name += "_" + std::to_string(static_cast<unsigned char>(c));
            }
        }
        if (std::none_of(joined.begin(), joined.end(), [&](const JoinedWord& j) { return j.name == name; })) {
            joined.push_back({name, word, next});
        }
        return name;
    }

    std::function<bool(const std::string&)> is_token_word_;
};

// ---- Writing ------------------------------------------------------------------------------------

std::string quoted(std::string_view text, bool gbnf) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    (void)gbnf;
    return out + "\"";
}

std::string class_char(char c, bool lark) {
    switch (c) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case '\\': return "\\\\";
        case ']': return "\\]";
        case '^': return "\\^";
        case '-': return "\\-";
        case '/': return lark ? "\\/" : "/";
        default: return std::string(1, c);
    }
}

class Writer {
public:
    Writer(GrammarFormat format) : f_(format) {}

    std::string rule_name(const std::string& name) const {
        if (f_ != GrammarFormat::Gbnf) return name;
        std::string out = name;
        std::replace(out.begin(), out.end(), '_', '-');
        return out;
    }

    // Lark tells rules from tokens by case: rules are written in lower case.
    std::string ref_name(const std::string& name) const {
        if (f_ != GrammarFormat::Lark) return rule_name(name);
        std::string out = name;
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
    }

    // A token-level node; in GBNF every token is followed by `ws`.
    std::string node(const Node& n, int outer = 0) const {
        // outer: 0 top, 1 inside a sequence, 2 under a postfix operator
        switch (n.op) {
            case Node::Op::Token: {
                std::string t = n.literal ? quoted(n.name, f_ == GrammarFormat::Gbnf) : rule_name(n.name);
                if (f_ == GrammarFormat::Gbnf) {
                    t += " ws";
                    if (outer == 2) t = "(" + t + ")";
                }
                return t;
            }
            case Node::Op::Ref: return ref_name(n.name);
            case Node::Op::Empty: return f_ == GrammarFormat::Lark ? "" : "\"\"";
            case Node::Op::Never: throw std::logic_error("grammar export: an empty language survived");
            case Node::Op::Seq: {
                std::string out;
                for (const Node& m : n.items) out += (out.empty() ? "" : " ") + node(m, 1);
                return outer == 2 ? "(" + out + ")" : out;
            }
            case Node::Op::Alt: {
                std::string out;
                for (const Node& m : n.items) out += (out.empty() ? "" : " | ") + node(m, 1);
                return outer >= 1 ? "(" + out + ")" : out;
            }
            case Node::Op::Star: return node(n.items[0], 2) + "*";
            case Node::Op::Plus: return node(n.items[0], 2) + "+";
            case Node::Op::Opt: return node(n.items[0], 2) + "?";
        }
        return "";
    }

    std::string chars(const Chars& c, int outer = 0) const {
        switch (c.op) {
            case Chars::Op::Literal: return quoted(c.text, f_ == GrammarFormat::Gbnf);
            case Chars::Op::Caseless: {
                if (f_ == GrammarFormat::Lark) return quoted(c.text, false) + "i";
                std::string out;
                for (char ch : c.text) {
                    if (!out.empty()) out += " ";
                    if (ch >= 'a' && ch <= 'z') out += std::string("[") + ch + static_cast<char>(ch - 32) + "]";
                    else out += quoted(std::string(1, ch), true);
                }
                return outer >= 1 ? "(" + out + ")" : out;
            }
            case Chars::Op::Class: {
                if (c.negated && c.ranges.empty()) {
                    // Any character; GBNF readers differ on whether "." takes a line feed.
                    if (f_ == GrammarFormat::Lark) return "/[\\s\\S]/";
                    return outer >= 1 ? "([^\\n] | \"\\n\")" : "[^\\n] | \"\\n\"";
                }
                std::string out = c.negated ? "[^" : "[";
                for (auto [lo, hi] : c.ranges) {
                    out += class_char(lo, f_ == GrammarFormat::Lark);
                    if (hi != lo) out += "-" + class_char(hi, f_ == GrammarFormat::Lark);
                }
                out += "]";
                return f_ == GrammarFormat::Lark ? "/" + out + "/" : out;
            }
            case Chars::Op::Ref: return rule_name(c.text);
            case Chars::Op::Seq: {
                std::string out;
                for (const Chars& m : c.items) out += (out.empty() ? "" : " ") + chars(m, 1);
                return outer == 2 ? "(" + out + ")" : out;
            }
            case Chars::Op::Alt: {
                std::string out;
                for (const Chars& m : c.items) out += (out.empty() ? "" : " | ") + chars(m, 1);
                return outer >= 1 ? "(" + out + ")" : out;
            }
            case Chars::Op::Star: return chars(c.items[0], 2) + "*";
            case Chars::Op::Plus: return chars(c.items[0], 2) + "+";
            case Chars::Op::Opt: return chars(c.items[0], 2) + "?";
        }
        return "";
    }

private:
    GrammarFormat f_;
};

// Every rule and token rule reachable from `start`, in order of first reference.
void reachable(const Cfg& cfg, const std::string& from, std::vector<std::string>& rules, std::vector<std::string>& tokens) {
    std::set<std::string> seen;
    std::vector<std::string> todo{from};
    std::function<void(const Node&)> visit = [&](const Node& n) {
        if (n.op == Node::Op::Ref && !seen.contains(n.name)) {
            seen.insert(n.name);
            todo.push_back(n.name);
        }
        if (n.op == Node::Op::Token && !n.literal && std::find(tokens.begin(), tokens.end(), n.name) == tokens.end()) {
            tokens.push_back(n.name);
        }
        for (const Node& m : n.items) visit(m);
    };
    seen.insert(from);
    for (std::size_t i = 0; i < todo.size(); ++i) {
        rules.push_back(todo[i]);
        visit(cfg.rules.at(todo[i]));
    }
}

// The bracket pre-scan that runs before the grammar knows strings and "//" and "/* */" comments,
// but not "#" ones: a bracket, a quote or a "/" in a "#" comment is code to it. The typed grammar,
// whose texts should pass parse whole, writes "#" comments without them, closed by a line feed so
// that no reader may end one early and read the rest of the line as code.
void quiet_hash_comments(peg::GrammarSyntax& g) {
    const Syntax any_but = sseq({Syntax{.op = SOp::NotFollowedBy, .items = {lit("\n")}},
                                 Syntax{.op = SOp::NotFollowedBy, .items = {lit("(")}},
                                 Syntax{.op = SOp::NotFollowedBy, .items = {lit(")")}},
                                 Syntax{.op = SOp::NotFollowedBy, .items = {lit("'")}},
                                 Syntax{.op = SOp::NotFollowedBy, .items = {lit("\"")}},
                                 Syntax{.op = SOp::NotFollowedBy, .items = {lit("/")}},
                                 Syntax{.op = SOp::AnyChar}});
    const Syntax line_rest = Syntax{.op = SOp::ZeroOrMore, .items = {sseq({Syntax{.op = SOp::NotFollowedBy, .items = {lit("\n")}},
                                                                       Syntax{.op = SOp::AnyChar}})}};
    for (peg::RuleSyntax& r : g.rules) {
        if (r.rule != static_cast<std::uint8_t>(Rule::LINE_COMMENT)) continue;
        r.body = schoice({sseq({lit("//"), line_rest}),
                          sseq({lit("#"), Syntax{.op = SOp::ZeroOrMore, .items = {any_but}}, lit("\n")})});
    }
}

std::string build(GrammarFormat format, bool typed) {
    peg::GrammarSyntax g = grammar_syntax();
    if (typed) quiet_hash_comments(g);
    const Lexicon lex{&g};
    const CharLowering chars(g);
    Cfg untyped;
    Lowering lowering(g, untyped);
    lowering.run();

    Cfg typed_cfg;
    Typing typing(untyped, lowering, typed_cfg);
    if (typed) typing.run();
    const Cfg& cfg = typed ? typed_cfg : untyped;

    std::vector<std::string> rules, tokens;
    reachable(cfg, "start", rules, tokens);
    // Token rules reach the rules inside them (SIGN, EXPONENT_...), written after them.
    std::map<std::string, Syntax> token_bodies;
    for (const peg::RuleSyntax& r : g.rules) {
        if (is_lexical(r)) token_bodies[rule_name(r.rule)] = r.body;
    }
    for (auto& [name, body] : typing.shape_tokens) token_bodies[name] = body;
    WordJoining joining([&](const std::string& word) {
        return std::any_of(tokens.begin(), tokens.end(),
                           [&](const std::string& t) { return lex.matches_whole(token_bodies.at(t), word); });
    });
    Cfg joined_cfg;
    if (format == GrammarFormat::Lark) {
        for (const std::string& r : rules) joined_cfg.set(r, joining.join(cfg.rules.at(r)));
    }
    const Cfg& written = format == GrammarFormat::Lark ? joined_cfg : cfg;
    std::vector<std::string> skip_tokens;
    std::function<void(const Syntax&, bool)> collect = [&](const Syntax& s, bool top) {
        if (s.op == SOp::RuleRef) {
            const std::string n = rule_name(s.rule);
            if (top && std::find(skip_tokens.begin(), skip_tokens.end(), n) == skip_tokens.end()) skip_tokens.push_back(n);
            return;
        }
        for (const Syntax& m : s.items) collect(m, top);
    };
    collect(g.skip, true);
    std::vector<std::string> lexical = tokens;
    auto add_parts = [&](const std::string& name) {
        std::function<void(const Syntax&)> walk = [&](const Syntax& s) {
            if (s.op == SOp::RuleRef) {
                const std::string n = rule_name(s.rule);
                if (std::find(lexical.begin(), lexical.end(), n) == lexical.end()) {
                    lexical.push_back(n);
                    walk(token_bodies.at(n));
                }
            }
            for (const Syntax& m : s.items) walk(m);
        };
        walk(token_bodies.at(name));
    };
    for (const std::string& s : skip_tokens) {
        if (std::find(lexical.begin(), lexical.end(), s) == lexical.end()) lexical.push_back(s);
    }
    for (std::size_t i = 0; i < lexical.size(); ++i) add_parts(lexical[i]);

    const Writer w(format);
    std::string out;
    const std::string kind = typed ? "typed " : "";
    switch (format) {
        case GrammarFormat::Gbnf:
            out += "# The " + kind + "grammar of zephlar alphas, in GBNF. Generated from the parser's own rules";
            out += typed ? " and operator catalogue.\n" : ".\n";
            out += "# White space and comments (ws) may follow every token.\n";
            out += "root ::= ws " + w.node(written.rules.at("start")) + "\n";
            break;
        case GrammarFormat::Lark:
            out += "// The " + kind + "grammar of zephlar alphas, for Lark. Generated from the parser's own rules";
            out += typed ? " and operator catalogue.\n" : ".\n";
            out += "// Exact with parser=\"lalr\" (its lexer cuts tokens longest first).\n";
            out += "start: " + w.node(written.rules.at("start")) + "\n";
            break;
        case GrammarFormat::Ebnf:
            out += "(* The " + kind + "grammar of zephlar alphas (W3C EBNF notation). Generated from the parser's own rules. *)\n";
            out += "(* Rules in lower case are made of tokens, which white space and comments (ws) may separate. *)\n";
            out += "(* Rules in upper case are tokens: nothing may separate their parts. *)\n";
            out += "start ::= " + w.node(written.rules.at("start")) + "\n";
            break;
    }
    for (const std::string& r : rules) {
        if (r == "start") continue;
        const std::string sep = format == GrammarFormat::Lark ? ": " : " ::= ";
        out += w.ref_name(r) + sep + w.node(written.rules.at(r)) + "\n";
    }
    out += "\n";
    if (format == GrammarFormat::Ebnf) out += "ws ::= " + w.chars(chars.lower(g.skip)) + "\n";
    if (format == GrammarFormat::Gbnf) {
        // The skip sequence is any run of its items. Written right-recursively, ws stays a rule
        // for engines that turn rules of tokens only into one greedy token: such a token would
        // take the "/" of a division as the start of a comment and never give it back.
        std::string items;
        for (const std::string& s : skip_tokens) items += (items.empty() ? "" : " | ") + w.rule_name(s);
        out += "ws ::= ((" + items + ") ws)?\n";
    }
    std::set<std::string> preferred;
    for (const auto& [wins, loses] : lowering.shadowing_) preferred.insert(wins);
    for (const std::string& t : lexical) {
        const std::string sep = format == GrammarFormat::Lark ? ": " : " ::= ";
        std::string name = w.rule_name(t);
        if (format == GrammarFormat::Lark && preferred.contains(t)) name += ".2";  // joined words rank .3
        out += name + sep + w.chars(chars.lower(token_bodies.at(t))) + "\n";
    }
    if (format == GrammarFormat::Lark) {
        if (!joining.joined.empty()) out += "SKIP_IN_TOKEN: " + w.chars(chars.lower(skip_inside_token(g.skip, lex))) + "\n";
        for (const JoinedWord& j : joining.joined) {
            out += j.name + ".3: " + quoted(j.word, false) + " SKIP_IN_TOKEN " + quoted(j.next, false) + "\n";
        }
        for (const std::string& s : skip_tokens) out += "%ignore " + s + "\n";
    }
    return out;
}

}  // namespace

std::optional<GrammarFormat> grammar_format(std::string_view name) {
    if (name == "gbnf") return GrammarFormat::Gbnf;
    if (name == "lark") return GrammarFormat::Lark;
    if (name == "ebnf") return GrammarFormat::Ebnf;
    return std::nullopt;
}

const std::string& grammar_text(GrammarFormat format, bool typed) {
    static std::once_flag once[3][2];
    static std::string texts[3][2];
    const auto f = static_cast<std::size_t>(format);
    std::call_once(once[f][typed], [&] { texts[f][typed] = build(format, typed); });
    return texts[f][typed];
}

}  // namespace zephlar::complete
