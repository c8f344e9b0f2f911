/*
 * Tests prefix completion in three ways. A parameterised table pairs prefixes with whether they
 * are viable: a viable prefix plus its completion must parse, and a dead one must give no
 * completion and no expected items. Another test looks up the `Upcoming` items offered after a few
 * prefixes by kind and text. A last test requires each entry of `next_token_mask` to equal the
 * viability `complete` gives for the prefix joined with that vocabulary token.
 */
#include "complete/prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parser.h"

namespace zephlar::complete {
namespace {

// The oracle for completions: a text counts as accepted exactly when `parse` gives a value.
bool accepted(const std::string& text) { return parse(text).has_value(); }

struct PrefixCase {
    const char* prefix;
    bool viable;
};

class Prefix : public testing::TestWithParam<PrefixCase> {};

// A case's name: its place in the table, then the prefix's letters and digits, any other byte as "_"
// ("6_ts_mean_x__5__" for "ts_mean(x, 5, ").
std::string prefix_case_name(const testing::TestParamInfo<PrefixCase>& info) {
    // The index keeps names unique when two prefixes map to the same letters; "ts_mean(x, 5, " at
    // index 6 gives "6_" then "ts_mean_x__5__", since the parenthesis, commas and spaces each
    // become "_".
    std::string name = std::to_string(info.index) + "_";
    for (const char c : std::string_view(info.param.prefix)) {
        name += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    }
    return name;
}

// A viable prefix completes to an alpha parse accepts; a dead one gives nothing.
TEST_P(Prefix, IsViableExactlyWhenItCompletes) {
    const PrefixCase& c = GetParam();
    const Completion result = complete(c.prefix);
    ASSERT_EQ(result.viable, c.viable) << c.prefix;
    // A dead prefix must give neither a completion nor any upcoming items.
    if (!c.viable) {
        EXPECT_FALSE(result.completion);
        EXPECT_TRUE(result.expected.empty());
        return;
    }
    ASSERT_TRUE(result.completion);
    // The completion is judged by parsing prefix plus completion, so any accepted completion
    // passes, not one fixed text.
    EXPECT_TRUE(accepted(std::string(c.prefix) + *result.completion)) << c.prefix << " + " << *result.completion;
}

// On viable cases a trailing comment shows one way the last token can still be finished; on dead
// cases it gives the reason.
INSTANTIATE_TEST_SUITE_P(Cases, Prefix,
                         testing::Values(PrefixCase{"", true}, PrefixCase{"x = ts_mean(close, ", true},
                                         PrefixCase{"ts_mean(x, 0", true},      // 01
                                         PrefixCase{"ts_mean(x, 0.5", true},    // 0.5e1
                                         PrefixCase{"ts_mean(x, 0.5e-", false},
                                         PrefixCase{"ts_mean(x, -", false},     // a prefix operator: a matrix
                                         PrefixCase{"ts_mean(x, 5, ", false},   // no third argument, no keyword
                                         PrefixCase{"rank(x, rate=1)", false},  // the finished call fails
                                         PrefixCase{"kth_element(x, 5, k=10", true},  // 10e-1
                                         PrefixCase{"clamp(x, lower=5, upper=4", true},  // 41
                                         PrefixCase{"bucket(x", true}, PrefixCase{"'abc';", false},
                                         PrefixCase{"a)", false}, PrefixCase{"a # (", true}, PrefixCase{"a #)", false},
                                         PrefixCase{"f(a =", false}, PrefixCase{"x;;", false},
                                         // a keyword's name is a repeat only once it is whole
                                         PrefixCase{"f(x, a=1, a", true}, PrefixCase{"f(x, a=1, ak=2, a", true},
                                         PrefixCase{"f(x, a=1, a=", false},
                                         PrefixCase{"x\xc2\xa0", true},  // trailing no-break space, trimmed
                                         PrefixCase{"x\xc2\xa0+", false}),
                         prefix_case_name);

TEST(Upcoming, NamesKeywordsOfTheCallAndTheConstantKind) {
    // Linear search for an item matching both kind and text.
    auto has = [](const std::vector<Upcoming>& items, Upcoming::Kind kind, const std::string& text) {
        for (const Upcoming& e : items) {
            if (e.kind == kind && e.text == text) return true;
        }
        return false;
    };
    const Completion rank = complete("rank(x, ");
    EXPECT_TRUE(has(rank.expected, Upcoming::Kind::Keyword, "rate"));
    EXPECT_FALSE(has(rank.expected, Upcoming::Kind::Identifier, "x"));  // rank takes one positional argument
    const Completion mean = complete("ts_mean(x, ");
    EXPECT_TRUE(has(mean.expected, Upcoming::Kind::Constant, "positive integer"));
    EXPECT_FALSE(has(mean.expected, Upcoming::Kind::Token, "-"));
    EXPECT_TRUE(has(complete("ts_me").expected, Upcoming::Kind::Operator, "an"));
}

TEST(NextTokenMask, AgreesWithCompleteTokenByToken) {
    // The empty token is in the vocabulary, so its mask entry must equal the viability of the
    // prefix alone.
    const std::vector<std::string_view> vocabulary = {"x", "(", ")", ",", "5", "-", "rate=0", "ts_me", ""};
    for (const char* prefix : {"", "rank(", "rank(x, ", "ts_mean(x, ", "a ? b"}) {
        const std::vector<bool> mask = next_token_mask(prefix, vocabulary);
        ASSERT_EQ(mask.size(), vocabulary.size());
        for (std::size_t i = 0; i < vocabulary.size(); ++i) {
            // Each mask entry must equal the viability `complete` gives for the prefix with that
            // token appended.
            EXPECT_EQ(mask[i], complete(std::string(prefix) + std::string(vocabulary[i])).viable) << prefix << vocabulary[i];
        }
    }
}

}  // namespace
}  // namespace zephlar::complete
