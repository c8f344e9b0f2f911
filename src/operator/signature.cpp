// Signature texts of operators.
#include "operator/signature.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zephlar {
namespace {

using K = Constant::Kind;

// Matrix and vector operands count as data for naming and groups are counted separately; these
// counts decide the lettering in positional_names.
bool is_data(const ValueKind& kind) { return kind.kind == ValueKind::Kind::Matrix || kind.kind == ValueKind::Kind::Vector; }
bool is_group(const ValueKind& kind) { return kind.kind == ValueKind::Kind::Group; }

// "0 or 2", "1, 2 or 5", "integer from 0 to 9" (a run of three or more consecutive values).
std::string enum_words(const EnumInteger& allowed) {
    // Example: {0, 1, ..., 9} has size 10 and span 9 = 10 - 1, giving "integer from 0 to 9"; {1,
    // 2, 5} has span 4 against size 3 and is listed as "1, 2 or 5". Only the ends and the size are
    // compared, so the run test reads correctly for sorted, distinct values.
    const auto& values = allowed.range;
    // With no listed values it falls back to the bare word.
    if (values.empty()) return "integer";
    if (values.size() >= 3 && values.back() - values.front() == static_cast<std::int64_t>(values.size()) - 1) {
        return "integer from " + std::to_string(values.front()) + " to " + std::to_string(values.back());
    }
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The last separator is " or " and the others are ", "; a single value is written alone.
        if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
        out += std::to_string(values[i]);
    }
    return out;
}

std::string constant_words(const Constant& kind) {
    switch (kind.kind()) {
        case K::Float: return "number";
        case K::NonNegativeFloat: return "non-negative number";
        case K::PositiveFloat: return "positive number";
        case K::Ratio: return "number from 0 to 1";
        case K::Integer: return "integer";
        case K::NonNegativeInteger: return "non-negative integer";
        case K::PositiveInteger: return "positive integer";
        case K::Zero: return "0";
        case K::One: return "1";
        case K::EnumInteger: return enum_words(kind.as_enum());
        case K::Boolean: return "boolean";
        case K::NaN: return "nan";
        case K::Mask: return "mask";
        case K::Driver: return "gaussian, uniform or cauchy";
        case K::Range: return "range";
        case K::Array: return "list of numbers";
        case K::Set: return "set of numbers";
        case K::String: return "string";
    }
    return "constant";
}

// Array and set elements inside one string literal: "1.0, 2.5" and "1.0 2.5".
std::string list_literal(const std::vector<double>& values, std::string_view separator) {
    // The whole list sits in one pair of double quotes; only the separator differs between arrays
    // and sets.
    std::string out = "\"";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += separator;
        render_float(out, values[i]);
    }
    return out + "\"";
}

// `name` numbered 1..count when there is more than one, else `name` itself.
std::string numbered(std::string_view name, std::size_t index, std::size_t count) {
    std::string out(name);
    // Example: ("x", 0, 2) gives "x1"; ("group", 0, 1) gives "group".
    if (count > 1) out += std::to_string(index + 1);
    return out;
}

}  // namespace

// Constant kinds are spelled by constant_words; every other kind gets its lowercase name, with
// "value" for a kind outside the switch.
std::string plain_kind(const ValueKind& kind) {
    switch (kind.kind) {
        case ValueKind::Kind::Matrix: return "matrix";
        case ValueKind::Kind::Vector: return "vector";
        case ValueKind::Kind::Group: return "group";
        case ValueKind::Kind::Symbol: return "symbol";
        case ValueKind::Kind::Universe: return "universe";
        case ValueKind::Kind::Constant: return constant_words(kind.constant);
    }
    return "value";
}

// A Range shows its single number the way a float is shown; arrays use ", " and sets a space
// inside one quoted list.
std::string literal_text(const Constant& value) {
    std::string out;
    switch (value.kind()) {
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio:
        case K::Range: render_float(out, value.as_double()); break;
        case K::Integer: out = std::to_string(value.as_int()); break;
        case K::NonNegativeInteger:
        case K::PositiveInteger: out = std::to_string(value.as_uint()); break;
        case K::Zero: out = "0"; break;
        case K::One: out = "1"; break;
        case K::EnumInteger: out = std::to_string(value.as_enum().value); break;
        case K::Boolean: out = value.as_bool() ? "true" : "false"; break;
        case K::NaN: out = "nan"; break;
        case K::Mask: out = word_of(value.as_mask()); break;
        case K::Driver: out = word_of(value.as_driver()); break;
        case K::Array: out = list_literal(value.as_list(), ", "); break;
        case K::Set: out = list_literal(value.as_list(), " "); break;
        case K::String: render_quoted(out, value.as_string()); break;
    }
    return out;
}

std::vector<std::string> positional_names(const Operator& op) {
    std::vector<std::string> names;
    // An n-ary operator is named from its first parameter alone, and only two names are produced,
    // however long the call.
    if (op.arity < 0) {
        const std::string_view base = is_group(op.params.front()) ? "group" : "x";
        for (std::size_t i = 0; i < 2; ++i) names.push_back(numbered(base, i, 2));
        return names;
    }
    // These counts are taken first, because whether data operands get letters or numbers depends
    // on the total.
    std::size_t data_count = 0, group_count = 0;
    for (const ValueKind& kind : op.params) {
        data_count += is_data(kind);
        group_count += is_group(kind);
    }
    static constexpr std::string_view LETTERS = "xyzw";
    std::size_t data_seen = 0, group_seen = 0;
    for (const ValueKind& kind : op.params) {
        if (is_data(kind)) {
            const std::size_t i = data_seen++;
            // Up to four data operands take x, y, z, w; with a fifth, all of them switch to x1,
            // x2, and so on.
            names.push_back(data_count <= LETTERS.size() ? std::string(1, LETTERS[i]) : numbered("x", i, data_count));
        } else if (is_group(kind)) {
            names.push_back(numbered("group", group_seen++, group_count));
        } else if (static_cast<std::int32_t>(names.size()) == op.window_arg) {
            names.emplace_back("d");
        } else if (kind.is_constant()) {
            names.emplace_back("n");
        } else {
            names.push_back(plain_kind(kind));
        }
    }
    return names;
}

std::string signature(const Operator& op) {
    std::string out(op.name);
    out += '(';
    const std::vector<std::string> names = positional_names(op);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[i];
        out += ": ";
        // For both names of an n-ary operator, expected_kind returns params.front(); otherwise
        // names match params one to one, so the pointer is not null here.
        out += plain_kind(*op.expected_kind(i));
    }
    // The ellipsis marks the operands beyond the two that are named.
    if (op.arity < 0) out += ", ...";
    for (const ParamSpec& keyword : op.kw_params) {
        out += ", ";
        out += keyword.name;
        out += ": ";
        out += plain_kind(keyword.kind);
        // Required keywords show no default.
        if (keyword.default_value) {
            out += " = ";
            out += literal_text(*keyword.default_value);
        }
    }
    out += ") -> ";
    out += plain_kind(op.result);
    return out;
}

}  // namespace zephlar
