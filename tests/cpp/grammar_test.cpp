// The grammar: which texts it accepts, the shape and spans of the parse tree, and syntax errors.
#include <gtest/gtest.h>

#include <string>

#include "ast/grammar.h"
#include "parser/parser.h"

namespace zephlar {
namespace {

// A compact dump of a parse tree: rule(children) for inner nodes, rule"text" for leaves.
void dump(peg::NodeRef node, std::string& out) {
    out += name(rule_of(node));
    // A node with no children prints as a quoted leaf, so an empty match such as end of input
    // appears as EOI"".
    if (node.children().begin() == node.children().end()) {
        out += '"';
        out += node.text();
        out += '"';
        return;
    }
    out += '(';
    // The flag puts single spaces between siblings, with none after the last child, so expected
    // trees can be written exactly.
    bool first = true;
    for (peg::NodeRef child : node.children()) {
        if (!first) out += ' ';
        first = false;
        dump(child, out);
    }
    out += ')';
}

std::string tree_of(std::string_view text) {
    // The result tests true on success and otherwise carries the error, whose message stands in
    // for the tree so that a mismatch shows why parsing failed.
    auto tree = GrammarMatcher::parse(text, MAX_NESTING);
    if (!tree) return "error: " + tree.error().message();
    std::string out;
    dump(tree->root(), out);
    return out;
}

std::string message_of(std::string_view text) {
    auto tree = GrammarMatcher::parse(text, MAX_NESTING);
    // Mapping success to the fixed word "accepted" lets accept and reject checks compare strings
    // and still print the real message when a case goes the wrong way.
    return tree ? "accepted" : tree.error().message();
}

TEST(Grammar, AcceptsAndRejects) {
    const char* accepted[] = {
        "x = 1; x", "x = 1; x;", "a ? b : c ? d : e", "a ? b ? c : d : e", "--a", "!!a", "- +a", "! a",
        "f(a, b = 1)", "f(a, b /* note */ = 1)", "f((a == b), 1)", "f(1 == a)", "f(a != b)", "f(a >= b)",
        "f(x, d=true)", "f(x, d=FALSE)", "f(x, d='s')", "<w/>", "x_1", "X1_", "true", "ts_mean (x, 5)",
        "'it\\'s'", "\"a\\\"b\"", "'line\nbreak'", "a\t+\r\nb\r- c", "x // c\r\n", "a//b",
        "1.", "1.e5", "-2.5E+3", "007", "2E+10", "# only a comment\nx",
    };
    // Pairs such as "1." against ".5" and "f((a == b), 1)" against "f(a == b, 1)" pin down these
    // edges: digits are needed before a dot, and a parenthesised comparison is allowed as an
    // argument.
    for (const char* text : accepted) EXPECT_EQ(message_of(text), "accepted") << text;

    const char* rejected[] = {
        "", "  \n ", "/* c */ // d", "x = 1;", "x;;", "x = y = 1", "f()", "f(a,)", "f(a=1)", "f(a, b=1, c)",
        "f(a == b, 1)", "f(c, a == b)", "f(x, d=y)", "< w/>", "<w />", "<_w/>", "_x", "1x", ".5", "1e", "1 . 5",
        "'open", "a /* unterminated", "a\fb", "a\u00a0b",
    };
    // Rejections include empty or comment-only input, a final assignment with no expression after
    // it, chained assignment, a positional argument after a keyword one, and form feed or no-break
    // space used as whitespace.
    for (const char* text : rejected) EXPECT_NE(message_of(text), "accepted") << text;
}

TEST(Grammar, TreeShapes) {
    struct Case {
        const char* text;
        const char* tree;
    };
    // Binary chains stay flat: operators and primaries are siblings inside one pratt_expr rather
    // than nested by precedence. A keyword value such as -1 is a single INTEGER leaf, while -a
    // uses a prefix node. 1e5 counts as INTEGER but 1e-5 as FLOAT.
    const Case cases[] = {
        {"x", R"(start(alpha(expression(pratt_expr(primary(VARIABLE"x")))) EOI""))"},
        {"x = 1; y",
         R"(start(alpha(assignment(VARIABLE"x" expression(pratt_expr(primary(CONSTANT(INTEGER"1"))))) )"
         R"(expression(pratt_expr(primary(VARIABLE"y")))) EOI""))"},
        {"-a * 2",
         R"(start(alpha(expression(pratt_expr(prefix"-" primary(VARIABLE"a") mul_op"*" )"
         R"(primary(CONSTANT(INTEGER"2"))))) EOI""))"},
        {"f(x, d=-1)",
         R"(start(alpha(expression(pratt_expr(primary(operation(VARIABLE"f" args(posarg(expression(pratt_expr()"
         R"(primary(VARIABLE"x")))) kwarg(VARIABLE"d" CONSTANT(INTEGER"-1")))))))) EOI""))"},
        {"a?b:c",
         R"(start(alpha(expression(pratt_expr(primary(VARIABLE"a")) ternary_tail(expression(pratt_expr()"
         R"(primary(VARIABLE"b"))) expression(pratt_expr(primary(VARIABLE"c")))))) EOI""))"},
        {"(<p/>)",
         R"(start(alpha(expression(pratt_expr(primary(expression(pratt_expr(primary(PLACEHOLDER"<p/>"))))))))"
         R"( EOI""))"},
        {"1.5e-3 + 1e-5 + 15 + 1e5",
         R"(start(alpha(expression(pratt_expr(primary(CONSTANT(FLOAT"1.5e-3")) add_op"+" )"
         R"(primary(CONSTANT(FLOAT"1e-5")) add_op"+" primary(CONSTANT(INTEGER"15")) add_op"+" )"
         R"(primary(CONSTANT(INTEGER"1e5"))))) EOI""))"},
        {"f(x, d=TRUE, e=\"s\")",
         R"(start(alpha(expression(pratt_expr(primary(operation(VARIABLE"f" args(posarg(expression(pratt_expr()"
         R"(primary(VARIABLE"x")))) kwarg(VARIABLE"d" CONSTANT(BOOLEAN"TRUE")) )"
         R"(kwarg(VARIABLE"e" CONSTANT(STRING""s"")))))))) EOI""))"},
        {"a >= b", R"(start(alpha(expression(pratt_expr(primary(VARIABLE"a") cmp_op">=" primary(VARIABLE"b")))) EOI""))"},
    };
    for (const Case& c : cases) EXPECT_EQ(tree_of(c.text), c.tree) << c.text;
}

// The text of every node with the given rule, in preorder.
std::vector<std::string> texts_of(std::string_view text, Rule rule) {
    auto tree = GrammarMatcher::parse(text, MAX_NESTING);
    std::vector<std::string> out;
    // An error comes back as a one-element list, so the comparison fails and shows the parser's
    // message.
    if (!tree) return {"error: " + tree.error().message()};
    for (std::uint32_t i = 0; i < tree->nodes.size(); ++i) {
        // Each node is addressed by the tree and its index, so nodes are visited in storage order.
        peg::NodeRef node(&*tree, i);
        if (rule_of(node) == rule) out.emplace_back(node.text());
    }
    return out;
}

TEST(Grammar, TrailingWhitespaceBelongsToNodesEndingInOptionalParts) {
    using V = std::vector<std::string>;
    // pratt_expr stops at "b", but expression also takes the spaces before ";", which its optional
    // tail skipped before failing to match.
    EXPECT_EQ(texts_of("a + b  ;", Rule::pratt_expr), V{"a + b"});
    EXPECT_EQ(texts_of("a + b  ;", Rule::expression), V{"a + b  "});
    // With no operator after "a", the optional operator loop has already skipped the spaces, so
    // even pratt_expr ends at "a  ".
    EXPECT_EQ(texts_of("a  ;", Rule::pratt_expr), V{"a  "});
    EXPECT_EQ(texts_of("a  ;", Rule::expression), V{"a  "});
    EXPECT_EQ(texts_of("x = a /* c */ ; x", Rule::assignment), V{"x = a /* c */ "});
    // args ending in a keyword argument ends with its constant, so it leaves out the space before
    // ")"; ending in a positional argument, it keeps that space.
    EXPECT_EQ(texts_of("f(a , k=1 )", Rule::args), V{"a , k=1"});
    EXPECT_EQ(texts_of("f(a , b )", Rule::args), V{"a , b "});
    EXPECT_EQ(texts_of("f(a , b )", Rule::posarg), (V{"a ", "b "}));
    EXPECT_EQ(texts_of("f(a , b )", Rule::operation), V{"f(a , b )"});
    // start covers leading whitespace, while alpha begins at the first token.
    EXPECT_EQ(texts_of(" x ", Rule::start), V{" x "});
    EXPECT_EQ(texts_of(" x ", Rule::alpha), V{"x "});
    // The line comment is skipped before end of input, so EOI matches empty text.
    EXPECT_EQ(texts_of("x // c", Rule::EOI), V{""});
}

TEST(Grammar, SyntaxErrorMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The expected alternatives are listed in a fixed order and joined with commas and a final
    // "or".
    const Case cases[] = {
        {"", "expected alpha"},
        {"a b", "expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op"},
        {"x = 1;", "expected VARIABLE or pratt_expr"},
        {"f(a == b)", "unexpected VARIABLE"},
        {"f(x, d=y)", "expected CONSTANT"},
        {"x = 1;\ny = ;", "expected pratt_expr"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

std::string display_of(std::string_view text) {
    auto tree = GrammarMatcher::parse(text, MAX_NESTING);
    // display() adds the location, the source line and a caret under the error column to the
    // message.
    return tree ? "accepted" : tree.error().display();
}

TEST(Grammar, SyntaxErrorDisplay) {
    struct Case {
        const char* text;
        const char* display;
    };
    const Case cases[] = {
        {"", " --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected alpha"},
        {"a b",
         " --> 1:3\n  |\n1 | a b\n  |   ^---\n  |\n  = expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op"},
        {"x = 1;", " --> 1:7\n  |\n1 | x = 1;\n  |       ^---\n  |\n  = expected VARIABLE or pratt_expr"},
        {"f(a == b)", " --> 1:3\n  |\n1 | f(a == b)\n  |   ^---\n  |\n  = unexpected VARIABLE"},
        {"f(x, d=y)", " --> 1:8\n  |\n1 | f(x, d=y)\n  |        ^---\n  |\n  = expected CONSTANT"},
        {"x = 1;\ny = ;", " --> 2:5\n  |\n2 | y = ;\n  |     ^---\n  |\n  = expected pratt_expr"},
        {"x = 1;\n\n\n\n\n\n\n\n\n\nz = ;",
         "  --> 11:5\n   |\n11 | z = ;\n   |     ^---\n   |\n   = expected pratt_expr"},
        {"a\r\nb c",
         " --> 2:1\n  |\n2 | b c\n  | ^---\n  |\n  = expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op"},
        {"x =\t\t;", " --> 1:6\n  |\n1 | x =\t\t;\n  |    \t\t^---\n  |\n  = expected pratt_expr"},
    };
    for (const Case& c : cases) EXPECT_EQ(display_of(c.text), c.display) << c.text;
}

// check reports only an error, present exactly when parse fails, so the two results have opposite
// truth.
TEST(Grammar, CheckingWithoutATreeGivesTheSameErrors) {
    const char* texts[] = {"", "a b", "x = 1;", "f(a == b)", "f(x, d=y)", "x = 1;\ny = ;", "f(g(x), k=1) + -a ? b : c",
                           "a /* unterminated", "<w />", "((((a)))) + b"};
    for (const char* text : texts) {
        auto parsed = GrammarMatcher::parse(text, MAX_NESTING);
        auto checked = GrammarMatcher::check(text, MAX_NESTING);
        ASSERT_EQ(parsed.has_value(), !checked.has_value()) << text;
        if (checked) {
            // A failing check must display exactly as the failed parse does, location included.
            EXPECT_EQ(parsed.error().display(), checked->display()) << text;
        }
    }
    const std::string deep = std::string(MAX_NESTING + 1, '(') + "a" + std::string(MAX_NESTING + 1, ')');
    // The nesting limit is one more error that check must report exactly as parse does.
    EXPECT_EQ(GrammarMatcher::check(deep, MAX_NESTING)->display(), GrammarMatcher::parse(deep, MAX_NESTING).error().display());
}

TEST(Grammar, DeepNestingEndsWithAnErrorWhereTheLimitIsCrossed) {
    // MAX_NESTING levels pass; the next is refused where it begins, and the message names the limit.
    std::string ok = std::string(MAX_NESTING, '(') + "a" + std::string(MAX_NESTING, ')');
    EXPECT_EQ(message_of(ok), "accepted");

    std::string deep = std::string(MAX_NESTING + 1, '(') + "a" + std::string(MAX_NESTING + 1, ')');
    auto tree = GrammarMatcher::parse(deep, MAX_NESTING);
    ASSERT_FALSE(tree);
    // With N set to MAX_NESTING, the input opens N+1 parentheses, so the expected position N+1
    // ties the error to where the excess level starts rather than to the end of the text.
    EXPECT_EQ(tree.error().position(), MAX_NESTING + 1);
    EXPECT_EQ(tree.error().message(), "expression nested too deeply: more than 256 levels of parentheses, calls or "
                                      "conditional branches");

    // Ten million open parentheses go far past the limit, and parsing must still return an error,
    // so depth is cut off at the limit instead of recursing for every parenthesis.
    std::string huge(10'000'000, '(');
    huge += std::string(10'000'000, ')');
    EXPECT_FALSE(GrammarMatcher::parse(huge, MAX_NESTING));
}

TEST(Grammar, LongChainsAndPrefixRunsNeedNoNesting) {
    std::string chain = "a";
    while (chain.size() < 10'000'000) chain += "+a";
    EXPECT_EQ(message_of(chain), "accepted");

    // Five million prefix minus signs are likewise accepted without counting as nesting levels.
    std::string prefixes(5'000'000, '-');
    prefixes += "a";
    EXPECT_EQ(message_of(prefixes), "accepted");
}

}  // namespace
}  // namespace zephlar
