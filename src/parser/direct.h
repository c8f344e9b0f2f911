// The direct parser for the common case: a well-formed alpha that passes every check.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "ast/expression.h"
#include "parser/build.h"
#include "peg/error.h"

namespace zephlar::build {

// Parses `text` (already trimmed and with balanced parentheses) straight into its alpha, exactly as
// the grammar and the builders would, or gives up with nothing at the first thing amiss, leaving
// them to find and place the error.
std::optional<Alpha> parse_direct(std::string_view text, Workspace& workspace);

// The same text through the grammar and the builders, which find and place every error.
std::expected<Alpha, ParseError> parse_with_grammar(std::string_view text, Workspace& workspace);

}  // namespace zephlar::build
