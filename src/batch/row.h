// One row of a batch's result: what checking one entry found, and the columns it fills.
//
// A later stage (lint findings, fingerprints) adds its column here and nowhere else: a field of
// `Row`, the line of `check_entry` that fills it, and an entry of the column table in row.cpp
// (name, Arrow type, how a row appends to it). The batch, its Arrow output and the Python layer's
// list form all read the columns from that table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"
#include "ast/expression.h"
#include "nanoarrow/nanoarrow.h"
#include "normal/normal.h"
#include "language/error.h"

namespace zephlar::batch {

// The lint settings of check_batch's lint column: every rule, no catalogue, no limits, no suggestions.
const analysis::Options& every_rule();

// One entry of a batch: a text to check (and the lint settings to read it with), a null, or
// something that is not a text at all.
struct Entry {
    enum class Kind : std::uint8_t { text, null, not_text };
    Kind kind = Kind::null;
    std::string_view value;  // the text; for `not_text`, why the entry is none (the row's error)
    const analysis::Options* lint = nullptr;  // a text's lint settings; null: not linted

    static Entry text(std::string_view text, const analysis::Options* lint = &every_rule()) {
        return {Kind::text, text, lint};
    }
    static Entry null() { return {}; }
    static Entry not_text(std::string_view reason) { return {Kind::not_text, reason}; }
};

// What checking reads of an accepted text beyond the verdict and the lint findings; each costs
// about as much as the parse again, so callers that want only the verdict ask for none.
struct Details {
    bool inventory = true;    // its operators and fields
    bool fingerprint = true;  // its normal form's fingerprint
    static constexpr Details none() { return {false, false}; }
};

// What checking one entry found.
struct Row {
    enum class Outcome : std::uint8_t {
        null,      // the entry was null: every column is null
        accepted,  // parse accepted the text
        rejected,  // parse rejected it
        not_text,  // the entry is no text (not a string, not UTF-8): stage `input`
    };
    Outcome outcome = Outcome::null;
    std::string error;                   // rejected: the display text parse gives; not_text: why
    std::string message;                 // rejected: the error's message, without the display frame
    peg::LineColumn at;                  // rejected: where the error starts
    peg::LineColumn end;                 // rejected: where it ends (where it starts, for a position)
    ParseStage stage{};                  // rejected: the step that rejected the text
    Details filled;                      // accepted: which of the details below were read
    std::vector<std::string> operators;  // accepted: Alpha::operators()
    AlphaFields fields;                  // accepted: Alpha::fields()
    bool linted = false;                     // accepted: whether the entry had lint settings
    std::vector<analysis::Diagnostic> lint;  // accepted: the lint findings with the entry's settings
    Hash128 fingerprint;                 // accepted: the normal form's fingerprint at the default level
};

// Fills `row` (reused from the previous entry, so its buffers are) with what checking `entry`
// finds: exactly what parse gives for its text, the lint findings of an accepted text from the
// tree parse built, with the entry's settings, and the `details` asked for (the columns of those not
// asked for are null). A text that is not valid UTF-8 is no text.
void check_entry(const Entry& entry, Row& row, Details details = {});

// The name of the stage column's value for a text that `stage` rejected, and for an entry that is
// no text: "brackets", "grammar", "operator", "signal"; "input".
std::string_view stage_name(ParseStage stage);
inline constexpr std::string_view INPUT_STAGE = "input";

// The result's columns as an Arrow struct schema, one child per column, in order. Fails only when
// memory runs out (std::bad_alloc).
void result_schema(ArrowSchema* out);

// Appends `row` to `batch`, a struct array of `result_schema` started with
// ArrowArrayStartAppending. Fails only when memory runs out (std::bad_alloc).
void append_row(ArrowArray* batch, const Row& row);

}  // namespace zephlar::batch
