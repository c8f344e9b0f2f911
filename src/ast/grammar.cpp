#include "ast/grammar.h"

#include "language/lexical.h"

#include "peg/describe.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace zephlar {

std::string_view name(Rule rule) {
    static constexpr std::array<std::string_view, RULE_COUNT> names = {
#define ZEPHLAR_RULE(NAME) #NAME,
#include "ast/rules.def"
#undef ZEPHLAR_RULE
    };
    return names[static_cast<std::size_t>(rule)];
}

namespace grammar {
namespace {

using peg::Any;
using peg::Choice;
using peg::EndOfInput;
using peg::ILit;
using peg::Lit;
using peg::Not;
using peg::Opt;
using peg::Plus;
using peg::Range;
using peg::Seq;
using peg::Soi;
using peg::Star;
using enum peg::Kind;

template <Rule R, peg::Kind K, class Body>
using Def = peg::Rule<R, K, Body>;

// Character classes of the rules below.
using Digit = Range<'0', '9'>;

struct expression;

// WHITESPACE = " " | "\t" | "\n" | "\r\n" | "\r"
struct WHITESPACE : Def<Rule::WHITESPACE, Silent, Choice<Lit<" ">, Lit<"\t">, Lit<"\n">, Lit<"\r\n">, Lit<"\r">>> {};
// LINE_COMMENT = ("//" | "#") ~ (!"\n" ~ ANY)*
struct LINE_COMMENT : Def<Rule::LINE_COMMENT, Silent, Seq<Choice<Lit<"//">, Lit<"#">>, Star<Seq<Not<Lit<"\n">>, Any>>>> {};
// REGION_COMMENT = "/*" ~ (!"*/" ~ ANY)* ~ "*/"
struct REGION_COMMENT : Def<Rule::REGION_COMMENT, Silent, Seq<Lit<"/*">, Star<Seq<Not<Lit<"*/">>, Any>>, Lit<"*/">>> {};
// COMMENT = LINE_COMMENT | REGION_COMMENT
struct COMMENT : Def<Rule::COMMENT, Silent, Choice<LINE_COMMENT, REGION_COMMENT>> {};

// The skip sequence WHITESPACE* ~ (COMMENT ~ WHITESPACE*)*, always matched in atomic context.
struct Skip {
    using syntax = Seq<Star<WHITESPACE>, Star<Seq<COMMENT, Star<WHITESPACE>>>>;

    template <class C>
    [[gnu::always_inline]] static bool match(peg::State& s) {
        // Most tokens are followed directly by another: answer those without entering the rules.
        if (!lexical::is_skippable(s.peek())) return true;
        return skip_sequence<C>(s);
    }

    template <class C>
    [[gnu::noinline]] static bool skip_sequence(peg::State& s) {
        return syntax::template match<C>(s);
    }
};

// EOI: end of input
struct EOI : Def<Rule::EOI, Normal, EndOfInput> {};
// SIGN = "+" | "-"
struct SIGN : Def<Rule::SIGN, Silent, Choice<Lit<"+">, Lit<"-">>> {};
// EXPONENT_POSITIVE = ("e" | "E") ~ "+"? ~ [0-9]+
struct EXPONENT_POSITIVE
    : Def<Rule::EXPONENT_POSITIVE, Silent, Seq<Choice<Lit<"e">, Lit<"E">>, Opt<Lit<"+">>, Plus<Digit>>> {};
// EXPONENT_NEGATIVE = ("e" | "E") ~ "-" ~ [0-9]+
struct EXPONENT_NEGATIVE
    : Def<Rule::EXPONENT_NEGATIVE, Silent, Seq<Choice<Lit<"e">, Lit<"E">>, Lit<"-">, Plus<Digit>>> {};
// INTEGER = SIGN? ~ [0-9]+ ~ EXPONENT_POSITIVE?
struct INTEGER : Def<Rule::INTEGER, Atomic, Seq<Opt<SIGN>, Plus<Digit>, Opt<EXPONENT_POSITIVE>>> {};
// FLOAT = SIGN? ~ [0-9]+ ~ ("." ~ [0-9]* ~ (EXPONENT_POSITIVE | EXPONENT_NEGATIVE)? | EXPONENT_NEGATIVE)
struct FLOAT
    : Def<Rule::FLOAT, Atomic,
          Seq<Opt<SIGN>, Plus<Digit>,
              Choice<Seq<Lit<".">, Star<Digit>, Opt<Choice<EXPONENT_POSITIVE, EXPONENT_NEGATIVE>>>, EXPONENT_NEGATIVE>>> {};
// DQUOTE_STRING = "\"" ~ ("\\" ~ ANY | !"\"" ~ ANY)* ~ "\""
struct DQUOTE_STRING
    : Def<Rule::DQUOTE_STRING, Silent,
          Seq<Lit<"\"">, Star<Choice<Seq<Lit<"\\">, Any>, Seq<Not<Lit<"\"">>, Any>>>, Lit<"\"">>> {};
// SINGLE_STRING = "'" ~ ("\\" ~ ANY | !"'" ~ ANY)* ~ "'"
struct SINGLE_STRING
    : Def<Rule::SINGLE_STRING, Silent, Seq<Lit<"'">, Star<Choice<Seq<Lit<"\\">, Any>, Seq<Not<Lit<"'">>, Any>>>, Lit<"'">>> {
};
// STRING = DQUOTE_STRING | SINGLE_STRING
struct STRING : Def<Rule::STRING, Atomic, Choice<DQUOTE_STRING, SINGLE_STRING>> {};
// BOOLEAN = ^"true" | ^"false"
struct BOOLEAN : Def<Rule::BOOLEAN, Atomic, Choice<ILit<"true">, ILit<"false">>> {};
// ([a-z] | [A-Z]) ~ ([a-z] | [A-Z] | [0-9] | "_")*, as one loop: identifiers are the most frequent
// token, and are matched up to three times at the same place (as a call's name, in the keyword
// lookahead of an argument, and as a variable).
struct Identifier {
    using Letter = Choice<Range<'a', 'z'>, Range<'A', 'Z'>>;
    using syntax = Seq<Letter, Star<Choice<Letter, Digit, Lit<"_">>>>;  // what the loop matches

    template <class C>
    static bool match(peg::State& s) {
        const std::size_t end = lexical::identifier_end(s.text, s.pos);
        if (end == s.pos) return false;
        s.pos = end;
        return true;
    }
};
// VARIABLE = ([a-z] | [A-Z]) ~ ([a-z] | [A-Z] | [0-9] | "_")*
struct VARIABLE : Def<Rule::VARIABLE, Atomic, Identifier> {};
// PLACEHOLDER = "<" ~ VARIABLE ~ "/>"
struct PLACEHOLDER : Def<Rule::PLACEHOLDER, Atomic, Seq<Lit<"<">, VARIABLE, Lit<"/>">>> {};
// CONSTANT = FLOAT | INTEGER | BOOLEAN | STRING
struct CONSTANT : Def<Rule::CONSTANT, Normal, Choice<FLOAT, INTEGER, BOOLEAN, STRING>> {};

// kwarg = VARIABLE ~ "=" ~ CONSTANT
struct kwarg : Def<Rule::kwarg, Normal, Seq<VARIABLE, Lit<"=">, CONSTANT>> {};
// posarg = !(VARIABLE ~ "=") ~ expression
struct posarg : Def<Rule::posarg, Normal, Seq<Not<Seq<VARIABLE, Lit<"=">>>, expression>> {};
// args = posarg ~ ("," ~ posarg)* ~ ("," ~ kwarg)*
struct args : Def<Rule::args, Normal, Seq<posarg, Star<Seq<Lit<",">, posarg>>, Star<Seq<Lit<",">, kwarg>>>> {};
// operation = VARIABLE ~ "(" ~ args ~ ")"
struct operation : Def<Rule::operation, Normal, Seq<VARIABLE, Lit<"(">, args, Lit<")">>> {};
// primary = operation | PLACEHOLDER | VARIABLE | CONSTANT | "(" ~ expression ~ ")"
struct primary
    : Def<Rule::primary, Normal, Choice<operation, PLACEHOLDER, VARIABLE, CONSTANT, Seq<Lit<"(">, expression, Lit<")">>>> {
};
// prefix = "!" | "+" | "-"
struct prefix : Def<Rule::prefix, Normal, Choice<Lit<"!">, Lit<"+">, Lit<"-">>> {};
// or_op = "||"
struct or_op : Def<Rule::or_op, Normal, Lit<"||">> {};
// and_op = "&&"
struct and_op : Def<Rule::and_op, Normal, Lit<"&&">> {};
// cmp_op = "!=" | "==" | ">=" | "<=" | ">" | "<"
struct cmp_op : Def<Rule::cmp_op, Normal, Choice<Lit<"!=">, Lit<"==">, Lit<">=">, Lit<"<=">, Lit<">">, Lit<"<">>> {};
// add_op = "+" | "-"
struct add_op : Def<Rule::add_op, Normal, Choice<Lit<"+">, Lit<"-">>> {};
// mul_op = "*" | "/"
struct mul_op : Def<Rule::mul_op, Normal, Choice<Lit<"*">, Lit<"/">>> {};
// pratt_expr = prefix* ~ primary ~ ((or_op | and_op | cmp_op | add_op | mul_op) ~ prefix* ~ primary)*
struct pratt_expr
    : Def<Rule::pratt_expr, Normal,
          Seq<Star<prefix>, primary, Star<Seq<Choice<or_op, and_op, cmp_op, add_op, mul_op>, Star<prefix>, primary>>>> {};
// ternary_tail = "?" ~ expression ~ ":" ~ expression
struct ternary_tail : Def<Rule::ternary_tail, Normal, Seq<Lit<"?">, expression, Lit<":">, expression>> {};
// expression = pratt_expr ~ ternary_tail?
// Every nesting of the text (a parenthesised group, a call's argument, a conditional's branch)
// enters this rule again, so its depth is the text's nesting depth.
struct expression : peg::Nesting<Def<Rule::expression, Normal, Seq<pratt_expr, Opt<ternary_tail>>>> {};
// assignment = VARIABLE ~ "=" ~ expression
struct assignment : Def<Rule::assignment, Normal, Seq<VARIABLE, Lit<"=">, expression>> {};
// alpha = (assignment ~ ";")* ~ expression ~ ";"?
struct alpha : Def<Rule::alpha, Normal, Seq<Star<Seq<assignment, Lit<";">>>, expression, Opt<Lit<";">>>> {};
// start = SOI ~ alpha ~ EOI
struct start : Def<Rule::start, Normal, Seq<Soi, alpha, EOI>> {};

template <bool Record, bool Nodes = true>
using Context = peg::Context<Skip, false, Record, Nodes>;

// The names of a recorded attempt list, sorted by rule value, duplicates removed.
std::vector<std::string_view> rule_names(std::span<const std::uint8_t> recorded) {
    std::vector<std::uint8_t> rules(recorded.begin(), recorded.end());
    std::sort(rules.begin(), rules.end());
    rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
    std::vector<std::string_view> names;
    names.reserve(rules.size());
    for (std::uint8_t rule : rules) names.push_back(name(static_cast<Rule>(rule)));
    return names;
}


ParseError syntax_error(std::string_view text, peg::State& s) {
    return ParseError::syntax(text, s.attempt_pos, rule_names(s.positive.rules()), rule_names(s.negative.rules()));
}

// Matches the whole text, recording failed attempts or not. Recording changes nothing about what
// matches, only what a failure can tell.
template <bool Record, bool Nodes = true>
bool match(peg::State& s, std::string_view text, std::size_t max_nesting, peg::NodeBuffer storage) {
    s.text = text;
    s.nodes = std::move(storage);
    s.nodes.clear();
    s.max_depth = max_nesting;
    s.stack_floor = peg::stack_floor();
    // Typical alphas make about one node for every two or three bytes.
    if constexpr (Nodes) s.nodes.reserve(text.size() / 2 + 16);
    return start::match<Context<Record, Nodes>>(s);
}

}  // namespace
}  // namespace grammar

peg::GrammarSyntax grammar_syntax() { return peg::describe<grammar::start, grammar::Skip>(); }

ParseError too_deep(std::string_view text, std::size_t position, std::size_t level) {
    const std::size_t reached = level == 0 ? 0 : level - 1;
    return ParseError::at(peg::ParseStage::grammar, "expression nested too deeply: more than " + std::to_string(reached) +
                              " levels of parentheses, calls or conditional branches",
                          text, position);
}

std::expected<peg::ParseTree, ParseError> GrammarMatcher::parse(std::string_view text, std::size_t max_nesting,
                                                               peg::NodeBuffer storage) {
    peg::State s;
    if (grammar::match<false>(s, text, max_nesting, std::move(storage))) return peg::ParseTree{text, std::move(s.nodes)};
    if (s.too_deep) return std::unexpected(too_deep(text, s.too_deep_at, s.too_deep_level));
    // Match again, this time recording attempts, to build the error.
    if (auto error = check(text, max_nesting)) return std::unexpected(std::move(*error));
    throw std::logic_error("internal error: the text matched only the second time");
}

std::optional<ParseError> GrammarMatcher::check(std::string_view text, std::size_t max_nesting) {
    peg::State s;
    if (grammar::match<true, false>(s, text, max_nesting, {})) return std::nullopt;
    if (s.too_deep) return too_deep(text, s.too_deep_at, s.too_deep_level);
    return grammar::syntax_error(text, s);
}

}  // namespace zephlar

