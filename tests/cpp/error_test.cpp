// Custom errors at a position and over a span: lines, columns and the display text.
#include <gtest/gtest.h>

#include <string>

#include "language/error.h"

namespace zephlar::peg {
namespace {

TEST(ParseError, LineAndColumnCountCharactersAndBreaks) {
    struct Case {
        const char* text;
        std::size_t offset;
        LineColumn expected;
    };
    const Case cases[] = {
        {"abc", 0, {1, 1}},        {"abc", 3, {1, 4}},          {"a\nb", 2, {2, 1}},
        {"a\r\nb", 3, {2, 1}},     {"a\r\nb", 2, {1, 3}},       {"a\rb", 2, {1, 3}},
        {"\xC3\xA9x", 2, {1, 2}},  {"a\r\nb\xC3\xA9 c", 7, {2, 4}}, {"\t\tx", 2, {1, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(line_column(c.text, c.offset), c.expected) << c.text << " @" << c.offset;
}

// A span from over() draws ^ at its first and last byte with - between, and a one-byte span draws
// a single ^. A span over several lines shows its first and last lines, with "..." for any lines
// between. A line feed inside the span shows as U+240A and a carriage return as U+240D. A point
// from at() draws ^--- instead. Tabs before the caret are copied into the marker line so the caret
// stays under its character.
TEST(ParseError, Display) {
    struct Case {
        ParseError error;
        const char* display;
    };
    const Case cases[] = {
        {ParseError::over(ParseStage::operation, "m", "ts_mean(x)", 0, 10), " --> 1:1\n  |\n1 | ts_mean(x)\n  | ^--------^\n  |\n  = m"},
        {ParseError::over(ParseStage::operation, "m", "abc", 1, 2), " --> 1:2\n  |\n1 | abc\n  |  ^\n  |\n  = m"},
        {ParseError::over(ParseStage::operation, "m", "abc", 1, 3), " --> 1:2\n  |\n1 | abc\n  |  ^^\n  |\n  = m"},
        {ParseError::over(ParseStage::operation, "m", "x = ts_mean(a,\n b)", 4, 18),
         " --> 1:5\n  |\n1 | x = ts_mean(a,\n2 |  b)\n  |   ^-^\n  |\n  = m"},
        {ParseError::over(ParseStage::operation, "m", "x = ts_mean(a,\n\n\n b)", 4, 20),
         " --> 1:5\n  |\n1 | x = ts_mean(a,\n  | ...\n4 |  b)\n  |   ^-^\n  |\n  = m"},
        // A span ending with a line feed shows it, and the next line unchanged.
        {ParseError::over(ParseStage::operation, "m", "ab\ncd", 0, 3), " --> 1:1\n  |\n1 | ab\u240A\n1 | cd\n  | ^-^\n  |\n  = m"},
        // At the text's end a span touches no further line.
        {ParseError::over(ParseStage::operation, "m", "ab\n", 0, 3), " --> 1:1\n  |\n1 | ab\u240A\n  | ^-^\n  |\n  = m"},
        {ParseError::over(ParseStage::operation, "m", "", 0, 0), " --> 1:1\n  |\n1 | \n  | ^\n  |\n  = m"},
        {ParseError::at(ParseStage::brackets, "m", "(a", 2), " --> 1:3\n  |\n1 | (a\n  |   ^---\n  |\n  = m"},
        {ParseError::at(ParseStage::brackets, "m", "a\r\nb", 1), " --> 1:2\n  |\n1 | a\u240D\u240A\n  |  ^---\n  |\n  = m"},
        {ParseError::at(ParseStage::brackets, "m", "a\r\nb", 0), " --> 1:1\n  |\n1 | a\n  | ^---\n  |\n  = m"},
        {ParseError::at(ParseStage::brackets, "m", "\t\xC3\xA9x", 3), " --> 1:3\n  |\n1 | \t\xC3\xA9x\n  | \t ^---\n  |\n  = m"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display) << c.display;
}

TEST(ParseError, LongLinesOfCarriageReturnsAreShownWhole) {
    const std::string text = "a" + std::string(1'000'000, '\r') + "b";
    const ParseError error = ParseError::at(ParseStage::brackets, "m", text, 1);
    EXPECT_EQ(error.start(), (LineColumn{1, 2}));
    const std::string display = error.display();
    // The display keeps the long line and draws the carriage returns as symbols.
    EXPECT_NE(display.find("1 | a\u240D\u240D"), std::string::npos);
    EXPECT_EQ(ParseError::at(ParseStage::brackets, "m", text, text.size()).start(), (LineColumn{1, 1'000'003}));
}

}  // namespace
}  // namespace zephlar::peg
