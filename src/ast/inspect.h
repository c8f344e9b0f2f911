// Inspection of a parsed alpha: the data fields it reads and the operators it calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ast/expression.h"
#include "field/field.h"

namespace zephlar {

// The names assigned anywhere in an alpha.
using AssignedNames = std::vector<std::string_view>;

// Adds the free names of `e` to `fields`, each filed by the kind expected where it is used, and the
// operators it calls to `operators`. Only which alternative `expected` is matters, never a payload.
void collect_fields(Expr e, Field::Kind expected, const AssignedNames& assigned, AlphaFields& fields, std::vector<std::string>& operators);

// Adds the names of the operators `e` calls, in order of first call.
void collect_operators(Expr e, std::vector<std::string>& operators);

void add_field(AlphaFields& fields, Field::Kind kind, std::string_view name);
void add_operator(std::vector<std::string>& operators, std::string_view name);

}  // namespace zephlar
