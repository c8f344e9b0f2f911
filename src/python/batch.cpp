// The batch stage's functions of zephlar._stages, the private layer under zephlar.check_batch:
//
//   _check_texts(texts, threads, arrow[, columns])   texts: any iterable of str (None: a null row)
//   _check_arrow(source, threads, arrow[, columns])  source: an "arrow_array_stream" capsule, or
//                                                    the pair of "arrow_schema" and "arrow_array"
//                                                    capsules
//
// `threads` is None or a count (0: one per processor); `arrow` chooses the result: an
// "arrow_array_stream" capsule of record batches, or a dict of equal-length lists with the same
// columns. `columns`, for the dict, names the only columns wanted (the command line wants few):
// the others are neither converted nor, for the name lists and lint, computed. Entries are gathered into blocks with the interpreter held; each block is checked with
// it released, touching no Python object, while the block's texts stay alive: str objects held by
// a tuple, Arrow buffers by their arrays.
#include <algorithm>
#include <deque>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

using batch::Entry;
using nanoarrow::UniqueArray;
using nanoarrow::UniqueArrayStream;
using nanoarrow::UniqueArrayView;
using nanoarrow::UniqueSchema;

// Entries gathered before the interpreter is released for them: many chunks, so every thread has
// work, and a bounded share of memory beyond what the caller already holds.
constexpr std::size_t BLOCK_ENTRIES = 16 * batch::CHUNK_ROWS;

// What a call asks for besides its source.
struct Request {
    std::optional<unsigned> threads;   // None: as batch::threads_for decides
    bool arrow = false;                // an Arrow stream capsule, or a dict of lists
    std::vector<std::string> columns;  // the dict's columns; empty: every one
    batch::Details details;            // what of an accepted text is read beyond the verdict
    const analysis::Options* lint = &batch::every_rule();  // null when the lint column is not wanted
};

// Checks `entries` with the interpreter released, stopping between chunks for a signal handler
// that raised. Returns false with a Python error set on failure.
bool check_released(const std::vector<Entry>& entries, unsigned threads, batch::Details details,
                    std::vector<UniqueArray>& batches) noexcept {
    return run_released([&](SignalPoll& poll) {
        batch::check(entries, threads, batches, details, [&poll] { return poll(); });
    });
}

// ---- The result --------------------------------------------------------------------------------

void release_stream_capsule(PyObject* capsule) noexcept {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
}

PyObject* stream_capsule(std::vector<UniqueArray> batches) {
    auto stream = std::make_unique<ArrowArrayStream>();
    stream->release = nullptr;
    batch::to_stream(std::move(batches), stream.get());
    PyObject* capsule = PyCapsule_New(stream.get(), "arrow_array_stream", release_stream_capsule);
    if (capsule != nullptr) stream.release();  // the capsule owns it now
    else if (stream->release != nullptr) stream->release(stream.get());
    return capsule;
}

// The Python value of row `i` of `view` (typed by `schema`): None for a null; bool, int, float or
// str; a list for a list, a dict by child name for a struct. Covers the types of the result columns.
PyObject* value_at(const ArrowSchema* schema, const ArrowArrayView* view, std::int64_t i) noexcept {
    if (ArrowArrayViewIsNull(view, i)) return Py_NewRef(Py_None);
    switch (view->storage_type) {
        case NANOARROW_TYPE_BOOL: return PyBool_FromLong(static_cast<long>(ArrowArrayViewGetIntUnsafe(view, i)));
        case NANOARROW_TYPE_INT8:
        case NANOARROW_TYPE_INT16:
        case NANOARROW_TYPE_INT32:
        case NANOARROW_TYPE_INT64: return PyLong_FromLongLong(ArrowArrayViewGetIntUnsafe(view, i));
        case NANOARROW_TYPE_UINT8:
        case NANOARROW_TYPE_UINT16:
        case NANOARROW_TYPE_UINT32:
        case NANOARROW_TYPE_UINT64: return PyLong_FromUnsignedLongLong(ArrowArrayViewGetUIntUnsafe(view, i));
        case NANOARROW_TYPE_DOUBLE: return PyFloat_FromDouble(ArrowArrayViewGetDoubleUnsafe(view, i));
        case NANOARROW_TYPE_STRING: {
            const ArrowStringView text = ArrowArrayViewGetStringUnsafe(view, i);
            return new_str({text.data, static_cast<std::size_t>(text.size_bytes)});
        }
        case NANOARROW_TYPE_LIST: {
            const std::int64_t first = ArrowArrayViewListChildOffset(view, i);
            const std::int64_t end = ArrowArrayViewListChildOffset(view, i + 1);
            return new_list(static_cast<std::size_t>(end - first), [&](std::size_t k) {
                return value_at(schema->children[0], view->children[0], first + static_cast<std::int64_t>(k));
            });
        }
        case NANOARROW_TYPE_STRUCT: {
            Ref dict(PyDict_New());
            if (!dict) return nullptr;
            for (std::int64_t c = 0; c < view->n_children; ++c) {
                Ref value(value_at(schema->children[c], view->children[c], i));
                if (!value || PyDict_SetItemString(dict.get(), schema->children[c]->name, value.get()) < 0) return nullptr;
            }
            return dict.release();
        }
        default:
            PyErr_Format(PyExc_SystemError, "no Python value for the Arrow type '%s' of a result column", schema->format);
            return nullptr;
    }
}

// The result as a dict of lists, one per column in `wanted` (every column when it is empty), each
// of one item per row.
PyObject* list_columns(const std::vector<UniqueArray>& batches, const std::vector<std::string>& wanted) {
    UniqueSchema schema;
    batch::result_schema(schema.get());
    std::int64_t rows = 0;
    for (const UniqueArray& b : batches) rows += b->length;
    std::vector<Ref> columns;  // null for the columns not wanted
    for (std::int64_t c = 0; c < schema->n_children; ++c) {
        const bool is_wanted = wanted.empty() || std::find(wanted.begin(), wanted.end(), schema->children[c]->name) != wanted.end();
        columns.emplace_back(is_wanted ? PyList_New(static_cast<Py_ssize_t>(rows)) : nullptr);
        if (is_wanted && !columns.back()) return nullptr;
    }
    Py_ssize_t row = 0;
    for (const UniqueArray& b : batches) {
        UniqueArrayView view;
        ArrowError error;
        if (ArrowArrayViewInitFromSchema(view.get(), schema.get(), &error) != NANOARROW_OK ||
            ArrowArrayViewSetArray(view.get(), b.get(), &error) != NANOARROW_OK) {
            internal_failure(error.message);
            return nullptr;
        }
        for (std::int64_t i = 0; i < view->length; ++i, ++row) {
            for (std::int64_t c = 0; c < schema->n_children; ++c) {
                if (!columns[static_cast<std::size_t>(c)]) continue;
                PyObject* value = value_at(schema->children[c], view->children[c], i);
                if (value == nullptr) return nullptr;
                PyList_SET_ITEM(columns[static_cast<std::size_t>(c)].get(), row, value);
            }
        }
    }
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::int64_t c = 0; c < schema->n_children; ++c) {
        if (!columns[static_cast<std::size_t>(c)]) continue;
        if (PyDict_SetItemString(dict.get(), schema->children[c]->name, columns[static_cast<std::size_t>(c)].get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

PyObject* result(std::vector<UniqueArray> batches, const Request& request) {
    return request.arrow ? stream_capsule(std::move(batches)) : list_columns(batches, request.columns);
}

// ---- Arguments ---------------------------------------------------------------------------------

// The arguments, bound in order: the source, threads, arrow and maybe columns; all but the
// source read into `request`. Returns false with a Python error set.
bool read_request(const char* name, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames,
                  std::span<PyObject*, 4> args, Request& request) noexcept {
    static constexpr const char* names[] = {"source", "threads", "arrow", "columns"};
    if (!python::bind(name, names, 3, call_args, nargs, kwnames, args)) return false;
    if (args[1] != Py_None) {
        const long value = PyLong_AsLong(args[1]);
        if (value == -1 && PyErr_Occurred()) return false;
        if (value < 0 || value > 65536) {
            PyErr_SetString(PyExc_ValueError, "threads must be None or a count from 0 (one per processor) to 65536");
            return false;
        }
        request.threads = static_cast<unsigned>(value);
    }
    const int truth = PyObject_IsTrue(args[2]);
    if (truth < 0) return false;
    request.arrow = truth != 0;
    if (args[3] == nullptr || args[3] == Py_None) return true;
    Ref wanted(PySequence_Tuple(args[3]));
    if (!wanted) return false;
    request.details = batch::Details::none();
    request.lint = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(wanted.get()); ++i) {
        const auto column = utf8_of(PyTuple_GET_ITEM(wanted.get(), i), "a column name");
        if (!column) return false;
        const std::string_view c = request.columns.emplace_back(*column);
        request.details.inventory |= c == "operators" || c.ends_with("_fields");
        request.details.fingerprint |= c == "fingerprint";
        if (c == "lint") request.lint = &batch::every_rule();
    }
    return true;
}

// ---- Python strings ----------------------------------------------------------------------------

// The entry of one item: its UTF-8 text (kept in the str object, which the caller keeps alive), a
// null for None, or the text of the exception parse would raise for it, kept in `reasons`.
bool entry_of(PyObject* item, const analysis::Options* lint, std::vector<Entry>& entries,
              std::deque<std::string>& reasons) {
    if (item == Py_None) {
        entries.push_back(Entry::null());
        return true;
    }
    if (!PyUnicode_Check(item)) {
        Ref name(PyType_GetQualName(Py_TYPE(item)));
        if (!name) return false;
        const auto type = utf8_of(name.get(), "a type name");
        if (!type) return false;
        reasons.push_back("'" + std::string(*type) + "' object is not an instance of 'str'");
        entries.push_back(Entry::not_text(reasons.back()));
        return true;
    }
    if (const auto text = utf8_of(item, "a text")) {
        entries.push_back(Entry::text(*text, lint));
        return true;
    }
    // A lone surrogate: the row carries the UnicodeEncodeError's text.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    Ref error = take_error();
    Ref message(PyObject_Str(error.get()));
    if (!message) return false;
    const auto reason = utf8_of(message.get(), "a message");
    if (!reason) return false;
    reasons.emplace_back(*reason);
    entries.push_back(Entry::not_text(reasons.back()));
    return true;
}

// _check_texts(texts, threads, arrow)
PyObject* check_texts(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Request request;
    PyObject* args[4] = {};
    if (!read_request("_check_texts", call_args, nargs, kwnames, args, request)) return nullptr;
    // A tuple of the items keeps every str alive, and the list of them fixed, while the
    // interpreter is released, whatever other threads do to the caller's sequence.
    Ref items(PySequence_Tuple(args[0]));
    if (!items) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    try {
        const unsigned threads = batch::threads_for(request.threads, static_cast<std::size_t>(count));
        std::vector<UniqueArray> batches;
        std::vector<Entry> entries;
        std::deque<std::string> reasons;  // a deque, so the entries' views stay valid as it grows
        for (Py_ssize_t start = 0; start < count; start += static_cast<Py_ssize_t>(BLOCK_ENTRIES)) {
            const Py_ssize_t end = std::min(count, start + static_cast<Py_ssize_t>(BLOCK_ENTRIES));
            entries.clear();
            reasons.clear();
            for (Py_ssize_t i = start; i < end; ++i) {
                if (!entry_of(PyTuple_GET_ITEM(items.get(), i), request.lint, entries, reasons)) return nullptr;
            }
            // A block shorter than the poll's interval never polls: signals are run between blocks too.
            if (!check_released(entries, threads, request.details, batches) || PyErr_CheckSignals() < 0) return nullptr;
        }
        return result(std::move(batches), request);
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// ---- Arrow arrays ------------------------------------------------------------------------------

// Takes the Arrow value out of a capsule of the PyCapsule interface, leaving it released.
template <class Value>
bool take_capsule(PyObject* capsule, const char* name, Value* out) noexcept {
    auto* value = static_cast<Value*>(PyCapsule_GetPointer(capsule, name));
    if (value == nullptr) return false;
    *out = *value;
    value->release = nullptr;
    return true;
}

// Blocks of entries over the arrays of a string column, checked block by block.
class ArrowChecker {
public:
    explicit ArrowChecker(const Request& request) : request_(request) {}

    // Reads the column's type. Returns false with a Python error set when it holds no strings.
    bool set_schema(const ArrowSchema* schema) {
        ArrowSchemaView type;
        ArrowError error;
        if (ArrowSchemaViewInit(&type, schema, &error) != NANOARROW_OK) {
            PyErr_Format(PyExc_ValueError, "cannot read the Arrow schema: %s", error.message);
            return false;
        }
        switch (type.type) {
            case NANOARROW_TYPE_STRING:
            case NANOARROW_TYPE_LARGE_STRING:
            case NANOARROW_TYPE_STRING_VIEW:
            case NANOARROW_TYPE_NA: break;
            default:
                PyErr_Format(PyExc_TypeError, "check_batch takes an Arrow array of strings, not of type '%s'",
                             schema->format);
                return false;
        }
        if (ArrowSchemaDeepCopy(schema, schema_.get()) != NANOARROW_OK) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    // Adds the entries of `array` (taken over); checks the block once it is full.
    bool add(UniqueArray array) {
        UniqueArrayView view;
        ArrowError error;
        if (ArrowArrayViewInitFromSchema(view.get(), schema_.get(), &error) != NANOARROW_OK ||
            ArrowArrayViewSetArray(view.get(), array.get(), &error) != NANOARROW_OK) {
            PyErr_Format(PyExc_ValueError, "cannot read the Arrow array: %s", error.message);
            return false;
        }
        for (std::int64_t i = 0; i < view->length; ++i) {
            if (ArrowArrayViewIsNull(view.get(), i)) {
                entries_.push_back(Entry::null());
            } else {
                const ArrowStringView text = ArrowArrayViewGetStringUnsafe(view.get(), i);
                entries_.push_back(Entry::text({text.data, static_cast<std::size_t>(text.size_bytes)}, request_.lint));
            }
        }
        arrays_.push_back(std::move(array));
        return entries_.size() < BLOCK_ENTRIES || flush();
    }

    // Checks the entries gathered so far and lets their arrays go.
    bool flush() {
        // Without a request, the size of the first block tells a small input from a large one.
        if (!threads_) threads_ = batch::threads_for(request_.threads, entries_.size());
        if (!entries_.empty() && !check_released(entries_, *threads_, request_.details, batches_)) return false;
        if (PyErr_CheckSignals() < 0) return false;
        entries_.clear();
        arrays_.clear();
        return true;
    }

    std::vector<UniqueArray> take_batches() { return std::move(batches_); }

private:
    const Request& request_;
    std::optional<unsigned> threads_;
    UniqueSchema schema_;
    std::vector<UniqueArray> arrays_;  // the arrays whose buffers `entries_` view
    std::vector<Entry> entries_;
    std::vector<UniqueArray> batches_;
};

bool check_stream(PyObject* capsule, ArrowChecker& checker) {
    UniqueArrayStream stream;
    if (!take_capsule(capsule, "arrow_array_stream", stream.get())) return false;
    UniqueSchema schema;
    if (stream->get_schema(stream.get(), schema.get()) != 0) {
        const char* why = stream->get_last_error(stream.get());
        PyErr_Format(PyExc_ValueError, "cannot read the Arrow stream's schema: %s", why ? why : "no reason given");
        return false;
    }
    if (!checker.set_schema(schema.get())) return false;
    for (;;) {
        UniqueArray array;
        if (stream->get_next(stream.get(), array.get()) != 0) {
            const char* why = stream->get_last_error(stream.get());
            PyErr_Format(PyExc_ValueError, "cannot read the Arrow stream: %s", why ? why : "no reason given");
            return false;
        }
        if (array->release == nullptr) return checker.flush();
        if (!checker.add(std::move(array))) return false;
    }
}

bool check_array(PyObject* pair, ArrowChecker& checker) {
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "expected an Arrow stream capsule or a (schema, array) pair of capsules");
        return false;
    }
    UniqueSchema schema;
    UniqueArray array;
    if (!take_capsule(PyTuple_GET_ITEM(pair, 0), "arrow_schema", schema.get()) ||
        !take_capsule(PyTuple_GET_ITEM(pair, 1), "arrow_array", array.get())) {
        return false;
    }
    return checker.set_schema(schema.get()) && checker.add(std::move(array)) && checker.flush();
}

// _check_arrow(source, threads, arrow)
PyObject* check_arrow(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Request request;
    PyObject* args[4] = {};
    if (!read_request("_check_arrow", call_args, nargs, kwnames, args, request)) return nullptr;
    try {
        ArrowChecker checker(request);
        const bool done = PyCapsule_CheckExact(args[0]) ? check_stream(args[0], checker) : check_array(args[0], checker);
        if (!done) return nullptr;
        return result(checker.take_batches(), request);
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// ---- The schema --------------------------------------------------------------------------------

// The type of a result column in the SQL notation of table schemas (boolean, int, string,
// array<...>, struct<name: type, ...>), which the engines' schema languages read.
std::string sql_type(const ArrowSchema* column) {
    const std::string_view format = column->format;
    if (format == "b") return "boolean";
    if (format == "i") return "int";
    if (format == "l") return "bigint";
    if (format == "g") return "double";
    if (format == "u") return "string";
    if (format == "+l") return "array<" + sql_type(column->children[0]) + ">";
    if (format == "+s") {
        std::string text = "struct<";
        for (std::int64_t c = 0; c < column->n_children; ++c) {
            text += (c ? ", " : "") + std::string(column->children[c]->name) + ": " + sql_type(column->children[c]);
        }
        return text + ">";
    }
    throw std::logic_error("no SQL type for the Arrow format '" + std::string(format) + "' of a result column");
}

// _result_columns() -> ((name, type), ...): the result's columns in order, typed as sql_type gives.
PyObject* result_columns(PyObject*, PyObject*) noexcept {
    try {
        UniqueSchema schema;
        batch::result_schema(schema.get());
        Ref columns(PyTuple_New(static_cast<Py_ssize_t>(schema->n_children)));
        if (!columns) return nullptr;
        for (std::int64_t c = 0; c < schema->n_children; ++c) {
            Ref name(new_str(schema->children[c]->name));
            Ref type(name ? new_str(sql_type(schema->children[c])) : nullptr);
            PyObject* pair = type ? PyTuple_Pack(2, name.get(), type.get()) : nullptr;
            if (pair == nullptr) return nullptr;
            PyTuple_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(c), pair);
        }
        return columns.release();
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

const PyMethodDef result_columns_def = {
    "_result_columns", result_columns, METH_NOARGS,
    "_result_columns()\n--\n\nThe result's columns of check_batch, in order, as (name, SQL type) pairs."};
const PyMethodDef check_texts_def = ZEPHLAR_FUNCTION(
    "_check_texts", check_texts,
    "_check_texts(source, threads, arrow, columns=None)\n--\n\nChecks an iterable of str; see zephlar.check_batch.");
const PyMethodDef check_arrow_def = ZEPHLAR_FUNCTION(
    "_check_arrow", check_arrow,
    "_check_arrow(source, threads, arrow, columns=None)\n--\n\nChecks an Arrow string array or stream given by its "
    "capsules; see zephlar.check_batch.");

}  // namespace zephlar::python
