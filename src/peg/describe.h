// A grammar's rules as data: each rule type built from the combinators of peg.h is read back into
// a tree of `Syntax` nodes, so that other stages (the grammar exports, completion) work from the
// very rules the matcher uses instead of a copy kept by hand.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "peg/peg.h"

namespace zephlar::peg {

// One node of a rule's body.
struct Syntax {
    enum class Op : std::uint8_t {
        Literal,          // `text`, byte for byte
        CaselessLiteral,  // `text`, ASCII letter case ignored
        Range,            // one character from `lo` to `hi`
        AnyChar,          // one Unicode scalar value
        StartOfInput,
        EndOfInput,
        Sequence,      // `items` in order, with the skip sequence between them outside atomic rules
        Choice,        // the first of `items` that matches
        ZeroOrMore,    // items[0]*
        OneOrMore,     // items[0]+
        Optional,      // items[0]?
        NotFollowedBy, // !items[0]
        RuleRef,       // the rule `rule`
    };

    Op op = Op::Sequence;
    std::string text;
    char lo = 0, hi = 0;
    std::uint8_t rule = 0;
    std::vector<Syntax> items;
};

// One rule of a grammar: its identity, kind and body, and whether it counts nesting.
struct RuleSyntax {
    std::uint8_t rule = 0;
    Kind kind = Kind::Normal;
    bool nests = false;
    Syntax body;
};

// The rules reachable from a start rule, the start rule first; each rule once.
struct GrammarSyntax {
    std::vector<RuleSyntax> rules;
    Syntax skip;  // the skip sequence matched between the elements of non-atomic rules

    const RuleSyntax* find(std::uint8_t rule) const {
        for (const RuleSyntax& r : rules) {
            if (r.rule == rule) return &r;
        }
        return nullptr;
    }
};

namespace describing {

inline Syntax leaf(Syntax::Op op, std::string text = {}, char lo = 0, char hi = 0) {
    Syntax s;
    s.op = op;
    s.text = std::move(text);
    s.lo = lo;
    s.hi = hi;
    return s;
}

template <class T, class = void>
struct Describe;

template <class T>
Syntax syntax_of(GrammarSyntax& g) {
    return Describe<T>::get(g);
}

template <class... Ts>
Syntax node(Syntax::Op op, GrammarSyntax& g) {
    Syntax s;
    s.op = op;
    (s.items.push_back(syntax_of<Ts>(g)), ...);
    return s;
}

template <Text S>
struct Describe<Lit<S>> {
    static Syntax get(GrammarSyntax&) { return leaf(Syntax::Op::Literal, std::string(S.view())); }
};
template <Text S>
struct Describe<ILit<S>> {
    static Syntax get(GrammarSyntax&) { return leaf(Syntax::Op::CaselessLiteral, std::string(S.view())); }
};
template <char Lo, char Hi>
struct Describe<Range<Lo, Hi>> {
    static Syntax get(GrammarSyntax&) { return leaf(Syntax::Op::Range, {}, Lo, Hi); }
};
template <>
struct Describe<Any> {
    static Syntax get(GrammarSyntax&) { return leaf(Syntax::Op::AnyChar); }
};
template <>
struct Describe<Soi> {
    static Syntax get(GrammarSyntax&) { return leaf(Syntax::Op::StartOfInput); }
};
template <>
struct Describe<EndOfInput> {
    static Syntax get(GrammarSyntax&) { return leaf(Syntax::Op::EndOfInput); }
};
template <class... Ts>
struct Describe<Seq<Ts...>> {
    static Syntax get(GrammarSyntax& g) { return node<Ts...>(Syntax::Op::Sequence, g); }
};
template <class... Ts>
struct Describe<Choice<Ts...>> {
    static Syntax get(GrammarSyntax& g) { return node<Ts...>(Syntax::Op::Choice, g); }
};
template <class X>
struct Describe<Star<X>> {
    static Syntax get(GrammarSyntax& g) { return node<X>(Syntax::Op::ZeroOrMore, g); }
};
template <class X>
struct Describe<Plus<X>> {
    static Syntax get(GrammarSyntax& g) { return node<X>(Syntax::Op::OneOrMore, g); }
};
template <class X>
struct Describe<Opt<X>> {
    static Syntax get(GrammarSyntax& g) { return node<X>(Syntax::Op::Optional, g); }
};
template <class X>
struct Describe<Not<X>> {
    static Syntax get(GrammarSyntax& g) { return node<X>(Syntax::Op::NotFollowedBy, g); }
};

// A rule type derives from Rule<Id, K, Body>, possibly through Nesting; these overloads find the
// base by conversion. The rule's body is described once, the first time the rule is reached.
template <auto Id, Kind K, class Body>
Syntax rule_syntax(const Rule<Id, K, Body>*, GrammarSyntax& g, bool nests) {
    const auto id = static_cast<std::uint8_t>(Id);
    if (!g.find(id)) {
        RuleSyntax r;
        r.rule = id;
        r.kind = K;
        r.nests = nests;
        g.rules.push_back(std::move(r));
        const std::size_t at = g.rules.size() - 1;
        Syntax body = syntax_of<Body>(g);
        g.rules[at].body = std::move(body);
    }
    Syntax s = leaf(Syntax::Op::RuleRef);
    s.rule = id;
    return s;
}
template <class R>
Syntax rule_syntax(const Nesting<R>*, GrammarSyntax& g, bool) {
    return rule_syntax(static_cast<const R*>(nullptr), g, true);
}

template <class T>
struct Describe<T, std::enable_if_t<std::is_base_of_v<RuleTag, T>>> {
    static Syntax get(GrammarSyntax& g) { return rule_syntax(static_cast<const T*>(nullptr), g, false); }
};

// A terminal written by hand for speed declares the combinator expression it matches exactly
// as `using syntax = ...;` (and its tests hold the two to each other).
template <class T>
struct Describe<T, std::enable_if_t<!std::is_base_of_v<RuleTag, T> && requires { typename T::syntax; }>> {
    static Syntax get(GrammarSyntax& g) { return syntax_of<typename T::syntax>(g); }
};

}  // namespace describing

// The rules of the grammar whose entry rule is `Start` and whose skip sequence is `Skip`.
template <class Start, class Skip>
GrammarSyntax describe() {
    GrammarSyntax g;
    describing::syntax_of<Start>(g);
    g.skip = describing::syntax_of<typename Skip::syntax>(g);
    return g;
}

}  // namespace zephlar::peg
