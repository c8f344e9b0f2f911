// The language's grammar written out for constrained decoding: GBNF (llama.cpp and the engines
// that read it), Lark, and a plain EBNF for reading. Generated from the rules the matcher itself
// uses (src/ast/grammar) and, for the typed grammar, from the operator catalogue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zephlar::grammar_export {

enum class GrammarFormat { Gbnf, Lark, Ebnf };

// "gbnf", "lark" or "ebnf"; nothing for any other name.
std::optional<GrammarFormat> grammar_format(std::string_view name);

// The grammar with start rule `start`. Untyped, it accepts exactly the texts the matcher accepts
// (after parse's trimming of trailing white space; nesting is not bounded). Typed, it accepts a
// subset: calls of catalogue operators with their arity, argument kinds and keyword kinds, so that
// texts drawn from it pass the operator checks too. Built once per format and kind, then shared.
const std::string& grammar_text(GrammarFormat format, bool typed);

}  // namespace zephlar::grammar_export
