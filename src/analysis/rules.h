// The lint rules: codes, names, severities and documentation, all from the one table rules.def.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zephlar::analysis {

enum class RuleId : std::uint8_t {
#define ZEPHLAR_RULE(ID, ...) ID,
#include "analysis/rules.def"
#undef ZEPHLAR_RULE
};

inline constexpr std::size_t RULE_COUNT = 0
#define ZEPHLAR_RULE(...) +1
#include "analysis/rules.def"
#undef ZEPHLAR_RULE
    ;

enum class Severity : std::uint8_t { ERROR, WARNING };

// The complexity measures of an alpha; a limit rule bounds one of them.
enum class Measure : std::uint8_t {
    DEPTH,           // nesting of calls, operators and operands, parentheses aside
    NODES,           // expression nodes, parentheses aside
    CALLS,           // operator calls
    OPERATORS,       // distinct operators called
    FIELDS,          // distinct data fields read (placeholders included)
    CONSTANTS,       // numbers written, in expressions and keyword arguments
    CONSTANT_SHARE,  // numbers in expressions over nodes
    LENGTH,          // characters of the text
    NONE,
};
inline constexpr std::size_t MEASURE_COUNT = static_cast<std::size_t>(Measure::NONE);

struct Rule {
    RuleId id;
    std::string_view code;     // "O001": stable, what users select and ignore
    std::string_view name;     // "unknown-operator": stable, a readable alias of the code
    Severity severity;
    Measure measure;           // NONE unless the rule is a complexity limit
    double example_limit;      // the limit the examples are read with; 0 without a measure
    std::string_view summary;  // one sentence
    std::string_view reason;   // why the rule flags what it flags
    std::string_view flagged;  // an alpha the rule flags
    std::string_view clean;    // a similar alpha it does not flag
};

// Every rule, in the order of rules.def.
std::span<const Rule> all_rules();
inline const Rule& rule(RuleId id) { return all_rules()[static_cast<std::size_t>(id)]; }

std::string_view name(Severity severity);  // "error", "warning"
std::string_view name(Measure measure);    // "depth", "nodes", ...

// The rule with this code or name, or nothing.
std::optional<RuleId> find_rule(std::string_view code_or_name);

}  // namespace zephlar::analysis
