// Words for Lark's lexer (a token's words joined where the lexer would split them) and the writer
// of each format.
#include "export/passes.h"

namespace zephlar::grammar_export {

// ---- Words for Lark's lexer -------------------------------------------------------------------

// The skip sequence as a part of a longer token. A run "up to the end of the line" must then stop
// at that end, as the matcher's greedy run does: a regular expression would otherwise give
// characters back to match what follows (`ts_mean # (` is no call).
Syntax skip_inside_token(const Syntax& s, const LexicalMatcher& lex) {
    // A rule reference is replaced by that rule's body, itself rewritten, so the result holds the
    // referenced syntax rather than the reference.
    if (s.op == SOp::RuleRef) return skip_inside_token(lex.body(s.rule), lex);
    Syntax out = s;
    for (Syntax& item : out.items) item = skip_inside_token(item, lex);
    // The test reads the original items. A sequence whose last item repeats a two-item sequence
    // that is_any_but_char accepts gets a copy of the first child of that sequence's first part
    // appended, so the run must end on that character.
    if (s.op == SOp::Sequence && !s.items.empty()) {
        const Syntax& last = s.items.back();
        if (last.op == SOp::ZeroOrMore && last.items[0].op == SOp::Sequence && last.items[0].items.size() == 2 &&
            is_any_but_char(last.items[0].items[0], last.items[0].items[1])) {
            out.items.push_back(last.items[0].items[0].items[0]);  // the character the run stops at
        }
    }
    return out;
}

// A literal token word may only appear inside a sequence, followed by another literal token. The
// pair becomes one token named by name_of, and the loop skips the second item. Every other child
// is rewritten recursively, so a token word met anywhere else reaches the throw at the top.
// Example: Seq("ts_mean", "(") becomes Seq(TS_MEAN_LPAR).
GrammarNode WordJoining::join(const GrammarNode& n) {
    if (n.op == GrammarNode::Op::Token && n.literal && is_token_word_(n.name)) {
        throw std::logic_error("grammar export: the word \"" + n.name + "\" is not followed by a literal");
    }
    GrammarNode out = n;
    out.items.clear();
    for (std::size_t i = 0; i < n.items.size(); ++i) {
        const GrammarNode& m = n.items[i];
        if (n.op == GrammarNode::Op::Seq && m.op == GrammarNode::Op::Token && m.literal && is_token_word_(m.name) &&
            i + 1 < n.items.size() && n.items[i + 1].op == GrammarNode::Op::Token && n.items[i + 1].literal) {
            out.items.push_back(token(name_of(m.name, n.items[i + 1].name)));
            ++i;
            continue;
        }
        out.items.push_back(join(m));
    }
    return out;
}

// ASCII lower-case letters of the word are raised by 32 to upper case. Each byte of the following
// literal becomes _LPAR, _EQUAL, or '_' plus its decimal value, so "ts_mean" and ":" give
// TS_MEAN_58. Each name is recorded in joined once, however often it is produced.
std::string WordJoining::name_of(const std::string& word, const std::string& next) {
    std::string name;
    for (char c : word) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (char c : next) {
        switch (c) {
            case '(': name += "_LPAR"; break;
            case '=': name += "_EQUAL"; break;
            default: (name += '_') += std::to_string(static_cast<unsigned char>(c));
        }
    }
    if (std::none_of(joined.begin(), joined.end(), [&](const JoinedWord& j) { return j.name == name; })) {
        joined.push_back({name, word, next});
    }
    return name;
}

// ---- Writing ------------------------------------------------------------------------------------

std::string quoted(std::string_view text, bool gbnf) {
    // Only the quote, the backslash and three control characters are escaped; every other byte,
    // UTF-8 included, is copied as is. The output is the same for both formats since gbnf is not
    // read.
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

// Escapes the characters that have a meaning inside a bracket class; '/' is escaped only for Lark,
// whose regular expressions are written between slashes.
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

std::string Writer::rule_name(const std::string& name) const {
    // Only GBNF changes names: underscores become hyphens, so expr_list is written expr-list.
    if (f_ != GrammarFormat::Gbnf) return name;
    std::string out = name;
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string Writer::ref_name(const std::string& name) const {
    // Lark references are lowered instead: ASCII upper-case letters become lower case and
    // underscores stay; other formats use rule_name.
    if (f_ != GrammarFormat::Lark) return rule_name(name);
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// Writes one node as a rule body, and the outer level decides the brackets. A sequence is
// bracketed only under a postfix operator, an alternation also inside a sequence. So Seq(a, Alt(b,
// c)) is written a (b | c), and Star(Seq(a, b)) is written (a b)*.
std::string Writer::node(const GrammarNode& n, int outer) const {
    // outer: 0 top, 1 inside a sequence, 2 under a postfix operator
    switch (n.op) {
        case GrammarNode::Op::Token: {
            std::string t = n.literal ? quoted(n.name, f_ == GrammarFormat::Gbnf) : rule_name(n.name);
            // In GBNF every token is followed by the ws rule, and the pair is bracketed under a
            // postfix operator, so Star over "x" is written ("x" ws)* and repeats the white space
            // too.
            if (f_ == GrammarFormat::Gbnf) {
                t += " ws";
                if (outer == 2) t = "(" + t + ")";
            }
            return t;
        }
        case GrammarNode::Op::Ref: return ref_name(n.name);
        // Lark writes an empty alternative as nothing, the other formats as an empty string
        // literal.
        case GrammarNode::Op::Empty: return f_ == GrammarFormat::Lark ? "" : "\"\"";
        case GrammarNode::Op::Never: throw std::logic_error("grammar export: an empty language survived");
        case GrammarNode::Op::Seq: {
            std::string out;
            for (const GrammarNode& m : n.items) (out += out.empty() ? "" : " ") += node(m, 1);
            return outer == 2 ? "(" + out + ")" : out;
        }
        case GrammarNode::Op::Alt: {
            std::string out;
            for (const GrammarNode& m : n.items) out += (out.empty() ? "" : " | ") + node(m, 1);
            return outer >= 1 ? "(" + out + ")" : out;
        }
        case GrammarNode::Op::Star: return node(n.items[0], 2) + "*";
        case GrammarNode::Op::Plus: return node(n.items[0], 2) + "+";
        case GrammarNode::Op::Opt: return node(n.items[0], 2) + "?";
    }
    return "";
}

// Writes the character level of a token with the same bracket levels as node.
std::string Writer::chars(const Chars& c, int outer) const {
    switch (c.op) {
        case Chars::Op::Literal: return quoted(c.text, f_ == GrammarFormat::Gbnf);
        case Chars::Op::Caseless: {
            // Lark marks a whole literal as caseless with the i suffix. The other formats give
            // each ASCII lower-case letter a two-character class, so "ab" becomes [aA] [bB], and
            // quote every other character alone.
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
            // A negated class with no ranges stands for any character.
            if (c.negated && c.ranges.empty()) {
                // Any character; GBNF readers differ on whether "." takes a line feed.
                if (f_ == GrammarFormat::Lark) return "/[\\s\\S]/";
                // GBNF spells it as an alternation of everything but a line feed and the line feed
                // itself, bracketed when nested.
                return outer >= 1 ? "([^\\n] | \"\\n\")" : "[^\\n] | \"\\n\"";
            }
            std::string out = c.negated ? "[^" : "[";
            // A one-character range is written once and a wider one as lo-hi, each end escaped by
            // class_char; Lark then wraps the class in slashes as a regular expression.
            for (auto [lo, hi] : c.ranges) {
                out += class_char(lo, f_ == GrammarFormat::Lark);
                if (hi != lo) (out += '-') += class_char(hi, f_ == GrammarFormat::Lark);
            }
            out += "]";
            return f_ == GrammarFormat::Lark ? "/" + out + "/" : out;
        }
        case Chars::Op::Ref: return rule_name(c.text);
        case Chars::Op::Seq: {
            std::string out;
            for (const Chars& m : c.items) (out += out.empty() ? "" : " ") += chars(m, 1);
            return outer == 2 ? "(" + out + ")" : out;
        }
        case Chars::Op::Alt: {
            std::string out;
            for (const Chars& m : c.items) out += (out.empty() ? "" : " | ") + chars(m, 1);
            return outer >= 1 ? "(" + out + ")" : out;
        }
        // Postfix operators write their single child at level 2, so a sequence or alternation
        // under them is bracketed.
        case Chars::Op::Star: return chars(c.items[0], 2) + "*";
        case Chars::Op::Plus: return chars(c.items[0], 2) + "+";
        case Chars::Op::Opt: return chars(c.items[0], 2) + "?";
    }
    return "";
}

}  // namespace zephlar::grammar_export
