// Builds the operator definitions from the table in catalogue.def.
#include "operator/catalogue.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

namespace zephlar {
namespace {

// ---- vocabulary of the table -------------------------------------------------------------------
// Each helper spells one kind the way error texts print it: positive_integer(1) is
// `PositiveInteger(1)`, nan_() is `NaN`.

constexpr ValueKind::Kind MATRIX = ValueKind::Kind::Matrix;
// Short names for the value kinds that the rows of catalogue.def list among their parameter kinds.
constexpr ValueKind::Kind VECTOR = ValueKind::Kind::Vector;
constexpr ValueKind::Kind GROUP = ValueKind::Kind::Group;

// This goes in the ARITY column. Because of the static_assert below, a NARY row can never name a
// window argument: window_arg < -1 is false for any window_arg of zero or more.
constexpr std::int32_t NARY = -1;  // two or more arguments, each fitting the one kind listed
// A double NaN, unlike nan_(), which makes a Constant of the NaN kind.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Each helper builds one kind of Constant. The numeric helpers differ only in the kind tag they
// pass, and spell() chooses its text by that tag.
Constant float_(double v) { return Constant::number(Constant::Kind::Float, v); }
Constant non_negative_float(double v) { return Constant::number(Constant::Kind::NonNegativeFloat, v); }
Constant positive_float(double v) { return Constant::number(Constant::Kind::PositiveFloat, v); }
Constant ratio(double v) { return Constant::number(Constant::Kind::Ratio, v); }
Constant integer(std::int64_t v) { return Constant::integer(v); }
Constant non_negative_integer(std::uint64_t v) { return Constant::natural(Constant::Kind::NonNegativeInteger, v); }
Constant positive_integer(std::uint64_t v) { return Constant::natural(Constant::Kind::PositiveInteger, v); }
Constant zero() { return Constant::valueless(Constant::Kind::Zero); }
Constant one() { return Constant::valueless(Constant::Kind::One); }
Constant enum_integer(std::vector<std::int64_t> allowed, std::int64_t value) {
    return Constant::enum_integer(std::move(allowed), value);
}
Constant boolean(bool v) { return Constant::boolean(v); }
Constant nan_() { return Constant::valueless(Constant::Kind::NaN); }
Constant mask(Mask m) { return Constant::mask(m); }
Constant driver(Driver d) { return Constant::driver(d); }
// Only the step is stored. spell() writes it as '0,1,step', so the spelling of every range begins
// at 0 and ends at 1.
Constant range(double step) { return Constant::number(Constant::Kind::Range, step); }
// Arrays and sets hold the same list of doubles. spell() separates their elements with a comma or
// a space, according to the kind.
Constant array(std::vector<double> values) { return Constant::list(Constant::Kind::Array, std::move(values)); }
Constant set(std::vector<double> values) { return Constant::list(Constant::Kind::Set, std::move(values)); }

// The properties column of a row.
struct Properties {
    bool commutative = false;
    std::int8_t window_arg = -1;
    std::uint8_t min_window = 1;
    bool distinct_inputs = false;
    CheckRule rule = CheckRule::None;

    // The static_assert rejects this unless window_arg is also set, so call it on window(...), not
    // on PLAIN.
    constexpr Properties at_least(std::uint8_t days) const {
        Properties p = *this;
        p.min_window = days;
        return p;
    }
    constexpr Properties with_distinct_inputs() const {
        Properties p = *this;
        p.distinct_inputs = true;
        return p;
    }
    constexpr Properties checked_by(CheckRule r) const {
        Properties p = *this;
        p.rule = r;
        return p;
    }
};

constexpr Properties PLAIN{};
constexpr Properties COMMUTATIVE{.commutative = true};
constexpr Properties DISTINCT_INPUTS{.distinct_inputs = true};
// `arg` is a position among the positional parameters. The static_assert requires it to be below
// ARITY.
constexpr Properties window(std::int8_t arg) { return Properties{.window_arg = arg}; }
constexpr Properties checked_by(CheckRule rule) { return Properties{.rule = rule}; }

// A keyword parameter with a default value. required() leaves default_value empty, and that is
// what marks a parameter as one that must be given.
ParamSpec keyword(std::string_view name, ValueKind kind, Constant default_value) {
    return ParamSpec{.default_value = std::move(default_value), .kind = std::move(kind), .name = name};
}

ParamSpec required(std::string_view name, ValueKind kind) {
    return ParamSpec{.default_value = std::nullopt, .kind = std::move(kind), .name = name};
}

// ---- the definition's name is the operator's name in upper case --------------------------------

constexpr bool named_after(std::string_view definition, std::string_view name) {
    if (definition.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != definition[i]) return false;
    }
    return true;
}

// The first pass over the table emits no code, only three compile-time checks per row. A row that
// breaks one of them stops the build with a message that names the operator.
#define ZEPHLAR_OPERATOR(DEFINITION, NAME, PARAMS, ARITY, KEYWORDS, RESULT, PROPERTIES, DESCRIPTION)   \
    static_assert(named_after(#DEFINITION, NAME), #DEFINITION " is not named after " NAME);             \
    static_assert((PROPERTIES).window_arg < 0 || (PROPERTIES).window_arg < (ARITY), NAME ": no such window"); \
    static_assert((PROPERTIES).window_arg >= 0 || (PROPERTIES).min_window == 1, NAME ": a smallest window without a window");
#include "operator/catalogue.def"
#undef ZEPHLAR_OPERATOR

}  // namespace

// The second pass over the same table, so element i holds the row of OperatorId enumerator i.
// Reserving OPERATOR_COUNT means the vector never regrows.
std::vector<Operator> build_catalogue() {
    std::vector<Operator> operators;
    operators.reserve(OPERATOR_COUNT);
    // A row's parenthesised lists become braced initialisers.
#define ZEPHLAR_BRACED(...) {__VA_ARGS__}
// PARAMS and KEYWORDS arrive as parenthesised lists. ZEPHLAR_BRACED PARAMS turns (MATRIX, VECTOR)
// into {MATRIX, VECTOR}.
#define ZEPHLAR_OPERATOR(DEFINITION, NAME, PARAMS, ARITY, KEYWORDS, RESULT, PROPERTIES, DESCRIPTION) \
    operators.push_back(Operator{                                                                    \
        .name = NAME,                                                                                \
        .description = DESCRIPTION,                                                                  \
        .params = std::vector<ValueKind> ZEPHLAR_BRACED PARAMS,                                      \
        .kw_params = std::vector<ParamSpec> ZEPHLAR_BRACED KEYWORDS,                                 \
        .result = RESULT,                                                                            \
        .arity = ARITY,                                                                              \
        .commutative = (PROPERTIES).commutative,                                                     \
        .window_arg = (PROPERTIES).window_arg,                                                       \
        .min_window = (PROPERTIES).min_window,                                                       \
        .distinct_inputs = (PROPERTIES).distinct_inputs,                                             \
        .rule = (PROPERTIES).rule,                                                                   \
    });
#include "operator/catalogue.def"
#undef ZEPHLAR_OPERATOR
#undef ZEPHLAR_BRACED
    return operators;
}

}  // namespace zephlar
