// The line reader of one-alpha-per-line inputs, and the summary a report reads: which lines hold
// alphas, where undecodable ones stop decoding, and counts and rows equal to checking each entry.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/lines.h"
#include "field/unicode.h"

namespace zephlar::batch {
namespace {

// A line as the reader gives it: "N:text" for an alpha, "N!column" for an undecodable line.
std::vector<std::string> read(std::string_view data, std::size_t first = 1, bool file_start = true,
                              std::size_t* count = nullptr) {
    std::vector<Line> lines;
    const std::size_t n = split_lines(data, first, file_start, lines);
    if (count != nullptr) *count = n;
    std::vector<std::string> out;
    for (const Line& line : lines) {
        std::string shown = std::to_string(line.number);
        if (line.decoded()) {
            shown.push_back(':');
            shown.append(line.text);
        } else {
            shown.push_back('!');
            shown.append(std::to_string(line.bad_column));
        }
        out.push_back(std::move(shown));
    }
    return out;
}

struct LinesCase {
    std::string data;
    bool file_start;
    std::vector<std::string> lines;
    std::size_t count;  // lines in `data`
};

TEST(BatchLines, AlphaLinesCommentsBlanksAndUndecodableLines) {
    const LinesCase cases[] = {
        {"a\nb", true, {"1:a", "2:b"}, 2},
        {"a\nb\n", true, {"1:a", "2:b"}, 2},
        {"\n  \n# c\n \t# d\nx\r\n", true, {"5:x"}, 5},
        {"x\r\r\n", true, {"1:x\r"}, 1},                         // only the CR before the line feed goes
        {"\xEF\xBB\xBF# top\nrank(a)\n", true, {"2:rank(a)"}, 2},  // the byte order mark opening the file
        {"\xEF\xBB\xBFrank(a)", true, {"1:rank(a)"}, 1},
        {"\xEF\xBB\xBFrank(a)", false, {"1:\xEF\xBB\xBFrank(a)"}, 1},  // elsewhere it is text
        {"a\n\xEF\xBB\xBF\n", true, {"1:a", "2:\xEF\xBB\xBF"}, 2},
        {"\xE3\x80\x80\n\x1C#\n\xC2\x85\n\xE2\x80\x8B\n", true, {"4:\xE2\x80\x8B"}, 4},  // U+3000, U+001C, U+0085 blank; U+200B not
        {"ab\xFF" "c\n# \xFF\n", true, {"1!3", "2!3"}, 2},  // undecodable, comment or not
        {"\xC3\xA9\xE2\x82\n", true, {"1!2"}, 1},           // a sequence cut short, after one character
        {"abcdefgh\xED\xA0\x80\n", true, {"1!9"}, 1},        // a surrogate past the first eight bytes
    };
    for (const LinesCase& c : cases) {
        std::size_t count = 0;
        EXPECT_EQ(read(c.data, 1, c.file_start, &count), c.lines) << c.data;
        EXPECT_EQ(count, c.count) << c.data;
    }
    EXPECT_EQ(read("a\n\nb\n", 41, false), (std::vector<std::string>{"41:a", "43:b"}));
}

// invalid_utf8_at agrees with the decoder on random bytes, mostly ASCII as texts are, so that the
// eight-byte steps and the byte-wise path both run.
TEST(BatchLines, InvalidUtf8AtAgreesWithTheDecoder) {
    std::mt19937 random(12);
    const unsigned char alphabet[] = {'a', '(', ' ', 0x80, 0xBF, 0xC2, 0xC0, 0xDF, 0xE0, 0xED, 0xEF,
                                      0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x90, 0x8F};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t size = random() % 24;
        for (std::size_t i = 0; i < size; ++i) {
            text.push_back(static_cast<char>(random() % 4 != 0 ? 'a' : alphabet[random() % std::size(alphabet)]));
        }
        std::size_t expected = 0;
        while (expected < text.size()) {
            const unicode::Decoded d = unicode::decode(std::string_view(text).substr(expected));
            if (d.code_point == unicode::MALFORMED) break;
            expected += d.length;
        }
        if (expected == text.size()) expected = std::string_view::npos;
        ASSERT_EQ(unicode::invalid_utf8_at(text), expected) << testing::PrintToString(text);
    }
}

// The summary holds the counts of the rows check_entry fills, and exactly the rows asked for, with
// their entries' indices, whatever the thread count.
TEST(BatchSummary, CountsAndRowsAreThoseOfEachEntry) {
    analysis::Options depth_limit;
    depth_limit.limits[static_cast<std::size_t>(analysis::Measure::DEPTH)] = 1;
    const std::vector<std::string> texts = {"rank(close)", "x = 1; Scale(close)", "a +", "rank(abs(close))",
                                            "ts_mean(close)"};
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < 3 * CHUNK_ROWS + 7; ++i) {
        const std::string& text = texts[i % texts.size()];
        entries.push_back(i % 11 == 5 ? Entry::null()
                                      : Entry::text(text, i % 3 == 0 ? nullptr : i % 3 == 1 ? &every_rule() : &depth_limit));
    }
    Summary expected;
    std::vector<std::size_t> problems, every;
    Row row;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        check_entry(entries[i], row, Details::none());
        if (row.outcome == Row::Outcome::null) continue;
        every.push_back(i);
        if (row.outcome == Row::Outcome::rejected) {
            ++expected.rejected;
            problems.push_back(i);
            continue;
        }
        ++expected.accepted;
        if (row.lint.empty()) continue;
        ++expected.with_findings;
        problems.push_back(i);
        for (const auto& d : row.lint) {
            ++(analysis::rule(d.rule).severity == analysis::Severity::ERROR ? expected.lint_errors : expected.lint_warnings);
        }
    }
    ASSERT_GT(expected.lint_errors, 0u);
    ASSERT_GT(expected.lint_warnings, 0u);
    for (unsigned threads : {1u, 2u, 3u}) {
        for (auto [shown, indices] : {std::pair{Summary::Shown::none, std::vector<std::size_t>{}},
                                      std::pair{Summary::Shown::problems, problems},
                                      std::pair{Summary::Shown::every_row, every}}) {
            const Summary s = summarize(entries, threads, shown);
            EXPECT_EQ(s.accepted, expected.accepted);
            EXPECT_EQ(s.rejected, expected.rejected);
            EXPECT_EQ(s.not_text, 0u);
            EXPECT_EQ(s.lint_errors, expected.lint_errors);
            EXPECT_EQ(s.lint_warnings, expected.lint_warnings);
            EXPECT_EQ(s.with_findings, expected.with_findings);
            std::vector<std::size_t> got;
            for (const auto& [index, kept] : s.rows) {
                got.push_back(index);
                check_entry(entries[index], row, Details::none());
                EXPECT_EQ(kept.outcome, row.outcome);
                EXPECT_EQ(kept.error, row.error);
                EXPECT_EQ(kept.lint.size(), row.lint.size());
            }
            EXPECT_EQ(got, indices) << threads;
        }
    }
}

}  // namespace
}  // namespace zephlar::batch
