// The direct parser against the grammar and the builders: whatever it answers (a tree or a failed
// check), they answer the same, and it accepts every alpha they accept.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ast/grammar.h"
#include "dump.h"
#include "parser/direct.h"
#include "parser/parser.h"

namespace zephlar {
namespace {

// What a parse tells: the tree's dump, or the error's display text.
std::string told(const std::expected<Alpha, ParseError>& result) {
    // A failed parse gets an "error:" header line, so a tree dump and an error text never compare
    // equal.
    return result ? dump(*result) : "error:\n" + result.error().display();
}

struct Outcome {
    bool direct_answers;   // the direct parser gave a tree or a failed check
    bool direct_accepts;   // ... a tree
    bool grammar_accepts;
    // `direct_told` is left empty when the direct parser gives up, so it is only compared where
    // `direct_answers` holds.
    std::string direct_told, grammar_told;
};

Outcome both(std::string_view text) {
    // Both parses share this thread's workspace and run one after the other.
    parsing::Workspace& workspace = parsing::Workspace::of_this_thread();
    bool brackets_balanced;
    auto direct = parsing::parse_direct(text, workspace, brackets_balanced);
    auto grammar = parsing::parse_with_grammar(text, workspace);
    // The direct result has two levels: empty when the parser gives up, otherwise a tree or a
    // failed check.
    return {direct.has_value(), direct && direct->has_value(), grammar.has_value(), direct ? told(*direct) : "",
            told(grammar)};
}

// Texts both parsers must accept with the same tree, covering precedence, comments, string
// escapes, number forms and non-ASCII bytes.
const char* const VALID[] = {
    "x",
    "close",
    "x = 1; x",
    "x = 1; x;",
    "x = ts_mean(close, 20); group_neutralize(rank(x), sector)",
    "a ? b : c ? d : e",
    "a ? b ? c : d : e",
    "--a",
    "!!a",
    "- +a",
    "! a",
    "a - -b - c",
    "a * -b + c",
    "a || b && c == d != e >= f <= g > h < i + j - k * l / m",
    "f(a, b = 1)",
    "f(a, b /* note */ = 1)",
    "f((a == b), 1)",
    "f(1 == a)",
    "f(a != b)",
    "f(x, d=true, e=FALSE, s='s', t=\"q\\\"\", n=-1.5e-3, m=+2, i=1e5, j=1.)",
    "<w/> + <x1_/>",
    "x_1 + X1_ + true + FALSE",
    "ts_mean (x, 5)",
    "'it\\'s' + \"a\\\"b\" + 'line\nbreak'",
    "a\t+\r\nb\r- c",
    "x // trailing comment",
    "a//b",
    "# comment\nx",
    "/* a */ x /* b */ ; /* c */",
    "1. + 1.e5 + 1.5E+3 + 007 + 2E+10 + 1e-5 + 0.25",
    "bucket(rank(x), range='0,1,0.1') + 1",
    "group_rank(x, bucket(rank(x), range='0,1,0.1'))",
    "trade_when(volume > adv20, -ts_delta(close, 2), abs(returns) > 0.1)",
    "x = 'abc'; y = x; x + y",
    "foo(bar(baz(1, 2, 3)))",
    "kth_element(x, 20, k=2, ignore='0 1')",
    "rank(x, rate=0) * (1 + 2)",
    "ts_regression(y, x, 20, rettype=9, lag=0)",
    "f('\xE4\xB8\xAD') // \xE4\xB8\xAD\xE6\x96\x87",
    "x /* \xE4\xB8\xAD */ + 1",
    "((((a))))",
    "a >= b > c <= d < e",
    "f(x)\n",
};

// Texts that the direct parser answers with a failed check rather than a tree; both sides must
// reject them with the same error text.
const char* const FAILING[] = {
    "ts_mean(x)", "ts_mean(x, 5, w=1, w=2)", "'abc'", "'abc' ;", "('abc') // note", "bucket(rank(x), range='0,1,0.1')",
    "x = ts_mean(a,\n 0); x", "f(g(h(1, k=1, k=2)), ts_mean(x))", "abs(x, k=1) + ts_mean(x)",
    "x = ts_mean(x); y = abs(x, k=1); 'abc'", "a ? ts_mean(a) : rank(b, rate=1)", "rank(ts_mean(x, 2.5), rate=1)",
    "f(x, w=1, w=2, w=3)",
};

TEST(DirectParser, AcceptsWhatTheGrammarAcceptsWithTheSameTree) {
    for (const char* text : VALID) {
        Outcome o = both(text);
        EXPECT_TRUE(o.grammar_accepts) << text;
        EXPECT_TRUE(o.direct_accepts) << text;
        EXPECT_EQ(o.direct_told, o.grammar_told) << text;
    }
}

// For texts with syntax errors the direct parser must give up without answering, and the grammar
// must reject them.
TEST(DirectParser, GivesUpOnEverySyntaxError) {
    const char* invalid[] = {
        "", "x = 1;", "x;;", "x = y = 1", "f()", "f(a,)", "f(a=1)", "f(a, b=1, c)", "f(a == b, 1)", "f(c, a == b)",
        "f(x, d=y)", "< w/>", "<w />", "<_w/>", "_x", "1x", ".5", "1e", "1 . 5", "'open", "a /* unterminated",
        "a\fb", "a b", "x == = 1", "f(x, d=truex)", "a +", "(a", "a)", "x = 1 y", "f(x, k=1 2)", "a ? b", "a ? b :",
        "f(x, d=-x)", "f(x, d=--1)", "x = ;", "'\\", "a | b", "a & b", "a = b", "a ! b", "ts_mean(x) b",
        "ts_mean(x, 5, w=1, w=2) +",
    };
    for (const char* text : invalid) {
        Outcome o = both(text);
        EXPECT_FALSE(o.grammar_accepts) << text;
        EXPECT_FALSE(o.direct_answers) << text;
    }
}

TEST(DirectParser, PlacesFailedChecksAsTheBuildersDo) {
    for (const char* text : FAILING) {
        Outcome o = both(text);
        EXPECT_FALSE(o.grammar_accepts) << text;
        EXPECT_TRUE(o.direct_answers) << text;
        EXPECT_EQ(o.direct_told, o.grammar_told) << text;
    }
}

// `parse` gives what the reference pipeline gives: the same tree, or the same error text.
void expect_same_parse(std::string_view text) {
    // `parse` and `parse_reference` must agree on acceptance, then on the dump or on the error
    // display.
    auto fast = parse(text);
    auto reference = parsing::parse_reference(text);
    ASSERT_EQ(fast.has_value(), reference.has_value()) << text;
    if (fast) {
        EXPECT_EQ(dump(*fast), dump(*reference)) << text;
    } else {
        EXPECT_EQ(fast.error().display(), reference.error().display()) << text;
    }
}

// Random edits of valid alphas: wherever the direct parser answers, the grammar and the builders
// answer the same.
TEST(DirectParser, AgreesWithTheGrammarOnRandomEdits) {
    // Pieces that split tokens mid-way: quotes, escapes, comment markers, partial operators,
    // keyword stems and non-ASCII bytes.
    const std::vector<std::string> pieces = {
        " ", "\n", "\r", "\t", "(", ")", ",", ";", "=", "==", "?", ":", "+", "-", "*", "/", "!", "<", ">", "<=",
        "&&", "||", "'", "\"", "\\", "#", "//", "/*", "*/", "a", "x_1", "1", "0.5", "e", "E-", ".", "<w/>",
        "ts_mean(", "rank(", "k=", "true", "\xC3", "\xE4\xB8\xAD", "f(x, k=1)",
    };
    // A fixed seed makes every run edit the same texts, so a failing text can be reproduced.
    std::mt19937 random(20261214);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // Picks from VALID and FAILING as one list: an index below the size of VALID reads VALID,
        // any other reads FAILING at the index less that size.
        const std::size_t seed = random() % (std::size(VALID) + std::size(FAILING));
        std::string text = seed < std::size(VALID) ? VALID[seed] : FAILING[seed - std::size(VALID)];
        // One to three edits, each at a position from 0 to the text's size: insert a piece, erase
        // one to three bytes, or overwrite one byte with a piece's first byte.
        for (int edits = 1 + random() % 3; edits > 0; --edits) {
            const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            switch (random() % 3) {
                case 0: text.insert(at, pieces[random() % pieces.size()]); break;
                case 1:
                    // At the end of the text there is nothing to erase or overwrite, so those
                    // edits are skipped; `erase` stops at the end if the count runs past it.
                    if (at < text.size()) text.erase(at, 1 + random() % 3);
                    break;
                default:
                    if (at < text.size()) text[at] = pieces[random() % pieces.size()][0];
                    break;
            }
        }
        Outcome o = both(text);
        if (o.direct_answers) {
            // Counts accepted texts so the final check can require that the edits still leave many
            // valid alphas.
            accepted += o.direct_accepts;
            ASSERT_EQ(o.direct_told, o.grammar_told) << text;
        }
        // Acceptance must agree even when the direct parser gives up, since `direct_accepts` is
        // then false.
        ASSERT_EQ(o.direct_accepts, o.grammar_accepts) << text;
        // It gives up only on texts the grammar does not match.
        if (!o.direct_answers) {
            ASSERT_TRUE(GrammarMatcher::check(text, MAX_NESTING)) << text;
        }
        // Every edited text also goes through the comparison of `parse` against the reference
        // pipeline.
        expect_same_parse(text);
    }
    EXPECT_GT(accepted, 1000);
}

// Brackets inside comments and strings, unbalanced brackets, and stray bytes next to them must all
// leave `parse` agreeing with the reference.
TEST(DirectParser, ParseAgreesWithTheReferenceOnBracketsAndComments) {
    const char* texts[] = {
        "a # (",  "a # )",        "f(x) # ) (",  "a // (\nb",   "a /* ( */",   "'(' + a",  "\"\\\"(\" + a",
        "a ) # (", "f('\xC3')",  "f('\xC3)')", "a /* \xC3 */", "# \xC3\n(a", "(a",       "a)",
    };
    for (const char* text : texts) expect_same_parse(text);
}

}  // namespace
}  // namespace zephlar
