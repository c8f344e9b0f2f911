// The passes of the grammar export, as the files that run them share them: the lexical rules read
// as data and token bodies in character syntax (lexical_matcher.cpp), the token-level grammar
// and its derivatives (token_grammar.cpp), the lowering of the matcher's rules (lowering.cpp), the
// typed grammar (typing.cpp), and words and writing (writer.cpp). grammar_export.cpp runs them.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/grammar.h"
#include "export/grammar_export.h"
#include "field/field.h"
#include "operator/operator.h"
#include "peg/describe.h"

// Nodes are built with designated initializers that name only the members that matter; the rest
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zephlar::grammar_export {

using peg::Syntax;
using SOp = Syntax::Op;

[[noreturn]] inline void unsupported(const std::string& what) {
    throw std::logic_error("grammar export: unsupported grammar shape: " + what);
}

// ---- Lexical rules: a small PEG interpreter and first characters --------------------------------

struct LexicalMatcher {
    const peg::GrammarSyntax* grammar;

    const Syntax& body(std::uint8_t rule) const;

    // Where an atomic match of `s` at `pos` ends, or nothing; exactly the matcher's semantics.
    std::optional<std::size_t> match(const Syntax& s, std::string_view text, std::size_t pos) const;

    bool matches_whole(const Syntax& s, std::string_view text) const;

    // The characters a match can start with (any byte for AnyChar), and whether it can be empty.
    struct First {
        std::bitset<256> chars;
        bool empty = false;
    };
    First first(const Syntax& s) const;

    // Every word of a finite language of literals, or nothing when the language is not one.
    std::optional<std::vector<std::string>> words(const Syntax& s) const;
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
Chars chars_class(std::vector<std::pair<char, char>> ranges, bool negated);
inline bool is_single_char_literal(const Syntax& s) { return s.op == SOp::Literal && s.text.size() == 1; }
// !c ~ ANY (c one character): any character but c.
bool is_any_but_char(const Syntax& a, const Syntax& b);

class CharLowering {
public:
    // `excluded`: characters an earlier alternative of an enclosing choice claims (see Choice).
    Chars lower(const Syntax& s, const std::string& excluded = "") const;

private:
    static Chars wrap(Chars::Op op, Chars inner);

    Chars sequence(const Syntax& s, const std::string& excluded) const;
};

// ---- The token-level grammar ------------------------------------------------------------------------

struct GrammarNode {
    enum class Op : std::uint8_t { Seq, Alt, Star, Plus, Opt, Token, Ref, Empty, Never };
    Op op = Op::Empty;
    std::string name;      // Token: the literal text or the token rule's name; Ref: the rule's name
    bool literal = false;  // Token: `name` is literal text
    std::vector<GrammarNode> items;
};
inline GrammarNode empty() { return {}; }
inline GrammarNode never() { return {.op = GrammarNode::Op::Never}; }
inline GrammarNode literal(std::string text) {
    return {.op = GrammarNode::Op::Token, .name = std::move(text), .literal = true};
}
inline GrammarNode token(std::string rule) { return {.op = GrammarNode::Op::Token, .name = std::move(rule)}; }
inline GrammarNode ref(std::string rule) { return {.op = GrammarNode::Op::Ref, .name = std::move(rule)}; }
GrammarNode seq(std::vector<GrammarNode> items);
GrammarNode alt(std::vector<GrammarNode> items);
GrammarNode unary(GrammarNode::Op op, GrammarNode inner);

struct Cfg {
    std::vector<std::string> order;  // rule names in the order they were made
    std::map<std::string, GrammarNode> rules;

    void set(const std::string& name, GrammarNode body) {
        if (!rules.contains(name)) order.push_back(name);
        rules[name] = std::move(body);
    }
    bool has(const std::string& name) const { return rules.contains(name); }
};

// A token set, for the derivatives below: tokens are compared by name and literalness.
struct TokenSet {
    std::function<bool(const GrammarNode&)> contains;
    std::string tag;  // used in the names of derived rules
};

// Splits rules by their first token. The grammar has no left recursion (it is a PEG), so each
// derived rule is reached through finitely many others.
class Derivatives {
public:
    explicit Derivatives(Cfg& cfg) : cfg_(cfg) {}

    bool nullable(const GrammarNode& n);

    // The strings w with t·w in n.
    GrammarNode after(const GrammarNode& n, const GrammarNode& t);

    // The non-empty strings of n whose first token is not in `set`.
    GrammarNode not_starting(const GrammarNode& n, const TokenSet& set);

private:
    static std::string lowered(std::string s);

    GrammarNode derived(const std::string& rule, const std::string& name,
                        const std::function<GrammarNode(const GrammarNode&)>& make);

    Cfg& cfg_;
    std::map<std::string, bool> nullable_;
    std::map<std::string, bool> made_;
};

// ---- From the matcher's rules to the token-level grammar --------------------------------------------
inline std::string rule_name(std::uint8_t rule) { return std::string(name(static_cast<Rule>(rule))); }
inline bool is_lexical(const peg::RuleSyntax& r) { return r.kind != peg::Kind::Normal; }

struct Lookahead {
    TokenSet heads;                 // tokens read as the lookahead's first token
    TokenSet nexts;                 // tokens starting with the lookahead's literal
    std::vector<GrammarNode> head_tokens;  // the tokens of `heads`
};
// n restricted by the lookahead !(head next): strings of n not starting with a head token directly
// followed by a token of `nexts`.
GrammarNode restrict(const GrammarNode& n, const Lookahead& la, Derivatives& d);

class Lowering {
public:
    Lowering(const peg::GrammarSyntax& g, Cfg& cfg) : g_(g), lex_{&g}, cfg_(cfg), d_(cfg) {}

    void run();

    const std::vector<std::uint8_t>& lexical() const;
    const std::optional<Lookahead>& lookahead() const;

    // The token rules the token grammar refers to, in the order first used.
    std::vector<std::string> token_rules() const;

private:
    GrammarNode lower(const Syntax& s);

    // !(T "L"), T a token rule: the tokens a matcher would read as T here (T itself, and every
    // token of finitely many words that T matches whole), and the tokens that start with L.
    Lookahead compile_lookahead(const Syntax& s);

    std::vector<std::uint8_t> all_token_rules() const;

    static std::string join(const std::set<std::string>& names);

    static std::string word_for(const std::string& text);

public:
    // Token rules whose words another token rule matches whole: the other is preferred.
    std::map<std::string, std::set<std::string>> shadowing_;

private:
    const peg::GrammarSyntax& g_;
    LexicalMatcher lex_;
    Cfg& cfg_;
    Derivatives d_;
    std::vector<std::uint8_t> lexical_, normal_;
    std::set<std::string> literals_;
    std::vector<std::string> used_tokens_;
    std::optional<Lookahead> lookahead_;
    struct Pending {
        std::string name;
        GrammarNode node;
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
inline Syntax lit(std::string text) { return {.op = SOp::Literal, .text = std::move(text)}; }
inline Syntax range(char lo, char hi) { return {.op = SOp::Range, .lo = lo, .hi = hi}; }
inline Syntax sseq(std::vector<Syntax> items) { return {.op = SOp::Sequence, .items = std::move(items)}; }
inline Syntax sopt(Syntax inner) { return {.op = SOp::Optional, .items = {std::move(inner)}}; }
inline Syntax schoice(std::vector<Syntax> items) { return {.op = SOp::Choice, .items = std::move(items)}; }
std::vector<Shape> literal_shapes();
// Every word of a finite shape (ranges expanded).
std::vector<std::string> expand(const Syntax& s);
bool fits(const ValueKind& expected, const std::vector<std::string>& words);

class Typing {
public:
    Typing(Cfg& untyped, Lowering& lowering, Cfg& typed) : u_(untyped), lowering_(lowering), t_(typed), d_(typed) {}

    // Token rules the typed grammar adds (literal shapes), with their bodies.
    std::vector<std::pair<std::string, Syntax>> shape_tokens;

    void run();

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
            GrammarNode body = rename(u_.rules.at(r), renamed);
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
    void share(const std::string& r);

    static bool mentions(const GrammarNode& n, const std::function<bool(const std::string&)>& pred);
    static void for_each_ref(const GrammarNode& n, const std::function<void(const std::string&)>& f);
    static GrammarNode rename(GrammarNode n, const std::map<std::string, std::string>& renamed);
    // Replaces references (rules or token rules) by nodes.
    static GrammarNode substitute(const GrammarNode& n, const std::map<std::string, GrammarNode>& by);

    static std::string kind_word(ValueKind::Kind k);

    // Literals that fit `expected`: a token of the fitting shapes, or of the allowed members of an
    // enumerated integer; Never when none fits. In a positional argument a sign is a prefix
    // operator, which makes the argument an expression rather than a constant, so only unsigned
    // literals are written there.
    GrammarNode constant_node(const ValueKind& expected, bool positional = false);

    // The expression grammar of one argument kind.
    GrammarNode expression_of(const ValueKind& kind);

    // calls_K: every catalogue operator whose result fits kind K.
    std::string call_rule(ValueKind::Kind kind);

    // NAME "(" arguments ("," keyword "=" literal)* ")" for one operator, or Never when its
    // parameters cannot all be written (its own check rule relates arguments, which a grammar
    // cannot express).
    GrammarNode operator_call(const Operator& op);

    Cfg& u_;
    Lowering& lowering_;
    Cfg& t_;
    Derivatives d_;
    struct Pending {
        std::string name;
        GrammarNode node;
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
Syntax skip_inside_token(const Syntax& s, const LexicalMatcher& lex);

class WordJoining {
public:
    explicit WordJoining(std::function<bool(const std::string&)> is_token_word) : is_token_word_(std::move(is_token_word)) {}

    std::vector<JoinedWord> joined;

    GrammarNode join(const GrammarNode& n);

private:
    std::string name_of(const std::string& word, const std::string& next);

    std::function<bool(const std::string&)> is_token_word_;
};

// ---- Writing ------------------------------------------------------------------------------------
std::string quoted(std::string_view text, bool gbnf);
std::string class_char(char c, bool lark);

class Writer {
public:
    Writer(GrammarFormat format) : f_(format) {}

    std::string rule_name(const std::string& name) const;

    // Lark tells rules from tokens by case: rules are written in lower case.
    std::string ref_name(const std::string& name) const;

    // A token-level node; in GBNF every token is followed by `ws`.
    std::string node(const GrammarNode& n, int outer = 0) const;

    std::string chars(const Chars& c, int outer = 0) const;

private:
    GrammarFormat f_;
};

}  // namespace zephlar::grammar_export
