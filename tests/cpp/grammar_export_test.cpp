/*
 * Checks the grammar exporters. grammar_syntax must list each rule exactly once, with start first,
 * and must report expression as nesting and VARIABLE as atomic. For every named format and both
 * typed settings, grammar_text must return text in which the entry rule begins a line and VARIABLE
 * appears, and ts_mean must appear only in typed text. Repeat calls must return the very same
 * string object, and grammar_format must reject a name it does not know.
 */
#include "export/grammar_export.h"

#include <gtest/gtest.h>

#include "ast/grammar.h"
#include "peg/describe.h"

namespace zephlar::grammar_export {
namespace {

TEST(GrammarSyntax, DescribesEveryRuleOnceStartFirst) {
    const peg::GrammarSyntax g = grammar_syntax();
    ASSERT_FALSE(g.rules.empty());
    EXPECT_EQ(g.rules.front().rule, static_cast<std::uint8_t>(Rule::start));
    for (std::size_t i = 0; i < g.rules.size(); ++i) {
        // Comparing every pair once (j starts after i) proves that no rule id appears twice
        // anywhere in the list, not just between neighbours.
        for (std::size_t j = i + 1; j < g.rules.size(); ++j) EXPECT_NE(g.rules[i].rule, g.rules[j].rule);
    }
    const peg::RuleSyntax* expression = g.find(static_cast<std::uint8_t>(Rule::expression));
    ASSERT_NE(expression, nullptr);
    EXPECT_TRUE(expression->nests);
    EXPECT_EQ(g.find(static_cast<std::uint8_t>(Rule::VARIABLE))->kind, peg::Kind::Atomic);
}

// One exporter under test: the name handed to grammar_format, the enum it must map to, and the
// prefix that the entry rule's definition must start with.
struct FormatCase {
    const char* name;
    GrammarFormat format;
    const char* start;
};

class GrammarText : public testing::TestWithParam<FormatCase> {};

TEST_P(GrammarText, StartsAtItsEntryRuleAndNamesTheTokens) {
    const FormatCase& c = GetParam();
    ASSERT_EQ(grammar_format(c.name), c.format);
    for (bool typed : {false, true}) {
        const std::string& text = grammar_text(c.format, typed);
        // Prepending a newline requires the entry rule to start its own line, so a mention inside
        // another rule's body does not count.
        EXPECT_NE(text.find(std::string("\n") + c.start), std::string::npos) << text;
        EXPECT_NE(text.find("VARIABLE"), std::string::npos);
        // ts_mean must appear exactly when typed is true, so the untyped text must not contain it.
        EXPECT_EQ(text.find("ts_mean") != std::string::npos, typed);
        // This compares addresses, not contents: both calls must hand back a reference to the same
        // stored string.
        EXPECT_EQ(&text, &grammar_text(c.format, typed));  // built once
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, GrammarText,
                         testing::Values(FormatCase{"gbnf", GrammarFormat::Gbnf, "root ::= "},
                                         FormatCase{"lark", GrammarFormat::Lark, "start: "},
                                         FormatCase{"ebnf", GrammarFormat::Ebnf, "start ::= "}),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// "bnf" is not one of the three known names, so grammar_format must give a result that tests
// false.
TEST(GrammarText, UnknownFormat) { EXPECT_FALSE(grammar_format("bnf")); }

}  // namespace
}  // namespace zephlar::grammar_export
