// The grammar of the alpha language: its rules and the matcher that matches them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "language/error.h"
#include "peg/peg.h"

namespace zephlar {

namespace peg {
struct GrammarSyntax;
}

// The grammar's rules, in the order of ast/rules.def.
enum class Rule : std::uint8_t {
#define ZEPHLAR_RULE(NAME) NAME,
#include "ast/rules.def"
#undef ZEPHLAR_RULE
};

inline constexpr std::size_t RULE_COUNT = 0
#define ZEPHLAR_RULE(NAME) +1
#include "ast/rules.def"
#undef ZEPHLAR_RULE
    ;

std::string_view name(Rule rule);

// The grammar's rules as data, read from the very rule types the matcher uses: the rules reachable
// from `start`, and the skip sequence (white space and comments) matched between tokens.
peg::GrammarSyntax grammar_syntax();

inline Rule rule_of(peg::NodeRef node) { return static_cast<Rule>(node.rule()); }

// The error of an expression at nesting `level` (0 for the outermost) that may not be entered:
// past the limit, or where the thread's stack runs low. It names the levels reached, one fewer,
// and is placed at `position`, where the refused level begins.
ParseError too_deep(std::string_view text, std::size_t position, std::size_t level);

struct GrammarMatcher {
    // Matches the whole text with the entry rule `start`. On success the tree's root is the
    // `start` node, spanning the whole text. Expressions nested deeper than `max_nesting`, or than
    // the thread's stack allows, end the parse with an error placed where the limit was crossed.
    // `storage` is memory the tree's nodes may reuse. Failed attempts are recorded only in a
    // second match after the first failed, so that a success never pays for them.
    static std::expected<peg::ParseTree, ParseError> parse(std::string_view text, std::size_t max_nesting,
                                                           peg::NodeBuffer storage = {});

    // Whether the whole text matches, recording attempts but building no tree: nothing if it does,
    // otherwise its syntax error (or the nesting error), exactly as `parse` would give it. For
    // texts that most likely fail.
    static std::optional<ParseError> check(std::string_view text, std::size_t max_nesting);
};

}  // namespace zephlar
