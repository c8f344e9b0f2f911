// The one error value of parsing: a syntax error from the grammar, or a custom error placed at a
// position or over a span of the text, with the multi-line display text users read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlar::peg {

// Line and column (both from 1) of a byte offset: columns count characters, and a line feed, or a
// carriage return directly followed by a line feed, ends a line.
struct LineColumn {
    std::size_t line = 1;
    std::size_t column = 1;
    friend bool operator==(const LineColumn&, const LineColumn&) = default;
};
LineColumn line_column(std::string_view text, std::size_t offset);

// The step of a parse that rejected the text, in the order the steps run. Limits of the text's
// size and nesting belong to the grammar.
enum class ParseStage : std::uint8_t {
    input,      // the text is not well-formed UTF-8
    brackets,   // the bracket pre-scan
    grammar,    // the grammar, its nesting limit and the size limit
    operation,  // an operator call's check, a repeated keyword argument
    signal,     // the signal check
};

class ParseError {
public:
    // A syntax error at `position` with the names of the expected and unexpected rules, each list
    // already sorted by rule value and free of duplicates.
    static ParseError syntax(std::string_view text, std::size_t position, const std::vector<std::string_view>& expected,
                             const std::vector<std::string_view>& unexpected);
    static ParseError at(ParseStage stage, std::string message, std::string_view text, std::size_t position);
    static ParseError over(ParseStage stage, std::string message, std::string_view text, std::size_t start, std::size_t end);

    ParseStage stage() const { return stage_; }
    const std::string& message() const { return message_; }
    LineColumn start() const { return start_; }
    std::optional<LineColumn> end() const { return end_; }  // spans only
    std::size_t position() const { return position_; }       // byte offset of the start
    std::string display() const;

private:
    ParseError() = default;

    ParseStage stage_ = ParseStage::grammar;
    std::string message_;
    std::size_t position_ = 0;
    LineColumn start_;
    std::optional<LineColumn> end_;
    std::string display_line_;
    std::optional<std::string> continued_line_;
};

}  // namespace zephlar::peg

namespace zephlar {
using peg::ParseError;
using peg::ParseStage;
}
