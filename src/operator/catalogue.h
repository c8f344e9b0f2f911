// The operator catalogue: one named definition per operator, all drawn from the one table in
// catalogue.def, and the pieces the registry is built from.
//
// Internal to the operator stage and its tests. Other stages reach operators through
// `get_operator` and `all_operators` (operator.h); keep this header out of translation units that
// may see system macros such as MIN and MAX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "operator/operator.h"

namespace zephlar {

// Every operator of the catalogue, in registration order; the enumerator is the name of the
// operator's definition.
enum class OperatorId : std::uint8_t {
#define ZEPHLAR_OPERATOR(DEFINITION, ...) DEFINITION,
#include "operator/catalogue.def"
#undef ZEPHLAR_OPERATOR
};

inline constexpr std::size_t OPERATOR_COUNT = 0
#define ZEPHLAR_OPERATOR(...) +1
#include "operator/catalogue.def"
#undef ZEPHLAR_OPERATOR
    ;
static_assert(OPERATOR_COUNT == 108, "the language knows 108 operators");

// Builds every definition of the catalogue, in registration order. Runs once, inside the
// registry's one-time initialisation; nothing else calls it.
std::vector<Operator> build_catalogue();

// The definition of one operator; builds the registry on first use.
const Operator& operator_definition(OperatorId id);

// One accessor per operator, named like its definition: TS_MEAN(), GROUP_RANK(), ...
#define ZEPHLAR_OPERATOR(DEFINITION, ...) \
    inline const Operator& DEFINITION() { return operator_definition(OperatorId::DEFINITION); }
#include "operator/catalogue.def"
#undef ZEPHLAR_OPERATOR

}  // namespace zephlar
