/*
 * Defines the result table as the COLUMNS array, where each entry holds a name, a schema setter
 * and a per-row appender. result_schema and append_row walk that same array in the same order, so
 * the schema and the data agree. check_entry fills a reused Row from an Entry by parsing it, then
 * optionally takes the inventory, the fingerprint and the lint. Each column's appender then
 * decides from row.outcome and row.filled whether to write a value or a null. Nanoarrow error
 * codes are turned into exceptions by ok.
 */
#include "batch/row.h"

#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "parser/parser.h"

namespace zephlar::batch {
namespace {

// ENOMEM maps to bad_alloc, and any other failure becomes a runtime_error with the code.
void ok(ArrowErrorCode code) {
    if (code == NANOARROW_OK) return;
    if (code == ENOMEM) throw std::bad_alloc();
    throw std::runtime_error("cannot build a result column of the batch (error " + std::to_string(code) + ")");
}

ArrowStringView view_of(std::string_view text) { return {text.data(), static_cast<std::int64_t>(text.size())}; }

ArrowErrorCode append_string(ArrowArray* column, std::string_view text) {
    return ArrowArrayAppendString(column, view_of(text));
}

// The strings go into the list's child, and then one list element is closed, so an empty vector
// yields an empty list rather than a null.
ArrowErrorCode append_strings(ArrowArray* column, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) NANOARROW_RETURN_NOT_OK(append_string(column->children[0], text));
    return ArrowArrayFinishElement(column);
}

ArrowErrorCode append_null(ArrowArray* column) { return ArrowArrayAppendNull(column, 1); }

ArrowErrorCode list_of_strings(ArrowSchema* column) {
    NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(column, NANOARROW_TYPE_LIST));
    return ArrowSchemaSetType(column->children[0], NANOARROW_TYPE_STRING);
}

using Outcome = Row::Outcome;

// The lint column: a list of findings, each a struct of these fields.
constexpr const char* LINT_FIELDS[] = {"code", "severity", "line", "column", "end_line", "end_column", "message"};

// Fields 0, 1 and 6 (code, severity, message) are strings, and the four position fields are int32.
ArrowErrorCode lint_type(ArrowSchema* column) {
    NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(column, NANOARROW_TYPE_LIST));
    ArrowSchema* finding = column->children[0];
    NANOARROW_RETURN_NOT_OK(ArrowSchemaSetTypeStruct(finding, static_cast<std::int64_t>(std::size(LINT_FIELDS))));
    for (std::size_t i = 0; i < std::size(LINT_FIELDS); ++i) {
        const bool text = i < 2 || i == 6;
        NANOARROW_RETURN_NOT_OK(
            ArrowSchemaSetType(finding->children[i], text ? NANOARROW_TYPE_STRING : NANOARROW_TYPE_INT32));
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetName(finding->children[i], LINT_FIELDS[i]));
    }
    return NANOARROW_OK;
}

ArrowErrorCode append_lint(ArrowArray* column, const Row& row) {
    // Only an accepted, linted text gets a list, so a text that was not linted shows null while
    // one linted with no findings shows an empty list.
    if (row.outcome != Outcome::accepted || !row.linted) return append_null(column);
    ArrowArray* finding = column->children[0];
    for (const analysis::Diagnostic& d : row.lint) {
        const analysis::Rule& rule = analysis::rule(d.rule);
        NANOARROW_RETURN_NOT_OK(append_string(finding->children[0], rule.code));
        NANOARROW_RETURN_NOT_OK(append_string(finding->children[1], analysis::name(rule.severity)));
        // The order matches LINT_FIELDS 2 to 5, so `2 + k` picks the matching child.
        const std::size_t place[] = {d.where->start_at.line, d.where->start_at.column, d.where->end_at.line,
                                     d.where->end_at.column};
        for (std::size_t k = 0; k < 4; ++k) {
            NANOARROW_RETURN_NOT_OK(ArrowArrayAppendInt(finding->children[2 + k], static_cast<std::int64_t>(place[k])));
        }
        NANOARROW_RETURN_NOT_OK(append_string(finding->children[6], d.message));
        // Closes one finding struct once each of its seven children holds a value.
        NANOARROW_RETURN_NOT_OK(ArrowArrayFinishElement(finding));
    }
    return ArrowArrayFinishElement(column);
}

// One column of the result: its name, its Arrow type, and how a row appends its value to it.
struct Column {
    const char* name;
    // Sets the column's Arrow type on the schema child it is given.
    ArrowErrorCode (*type)(ArrowSchema* column);
    // Must append exactly one value or null per row, or the struct's children fall out of step.
    ArrowErrorCode (*append)(ArrowArray* column, const Row& row);
};

// A column holding one of the alpha's name lists, for accepted texts.
template <auto names>
constexpr Column names_column(const char* name) {
    // The template argument selects which of the row's name lists to write. A value is written
    // only for accepted rows whose inventory was filled, and null otherwise.
    return {name, list_of_strings, [](ArrowArray* column, const Row& row) {
                const bool shown = row.outcome == Outcome::accepted && row.filled.inventory;
                return shown ? append_strings(column, names(row)) : append_null(column);
            }};
}

const Column COLUMNS[] = {
    {"ok", [](ArrowSchema* s) { return ArrowSchemaSetType(s, NANOARROW_TYPE_BOOL); },
     [](ArrowArray* column, const Row& row) {
         // Null entries give null, accepted gives true, and rejected or not_text give false.
         return row.outcome == Outcome::null ? append_null(column)
                                             : ArrowArrayAppendInt(column, row.outcome == Outcome::accepted);
     }},
    {"error", [](ArrowSchema* s) { return ArrowSchemaSetType(s, NANOARROW_TYPE_STRING); },
     [](ArrowArray* column, const Row& row) {
         // Error text is shown for rejected and not_text rows, and null otherwise.
         const bool has_error = row.outcome == Outcome::rejected || row.outcome == Outcome::not_text;
         return has_error ? append_string(column, row.error) : append_null(column);
     }},
    {"line", [](ArrowSchema* s) { return ArrowSchemaSetType(s, NANOARROW_TYPE_INT32); },
     [](ArrowArray* column, const Row& row) {
         // The position is recorded only by a parse rejection, so every other outcome shows null.
         return row.outcome == Outcome::rejected ? ArrowArrayAppendInt(column, static_cast<std::int64_t>(row.at.line))
                                                 : append_null(column);
     }},
    {"column", [](ArrowSchema* s) { return ArrowSchemaSetType(s, NANOARROW_TYPE_INT32); },
     [](ArrowArray* column, const Row& row) {
         return row.outcome == Outcome::rejected ? ArrowArrayAppendInt(column, static_cast<std::int64_t>(row.at.column))
                                                 : append_null(column);
     }},
    {"stage", [](ArrowSchema* s) { return ArrowSchemaSetType(s, NANOARROW_TYPE_STRING); },
     [](ArrowArray* column, const Row& row) {
         // A not_text row reports the input stage even though it never reached the parser's
         // stages.
         if (row.outcome == Outcome::rejected) return append_string(column, stage_name(row.stage));
         if (row.outcome == Outcome::not_text) return append_string(column, INPUT_STAGE);
         return append_null(column);
     }},
    names_column<[](const Row& row) -> const auto& { return row.operators; }>("operators"),
    names_column<[](const Row& row) -> const auto& { return row.fields.matrix; }>("matrix_fields"),
    names_column<[](const Row& row) -> const auto& { return row.fields.vector; }>("vector_fields"),
    names_column<[](const Row& row) -> const auto& { return row.fields.group; }>("group_fields"),
    {"lint", lint_type, append_lint},
    {"fingerprint", [](ArrowSchema* s) { return ArrowSchemaSetType(s, NANOARROW_TYPE_STRING); },
     [](ArrowArray* column, const Row& row) {
         const bool shown = row.outcome == Outcome::accepted && row.filled.fingerprint;
         if (!shown) return append_null(column);
         // The hex digits are written without a terminator, so the view takes its length from
         // sizeof.
         char digits[Hash128::HEX_DIGITS];
         row.fingerprint.hex(digits);
         return append_string(column, std::string_view(digits, sizeof digits));
     }},
};

}  // namespace

std::string_view stage_name(ParseStage stage) {
    switch (stage) {
        case ParseStage::input: return INPUT_STAGE;
        case ParseStage::brackets: return "brackets";
        case ParseStage::grammar: return "grammar";
        case ParseStage::operation: return "operator";
        case ParseStage::signal: return "signal";
    }
    // Reached only for a value outside the enum's listed stages.
    return "grammar";
}

const analysis::Options& every_rule() {
    // The lint column keeps no help and no fix.
    static const analysis::Options options = [] {
        analysis::Options o;
        o.suggest = false;
        return o;
    }();
    return options;
}

void check_entry(const Entry& entry, Row& row, Details details) {
    // Only these members are reset. Others keep values from an earlier entry, but every column
    // gates them on outcome or filled.
    row.error.clear();
    row.operators.clear();
    row.lint.clear();
    row.linted = false;
    switch (entry.kind) {
        case Entry::Kind::null: row.outcome = Outcome::null; return;
        case Entry::Kind::not_text:
            row.outcome = Outcome::not_text;
            row.error.assign(entry.value);
            return;
        case Entry::Kind::text: break;
    }
    const ScratchParse parsed(entry.value);
    const auto& alpha = parsed.result;
    // An input-stage parse error marks the text as not_text rather than rejected, so the stage and
    // position columns stay null.
    if (!alpha && alpha.error().stage() == ParseStage::input) {  // parse found it is not UTF-8
        row.outcome = Outcome::not_text;
        row.error = alpha.error().message();
        return;
    }
    if (!alpha) {
        row.outcome = Outcome::rejected;
        row.error = alpha.error().display();
        row.message = alpha.error().message();
        row.at = alpha.error().start();
        // When the parser gives no end position, the end falls back to the start.
        row.end = alpha.error().end().value_or(row.at);
        row.stage = alpha.error().stage();
        return;
    }
    row.outcome = Outcome::accepted;
    // Records which details were computed, so columns for the rest show null.
    row.filled = details;
    if (details.inventory) {
        Alpha::Inventory inventory = alpha->inventory();
        row.operators = std::move(inventory.operators);
        row.fields = std::move(inventory.fields);
    }
    if (details.fingerprint) row.fingerprint = fingerprint(*alpha);
    // Lint runs only when the entry carries options, and `linted` then distinguishes "no findings"
    // from "not linted".
    if (entry.lint != nullptr) {
        row.lint = analysis::lint(*alpha, entry.value, *entry.lint);
        row.linted = true;
    }
}

void result_schema(ArrowSchema* out) {
    ArrowSchemaInit(out);
    // One struct child is created per COLUMNS entry, in the same order that append_row fills them.
    ok(ArrowSchemaSetTypeStruct(out, static_cast<std::int64_t>(std::size(COLUMNS))));
    for (std::size_t i = 0; i < std::size(COLUMNS); ++i) {
        ok(COLUMNS[i].type(out->children[i]));
        ok(ArrowSchemaSetName(out->children[i], COLUMNS[i].name));
    }
}

void append_row(ArrowArray* batch, const Row& row) {
    for (std::size_t i = 0; i < std::size(COLUMNS); ++i) ok(COLUMNS[i].append(batch->children[i], row));
    // Closes the struct row once every column has taken its value.
    ok(ArrowArrayFinishElement(batch));
}

}  // namespace zephlar::batch
