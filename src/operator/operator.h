// Operator signatures, the process-wide registry and the checking of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "field/field.h"

namespace zephlar {

// Why a call does not fit its operator's signature.
struct OperatorCheckError {
    struct InvalidPositionalArgumentCount {
        std::size_t expected;
        std::size_t actual;
    };
    struct NaryPosArgsLessThanTwo {};
    struct InvalidArgumentType {
        std::unique_ptr<ValueKind> expected;
        std::unique_ptr<ValueKind> actual;
    };
    struct UnknownKeyword {
        std::string keyword;
    };
    struct MissingKeyword {
        std::string keyword;
    };
    struct InvalidKeywordType {
        std::string name;
        std::unique_ptr<ValueKind> expected;
        std::unique_ptr<ValueKind> actual;
    };
    struct InvalidExpression {
        std::string message;
    };

    std::variant<InvalidPositionalArgumentCount, NaryPosArgsLessThanTwo, InvalidArgumentType, UnknownKeyword,
                 MissingKeyword, InvalidKeywordType, InvalidExpression>
        error;
};

// `InvalidPositionalArgumentCount { expected: 2, actual: 1 }`, `UnknownKeyword("foo")`, ...
void render(std::string& out, const OperatorCheckError& error);

// One keyword parameter of an operator.
struct ParamSpec {
    std::optional<Constant> default_value;  // absent: the keyword is required
    ValueKind kind;
    std::string_view name;
};

// The operator's own rule, checked after its signature, on the values of its arguments.
enum class CheckRule : std::uint8_t {
    None,
    BucketOptions,    // bucket: exactly one of range and buckets, buckets strictly increasing
    ClampBounds,      // clamp: lower < upper
    KWithinLookback,  // kth_element, ts_backfill: k at most the look-back d, the second argument
};

// The signature of one operator of the catalogue. Immutable once built; lives for the process.
struct Operator {
    std::string_view name;
    std::string_view description;
    std::vector<ValueKind> params;          // expected kind of each positional argument
    std::vector<ParamSpec> kw_params;   // in declaration order
    ValueKind result;
    std::int32_t arity;                 // n > 0: exactly n arguments; -1: two or more, all like params[0]
    bool commutative;                   // every positional argument may take another's place, same result
    std::int8_t window_arg;             // index of the positional look-back window in days; -1: none
    std::uint8_t min_window;            // smallest window that makes sense: 2 for dispersion statistics
    bool distinct_inputs;               // the first two inputs must differ: with one series twice it is a constant
    CheckRule rule;

    const ParamSpec* kw_param(std::string_view keyword) const;

    // The kind positional argument `i` of a call is checked against: the first parameter's for
    // every argument of an operator of two or more, else the i-th parameter's; null past the last.
    const ValueKind* expected_kind(std::size_t i) const {
        if (arity < 0) return params.empty() ? nullptr : &params.front();
        return i < params.size() ? &params[i] : nullptr;
    }

    // Checks one call: `args` are the kinds of the positional arguments in call order, `kwargs`
    // the keyword arguments in the order written. Returns the result kind, or the first failure.
    std::expected<ValueKind, OperatorCheckError> apply(std::span<const ValueKind> args, std::span<const KwArg> kwargs) const;
    // The same with the kinds given by reference, so that a caller need not copy them.
    std::expected<ValueKind, OperatorCheckError> apply(std::span<const ValueKind* const> args,
                                                   std::span<const KwArg> kwargs) const;

private:
    template <class Args>
    std::expected<ValueKind, OperatorCheckError> check(Args args, std::span<const KwArg> kwargs) const;
};

// The operator with exactly this name (same bytes, same case), or null. Builds the registry on
// first use; safe to call from several threads at once.
const Operator* get_operator(std::string_view name);

// Every operator of the catalogue, in registration order.
std::span<const Operator* const> all_operators();

}  // namespace zephlar
