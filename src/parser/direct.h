// The direct parser for the common case: a well-formed alpha that passes every check.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "ast/expression.h"
#include "parser/build.h"
#include "language/error.h"

namespace zephlar::parsing {

// Parses `text` (already trimmed) straight into its alpha, or into the first failed check or the
// nesting error, exactly as the grammar and the builders would; or gives up with nothing when the
// text does not match, leaving them to find and place the error. An answer stands only if the
// bracket pre-scan passes: `brackets_balanced` tells whether the text is known to pass it; when
// false the pre-scan must run.
std::optional<std::expected<Alpha, ParseError>> parse_direct(std::string_view text, Workspace& workspace,
                                                              bool& brackets_balanced);

}  // namespace zephlar::parsing
