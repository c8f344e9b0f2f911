// Fuzz target over lint. Every text is linted twice: with every rule, a catalogue of data fields and
// every complexity limit set low (so that the field and limit rules speak), and with the defaults.
// Then:
//
//  - every location lies within the text, on character boundaries, its lines and columns those of
//    its byte offsets, and the diagnostics come in the order of the text;
//  - every fix lies within the text, replaces with well-formed text, and applied alone keeps the
//    text accepted; so do all the fixes that do not overlap, applied together;
//  - lint_text agrees with parse then lint, and linting without the text gives the same findings
//    without places;
//  - a rejected text gives exactly the parse error, placed where parse places it.
//
// Built by fuzz/run.sh with clang and libFuzzer.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "check.h"
#include "field/unicode.h"
#include "parser/parser.h"

#define FUZZ_TARGET "lint_fuzzer"

namespace {

using zephlar::analysis::Diagnostic;
using zephlar::analysis::Location;
using zephlar::analysis::Options;

const zephlar::analysis::FieldCatalogue& catalogue() {
    static const zephlar::analysis::FieldCatalogue fields = [] {
        zephlar::analysis::FieldCatalogue c;
        using Kind = zephlar::ValueKind::Kind;
        for (const char* name : {"close", "open", "volume", "returns", "vwap", "x", "a", "b"}) c.add(name, Kind::Matrix);
        for (const char* name : {"sector", "industry", "subindustry"}) c.add(name, Kind::Group);
        for (const char* name : {"news_sentiment", "analyst_targets"}) c.add(name, Kind::Vector);
        return c;
    }();
    return fields;
}

const Options& strict_options() {
    static const Options options = [] {
        Options o;
        o.fields = &catalogue();
        for (auto& limit : o.limits) limit = 2;
        return o;
    }();
    return options;
}

bool on_boundary(std::string_view text, std::size_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string shown(std::string_view text, const Diagnostic& d) {
    std::string out(zephlar::analysis::rule(d.rule).code);
    out += ": " + d.message + "\n  in\n";
    out += text;
    return out;
}

void check_location(std::string_view text, const Location& where, const Diagnostic& d, const char* what) {
    FUZZ_CHECK(where.start <= where.end && where.end <= text.size(), what, shown(text, d));
    FUZZ_CHECK(on_boundary(text, where.start) && on_boundary(text, where.end), "a place inside a character",
               shown(text, d));
    FUZZ_CHECK(where.start_at == zephlar::peg::line_column(text, where.start) &&
                   where.end_at == zephlar::peg::line_column(text, where.end),
               "lines and columns that are not those of the offsets", shown(text, d));
}

std::string applied(std::string_view text, const Location& where, std::string_view replacement) {
    std::string out(text.substr(0, where.start));
    out += replacement;
    out += text.substr(where.end);
    return out;
}

void check_accepted(std::string_view text, const zephlar::Alpha& alpha, const Options& options) {
    const std::vector<Diagnostic> found = zephlar::analysis::lint(alpha, text, options);
    const std::vector<Diagnostic> again = zephlar::analysis::lint_text(text, options);
    FUZZ_CHECK(again.size() == found.size(), "lint_text differs from parse then lint", text);

    std::vector<const Diagnostic*> with_fix;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const Diagnostic& d = found[k];
        FUZZ_CHECK(d.rule == again[k].rule && d.message == again[k].message, "lint_text differs from parse then lint",
                   shown(text, d));
        FUZZ_CHECK(d.rule != zephlar::analysis::RuleId::PARSE_ERROR, "a parse error for an accepted text", shown(text, d));
        FUZZ_CHECK(d.where.has_value(), "a finding without a place, the text being known", shown(text, d));
        check_location(text, *d.where, d, "a place outside the text");
        if (k > 0) FUZZ_CHECK(found[k - 1].where->start <= d.where->start, "findings out of the text's order", shown(text, d));
        if (!d.fix) continue;
        check_location(text, d.fix->where, d, "a fix outside the text");
        FUZZ_CHECK(zephlar::unicode::invalid_utf8_at(d.fix->replacement) == std::string_view::npos,
                   "a fix that is not text", shown(text, d));
        const std::string fixed = applied(text, d.fix->where, d.fix->replacement);
        FUZZ_CHECK(zephlar::parse(fixed).has_value(), "a fix makes the text rejected",
                   shown(text, d) + "\n  fixed\n" + fixed);
        with_fix.push_back(&d);
    }

    // All the fixes that do not overlap an earlier one, applied from the end.
    std::sort(with_fix.begin(), with_fix.end(),
              [](const Diagnostic* a, const Diagnostic* b) { return a->fix->where.start < b->fix->where.start; });
    std::vector<const Diagnostic*> chosen;
    for (const Diagnostic* d : with_fix) {
        if (!chosen.empty() && d->fix->where.start < chosen.back()->fix->where.end) continue;
        if (!chosen.empty() && d->fix->where.start == d->fix->where.end &&
            d->fix->where.start == chosen.back()->fix->where.end) {
            continue;  // two insertions at one place: their order is not defined
        }
        chosen.push_back(d);
    }
    if (chosen.size() > 1) {
        std::string fixed(text);
        for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) fixed = applied(fixed, (*it)->fix->where, (*it)->fix->replacement);
        FUZZ_CHECK(zephlar::parse(fixed).has_value(), "the fixes together make the text rejected",
                   std::string(text) + "\n  fixed\n" + fixed);
    }

    // Without the text: the same findings, without places or fixes.
    std::vector<std::pair<zephlar::analysis::RuleId, std::string>> placed, unplaced;
    for (const Diagnostic& d : found) placed.emplace_back(d.rule, d.message);
    for (const Diagnostic& d : zephlar::analysis::lint(alpha, std::nullopt, options)) {
        FUZZ_CHECK(!d.where && !d.fix, "a place or fix without the text", shown(text, d));
        if (d.rule == zephlar::analysis::RuleId::MAX_LENGTH) continue;  // the length needs the text
        unplaced.emplace_back(d.rule, d.message);
    }
    std::erase_if(placed, [](const auto& p) { return p.first == zephlar::analysis::RuleId::MAX_LENGTH; });
    std::sort(placed.begin(), placed.end());
    std::sort(unplaced.begin(), unplaced.end());
    FUZZ_CHECK(placed == unplaced, "linting without the text finds something else", text);
}

void check_rejected(std::string_view text, const zephlar::ParseError& error, const Options& options) {
    const std::vector<Diagnostic> found = zephlar::analysis::lint_text(text, options);
    FUZZ_CHECK(found.size() == 1, "a rejected text gives other than one finding", text);
    const Diagnostic& d = found[0];
    FUZZ_CHECK(d.rule == zephlar::analysis::RuleId::PARSE_ERROR && d.message == error.message(),
               "a rejected text's finding is not its parse error", shown(text, d));
    FUZZ_CHECK(d.where && d.where->start == error.position() && d.where->start_at == error.start(),
               "a parse error placed elsewhere than parse places it", shown(text, d));
    FUZZ_CHECK(d.where->start <= d.where->end && d.where->end <= text.size(), "a place outside the text", shown(text, d));
    FUZZ_CHECK(!d.fix, "a fix for a rejected text", shown(text, d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zephlar::ScratchParse parsed(text);
    const Options defaults;
    for (const Options* options : {&strict_options(), &defaults}) {
        if (parsed.result) {
            check_accepted(text, *parsed.result, *options);
        } else {
            check_rejected(text, parsed.result.error(), *options);
        }
    }
    return 0;
}
