// The batch stage's functions of zephlar._stages for `zephlar check` (zephlar/cli_input.py), which
// prints reports, not tables: Python sees only the rows it reports.
//
//   _split_lines(data, first_line, file_start) -> (lines, list)
//       how many lines `data` (bytes: whole lines of a one-alpha-per-line input, the first numbered
//       `first_line`) has, and those that hold an alpha, (number, text), or cannot be decoded,
//       (number, None, column, byte): the column and value of the first byte that decodes to nothing
//   _check_lines(data, first_line, file_start, threads, lint, shown) -> (lines, counts, rows)
//       the same lines checked, and linted with `lint` (compiled options, or None: no lint)
//   _check_report(texts, threads, lints, shown) -> (counts, rows)
//       a sequence of str checked, the i-th linted with lints[i] (compiled options or None)
//
// `threads` is None or a count (0: one per processor). `counts` is (accepted, rejected, lint
// errors, lint warnings, alphas with findings). `rows` are those `shown` asks for (0: none;
// 1: undecodable lines, rejected texts and texts with findings; 2: every row, accepted ones with
// their operators and fields), in input order, each (key, kind, text, detail), the key being the
// line's number or the text's index:
//   (number, "input", None, (column, byte))                           a line that is not UTF-8
//   (key, "rejected", text, (display, line, column, message, end_line, end_column))
//   (key, "accepted", text, (findings, operators, fields))           findings as _lint gives them;
//                                                 operators and fields (a dict by kind) or None
// The work runs with the interpreter released, while the caller's bytes, strs and lint options
// stay alive in the call's arguments.
#include <optional>
#include <vector>

#include "analysis/analysis.h"
#include "batch/batch.h"
#include "batch/lines.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

using batch::Entry;
using batch::Line;
using batch::Row;
using batch::Summary;

bool read_threads(PyObject* value, std::optional<unsigned>& threads) noexcept {
    if (value == Py_None) return true;
    const long count = PyLong_AsLong(value);
    if (count == -1 && PyErr_Occurred()) return false;
    if (count < 0 || count > 65536) {
        PyErr_SetString(PyExc_ValueError, "threads must be None or a count from 0 (one per processor) to 65536");
        return false;
    }
    threads = static_cast<unsigned>(count);
    return true;
}

bool read_shown(PyObject* value, Summary::Shown& shown) noexcept {
    const long level = PyLong_AsLong(value);
    if (level == -1 && PyErr_Occurred()) return false;
    if (level < 0 || level > 2) {
        PyErr_SetString(PyExc_ValueError, "shown must be 0 (no rows), 1 (problems) or 2 (every row)");
        return false;
    }
    shown = static_cast<Summary::Shown>(level);
    return true;
}

// The data of a bytes object, which the caller keeps alive.
std::optional<std::string_view> bytes_of(PyObject* data) noexcept {
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, not '%.100s'", Py_TYPE(data)->tp_name);
        return std::nullopt;
    }
    return std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
}

PyObject* names(const std::vector<std::string>& list) noexcept {
    return new_list(list.size(), [&](std::size_t i) { return new_str(list[i]); });
}

// The report lists every row's operators and fields when it shows every row; it never shows a
// fingerprint, so it never pays for one.
batch::Details inventory_if(bool every_row) { return {.inventory = every_row, .fingerprint = false}; }

PyObject* detail_of(const Row& row) noexcept {
    if (row.outcome == Row::Outcome::rejected) {
        return Py_BuildValue("(NnnNnn)", new_str(row.error), static_cast<Py_ssize_t>(row.at.line),
                             static_cast<Py_ssize_t>(row.at.column), new_str(row.message),
                             static_cast<Py_ssize_t>(row.end.line), static_cast<Py_ssize_t>(row.end.column));
    }
    Ref findings(new_list(row.lint.size(), [&](std::size_t i) { return diagnostic_tuple(row.lint[i]); }));
    if (!findings) return nullptr;
    if (!row.filled.inventory) return Py_BuildValue("(OOO)", findings.get(), Py_None, Py_None);
    return Py_BuildValue("(ON{sNsNsN})", findings.get(), names(row.operators), "matrix", names(row.fields.matrix),
                         "vector", names(row.fields.vector), "group", names(row.fields.group));
}

// The row tuple of a checked text.
PyObject* row_tuple(Py_ssize_t key, std::string_view text, const Row& row) noexcept {
    if (row.outcome != Row::Outcome::rejected && row.outcome != Row::Outcome::accepted) {
        internal_failure("a text of the command line's batch was no text");
        return nullptr;
    }
    Ref detail(detail_of(row));
    if (!detail) return nullptr;
    return Py_BuildValue("(nsNO)", key, row.outcome == Row::Outcome::rejected ? "rejected" : "accepted",
                         new_str(text), detail.get());
}

Py_ssize_t bad_byte(const Line& line) { return static_cast<unsigned char>(line.text[line.bad_byte]); }

PyObject* undecodable_tuple(const Line& line) noexcept {
    return Py_BuildValue("(nsO(nn))", static_cast<Py_ssize_t>(line.number), "input", Py_None,
                         static_cast<Py_ssize_t>(line.bad_column), bad_byte(line));
}

PyObject* counts_tuple(const Summary& s) noexcept {
    return Py_BuildValue("(nnnnn)", static_cast<Py_ssize_t>(s.accepted), static_cast<Py_ssize_t>(s.rejected),
                         static_cast<Py_ssize_t>(s.lint_errors), static_cast<Py_ssize_t>(s.lint_warnings),
                         static_cast<Py_ssize_t>(s.with_findings));
}

// _split_lines(data, first_line, file_start)
PyObject* split_lines(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"data", "first_line", "file_start"};
    PyObject* args[3] = {};
    if (!bind("_split_lines", names, 3, call_args, nargs, kwnames, args)) return nullptr;
    const auto data = bytes_of(args[0]);
    const Py_ssize_t first = data ? PyLong_AsSsize_t(args[1]) : -1;
    const int file_start = first >= 0 ? PyObject_IsTrue(args[2]) : -1;
    if (file_start < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "first_line must be a line number");
        return nullptr;
    }
    try {
        std::vector<Line> lines;
        const std::size_t count = batch::split_lines(*data, static_cast<std::size_t>(first), file_start != 0, lines);
        Ref list(new_list(lines.size(), [&](std::size_t i) -> PyObject* {
            const Line& line = lines[i];
            if (!line.decoded()) {
                return Py_BuildValue("(nOnn)", static_cast<Py_ssize_t>(line.number), Py_None,
                                     static_cast<Py_ssize_t>(line.bad_column), bad_byte(line));
            }
            return Py_BuildValue("(nN)", static_cast<Py_ssize_t>(line.number), new_str(line.text));
        }));
        if (!list) return nullptr;
        return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(count), list.get());
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// _check_lines(data, first_line, file_start, threads, lint, shown)
PyObject* check_lines(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"data", "first_line", "file_start", "threads", "lint", "shown"};
    PyObject* args[6] = {};
    if (!bind("_check_lines", names, 6, call_args, nargs, kwnames, args)) return nullptr;
    const auto data = bytes_of(args[0]);
    if (!data) return nullptr;
    const Py_ssize_t first = PyLong_AsSsize_t(args[1]);
    if (first < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "first_line must be a line number");
        return nullptr;
    }
    const int file_start = PyObject_IsTrue(args[2]);
    std::optional<unsigned> threads;
    Summary::Shown shown{};
    const analysis::Options* lint = nullptr;
    if (file_start < 0 || !read_threads(args[3], threads) || !read_shown(args[5], shown)) return nullptr;
    if (args[4] != Py_None && (lint = lint_options_of(args[4])) == nullptr) return nullptr;
    try {
        std::vector<Line> lines;
        std::size_t count = 0;
        Summary summary;
        const bool done = run_released([&](SignalPoll& poll) {
            count = batch::split_lines(*data, static_cast<std::size_t>(first), file_start != 0, lines);
            std::vector<Entry> entries;
            entries.reserve(lines.size());
            for (const Line& line : lines) {
                if (line.decoded()) entries.push_back(Entry::text(line.text, lint));
            }
            summary = batch::summarize(entries, batch::threads_for(threads, entries.size()), shown,
                                       inventory_if(shown == Summary::Shown::every_row), [&poll] { return poll(); });
        });
        if (!done) return nullptr;
        // The undecodable lines and the rows shown, merged in line order.
        Ref rows(PyList_New(0));
        if (!rows) return nullptr;
        std::size_t entry = 0;
        auto next_row = summary.rows.begin();
        for (const Line& line : lines) {
            Ref item;
            if (!line.decoded()) {
                item = Ref(undecodable_tuple(line));
            } else if (next_row != summary.rows.end() && next_row->first == entry++) {
                item = Ref(row_tuple(static_cast<Py_ssize_t>(line.number), line.text, (next_row++)->second));
            } else {
                continue;
            }
            if (!item || PyList_Append(rows.get(), item.get()) < 0) return nullptr;
        }
        return Py_BuildValue("(nNO)", static_cast<Py_ssize_t>(count), counts_tuple(summary), rows.get());
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// _check_report(texts, threads, lints, shown)
PyObject* check_report(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"texts", "threads", "lints", "shown"};
    PyObject* args[4] = {};
    if (!bind("_check_report", names, 4, call_args, nargs, kwnames, args)) return nullptr;
    // Tuples keep the strs and the options alive, whatever other threads do to the caller's lists.
    Ref texts(PySequence_Tuple(args[0]));
    Ref lints(texts ? PySequence_Tuple(args[2]) : nullptr);
    if (!lints) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(texts.get());
    if (PyTuple_GET_SIZE(lints.get()) != count) {
        PyErr_SetString(PyExc_ValueError, "_check_report: one lint setting per text");
        return nullptr;
    }
    std::optional<unsigned> threads;
    Summary::Shown shown{};
    if (!read_threads(args[1], threads) || !read_shown(args[3], shown)) return nullptr;
    try {
        std::vector<Entry> entries;
        entries.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* text = PyTuple_GET_ITEM(texts.get(), i);
            PyObject* options = PyTuple_GET_ITEM(lints.get(), i);
            const auto utf8 = utf8_of(text, "every text");
            const analysis::Options* lint = options == Py_None || !utf8 ? nullptr : lint_options_of(options);
            if (!utf8 || (options != Py_None && lint == nullptr)) return nullptr;
            entries.push_back(Entry::text(*utf8, lint));
        }
        Summary summary;
        const bool done = run_released([&](SignalPoll& poll) {
            summary = batch::summarize(entries, batch::threads_for(threads, entries.size()), shown,
                                       inventory_if(shown == Summary::Shown::every_row), [&poll] { return poll(); });
        });
        if (!done) return nullptr;
        Ref rows(new_list(summary.rows.size(), [&](std::size_t i) {
            const auto& [index, row] = summary.rows[i];
            return row_tuple(static_cast<Py_ssize_t>(index), entries[index].value, row);
        }));
        if (!rows) return nullptr;
        return Py_BuildValue("(NO)", counts_tuple(summary), rows.get());
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

const PyMethodDef split_lines_def = ZEPHLAR_FUNCTION(
    "_split_lines", split_lines,
    "_split_lines(data, first_line, file_start)\n--\n\nThe alpha and undecodable lines of a block of lines.");
const PyMethodDef check_lines_def = ZEPHLAR_FUNCTION(
    "_check_lines", check_lines,
    "_check_lines(data, first_line, file_start, threads, lint, shown)\n--\n\nChecks a block of lines for a report.");
const PyMethodDef check_report_def = ZEPHLAR_FUNCTION(
    "_check_report", check_report,
    "_check_report(texts, threads, lints, shown)\n--\n\nChecks texts for a report.");

}  // namespace zephlar::python
