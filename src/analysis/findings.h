// The rule walk of lint: what each enabled rule finds in an alpha, placed by what the tree knows;
// lint turns the places into text positions afterwards, and only when there are findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/analysis.h"

namespace zephlar::analysis {

// Where a finding lies, named by what the tree knows; turned into text positions only at the end,
// and only when there are findings.
struct Place {
    enum Kind : std::uint8_t { NODE, OPERATION_NAME, BINARY_OPERATOR, ASSIGNMENT_NAME, STATEMENT, WHOLE } kind;
    std::uint32_t index;  // node id or assignment index
};

struct Finding {
    Finding(RuleId rule, Place place, std::string message, std::string help = {})
        : rule(rule), place(place), message(std::move(message)), help(std::move(help)) {}

    RuleId rule;
    Place place;
    std::string message;
    std::string help;
    // A fix replacing the text at `fix_place` by `replacement`, when `has_fix`.
    bool has_fix = false;
    Place fix_place{Place::WHOLE, 0};
    std::string replacement;
};

// The findings of every enabled rule on `alpha`, the limits' included (LENGTH only with `text`), in
// the order the walk meets them.
std::vector<Finding> run_rules(const Alpha& alpha, std::optional<std::string_view> text, const Options& options);

}  // namespace zephlar::analysis
