// Texts that are not UTF-8 at the entry points that take text: parse (and so lint and the normal
// form, which read what parse accepted) rejects them with the batch reader's message, and
// completion agrees with parse; a prefix that ends inside a character may still be viable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "batch/row.h"
#include "complete/prefix.h"
#include "normal/normal.h"
#include "parser/direct.h"
#include "parser/parser.h"

namespace zephlar {
namespace {

using namespace std::string_literals;

struct NotUtf8Case {
    const char* name;
    std::string text;
    std::string message;
    std::size_t line, column;
    bool prefix_viable;  // a prefix that ends inside a character that may still end well
};

const NotUtf8Case NOT_UTF8[] = {
    {"CutCharacterAndNulInAString", "F(\"\xE5\x00 \")"s, "not valid UTF-8: cannot decode byte 0xe5 at byte 3", 1, 4, false},
    {"LoneContinuationInAComment", "x # \x80", "not valid UTF-8: cannot decode byte 0x80 at byte 4", 1, 5, false},
    {"CutShortAtTheEnd", "rank(x)\xE2\x82", "not valid UTF-8: cannot decode byte 0xe2 at byte 7", 1, 8, false},
    {"Overlong", "\xC0\xAF", "not valid UTF-8: cannot decode byte 0xc0 at byte 0", 1, 1, false},
    {"SurrogateInARegionComment", "x /* \xED\xA0\x80 */", "not valid UTF-8: cannot decode byte 0xed at byte 5", 1, 6, false},
    {"AboveTheLastCodePoint", "'\xF4\x90\x80\x80'", "not valid UTF-8: cannot decode byte 0xf4 at byte 1", 1, 2, false},
    {"OnTheSecondLineAfterAWideCharacter", "x\n+ \xC3\xA9\xFF", "not valid UTF-8: cannot decode byte 0xff at byte 6", 2, 4, false},
    {"InTrailingSpace", "x \xC2", "not valid UTF-8: cannot decode byte 0xc2 at byte 2", 1, 3, true},
};

class NotUtf8 : public testing::TestWithParam<NotUtf8Case> {};

TEST_P(NotUtf8, EveryEntryPointRejectsItAsTheBatchDoes) {
    const NotUtf8Case& c = GetParam();
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    const ParseError& error = parsed.error();
    EXPECT_EQ(error.stage(), ParseStage::input);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.start(), (peg::LineColumn{c.line, c.column}));
    // The display is text again: it stops before the byte that cannot be decoded.
    EXPECT_EQ(unicode::invalid_utf8_at(error.display()), std::string_view::npos) << error.display();

    auto reference = parsing::parse_reference(c.text);
    ASSERT_FALSE(reference.has_value());
    EXPECT_EQ(reference.error().display(), error.display());

    batch::Row row;
    batch::check_entry(batch::Entry::text(c.text), row);
    EXPECT_EQ(row.outcome, batch::Row::Outcome::not_text);
    EXPECT_EQ(row.error, c.message);

    const auto findings = analysis::lint_text(c.text, analysis::Options{});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, analysis::RuleId::PARSE_ERROR);
    EXPECT_EQ(findings[0].message, c.message);

    // As a prefix, it is dead unless it ends inside a character (which trailing white space may
    // still become).
    const complete::Completion completion = complete::complete(c.text);
    EXPECT_EQ(completion.viable, c.prefix_viable);
}

INSTANTIATE_TEST_SUITE_P(Texts, NotUtf8, testing::ValuesIn(NOT_UTF8),
                         [](const testing::TestParamInfo<NotUtf8Case>& info) { return info.param.name; });

// Well-formed text beyond ASCII in strings, comments and trailing space parses, and its normal form
// is text that parses again.
TEST(Utf8, WellFormedTextParsesAndItsNormalFormParsesAgain) {
    for (const std::string text : {"F(\"\xE5\x80\x80 \")", "x # \xE2\x82\xAC", "x /* \xF0\x9F\x98\x80 */ + 1",
                                   "ts_mean(x, 5) \xE3\x80\x80"}) {
        auto alpha = parse(text);
        ASSERT_TRUE(alpha.has_value()) << text << ": " << alpha.error().display();
        const NormalForm normal = normalize(*alpha);
        EXPECT_TRUE(parse(normal.text).has_value()) << normal.text;
    }
}

// A prefix may end inside a character: it is viable when the character can still end well, and
// its completion ends it first.
TEST(Utf8, APrefixEndingInsideACharacterIsViable) {
    struct Case {
        std::string prefix;
        bool viable;
    };
    const Case cases[] = {
        {"x # \xE2\x82", true},      // any character in a comment
        {"x # \xE0", true},          // its second byte from A0 on
        {"rank(x) /* \xF0", true},
        {"F('\xE5", true},           // in a string
        {"x\xC2", true},             // foreign white space: a no-break space
        {"x\xE3\x80", true},         // an ideographic space
        {"x\xC3", false},            // no white space starts with this byte
        {"x # \xE0\x80", false},     // overlong, whatever follows
        {"x # \xC3\xA9\x80", false},  // a lone continuation after a whole character
    };
    for (const Case& c : cases) {
        const complete::Completion result = complete::complete(c.prefix);
        ASSERT_EQ(result.viable, c.viable) << testing::PrintToString(c.prefix);
        if (!c.viable) continue;
        ASSERT_TRUE(result.completion);
        EXPECT_TRUE(parse(c.prefix + *result.completion).has_value()) << testing::PrintToString(c.prefix + *result.completion);
    }
}

// Byte tokens that split a character: the mask allows exactly the ones that can continue it.
TEST(Utf8, TheMaskFollowsCharactersSplitAcrossTokens) {
    const std::vector<std::string_view> vocabulary = {"\x82", "\x82\xAC", "\x82\xAC\n+ y", "A", "\xC3\xA9", "\x80\x80\x80"};
    const std::vector<bool> mask = complete::next_token_mask("x # \xE2", vocabulary);
    EXPECT_EQ(mask, (std::vector<bool>{true, true, true, false, false, false}));
}

}  // namespace
}  // namespace zephlar
