// parse end to end: trees, the pre-scan, call checks, the signal check and which error wins.
#include <gtest/gtest.h>

#include <pthread.h>

#include <expected>
#include <string>
#include <vector>

#include "dump.h"
#include "parser/direct.h"
#include "parser/parser.h"

namespace zephlar {
namespace {

// "x = ...; y = ...; signal" dumped, or the error's message.
std::string described(const std::expected<Alpha, ParseError>& alpha) {
    // Folds success and failure into one string, with an "error: " prefix on the failure side, so
    // a single EXPECT_EQ compares either outcome and a tree can never be mistaken for a message.
    return alpha ? dump(*alpha) : "error: " + alpha.error().message();
}

// Parses and describes in one step; the parse result is a temporary, so only the string outlives
// the call.
std::string parsed(std::string_view text) { return described(parse(text)); }

// Each row pins precedence and associativity: the ternary is loosest, || is looser than &&, + is
// looser than *, and == and > share a level and group left to right. A prefix operator takes the
// whole chain to its right, so "-a + b" is Negative(Add(a, b)), and parentheses survive in the
// tree. Literals get their narrowest kind: 1 is One and 2 is PositiveInteger(2), while -1 as a
// keyword value is Integer(-1).
TEST(Parse, Trees) {
    struct Case {
        const char* text;
        const char* tree;
    };
    // The last rows check several things. White space includes non-breaking, ideographic and
    // next-line characters. Parentheses inside comments and quoted strings do not count. A
    // backslash keeps the following quote inside the string, and both characters appear in the
    // dump.
    const Case cases[] = {
        {"x", "x"},
        {"a + b * c", "Add(a, Multiply(b, c))"},
        {"a * b + c", "Add(Multiply(a, b), c)"},
        {"a || b && c", "Or(a, And(b, c))"},
        {"a == b > c", "Greater(Equal(a, b), c)"},
        {"a - b - c", "Subtract(Subtract(a, b), c)"},
        {"a < b < c", "Less(Less(a, b), c)"},
        {"-a + b", "Negative(Add(a, b))"},
        {"(-a) + b", "Add((Negative(a)), b)"},
        {"!a || b", "Not(Or(a, b))"},
        {"!a && b", "Not(And(a, b))"},
        {"a * -b + c", "Multiply(a, Negative(Add(b, c)))"},
        {"a - -b - c", "Subtract(a, Negative(Subtract(b, c)))"},
        {"--a", "Negative(Negative(a))"},
        {"- +!a", "Negative(Positive(Not(a)))"},
        {"-1", "Negative(One)"},
        {"((a))", "((a))"},
        {"a ? b : c ? d : e", "Ternary(a, b, Ternary(c, d, e))"},
        {"a ? b ? c : d : e", "Ternary(a, Ternary(b, c, d), e)"},
        {"a + b ? c : d", "Ternary(Add(a, b), c, d)"},
        {"true", "true"},
        {"<w/> * 2.5", "Multiply(<w/>, PositiveFloat(2.5))"},
        {"f(x, d=-1)", "f(x; d=Integer(-1))"},
        {"f(x, d=true, s='USA')", "f(x; d=Boolean(true); s=String(\"usa\"))"},
        {"foo(x)", "foo(x)"},
        {"f(g(x, 1), y / 2)", "f(g(x, One), Divide(y, PositiveInteger(2)))"},
        {"x = 1; y = (2 + 3) * x; y", "x = One; y = Multiply((Add(PositiveInteger(2), PositiveInteger(3))), x); y"},
        {"x = 1; x = x + 1; x", "x = One; x = Add(x, One); x"},
        {"ts_mean(close, 20)", "ts_mean(close, PositiveInteger(20))"},
        {"1", "One"},
        {"x = 'abc'; x", "x = String(\"abc\"); x"},
        {"x\u00a0", "x"},
        {"x \t\n\f\u3000\u0085", "x"},
        {"a /* ( */ + b // (", "Add(a, b)"},
        {"f('(')", "f(String(\"(\"))"},
        {"f('\\')')", "f(String(\"\\\\')\"))"},
    };
    // Streaming c.text into the assertion names the failing input, since every row otherwise
    // reports the same source line.
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// A parse that builds in the storage an earlier one left behind gives what a fresh parse gives,
// and an alpha kept from it is untouched by the scratch parses that follow.
TEST(Parse, RecycledStorageGivesTheSameResults) {
    // The texts mix successes, a grammar failure, a call-check failure, deep parentheses and a
    // comment large enough that its storage is not kept. Recycling is therefore tried after each
    // kind of outcome.
    const std::string texts[] = {
        "x",
        "a = ts_mean(close, 20); b = rank(a) * -1; group_neutralize(b, sector)",
        "ts_rank(volume, 10, constant = 2) > 0.5 ? 1 : -1",
        "winsorize(x, std = 4.0) // a comment",
        "s = \"text\"; /* \u00e9t\u00e9 */ rank(close)",  // a non-ASCII comment takes the grammar's road
        "rank(",
        "ts_mean(close)",
        "x = 1; x",
        std::string(300, '(') + "x" + std::string(300, ')'),
        "rank(x) /* " + std::string(100000, '.') + " */",  // storage too large to keep
    };
    std::vector<std::string> fresh;
    // Reference results come from plain parses made before any scratch parse runs, so nothing
    // recycled can shape them.
    for (const std::string& text : texts) fresh.push_back(parsed(text));
    // Every ordered pair (i, j) runs, so each text is parsed on the storage each other text leaves
    // behind, itself included.
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        for (std::size_t j = 0; j < std::size(texts); ++j) {
            {
                // The braces end the scratch parse here, handing its storage back before the kept
                // parse is built on it.
                const ScratchParse scratch(texts[i]);
                EXPECT_EQ(described(scratch.result), fresh[i]) << texts[i];
            }
            // kept stays alive across the next scratch parse; if the two shared storage, the
            // second check below would see its tree altered.
            const auto kept = parse(texts[j]);
            EXPECT_EQ(described(kept), fresh[j]) << texts[j] << " after " << texts[i];
            { const ScratchParse again(texts[i]); }
            EXPECT_EQ(described(kept), fresh[j]) << texts[j] << " after " << texts[i];
        }
    }
}

// The cases fall into several bands. Parenthesis faults are caught by a pre-scan, which reports
// the line and column of the unmatched opening. Call faults are reported innermost call first,
// then the left operand, then the first assignment. The signal check runs only once every call
// passes. A grammar fault anywhere outranks a call fault: in the last row, the failing ts_mean
// assignment loses to the stray b.
TEST(Parse, ErrorMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        // pre-scan
        {"(a", "缺少右括号 `)`（左括号位于第 1 行第 1 列）"},
        {"a)", "多余的右括号 `)`"},
        {"(a\n(b", "缺少右括号 `)`（左括号位于第 2 行第 1 列）"},
        {"a) + (b", "多余的右括号 `)`"},
        {"a # (", "缺少右括号 `)`（左括号位于第 1 行第 5 列）"},
        // grammar
        {"", "expected alpha"},
        {" \t\n", "expected alpha"},
        // calls
        {"ts_mean(x)", "operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"},
        {"ts_mean(x, 5, w=1, w=2)", "重复的关键字参数 `w`"},
        {"ts_mean(x, -5)",
         "operator `ts_mean` check failed: InvalidArgumentType { expected: Constant(PositiveInteger(1)), actual: Matrix }"},
        {"vec_sum(x + 1)", "operator `vec_sum` check failed: InvalidArgumentType { expected: Vector, actual: Matrix }"},
        {"group_rank(x, y * 2)",
         "operator `group_rank` check failed: InvalidArgumentType { expected: Group, actual: Matrix }"},
        {"ts_backfill(x, n, k=2)", "operator `ts_backfill` check failed: InvalidExpression(\"ts_backfill requires k <= d\")"},
        // the signal
        {"'abc'", "signal must be Matrix-compatible, but got Constant(String(\"abc\"))"},
        {"bucket(rank(x), range='0,1,0.1')", "signal must be Matrix-compatible, but got Group"},
        // which error wins: the inner call, the left operand, the first assignment
        {"ts_mean(ts_mean(x), 1, 2)",
         "operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"},
        {"abs(x, k=1) + ts_mean(x)", "operator `abs` check failed: UnknownKeyword(\"k\")"},
        {"x = ts_mean(x); y = abs(x, k=1); 'abc'",
         "operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"},
        {"x = ts_mean(x); 'abc' b", "expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op"},
    };
    for (const Case& c : cases) {
        // Each expected message gets the same "error: " prefix that described adds.
        EXPECT_EQ(parsed(c.text), std::string("error: ") + c.message) << c.text;
    }
}

// display() renders a line:column header, the quoted source lines and a caret span under the
// fault. A missing ) is placed just past the text with trailing white space dropped, so "(a  \n"
// still points at 1:3. A call fault spans the whole call, and ^--------^ covers the ten bytes of
// ts_mean(x). A repeated keyword spans its second occurrence, three bytes for w=2.
TEST(Parse, ErrorsArePlacedWhereTheFaultIs) {
    struct Case {
        const char* text;
        const char* display;
    };
    const Case cases[] = {
        {"(a", " --> 1:3\n  |\n1 | (a\n  |   ^---\n  |\n  = 缺少右括号 `)`（左括号位于第 1 行第 1 列）"},
        {"a)", " --> 1:2\n  |\n1 | a)\n  |  ^---\n  |\n  = 多余的右括号 `)`"},
        {"(a  \n", " --> 1:3\n  |\n1 | (a\n  |   ^---\n  |\n  = 缺少右括号 `)`（左括号位于第 1 行第 1 列）"},
        {"x + ts_mean(x)",
         " --> 1:5\n  |\n1 | x + ts_mean(x)\n  |     ^--------^\n  |\n"
         "  = operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"},
        {"f(x, w=1, w=2)", " --> 1:11\n  |\n1 | f(x, w=1, w=2)\n  |           ^-^\n  |\n  = 重复的关键字参数 `w`"},
        {"'abc' ;",
         " --> 1:1\n  |\n1 | 'abc' ;\n  | ^----^\n  |\n  = signal must be Matrix-compatible, but got Constant(String(\"abc\"))"},
        {"x = ts_mean(a,\n 0); x",
         " --> 1:5\n  |\n1 | x = ts_mean(a,\n2 |  0); x\n  |   ^-^\n  |\n"
         "  = operator `ts_mean` check failed: InvalidArgumentType { expected: Constant(PositiveInteger(1)), actual: "
         "Constant(Zero) }"},
    };
    for (const Case& c : cases) {
        auto alpha = parse(c.text);
        // Calling error() on a success is not allowed, so the test stops here instead.
        ASSERT_FALSE(alpha) << c.text;
        EXPECT_EQ(alpha.error().display(), c.display) << c.text;
    }
}

// Runs `job` on a thread with a stack of `bytes`.
void on_small_stack(std::size_t bytes, void (*job)()) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // The stack size is the point of the helper: parse must run into this small stack, not the
    // default one.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto run = [](void* work) -> void* {
        reinterpret_cast<void (*)()>(work)();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, reinterpret_cast<void*>(job)), 0);
    // Joining before returning means the job's EXPECTs finish while the calling test is still
    // running.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The loops start at 1 and so build MAX_NESTING - 1 levels, under the fixed limit, so any refusal
// comes from the stack. A parse may succeed or fail, but a failure must carry the nesting message.
TEST(Parse, SmallThreadStacksEndDeepNestingWithAnError) {
    // The job is a captureless lambda, which converts to the plain function pointer that
    // on_small_stack takes.
    on_small_stack(128 * 1024, [] {
        // Each opener closes with a single ), including "a ? b : (", which nests an else branch
        // and a parenthesis on every repetition.
        for (const char* open : {"rank(", "(", "a ? b : ("}) {
            std::string text;
            for (std::size_t i = 1; i < MAX_NESTING; ++i) text += open;
            text += "x";
            for (std::size_t i = 1; i < MAX_NESTING; ++i) text += ")";
            auto result = parse(text);
            if (!result) {
                EXPECT_NE(result.error().message().find("nested too deeply"), std::string::npos) << open;
            }
        }
    });
}

// On a small stack the parse ends at the deepest level the stack allows: the error names the
// levels that passed and is placed where the refused level begins.
TEST(Parse, SmallThreadStacksNameTheLevelReached) {
    on_small_stack(128 * 1024, [] {
        // Level k + 1 begins `inner` bytes into the k-th opening: in "a ? b : " at the "b".
        struct Row {
            std::string_view open, close;
            std::size_t inner;
        };
        for (const auto [open, close, inner] : {Row{"rank(", ")", 5}, Row{"(", ")", 1}, Row{"a ? b : ", "", 4}}) {
            auto nested = [&](std::size_t levels) {
                std::string text;
                for (std::size_t i = 0; i < levels; ++i) text += open;
                text += "x";
                for (std::size_t i = 0; i < levels; ++i) text += close;
                return text;
            };
            // passed counts the depths that parse and stops at the first refusal; the bound on
            // passed keeps the loop finite if the stack never runs out.
            std::size_t passed = 0;
            while (passed <= MAX_NESTING && parse(nested(passed + 1))) ++passed;
            // Below MAX_NESTING, so the refusal came from the stack and not the fixed limit; above
            // 10, so the stack check does not refuse shallow texts.
            ASSERT_LT(passed, MAX_NESTING) << open << ": the stack is not small enough to test";
            EXPECT_GT(passed, 10u) << open;
            const std::string deep = nested(passed + 1);
            auto error = parse(deep);
            ASSERT_FALSE(error) << open;
            EXPECT_EQ(error.error().message(), "expression nested too deeply: more than " + std::to_string(passed) +
                                                   " levels of parentheses, calls or conditional branches")
                << open;
            // The refused level starts inner bytes into opening number passed, counting from 0,
            // which begins at passed * open.size(). With 40 levels passed and "(", that is 40 * 1
            // + 1 = 41, the byte after the 41st (.
            EXPECT_EQ(error.error().position(), passed * open.size() + inner) << open;
        }
    });
}

// The length limit holds for the alpha, so for the text without its trailing white space.
TEST(Parse, LengthLimitAfterTrailingWhiteSpace) {
    // 2^28 = 268435456, the maximum named in the message below.
    constexpr std::size_t LIMIT = std::size_t{1} << 28;
    // The text is LIMIT + 1 bytes, yet once trailing spaces are dropped the alpha is the single a,
    // so both roads accept it.
    std::string text(LIMIT + 1, ' ');
    text[0] = 'a';
    // parse and parsing::parse_reference are the two roads, and each must apply the limit after
    // trimming.
    for (auto result : {parse(text), parsing::parse_reference(text)}) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(dump(*result), "a");
    }
    // Now LIMIT + 1 real bytes are followed by white space. The message counts 268435457, not
    // 268435460, so the three trailing bytes are left out of the length.
    text.assign(LIMIT + 1, 'a');
    text += "\n\t ";
    for (auto result : {parse(text), parsing::parse_reference(text)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "alpha text too long: 268435457 bytes, at most 268435456");
    }
}

TEST(Parse, CallsWithManyKeywords) {
    // Twenty thousand distinct keywords must all pass the duplicate check.
    std::string call = "f(x";
    for (int i = 0; i < 20000; ++i) call += ", k" + std::to_string(i) + "=1";
    ASSERT_TRUE(parse(call + ")"));

    // A repeat far down the list is found, and placed over its second occurrence.
    const std::string repeated = call + ", k17=2)";
    auto error = parse(repeated);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "重复的关键字参数 `k17`");
    // repeated ends in ", k17=2)", so size() - 6 is the k of the second k17.
    EXPECT_EQ(error.error().position(), repeated.size() - 6);
    // The reference road must place the same error, compared through the whole display.
    EXPECT_EQ(parsing::parse_reference(repeated).error().display(), error.error().display());
}

TEST(Parse, AnyLengthOfChainOrPrefixRun) {
    // A million left-associated additions. Walking left children counts one Binary node per +,
    // showing the chain is built whole without hitting the nesting limit.
    std::string chain = "close";
    for (int i = 0; i < 1'000'000; ++i) chain += " + close";
    auto alpha = parse(chain);
    ASSERT_TRUE(alpha);
    Expr e = alpha->signal();
    std::size_t depth = 0;
    while (e.kind() == ExprKind::Binary) {
        e = e.left();
        ++depth;
    }
    EXPECT_EQ(depth, 1'000'000u);

    // A prefix before every operand nests each negation around the rest of the chain.
    std::string negations = "a";
    // Each " * -a" adds a Multiply, a Negative and an a, and each negation wraps the rest of the
    // chain. So 200000 repeats give 3 * 200000 + 1 = 600001 nodes, nested far past MAX_NESTING
    // without a nesting error.
    for (int i = 0; i < 200'000; ++i) negations += " * -a";
    auto negated = parse(negations);
    ASSERT_TRUE(negated);
    EXPECT_EQ(negated->signal().subtree_size(), 600'001u);

    // A run of a million prefix operators must parse too.
    std::string prefixes(1'000'000, '!');
    ASSERT_TRUE(parse(prefixes + "a"));
}

TEST(Parse, NestingUpToTheLimit) {
    // MAX_NESTING levels of each kind of nesting pass; one more is refused where that level
    // begins, on both roads, and the message names the limit.
    // Level k + 1 begins `inner` bytes into the k-th opening: in "a ? b : " at the "b".
    struct Row {
        std::string_view open, close;
        std::size_t inner;
    };
    // The last row nests through the middle branch of a ternary, and the one before it through the
    // else branch.
    for (const Row row : {Row{"abs(", ")", 4}, Row{"(", ")", 1}, Row{"a ? b : ", "", 4}, Row{"a ? ", " : c", 4}}) {
        std::string text = "x";
        // Wrapping from the inside out gives exactly MAX_NESTING levels around x.
        for (std::size_t i = 0; i < MAX_NESTING; ++i) text = std::string(row.open) + text + std::string(row.close);
        EXPECT_TRUE(parse(text)) << row.open;
        EXPECT_TRUE(parsing::parse_reference(text)) << row.open;

        text = std::string(row.open) + text + std::string(row.close);
        auto error = parse(text);
        ASSERT_FALSE(error) << row.open;
        EXPECT_EQ(error.error().message(),
                  "expression nested too deeply: more than 256 levels of parentheses, calls or conditional branches");
        // For "abs(" this is MAX_NESTING * 4 + 4, the byte just inside the innermost abs(, where x
        // stands.
        EXPECT_EQ(error.error().position(), MAX_NESTING * row.open.size() + row.inner) << row.open;
        EXPECT_EQ(parsing::parse_reference(text).error().display(), error.error().display()) << row.open;
    }

    std::string ternaries = "a";
    // Ten times the limit of else-branch ternaries, written without parentheses. Right association
    // nests each one in the last, so the text is refused just like the parenthesized forms.
    for (std::size_t i = 0; i < 10 * MAX_NESTING; ++i) ternaries = "a ? b : " + ternaries;
    EXPECT_FALSE(parse(ternaries));
}

}  // namespace
}  // namespace zephlar
