// Which step of a parse rejected a text: the same on both roads of parse.
#include <gtest/gtest.h>

#include <string>

#include "parser/direct.h"
#include "parser/parser.h"

namespace zephlar {
namespace {

// Each text must be rejected by both the direct parser and the reference parser, and both must
// name the same step.
TEST(ParseStage, EveryRejectionNamesItsStep) {
    struct Case {
        std::string text;
        ParseStage stage;
    };
    // The 300 opening and 300 closing brackets balance, so the bracket step passes that text and
    // the grammar step must be the one that rejects it.
    const Case cases[] = {
        {"a)", ParseStage::brackets},
        {"(a", ParseStage::brackets},
        {"a # (", ParseStage::brackets},
        {"", ParseStage::grammar},
        {"a +", ParseStage::grammar},
        {"x = ; y", ParseStage::grammar},
        {std::string(300, '(') + "a" + std::string(300, ')'), ParseStage::grammar},
        {"ts_mean(close)", ParseStage::operation},
        {"x = rank(a, 1, 2); x", ParseStage::operation},
        {"bucket(rank(x), range='0,1,0.1', range='0,1,0.1')", ParseStage::operation},
        {"'abc'", ParseStage::signal},
        {"x = 1;\ngroup_rank(x, sector) + 1; sector", ParseStage::grammar},
        {"densify(sector)", ParseStage::signal},
    };
    for (const Case& c : cases) {
        for (auto result : {parse(c.text), parsing::parse_reference(c.text)}) {
            // ASSERT rather than EXPECT stops the test at the first accepted text, because the
            // next line reads error(), which an accepted result does not hold.
            ASSERT_FALSE(result.has_value()) << c.text;
            EXPECT_EQ(result.error().stage(), c.stage) << c.text << "\n" << result.error().display();
        }
    }
}

}  // namespace
}  // namespace zephlar
