// lint: the findings of the rule walk, placed in the text, with their fixes checked.
#include "analysis/analysis.h"

#include <algorithm>

#include "analysis/findings.h"
#include "analysis/source_map.h"
#include "parser/parser.h"

namespace zephlar::analysis {

// Other kinds are refused before anything is stored. try_emplace leaves `name` unmoved when the
// key exists, so a repeat only overwrites the kind and the name keeps its first place in names(),
// never listed twice.
bool FieldCatalogue::add(std::string name, ValueKind::Kind kind) {
    if (kind != ValueKind::Kind::Matrix && kind != ValueKind::Kind::Vector && kind != ValueKind::Kind::Group) return false;
    auto [at, inserted] = kinds_.try_emplace(std::move(name), kind);
    if (inserted) {
        names_.push_back(at->first);  // a node's key never moves
    } else {
        at->second = kind;
    }
    return true;
}

// The transparent Hash and std::equal_to<> allow lookup by string_view without building a
// std::string; the pointer reaches the stored kind, so a later add of the name changes what it
// reads.
const ValueKind::Kind* FieldCatalogue::find(std::string_view name) const {
    auto at = kinds_.find(name);
    return at == kinds_.end() ? nullptr : &at->second;
}

namespace {

// Lines and columns of many byte offsets in one pass over the text.
class Positions {
public:
    explicit Positions(std::string_view text) : text_(text) {}

    void want(std::size_t offset) { offsets_.push_back(offset); }

    // Sorting and removing duplicates lets one forward scan serve every offset; offsets past the
    // end take the end's position. Every want() must precede this call, and every at() follow it.
    void resolve() {
        std::sort(offsets_.begin(), offsets_.end());
        offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
        found_.resize(offsets_.size());
        std::size_t line = 1, column = 1, p = 0;
        for (std::size_t k = 0; k < offsets_.size(); ++k) {
            const std::size_t target = std::min(offsets_[k], text_.size());
            for (; p < target; ++p) {
                const auto c = static_cast<unsigned char>(text_[p]);
                if (c == '\n') {
                    ++line;
                    column = 1;
                } else if ((c & 0xC0) != 0x80) {
                    ++column;
                }
            }
            found_[k] = {line, column};
        }
    }

    // Precondition: `offset` was wanted before resolve(), so lower_bound lands on it exactly.
    peg::LineColumn at(std::size_t offset) const {
        auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
        return found_[static_cast<std::size_t>(it - offsets_.begin())];
    }

private:
    std::string_view text_;
    std::vector<std::size_t> offsets_;
    std::vector<peg::LineColumn> found_;
};

// The statement `i` to delete: from its name through its ";" and the blanks after it, and, when
// nothing else is left on its line, that line's end too.
Span statement_removal(const SourceMap& map, const Alpha& alpha, std::size_t i, std::string_view text) {
    // Example: in "a = 1;  " followed by a newline, the trailing blanks are taken; only blanks
    // precede the statement on its line, so the newline is taken and the start moves back over
    // them, deleting the whole line. After "x; " only the statement and its blanks go.
    Span s = map.statement(alpha, i);
    std::size_t end = s.end;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    std::size_t line_start = s.start;
    while (line_start > 0 && (text[line_start - 1] == ' ' || text[line_start - 1] == '\t')) --line_start;
    const bool alone = line_start == 0 || text[line_start - 1] == '\n';
    if (alone) {
        if (end < text.size() && text[end] == '\r') ++end;
        if (end < text.size() && text[end] == '\n') {
            ++end;
            s.start = static_cast<std::uint32_t>(line_start);
        }
    }
    s.end = static_cast<std::uint32_t>(end);
    return s;
}

Span span_of(const SourceMap& map, const Alpha& alpha, Place place, std::string_view text) {
    switch (place.kind) {
        case Place::NODE: return map.node(place.index);
        case Place::OPERATION_NAME: {
            // The name's span is the call's span cut to the name's length, so it relies on the
            // call's span starting at the name.
            const Span call = map.node(place.index);
            return {call.start, call.start + static_cast<std::uint32_t>(alpha.tree()[place.index].name().size())};
        }
        case Place::BINARY_OPERATOR: return map.binary_operator(alpha, place.index);
        case Place::ASSIGNMENT_NAME: return map.assignment_name(place.index);
        case Place::STATEMENT: return statement_removal(map, alpha, place.index, text);
        case Place::WHOLE: return map.whole();
    }
    return {};
}

// A fix that renames is safe only if the renamed alpha still parses.
bool still_parses(std::string_view text, Span span, std::string_view replacement) {
    // The replacement is spliced into a copy in place of the span and the copy reparsed; only
    // acceptance counts.
    std::string fixed;
    fixed.reserve(text.size() + replacement.size());
    fixed.append(text.substr(0, span.start)).append(replacement).append(text.substr(span.end));
    return ScratchParse(fixed).result.has_value();
}

}  // namespace

std::vector<Diagnostic> lint(const Alpha& alpha, std::optional<std::string_view> text, const Options& options) {
    std::vector<Finding> found = run_rules(alpha, text, options);
    std::vector<Diagnostic> out;
    out.reserve(found.size());
    // With no findings, no source map is built.
    if (found.empty()) return out;
    std::optional<SourceMap> map;
    if (text) map = SourceMap::build(alpha, *text);
    // Without text, or when no source map can be built from it, every diagnostic goes out without
    // location or fix.
    if (!map) {
        for (Finding& f : found) out.push_back({f.rule, std::nullopt, std::move(f.message), std::move(f.help), std::nullopt});
        return out;
    }
    const std::string_view t = *text;
    std::vector<Span> spans, fix_spans;
    Positions positions(t);
    for (Finding& f : found) {
        spans.push_back(span_of(*map, alpha, f.place, t));
        Span fix_span{};
        if (f.has_fix) {
            fix_span = span_of(*map, alpha, f.fix_place, t);
            // A renaming fix is dropped when the fixed text would no longer parse; statement
            // removals skip that check.
            if (f.fix_place.kind != Place::STATEMENT && !still_parses(t, fix_span, f.replacement)) f.has_fix = false;
        }
        fix_spans.push_back(fix_span);
        // All starts and ends go into one Positions so a single scan places them; a finding
        // without fix adds the empty span at 0, wanted but unused.
        for (const Span& s : {spans.back(), fix_span}) {
            positions.want(s.start);
            positions.want(s.end);
        }
    }
    positions.resolve();
    auto location = [&positions](Span s) {
        return Location{s.start, s.end, positions.at(s.start), positions.at(s.end)};
    };
    for (std::size_t k = 0; k < found.size(); ++k) {
        Finding& f = found[k];
        Diagnostic d{f.rule, location(spans[k]), std::move(f.message), std::move(f.help), std::nullopt};
        if (f.has_fix) d.fix = Fix{location(fix_spans[k]), std::move(f.replacement)};
        out.push_back(std::move(d));
    }
    // Every diagnostic here has a location; equal starts are ordered by rule, and stable_sort
    // keeps finding order for equal pairs.
    std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
        return std::pair(a.where->start, a.rule) < std::pair(b.where->start, b.rule);
    });
    return out;
}

std::vector<Diagnostic> lint_text(std::string_view text, const Options& options) {
    const ScratchParse parsed(text);
    const auto& alpha = parsed.result;
    if (alpha) return lint(*alpha, text, options);
    if (!options.enabled[static_cast<std::size_t>(RuleId::PARSE_ERROR)]) return {};
    const ParseError& error = alpha.error();
    // The location is empty, at the error's byte offset.
    Location where;
    where.start = where.end = error.position();
    where.start_at = error.start();
    where.end_at = error.end().value_or(error.start());  // where parse places it
    std::vector<Diagnostic> out;
    out.push_back({RuleId::PARSE_ERROR, where, error.message(), {}, std::nullopt});
    return out;
}

}  // namespace zephlar::analysis
