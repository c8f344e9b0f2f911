// The one spelling of each constant in the canonical text, and the values of numeric constants.
#pragma once

#include <optional>
#include <string>

#include "field/field.h"

namespace zephlar::normal_form {

// The one spelling of a constant: what `Constant::from` reads back as the same kind and value.
// Where the grammar allows no unquoted form (a sign in an expression is a prefix operator, `true`
// there is a variable) the literal is quoted; in keyword arguments negative numbers and booleans
// are written bare. Appends the spelling to `out`.
void spell(std::string& out, const Constant& c, bool keyword);

// The value of a numeric constant, as a long double, which holds every 64-bit integer and every
// double exactly.
std::optional<long double> exact_value(const Constant& c);

// Whether a keyword value given in a call says what the parameter's default says: numbers by
// value (`rate=2` for a default Integer(2)), NaN as NaN, everything else by kind and payload.
bool same_value(const Constant& given, const Constant& fallback);

}  // namespace zephlar::normal_form
