// The one signature text of an operator, shown wherever a person reads about an operator: the
// language server's hover, the lint's help lines, the Python catalogue.
//
//   ts_mean(x: matrix, d: positive integer) -> matrix
//   rank(x: matrix, rate: 0 or 2 = 2) -> matrix
//   add(x1: matrix, x2: matrix, ..., filter: boolean = false) -> matrix
//   clamp(x: matrix, lower: number, upper: number, inverse: boolean = false, mask: mask = nan) -> matrix
//
// Positional parameters come first, named as below; keyword parameters follow in declaration
// order, a default written as it would be in an alpha, no default when the keyword is required.
#pragma once

#include <string>
#include <vector>

#include "field/field.h"
#include "operator/operator.h"

namespace zephlar {

// A kind in plain words: "matrix", "group", "positive integer", "number from 0 to 1", "0 or 2",
// "integer from 0 to 9".
std::string plain_kind(const ValueKind& kind);

// A constant as one would write it in an alpha: `false`, `0.0`, `2`, `gaussian`, `nan`, `"nan"`.
std::string literal_text(const Constant& value);

// The names of the positional parameters. The catalogue lists kinds only, so names follow the
// kinds, the way the operators' descriptions speak of them: data operands are x, y, z, w in order,
// a grouping is `group` (`group1`, `group2` when there are two), the look-back window (the
// catalogue's window_arg) is `d`, any other constant `n`. An n-ary operator shows its first two
// operands, numbered: x1, x2.
std::vector<std::string> positional_names(const Operator& op);

// The signature text, as in the examples above.
std::string signature(const Operator& op);

}  // namespace zephlar
