// Where each node of a parsed alpha was written in its text.
//
// The tree keeps no positions, and parse stays as fast as it is for not keeping them. Diagnostics
// need them only when there is something to report, so they are recovered then, from the text:
// one scan splits it into tokens, and the tree's postorder tells which token is which. Leaves
// (variables, placeholders, constants) appear in the text in the order of the tree's postorder;
// calls and parenthesised groups close, at their ")", in that order too; every other node spans
// from the first token of its first operand to the last of its last, a prefix operator starting
// one token before its operand. Keyword arguments and assignment names are tokens the tree does
// not hold as nodes; the scan recognises them by the "=" after a name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ast/expression.h"

namespace zephlar::analysis {

struct Span {
    std::uint32_t start = 0, end = 0;  // byte offsets, end exclusive
};

class SourceMap {
public:
    // The map of `alpha` as parsed from `text`; nothing if the text is not the alpha's.
    static std::optional<SourceMap> build(const Alpha& alpha, std::string_view text);

    Span node(NodeId id) const { return {tokens_[first_[id]].start, tokens_[last_[id]].end}; }
    // The operator of a Binary node.
    Span binary_operator(const Alpha& alpha, NodeId id) const;
    // The name of assignment `i`.
    Span assignment_name(std::size_t i) const { return tokens_[assignment_names_[i]]; }
    // Assignment `i` from its name to its ";", both included.
    Span statement(const Alpha& alpha, std::size_t i) const;
    // The alpha from its first token to its last.
    Span whole() const { return {tokens_.front().start, tokens_.back().end}; }

private:
    std::vector<Span> tokens_;
    std::vector<std::uint32_t> first_, last_;           // per node: its first and last token
    std::vector<std::uint32_t> assignment_names_;       // per assignment: its name's token
};

}  // namespace zephlar::analysis
