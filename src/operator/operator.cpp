// The registry, the checking of one call against its operator, and the rendering of check errors.
#include "operator/operator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <limits>
#include <utility>

#include "operator/catalogue.h"
#include "operator/index.h"

namespace zephlar {

// ---- registry ----------------------------------------------------------------------------------

namespace {

// Owns the catalogue for the process. Members are initialized in declaration order, so `operators`
// is complete before `in_order` and `by_name` are built from it; that vector is never resized
// afterwards, so the pointers held by the other two stay valid.
struct Registry {
    std::vector<Operator> operators;         // the definitions, in registration order
    std::vector<const Operator*> in_order;   // what all_operators() hands out
    OperatorIndex by_name;

    // index_operators reads `operators`, which is already constructed here only because it is
    // declared first; reordering the members would hand it an unconstructed vector.
    Registry() : operators(build_catalogue()), by_name(index_operators(operators)) {
        // One pointer per definition; reserving up front keeps the push loop to a single
        // allocation.
        in_order.reserve(operators.size());
        for (const Operator& op : operators) in_order.push_back(&op);
    }
};

// Built by the first caller; concurrent first callers wait for it (function-local static), and
// every later call reads it without locking.
const Registry& registry() {
    static const Registry OPERATOR_REGISTRY;
    return OPERATOR_REGISTRY;
}

}  // namespace

// Delegates to the name index; null when no operator has exactly this name.
const Operator* get_operator(std::string_view name) { return registry().by_name.find(name); }

// The span views the registry's own pointer vector, so it stays valid for the process and needs no
// copy.
std::span<const Operator* const> all_operators() { return registry().in_order; }

// Indexes the definitions by position, so an id must be the operator's position in registration
// order and below the catalogue size; no range check is made here.
const Operator& operator_definition(OperatorId id) { return registry().operators[static_cast<std::size_t>(id)]; }

// Linear search over the declared keywords; the first with the exact name wins, null when none
// matches.
const ParamSpec* Operator::kw_param(std::string_view keyword) const {
    for (const ParamSpec& param : kw_params) {
        if (param.name == keyword) return &param;
    }
    return nullptr;
}

// ---- call checking -----------------------------------------------------------------------------

namespace {

using Check = std::expected<ValueKind, OperatorCheckError>;

// Wraps any one alternative into the error variant and into the unexpected side of a check result;
// `auto` lets every alternative share this helper.
std::unexpected<OperatorCheckError> fail(auto error) { return std::unexpected(OperatorCheckError{std::move(error)}); }

// Errors own copies of the kinds they report, so they outlive the arguments of the call that
// failed.
std::unique_ptr<ValueKind> boxed(const ValueKind& field) { return std::make_unique<ValueKind>(field); }

std::unexpected<OperatorCheckError> invalid_expression(std::string_view message) {
    return fail(OperatorCheckError::InvalidExpression{std::string(message)});
}

// The kind a keyword value is checked as. `ValueKind::fit` reads an actual list or text only for its
// kind, never its elements, so those payloads are left out: a successful check then copies
// nothing from the heap.
ValueKind kind_for_fit(const Constant& value) {
    // List and text kinds become empty payloads of the same kind; every scalar kind is returned as
    // it is, since it holds no heap data to leave out.
    switch (value.kind()) {
    case Constant::Kind::Array:
    case Constant::Kind::Set:
        return Constant::list(value.kind(), {});
    case Constant::Kind::String:
        return Constant::string({});
    case Constant::Kind::Float:
    case Constant::Kind::NonNegativeFloat:
    case Constant::Kind::PositiveFloat:
    case Constant::Kind::Ratio:
    case Constant::Kind::Integer:
    case Constant::Kind::NonNegativeInteger:
    case Constant::Kind::PositiveInteger:
    case Constant::Kind::Zero:
    case Constant::Kind::One:
    case Constant::Kind::EnumInteger:
    case Constant::Kind::Boolean:
    case Constant::Kind::NaN:
    case Constant::Kind::Mask:
    case Constant::Kind::Driver:
    case Constant::Kind::Range:
        return value;
    }
    return value;
}

// The first keyword of the call with this name, or null; a call that repeats a keyword is answered
// by its first occurrence.
const Constant* given(std::span<const KwArg> kwargs, std::string_view name) {
    for (const KwArg& kwarg : kwargs) {
        if (kwarg.name == name) return &kwarg.value;
    }
    return nullptr;
}

// The given value of a keyword, or else its parameter's default; null when there is neither.
const Constant* given_or_default(const Operator& op, std::span<const KwArg> kwargs, std::string_view name) {
    if (const Constant* value = given(kwargs, name)) return value;
    const ParamSpec* param = op.kw_param(name);
    // The missing-keyword check has already rejected calls that lack a required keyword, so when
    // the rules call this, null means the operator declares no such keyword.
    return param && param->default_value ? &*param->default_value : nullptr;
}

// NaN, a Range of NaN step and an Array holding exactly one NaN leave a bucket option unset.
bool is_unset(const Constant& c) {
    // Example: a Range whose value is NaN, or the Array [nan], counts as unset; [nan, nan] or an
    // empty Array counts as set.
    switch (c.kind()) {
    case Constant::Kind::NaN:
        return true;
    case Constant::Kind::Range:
        return std::isnan(c.as_double());
    case Constant::Kind::Array:
        return c.as_list().size() == 1 && std::isnan(c.as_list()[0]);
    case Constant::Kind::Float:
    case Constant::Kind::NonNegativeFloat:
    case Constant::Kind::PositiveFloat:
    case Constant::Kind::Ratio:
    case Constant::Kind::Integer:
    case Constant::Kind::NonNegativeInteger:
    case Constant::Kind::PositiveInteger:
    case Constant::Kind::Zero:
    case Constant::Kind::One:
    case Constant::Kind::EnumInteger:
    case Constant::Kind::Boolean:
    case Constant::Kind::Mask:
    case Constant::Kind::Driver:
    case Constant::Kind::Set:
    case Constant::Kind::String:
        return false;
    }
    return false;
}

// bucket: `buckets` must not be a real Range, must increase strictly, and exactly one of `range`
// and `buckets` must be set.
std::optional<std::unexpected<OperatorCheckError>> check_bucket(const Operator& op, std::span<const KwArg> kwargs) {
    const Constant* buckets = given_or_default(op, kwargs, "buckets");
    // With no buckets keyword, given or by default, there is nothing to check.
    if (!buckets) return std::nullopt;
    // A Range holding NaN is the unset form and passes on to the exclusivity check below.
    if (buckets->kind() == Constant::Kind::Range && !std::isnan(buckets->as_double())) {
        return invalid_expression("bucket requires buckets to be an Array, not a Range, consider use the range param");
    }
    if (buckets->kind() == Constant::Kind::Array) {
        const std::vector<double>& bounds = buckets->as_list();
        // Fewer than two bounds are not checked for order, so the one-element [nan] unset marker
        // is accepted. Example: [1, 2, 2] fails at index 2 since 2 > 2 is false; [1, nan, 3] fails
        // at index 1 on isfinite.
        if (bounds.size() >= 2) {
            for (std::size_t i = 0; i < bounds.size(); ++i) {
                if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
                    return invalid_expression("bucket requires buckets to be strictly increasing");
                }
            }
        }
    }
    const Constant* range = given_or_default(op, kwargs, "range");
    if (!range) return std::nullopt;
    // Example: range NaN with buckets [1, 2, 3] passes; both unset or both set fails.
    if (is_unset(*range) == is_unset(*buckets)) {
        return invalid_expression("bucket requires exactly one of range and buckets to be valid");
    }
    return std::nullopt;
}

// clamp: the given bounds, where both are numbers, must satisfy lower < upper.
std::optional<std::unexpected<OperatorCheckError>> check_clamp(std::span<const KwArg> kwargs) {
    const Constant* lower = given(kwargs, "lower");
    const Constant* upper = given(kwargs, "upper");
    // Bounds left to their defaults are not compared; only a call that gives both is checked.
    if (!lower || !upper) return std::nullopt;
    std::optional<Number> lo = lower->numeric_value();
    std::optional<Number> up = upper->numeric_value();
    // Example: lower 1 and upper 1 compare equal, so is_gteq holds and the call fails; a bound
    // without a numeric value skips the comparison.
    if (lo && up && std::is_gteq(compare(*lo, *up))) return invalid_expression("clamp requires upper > lower");
    return std::nullopt;
}

// kth_element, ts_backfill: k, given or by default, may not exceed the look-back d, the second
// argument, whose kind is `d`.
std::optional<std::unexpected<OperatorCheckError>> check_k_within_d(const Operator& op, const ValueKind& d,
                                                                    std::span<const KwArg> kwargs) {
    // A look-back given by an expression has no value to compare, so only a constant d is checked.
    if (!d.is_constant()) return std::nullopt;
    const Constant* k = given_or_default(op, kwargs, "k");
    if (!k) return std::nullopt;
    std::optional<Number> d_value = d.constant.numeric_value();
    std::optional<Number> k_value = k->numeric_value();
    std::optional<std::uint64_t> d_count = d_value ? as_count(*d_value) : std::nullopt;
    std::optional<std::uint64_t> k_count = k_value ? as_count(*k_value) : std::nullopt;
    // Example: kth_element with d 5 and k 6 fails with "kth_element requires k <= d"; k 5 passes.
    // If either value does not convert to a count, the check is skipped.
    if (d_count && k_count && *k_count > *d_count) {
        return invalid_expression(std::string(op.name) + " requires k <= d");
    }
    return std::nullopt;
}

// The two overloads let the one check template read a kind from a span of kinds or from a span of
// pointers to kinds.
const ValueKind& at(std::span<const ValueKind> args, std::size_t i) { return args[i]; }
const ValueKind& at(std::span<const ValueKind* const> args, std::size_t i) { return *args[i]; }

}  // namespace

// Both overloads only choose how the argument kinds are passed; all the work is in check.
Check Operator::apply(std::span<const ValueKind> args, std::span<const KwArg> kwargs) const { return check(args, kwargs); }

Check Operator::apply(std::span<const ValueKind* const> args, std::span<const KwArg> kwargs) const {
    return check(args, kwargs);
}

template <class Args>
Check Operator::check(Args args, std::span<const KwArg> kwargs) const {
    // Negative arity marks an n-ary operator that accepts any count of two or more. Example: arity
    // 2 with three arguments reports expected 2, actual 3.
    if (arity < 0) {
        if (args.size() < 2) return fail(OperatorCheckError::NaryPosArgsLessThanTwo{});
    } else if (args.size() != static_cast<std::size_t>(arity)) {
        return fail(OperatorCheckError::InvalidPositionalArgumentCount{static_cast<std::size_t>(arity), args.size()});
    }

    // Arguments are checked in call order and the first misfit is reported, with copies of both
    // kinds.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const ValueKind& expected = *expected_kind(i);  // the count is checked: every argument has one
        if (!ValueKind::fit(expected, at(args, i))) {
            return fail(OperatorCheckError::InvalidArgumentType{boxed(expected), boxed(at(args, i))});
        }
    }

    // Each written keyword must be declared and fit its kind; checking stops at the first unknown
    // or misfitting keyword in the order written.
    for (const KwArg& kwarg : kwargs) {
        const ParamSpec* param = kw_param(kwarg.name);
        if (!param) return fail(OperatorCheckError::UnknownKeyword{kwarg.name});
        if (!ValueKind::fit(param->kind, kind_for_fit(kwarg.value))) {
            return fail(OperatorCheckError::InvalidKeywordType{kwarg.name, boxed(param->kind), boxed(kwarg.value)});
        }
    }

    // This runs after the keyword type checks, so a call with both a wrong keyword and a missing
    // one reports the wrong one.
    for (const ParamSpec& param : kw_params) {
        if (!param.default_value && !given(kwargs, param.name)) {
            return fail(OperatorCheckError::MissingKeyword{std::string(param.name)});
        }
    }

    std::optional<std::unexpected<OperatorCheckError>> broken;
    // The operator's own rule runs last, on a call already known to fit its signature.
    // KWithinLookback reads the second argument, so its operators need at least two positional
    // arguments.
    switch (rule) {
    case CheckRule::None:
        break;
    case CheckRule::BucketOptions:
        broken = check_bucket(*this, kwargs);
        break;
    case CheckRule::ClampBounds:
        broken = check_clamp(kwargs);
        break;
    case CheckRule::KWithinLookback:
        broken = check_k_within_d(*this, at(args, 1), kwargs);
        break;
    }
    if (broken) return std::move(*broken);

    // Success yields a copy of the declared result kind, which does not depend on the argument
    // kinds.
    return result;
}

// ---- rendering ---------------------------------------------------------------------------------

namespace {

// One overload per error alternative, each appending to the borrowed string; std::visit picks the
// one matching the active alternative.
struct ErrorRenderer {
    std::string& out;

    void operator()(const OperatorCheckError::InvalidPositionalArgumentCount& e) const {
        out += "InvalidPositionalArgumentCount { expected: ";
        out += std::to_string(e.expected);
        out += ", actual: ";
        out += std::to_string(e.actual);
        out += " }";
    }
    void operator()(const OperatorCheckError::NaryPosArgsLessThanTwo&) const { out += "NaryPosArgsLessThanTwo"; }
    void operator()(const OperatorCheckError::InvalidArgumentType& e) const {
        out += "InvalidArgumentType { expected: ";
        render(out, *e.expected);
        out += ", actual: ";
        render(out, *e.actual);
        out += " }";
    }
    void operator()(const OperatorCheckError::UnknownKeyword& e) const { text("UnknownKeyword", e.keyword); }
    void operator()(const OperatorCheckError::MissingKeyword& e) const { text("MissingKeyword", e.keyword); }
    void operator()(const OperatorCheckError::InvalidKeywordType& e) const {
        out += "InvalidKeywordType { name: ";
        render_quoted(out, e.name);
        out += ", expected: ";
        render(out, *e.expected);
        out += ", actual: ";
        render(out, *e.actual);
        out += " }";
    }
    void operator()(const OperatorCheckError::InvalidExpression& e) const { text("InvalidExpression", e.message); }

    // Writes the form Name("payload") for alternatives that carry one string, for example
    // UnknownKeyword("foo"); render_quoted supplies the quoting.
    void text(std::string_view alternative, std::string_view payload) const {
        out += alternative;
        out += '(';
        render_quoted(out, payload);
        out += ')';
    }
};

}  // namespace

// Appends rather than replaces, so callers can put context such as the operator name in front.
void render(std::string& out, const OperatorCheckError& error) { std::visit(ErrorRenderer{out}, error.error); }

}  // namespace zephlar
