/*
 * Builds the rule table at compile time from rules.def, one entry per ZEPHLAR_RULE line in file
 * order, so a RuleId's value is its own index; lookups by id, code or name all read this one
 * table.
 */
#include "analysis/rules.h"

namespace zephlar::analysis {

namespace {

constexpr std::array<Rule, RULE_COUNT> RULES = {{
#define ZEPHLAR_RULE(ID, CODE, NAME, SEVERITY, MEASURE, LIMIT, SUMMARY, REASON, FLAGGED, CLEAN) \
    {RuleId::ID, CODE, NAME, Severity::SEVERITY, Measure::MEASURE, LIMIT, SUMMARY, REASON, FLAGGED, CLEAN},
#include "analysis/rules.def"
#undef ZEPHLAR_RULE
}};

}  // namespace

std::span<const Rule> all_rules() { return RULES; }

std::string_view name(Severity severity) { return severity == Severity::ERROR ? "error" : "warning"; }

std::string_view name(Measure measure) {
    // Indexed by the Measure value; the extra last slot gives NONE a name.
    static constexpr std::array<std::string_view, MEASURE_COUNT + 1> names = {
        "depth", "nodes", "calls", "operators", "fields", "constants", "constant-share", "length", "none"};
    return names[static_cast<std::size_t>(measure)];
}

std::optional<RuleId> find_rule(std::string_view code_or_name) {
    for (const Rule& r : RULES) {
        // A linear search where the first rule whose code or name matches wins.
        if (r.code == code_or_name || r.name == code_or_name) return r.id;
    }
    return std::nullopt;
}

}  // namespace zephlar::analysis
