// The lexical rules read as data: a small PEG interpreter for the atomic rules, the characters a
// match can start with, and token bodies lowered to the character syntax every format writes.
#include "export/passes.h"

namespace zephlar::grammar_export {

// ---- Lexical rules: a small PEG interpreter and first characters --------------------------------

const Syntax& LexicalMatcher::body(std::uint8_t rule) const { return grammar->find(rule)->body; }

// Runs the PEG node at `pos` and returns the end of its match, or nothing if it fails. It never
// backtracks: ordered choice keeps the first alternative that succeeds, repetition is greedy, and
// lookaheads consume nothing. RuleRef bodies are resolved through `body`.
std::optional<std::size_t> LexicalMatcher::match(const Syntax& s, std::string_view text, std::size_t pos) const {
    switch (s.op) {
        case SOp::Literal:
            if (text.substr(pos).starts_with(s.text)) return pos + s.text.size();
            return std::nullopt;
        case SOp::CaselessLiteral: {
            // The rest of the text must be at least as long as the literal before any character is
            // compared.
            if (text.size() - pos < s.text.size()) return std::nullopt;
            for (std::size_t i = 0; i < s.text.size(); ++i) {
                // Only ASCII letters are folded, by adding 32 (for example 'Q' becomes 'q'). Both
                // sides are folded, so the case of the literal's own letters does not matter.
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
            // Each item starts where the previous one ended. One failing item fails the whole
            // sequence; earlier items are not retried.
            for (const Syntax& item : s.items) {
                auto next = match(item, text, pos);
                if (!next) return std::nullopt;
                pos = *next;
            }
            return pos;
        case SOp::Choice:
            // The first alternative that succeeds wins, even where a later one would match more:
            // ("a" | "ab") on "ab" ends at 1.
            for (const Syntax& item : s.items) {
                if (auto next = match(item, text, pos)) return next;
            }
            return std::nullopt;
        case SOp::ZeroOrMore:
        case SOp::OneOrMore: {
            std::size_t count = 0;
            while (auto next = match(s.items[0], text, pos)) {
                // A body that matched without consuming anything would match again forever (for
                // example an Optional inside a star), so the loop stops there.
                if (*next == pos) break;
                pos = *next;
                ++count;
            }
            if (s.op == SOp::OneOrMore && count == 0) return std::nullopt;
            return pos;
        }
        case SOp::Optional:
            // Optional never fails; without a match it returns `pos` unchanged.
            if (auto next = match(s.items[0], text, pos)) return next;
            return pos;
        case SOp::NotFollowedBy:
            // The negative lookahead only tests the text; on success it returns `pos`, consuming
            // nothing.
            if (match(s.items[0], text, pos)) return std::nullopt;
            return pos;
        case SOp::RuleRef: return match(body(s.rule), text, pos);
    }
    // Reached only by op values that the switch does not list.
    return std::nullopt;
}

// A prefix match is not enough: a body that stops at 2 on "ab=" is rejected, because the end must
// equal the text size of 3.
bool LexicalMatcher::matches_whole(const Syntax& s, std::string_view text) const {
    auto end = match(s, text, 0);
    return end && *end == text.size();
}

// Computes the set of characters a match can start with, and whether the node can match empty
// text. `compile_lookahead` uses these sets to find tokens that overlap the lookahead's head
// token, or that may start like its literal.
LexicalMatcher::First LexicalMatcher::first(const Syntax& s) const {
    First f;
    switch (s.op) {
        case SOp::Literal:
            // An empty literal consumes nothing, so it adds no character and marks the node
            // nullable.
            if (s.text.empty()) f.empty = true;
            else f.chars.set(static_cast<unsigned char>(s.text[0]));
            break;
        case SOp::CaselessLiteral: {
            // For a caseless literal, its first letter is taken in both cases: "in" gives 'i' and
            // 'I'.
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
        // Anchors and lookaheads consume nothing. They count as nullable and add no character, so
        // a sequence goes on to its next item.
        case SOp::NotFollowedBy: f.empty = true; break;
        case SOp::Sequence:
            // Collects the first characters of each item until an item that cannot be empty. The
            // sequence is empty only if every item can be. For example, optional "-" followed by
            // '0'-'9' gives '-' and the ten digits, not empty.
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
                // A choice can be empty if any of its alternatives can.
                f.empty = f.empty || g.empty;
            }
            break;
        case SOp::ZeroOrMore:
        case SOp::Optional:
            f = first(s.items[0]);
            // Star and optional keep their body's first characters but can always match nothing.
            f.empty = true;
            break;
        case SOp::OneOrMore: f = first(s.items[0]); break;
        case SOp::RuleRef: f = first(body(s.rule)); break;
    }
    return f;
}

// Lists every string the node can match, when that is a finite set of literals; otherwise returns
// nothing. A caseless literal expands to the lower-case forms and the upper-case forms of its
// letters: "or" gives "or", "oR", "Or" and "OR", that is 2^n strings for n letters.
std::optional<std::vector<std::string>> LexicalMatcher::words(const Syntax& s) const {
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
        // Ranges, sequences, repetitions and lookaheads are not treated as word lists, so any
        // token containing them gives nothing.
        default: return std::nullopt;
    }
}

// ---- Character-level patterns of tokens ------------------------------------------------------------

Chars chars_class(std::vector<std::pair<char, char>> ranges, bool negated) {
    // A negated class with no ranges is "any character"; the AnyChar lowering below uses it that
    // way.
    return {.op = Chars::Op::Class, .negated = negated, .ranges = std::move(ranges)};
}

// !c ~ ANY (c one character): any character but c.
bool is_any_but_char(const Syntax& a, const Syntax& b) {
    return a.op == SOp::NotFollowedBy && is_single_char_literal(a.items[0]) && b.op == SOp::AnyChar;
}

// Turns a token body into the format-neutral character pattern. `excluded` holds the characters
// already claimed by earlier "c ~ ANY" alternatives of an enclosing choice. Every "any but" class
// lowered under that choice also leaves out those characters.
Chars CharLowering::lower(const Syntax& s, const std::string& excluded) const {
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
            // Starts from a copy of `excluded`, so characters claimed in this choice stay local to
            // its alternatives. After "\\" ~ ANY, `claimed` is "\\", so the next alternative !"\""
            // ~ ANY becomes [^"\\].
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
        // Only the lookahead patterns that `sequence` recognises are lowered; any other lookahead
        // or anchor ends the export.
        default: unsupported("lookahead or anchor inside a token");
    }
}

Chars CharLowering::wrap(Chars::Op op, Chars inner) { return {.op = op, .items = {std::move(inner)}}; }

Chars CharLowering::sequence(const Syntax& s, const std::string& excluded) const {
    Chars out{.op = Chars::Op::Seq};
    const auto& items = s.items;
    // Collects a run of single-character negative lookaheads. Only if the run ends in ANY does it
    // become one negated class. Otherwise it falls through to `lower`, which rejects the
    // lookahead.
    for (std::size_t i = 0; i < items.size(); ++i) {
        // !a ~ !b ~ ... ~ ANY, each of a, b, ... one character: any character but those.
        std::size_t end = i;
        while (end < items.size() && items[end].op == SOp::NotFollowedBy && is_single_char_literal(items[end].items[0])) ++end;
        if (end > i && end < items.size() && items[end].op == SOp::AnyChar) {
            std::vector<std::pair<char, char>> ranges;
            for (std::size_t k = i; k < end; ++k) ranges.push_back({items[k].items[0].text[0], items[k].items[0].text[0]});
            // Characters claimed by earlier alternatives are also left out of the class.
            for (char c : excluded) ranges.push_back({c, c});
            out.items.push_back(chars_class(std::move(ranges), true));
            // Setting `i` to `end`, together with the loop's own increment, skips the ANY just
            // folded into the class.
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
                // Skips the terminator literal, which was written out just above.
                ++i;
                continue;
            }
        }
        out.items.push_back(lower(items[i], excluded));
    }
    return out;
}

}  // namespace zephlar::grammar_export
