// The lint stage's functions of zephlar._stages, the private layer under zephlar.lint:
//
//   _lint_options(fields, enabled, limits) -> capsule   the compiled options, built once per run
//   _lint(input, options, text=None) -> list[tuple]      the diagnostics of a text or an Alpha
//   _lint_rules() -> list[tuple]                         the rules table
//   _measure(input) -> dict[str, float]                  the complexity measures
//
// The Python layer (zephlar/lint.py) turns the tuples into typed records; keeping them plain here
// keeps this file small and the records easy to change.
#include <memory>
#include <string>

#include "analysis/analysis.h"
#include "parser/parser.h"
#include "python/module.h"

namespace zephlar::python {

namespace {

using analysis::Diagnostic;
using analysis::FieldCatalogue;
using analysis::Options;

// PyCapsule_IsValid and PyCapsule_GetPointer check this name, so a capsule built elsewhere is
// rejected by _lint and lint_options_of.
constexpr const char* OPTIONS_CAPSULE = "zephlar.core.LintOptions";

// Heap-allocated and never moved, so options.fields can point at the catalogue beside it for as
// long as the capsule lives.
struct CompiledOptions {
    Options options;
    FieldCatalogue catalogue;  // options.fields points here when a catalogue was given
};

// Runs when the capsule is freed and deletes the object lint_options released to it.
void destroy_options(PyObject* capsule) noexcept {
    delete static_cast<CompiledOptions*>(PyCapsule_GetPointer(capsule, OPTIONS_CAPSULE));
}

// Returns 0, or -1 with a Python error set; kinds other than the three names fall through to
// Symbol, and a false return from catalogue.add becomes a ValueError naming the field and its
// kind.
int fill_catalogue(PyObject* fields, FieldCatalogue& catalogue) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields, &pos, &key, &value)) {
        // Both are checked before utf8_of, so the error describes the mapping rather than just one
        // entry.
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "fields must map names (str) to kinds (str)");
            return -1;
        }
        auto name = utf8_of(key, "a field's name");
        auto kind = utf8_of(value, "a field's kind");
        if (!name || !kind) return -1;
        const ValueKind::Kind k = *kind == "matrix"   ? ValueKind::Kind::Matrix
                                  : *kind == "vector" ? ValueKind::Kind::Vector
                                  : *kind == "group"  ? ValueKind::Kind::Group
                                                      : ValueKind::Kind::Symbol;
        if (!catalogue.add(std::string(*name), k)) {
            PyErr_Format(PyExc_ValueError, "field %R: kind %R is not one of 'matrix', 'vector', 'group'", key, value);
            return -1;
        }
    }
    return 0;
}

// _lint_options(fields: dict[str, str] | None, enabled: list[str], limits: dict[str, float])
PyObject* lint_options(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"fields", "enabled", "limits"};
    PyObject* args[3] = {};
    // With required equal to three, every argument must be given, positionally or by keyword.
    if (!bind("_lint_options", names, 3, call_args, nargs, kwnames, args)) return nullptr;
    // A None `fields` leaves options.fields unset, so no catalogue is used.
    if ((args[0] != Py_None && !PyDict_Check(args[0])) || !PyList_Check(args[1]) || !PyDict_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "_lint_options(fields: dict | None, enabled: list, limits: dict)");
        return nullptr;
    }
    try {
        // The unique_ptr owns the options until the capsule takes them, so every early return
        // frees them.
        auto compiled = std::make_unique<CompiledOptions>();
        if (args[0] != Py_None) {
            if (fill_catalogue(args[0], compiled->catalogue) < 0) return nullptr;
            compiled->options.fields = &compiled->catalogue;
        }
        // Clears every rule first, so only the listed codes are enabled; an empty list disables
        // all rules.
        compiled->options.enabled.reset();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[1]); ++i) {
            PyObject* item = PyList_GET_ITEM(args[1], i);
            auto code = utf8_of(item, "a rule code");
            if (!code) return nullptr;
            // Codes are looked up by find_rule, and the found id is the bit index; an unknown code
            // raises ValueError quoting the list item.
            auto id = analysis::find_rule(*code);
            if (!id) {
                PyErr_Format(PyExc_ValueError, "unknown rule %R", item);
                return nullptr;
            }
            compiled->options.enabled.set(static_cast<std::size_t>(*id));
        }
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(args[2], &pos, &key, &value)) {
            auto measure_name = utf8_of(key, "a limit's name");
            if (!measure_name) return nullptr;
            // Linear scan over the measure names; a key that matches none ends with m equal to
            // MEASURE_COUNT. Measures absent from the dict keep their default limits.
            std::size_t m = 0;
            while (m < analysis::MEASURE_COUNT && analysis::name(static_cast<analysis::Measure>(m)) != *measure_name) ++m;
            if (m == analysis::MEASURE_COUNT) {
                PyErr_Format(PyExc_ValueError, "unknown measure %R", key);
                return nullptr;
            }
            const double limit = PyFloat_AsDouble(value);
            // -1.0 is also a valid limit, so only PyErr_Occurred tells a failed conversion apart.
            if (limit == -1.0 && PyErr_Occurred()) return nullptr;
            compiled->options.limits[m] = limit;
        }
        PyObject* capsule = PyCapsule_New(compiled.get(), OPTIONS_CAPSULE, destroy_options);
        // Ownership passes to the capsule only when it exists; if PyCapsule_New fails, the
        // unique_ptr still deletes the options.
        if (capsule != nullptr) compiled.release();
        return capsule;
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

// The returned pointer stays valid only while the capsule is alive, so the caller must keep a
// reference to it.
const Options* lint_options_of(PyObject* capsule) noexcept {
    if (!PyCapsule_IsValid(capsule, OPTIONS_CAPSULE)) {
        PyErr_SetString(PyExc_TypeError, "expected compiled lint options (Linter._options)");
        return nullptr;
    }
    return &static_cast<const CompiledOptions*>(PyCapsule_GetPointer(capsule, OPTIONS_CAPSULE))->options;
}

namespace {

PyObject* position_tuple(const std::optional<analysis::Location>& where) noexcept {
    // A missing location still yields four items, so every position tuple has the same shape.
    if (!where) return Py_BuildValue("(OOOO)", Py_None, Py_None, Py_None, Py_None);
    return Py_BuildValue("(nnnn)", static_cast<Py_ssize_t>(where->start_at.line),
                         static_cast<Py_ssize_t>(where->start_at.column), static_cast<Py_ssize_t>(where->end_at.line),
                         static_cast<Py_ssize_t>(where->end_at.column));
}

}  // namespace

// Each Ref drops its own reference after Py_BuildValue, whose "O" codes take new ones; an empty
// help and an absent fix both become None.
PyObject* diagnostic_tuple(const Diagnostic& d) noexcept {
    const analysis::Rule& rule = analysis::rule(d.rule);
    Ref where(position_tuple(d.where));
    if (!where) return nullptr;
    Ref fix;
    if (d.fix) {
        Ref fix_where(position_tuple(d.fix->where));
        if (!fix_where) return nullptr;
        Ref replacement(new_str(d.fix->replacement));
        if (!replacement) return nullptr;
        fix = Ref(Py_BuildValue("(OO)", fix_where.get(), replacement.get()));
        if (!fix) return nullptr;
    }
    Ref message(new_str(d.message));
    if (!message) return nullptr;
    Ref help;
    if (!d.help.empty()) {
        help = Ref(new_str(d.help));
        if (!help) return nullptr;
    }
    // The s# codes pass explicit sizes because string_view data need not end in a NUL.
    return Py_BuildValue("(s#s#OOOO)", rule.code.data(), static_cast<Py_ssize_t>(rule.code.size()),
                         analysis::name(rule.severity).data(),
                         static_cast<Py_ssize_t>(analysis::name(rule.severity).size()), where.get(), message.get(),
                         help ? help.get() : Py_None, fix ? fix.get() : Py_None);
}

namespace {

// _lint(input: str | Alpha, options, text=None) -> list[(code, severity, (line, column, end_line, end_column),
//                                                     message, help | None, ((line, ...), replacement) | None)]
// `text`, with an Alpha, is the text it was parsed from, which places the findings.
PyObject* lint(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"input", "options", "text"};
    PyObject* args[3] = {};
    if (!bind("_lint", names, 2, call_args, nargs, kwnames, args)) return nullptr;
    const bool with_text = args[2] != nullptr && args[2] != Py_None;
    // The capsule is checked before the pointer is taken, since PyCapsule_GetPointer on another
    // capsule would fail.
    if (!PyCapsule_IsValid(args[1], OPTIONS_CAPSULE)) {
        PyErr_SetString(PyExc_TypeError, "_lint() options must be compiled lint options");
        return nullptr;
    }
    const auto* compiled = static_cast<const CompiledOptions*>(PyCapsule_GetPointer(args[1], OPTIONS_CAPSULE));
    try {
        std::vector<Diagnostic> found;
        // A str is parsed and linted by lint_text; the `text` argument is used only in the Alpha
        // branch.
        if (PyUnicode_Check(args[0])) {
            auto text = utf8_of(args[0], "input");
            if (!text) return nullptr;
            found = analysis::lint_text(*text, compiled->options);
        } else if (const Alpha* alpha = alpha_of_object(args[0])) {
            std::optional<std::string_view> text;
            // The assignment inside the condition means a non-str `text` returns here with
            // utf8_of's TypeError set.
            if (with_text && !(text = utf8_of(args[2], "text"))) return nullptr;
            found = analysis::lint(*alpha, text, compiled->options);
        } else {
            PyErr_Format(PyExc_TypeError, "lint() takes a str or an Alpha, not '%.100s'", Py_TYPE(args[0])->tp_name);
            return nullptr;
        }
        return new_list(found.size(), [&found](std::size_t i) { return diagnostic_tuple(found[i]); });
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

PyObject* lint_rules(PyObject*, PyObject*) noexcept {
    const auto rules = analysis::all_rules();
    // Each rule becomes a 9-tuple: code, name, severity, measure name or None, example limit,
    // summary, reason, flagged and clean.
    return new_list(rules.size(), [&rules](std::size_t i) -> PyObject* {
        const analysis::Rule& r = rules[i];
        auto text = [](std::string_view s) { return new_str(s); };
        // All fields are built before any is checked; the Refs free those already made if one
        // failed.
        Ref fields[] = {Ref(text(r.code)),    Ref(text(r.name)),   Ref(text(analysis::name(r.severity))),
                        Ref(r.measure == analysis::Measure::NONE ? Py_NewRef(Py_None) : text(analysis::name(r.measure))),
                        Ref(PyFloat_FromDouble(r.example_limit)), Ref(text(r.summary)), Ref(text(r.reason)),
                        Ref(text(r.flagged)), Ref(text(r.clean))};
        Ref tuple(PyTuple_New(std::size(fields)));
        if (!tuple) return nullptr;
        for (std::size_t k = 0; k < std::size(fields); ++k) {
            if (!fields[k]) return nullptr;
            // PyTuple_SET_ITEM steals the reference, hence release; after a mid-loop failure, the
            // tuple's unset slots are NULL, which tuple deallocation skips.
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), fields[k].release());
        }
        return tuple.release();
    });
}

// _measure(input: str | Alpha) -> dict[str, float]; a text parse rejects raises its ValueError.
PyObject* measure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"input"};
    PyObject* input = nullptr;
    if (!bind("_measure", names, 1, args, nargs, kwnames, {&input, 1})) return nullptr;
    try {
        analysis::Measures m;
        if (PyUnicode_Check(input)) {
            auto text = utf8_of(input, "input");
            if (!text) return nullptr;
            // The parse is temporary; a rejected text raises ValueError with position attributes
            // through raise_parse_error.
            const ScratchParse parsed(*text);
            const auto& alpha = parsed.result;
            if (!alpha) return raise_parse_error(alpha.error());
            m = analysis::measure(*alpha, *text);
        } else if (const Alpha* alpha = alpha_of_object(input)) {
            // An Alpha carries no text, so measure gets nullopt.
            m = analysis::measure(*alpha, std::nullopt);
        } else {
            PyErr_Format(PyExc_TypeError, "measure() takes a str or an Alpha, not '%.100s'", Py_TYPE(input)->tp_name);
            return nullptr;
        }
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (std::size_t i = 0; i < analysis::MEASURE_COUNT; ++i) {
            const auto which = static_cast<analysis::Measure>(i);
            // LENGTH is left out for Alpha input, which was measured without text, so its dict has
            // one key fewer.
            if (which == analysis::Measure::LENGTH && !PyUnicode_Check(input)) continue;
            Ref value(PyFloat_FromDouble(m[which]));
            // The std::string copy supplies the NUL terminator that PyDict_SetItemString needs.
            if (!value || PyDict_SetItemString(dict.get(), std::string(analysis::name(which)).c_str(), value.get()) < 0) {
                return nullptr;
            }
        }
        return dict.release();
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

// The "name(...)\n--\n\n" docstring prefix is what CPython reads as __text_signature__ for
// inspect.
const PyMethodDef lint_options_def =
    ZEPHLAR_FUNCTION("_lint_options", lint_options, "_lint_options(fields, enabled, limits)\n--\n\n");
const PyMethodDef lint_def = ZEPHLAR_FUNCTION("_lint", lint, "_lint(input, options, text=None)\n--\n\n");
// METH_NOARGS makes CPython pass NULL as the second argument and reject any arguments before
// lint_rules runs.
const PyMethodDef lint_rules_def = {"_lint_rules", lint_rules, METH_NOARGS, "_lint_rules()\n--\n\n"};
const PyMethodDef measure_def = ZEPHLAR_FUNCTION("_measure", measure, "_measure(input)\n--\n\n");

}  // namespace zephlar::python
