// Lint: the second stage after parse. It reads an accepted alpha (and, for positions, its text) and
// reports what the parser accepts but the author almost certainly did not mean: unknown operators
// and fields, fields of the wrong kind, dead or misordered assignments, degenerate expressions, and
// complexity beyond configured limits. Every rule is a row of rules.def.
#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/measure.h"
#include "analysis/rules.h"
#include "analysis/suggest.h"
#include "ast/expression.h"
#include "field/field.h"
#include "language/error.h"

namespace zephlar::analysis {

// The data fields a user's platform offers, by name, each a matrix, a vector or a grouping.
class FieldCatalogue {
public:
    // Not copyable: names() views the keys of this catalogue's own table, which a copy would not
    // share. A move keeps the table's nodes, and so the views.
    FieldCatalogue() = default;
    FieldCatalogue(const FieldCatalogue&) = delete;
    FieldCatalogue& operator=(const FieldCatalogue&) = delete;
    FieldCatalogue(FieldCatalogue&&) noexcept = default;
    FieldCatalogue& operator=(FieldCatalogue&&) noexcept = default;

    // False when `kind` is not Matrix, Vector or Group; a name given twice keeps its last kind.
    bool add(std::string name, ValueKind::Kind kind);
    const ValueKind::Kind* find(std::string_view name) const;
    std::span<const std::string_view> names() const { return names_; }  // in order of addition
    bool empty() const { return names_.empty(); }

private:
    struct Hash {
        using is_transparent = void;
        // FNV-1a: field names are short, and every data field read is looked up.
        std::size_t operator()(std::string_view s) const {
            std::uint64_t h = 14695981039346656037ull;
            for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            return static_cast<std::size_t>(h);
        }
    };
    std::unordered_map<std::string, ValueKind::Kind, Hash, std::equal_to<>> kinds_;
    std::vector<std::string_view> names_;  // views of the keys of kinds_, which stay in place
};

struct Options {
    std::bitset<RULE_COUNT> enabled = std::bitset<RULE_COUNT>().set();
    const FieldCatalogue* fields = nullptr;                       // null: the field rules are off
    std::array<std::optional<double>, MEASURE_COUNT> limits{};    // unset: the limit rule is off
    // Whether diagnostics carry fixes and the names near a misspelt one ("did you mean"): a caller
    // that keeps only codes, places and messages turns this off, sparing a search of every known
    // name and a parse of the fixed text for each misspelt name.
    bool suggest = true;
};

// A place in the text: byte offsets (end exclusive), and the same as lines and columns from 1,
// columns counting characters, the end being the position just after the last character.
struct Location {
    std::size_t start = 0, end = 0;
    peg::LineColumn start_at, end_at;
};

// A replacement of the text at `where`, safe to apply without a look.
struct Fix {
    Location where;
    std::string replacement;
};

struct Diagnostic {
    RuleId rule;
    std::optional<Location> where;  // nothing when the alpha's text is not known
    std::string message;
    std::string help;               // empty: none
    std::optional<Fix> fix;
};

// Lints `alpha`. With its `text` (the exact text parse accepted) diagnostics carry locations and
// may carry fixes; without, neither. Diagnostics come in the order of the text.
std::vector<Diagnostic> lint(const Alpha& alpha, std::optional<std::string_view> text, const Options& options);

// Parses `text` and lints the alpha; a text parse rejects gives one PARSE_ERROR diagnostic with
// the parser's message and place (when that rule is enabled).
std::vector<Diagnostic> lint_text(std::string_view text, const Options& options);

}  // namespace zephlar::analysis
