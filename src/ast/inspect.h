// Inspection of a parsed alpha: the data fields it reads and the operators it calls.
//
// Every walk here is iterative: trees can be a million levels deep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ast/expression.h"
#include "field/field.h"

namespace zephlar {

// The names assigned anywhere in an alpha (not only before a use), for exact, case-sensitive
// lookup. Holds views: valid while the names it was built from live.
class AssignedNames {
public:
    AssignedNames() = default;
    explicit AssignedNames(std::vector<std::string_view> names);
    explicit AssignedNames(const Alpha& alpha);

    bool contains(std::string_view name) const;

private:
    std::vector<std::string_view> names_;  // sorted and unique, so a lookup is a binary search
};

// Adds the free names of `e` to `fields`, each filed by the kind expected where it is used, and the
// operators it calls to `operators`. Only which alternative `expected` is matters, never a payload.
void collect_fields(Expr e, ValueKind::Kind expected, const AssignedNames& assigned, AlphaFields& fields,
                    std::vector<std::string>& operators);

// Adds the names of the operators `e` calls, in order of first call.
void collect_operators(Expr e, std::vector<std::string>& operators);

// Append `name` to the list `kind` selects (Vector, Group, or matrix for every other kind), or to
// `operators`, unless that list already holds it.
void add_field(AlphaFields& fields, ValueKind::Kind kind, std::string_view name);
void add_operator(std::vector<std::string>& operators, std::string_view name);

}  // namespace zephlar
