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
#include <mutex>

#include "export/passes.h"

namespace zephlar::grammar_export {
namespace {

// Every rule and token rule reachable from `start`, in order of first reference.
void reachable(const Cfg& cfg, const std::string& from, std::vector<std::string>& rules, std::vector<std::string>& tokens) {
    std::set<std::string> seen;
    std::vector<std::string> todo{from};
    std::function<void(const GrammarNode&)> visit = [&](const GrammarNode& n) {
        if (n.op == GrammarNode::Op::Ref && !seen.contains(n.name)) {
            seen.insert(n.name);
            todo.push_back(n.name);
        }
        if (n.op == GrammarNode::Op::Token && !n.literal &&
            std::find(tokens.begin(), tokens.end(), n.name) == tokens.end()) {
            tokens.push_back(n.name);
        }
        for (const GrammarNode& m : n.items) visit(m);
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
    const LexicalMatcher lex{&g};
    const CharLowering chars{};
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

}  // namespace zephlar::grammar_export
