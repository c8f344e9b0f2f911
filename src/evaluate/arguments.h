// Reading a call's arguments: its matrix inputs, and parameters that arrive as text (flags,
// numbers, list strings, words).
//
// A list string holds numbers separated by commas and/or white space ("0, 1, 0.25", "1 0.5"), at
// most one comma between two numbers; `nan` in any letter case is NaN, and an empty text is the
// empty list. A parameter given as a number is the one-element list of that number.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "evaluate/kernel.h"

namespace zephlar::evaluate {

// Whether the call has `count` inputs, each a full matrix (not a number, not a vector).
Status expect_matrices(const Call& call, std::size_t count, std::string_view op);

// Whether the call carries the `count` parameters its operator declares; `op` names it.
Status expect_params(const Call& call, std::size_t count, std::string_view op);

// A boolean parameter: true arrives as 1 (or the word "true").
bool flag(const Param& param);

// A parameter's number: the number itself, or its text read as one number ("nan" included).
// `what` names the operator and parameter in the message of a text that is no number.
std::expected<double, std::string> number(const Param& param, std::string_view what);

// The numbers of a list string.
std::expected<std::vector<double>, std::string> parse_number_list(std::string_view text, std::string_view what);
// A parameter read as a list: a number is a list of one.
std::expected<std::vector<double>, std::string> number_list(const Param& param, std::string_view what);

// The parameter's text, trimmed and in lower case (for words such as "mean").
std::string lower_word(const Param& param);

}  // namespace zephlar::evaluate
