// parse: the text of one alpha in, an Alpha or exactly one error out.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "ast/expression.h"
#include "field/field.h"
#include "language/error.h"

namespace zephlar {

// Expressions may nest (parentheses, calls, conditional branches) at most this many levels deep;
// deeper input is rejected with an error placed where the limit is crossed, so no input can exhaust
// the stack. A thread whose stack runs low first ends the parse the same way, at a lower level.
inline constexpr std::size_t MAX_NESTING = 256;

std::expected<Alpha, ParseError> parse(std::string_view text);
// The same for a text known to be UTF-8 already (a Python str's buffer), which is not checked again.
std::expected<Alpha, ParseError> parse_utf8(std::string_view text);

// Hands back the storage of an alpha no longer needed: the next parse on this thread builds in it
// instead of allocating anew.
void recycle(Alpha&& alpha) noexcept;

// The parse of a text whose alpha is needed only while this lives, as when it is checked or
// normalized and dropped: its storage is then recycled, so a loop of them allocates little.
struct ScratchParse {
    explicit ScratchParse(std::string_view text) : result(parse(text)) {}
    ~ScratchParse() {
        if (result) recycle(std::move(*result));
    }
    ScratchParse(const ScratchParse&) = delete;
    ScratchParse& operator=(const ScratchParse&) = delete;

    std::expected<Alpha, ParseError> result;
};

namespace parsing {

struct Workspace;

// The same text through the grammar and the builders, which find and place every error.
std::expected<Alpha, ParseError> parse_with_grammar(std::string_view text, Workspace& workspace);

// What `parse` computes, without the direct parser: trim, bracket pre-scan, grammar, builders.
std::expected<Alpha, ParseError> parse_reference(std::string_view text);

}  // namespace parsing

}  // namespace zephlar
