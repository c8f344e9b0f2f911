// Evaluation seen from Python: _evaluate and _evaluate_batch, wrapped by zephlar/evaluation.py,
// and the buffer that hands a result to numpy without a copy.
//
// A panel arrives as Panel._native() gives it: (dates, instruments, universe or None,
// [(name, kind, payload)]), each array read in place through the buffer protocol and held for as
// long as the native panel views it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/pool.h"
#include "evaluate/evaluate.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

// ---- Values: a result matrix with the buffer protocol ------------------------------------------

struct ValuesData {
    // The result matrix is owned here, so a numpy array made from the buffer keeps this object,
    // and with it the data, alive.
    evaluate::Values values;
    // Shape and strides live in the object because the exported Py_buffer points at these arrays
    // rather than copying them.
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

// Exports a writable two-dimensional float64 view of the matrix in row-major order, with no copy.
int values_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    ValuesData& v = native_of<ValuesData>(self);
    // The view holds its own reference to `self`, which PyBuffer_Release drops, so the matrix
    // outlives every consumer of the view.
    view->obj = Py_NewRef(self);
    view->buf = v.values.data();
    view->len = static_cast<Py_ssize_t>(v.values.bytes());
    view->readonly = 0;
    view->itemsize = sizeof(double);
    // The format, shape and strides are filled in only when the consumer's flags ask for them,
    // following the buffer protocol.
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    view->ndim = 2;
    view->shape = (flags & PyBUF_ND) ? v.shape : nullptr;
    // PyBUF_STRIDES includes the PyBUF_ND bit, so the full flag value is compared; e.g. a 3 x 4
    // panel gives shape {3, 4} and strides {32, 8}.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? v.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// There is nothing to undo per view, because the reference taken in getbuffer is dropped through
// view->obj.
void values_releasebuffer(PyObject*, Py_buffer*) noexcept {}

PyType_Slot values_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ValuesData>)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(values_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(values_releasebuffer)},
    {Py_tp_doc, const_cast<char*>("An evaluated alpha's values, dates x instruments float64, for numpy.asarray.")},
    {0, nullptr},
};

// ---- The batch iterator -------------------------------------------------------------------------

struct PanelView;

// The panel sits behind a unique_ptr so the Batch, which is built from a reference to it, keeps a
// stable address when BatchData is moved into its record; `panel` is declared before `batch`, so
// the batch is destroyed first.
struct BatchData {
    std::unique_ptr<PanelView> panel;
    std::unique_ptr<evaluate::Batch> batch;
    std::vector<evaluate::Placeholder> placeholders;
    // `index` counts results already handed out and `count` is the number of texts added;
    // iteration stops once they meet.
    std::size_t index = 0;
    std::size_t count = 0;
};

// Declared ahead because batch_slots names it before its definition.
PyObject* batch_next(PyObject* self) noexcept;

// Gives the batch's (computed, reused) counters as they stand now, so they grow as iteration
// proceeds.
PyObject* batch_counts(PyObject* self, void*) noexcept {
    const BatchData& b = native_of<BatchData>(self);
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(b.batch->computed()),
                         static_cast<Py_ssize_t>(b.batch->reused()));
}

// The zeroed entry ends the table for CPython.
PyGetSetDef batch_getset[] = {
    read_only("counts", batch_counts),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The object is its own iterator: tp_iter returns self, and batch_next yields one result per call.
PyType_Slot batch_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<BatchData>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(batch_next)},
    {Py_tp_getset, batch_getset},
    {Py_tp_doc, const_cast<char*>("The alphas of a batch, evaluated one at a time in input order: "
                                  "(ok, error, values) each.")},
    {0, nullptr},
};

// Both functions call records.ensure() before new_record, so these types exist before any record
// is made.
PyType_Spec values_spec = record_spec<ValuesData>("zephlar._Values", values_slots);
PyType_Spec batch_spec = record_spec<BatchData>("zephlar._EvaluationBatch", batch_slots);
RecordClasses<2> records({&values_spec, &batch_spec});
// Indexes into `records`, in the same order as the specs passed to it.
enum : std::size_t { VALUES, BATCH };

// ---- Reading a panel ---------------------------------------------------------------------------

// Buffers viewed by a native panel, released (with the interpreter held) when it goes.
struct PanelView {
    std::vector<Py_buffer> buffers;
    std::optional<evaluate::Panel> panel;

    // Copying is deleted because a copy would release every held buffer a second time.
    PanelView() = default;
    PanelView(const PanelView&) = delete;
    PanelView& operator=(const PanelView&) = delete;
    ~PanelView() {
        for (Py_buffer& b : buffers) PyBuffer_Release(&b);
    }

    // A C-contiguous buffer of `count` items of one of `formats` (struct codes), held here.
    const void* hold(PyObject* object, const char* what, std::string_view formats, std::size_t itemsize,
                     std::size_t count) noexcept {
        Py_buffer view;
        // The exporter must give a C-contiguous layout and a format string; if it cannot, the call
        // fails with its own exception.
        if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
        // The view is kept before it is checked, so a rejected buffer is still released by the
        // destructor.
        buffers.push_back(view);
        // A null format means unsigned bytes, as the buffer protocol defines.
        std::string_view format = view.format ? view.format : "B";
        // Only the native and standard byte-order prefixes are stripped: "<d" is accepted as "d",
        // while ">d" fails the single-character check.
        if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@')) format.remove_prefix(1);
        if (static_cast<std::size_t>(view.itemsize) != itemsize || format.size() != 1 ||
            formats.find(format[0]) == std::string_view::npos) {
            PyErr_Format(PyExc_TypeError, "panel %s: expected items of format %s, got '%s'", what,
                         std::string(formats).c_str(), view.format ? view.format : "B");
            return nullptr;
        }
        // The byte length must match exactly; e.g. a 3 x 4 matrix of doubles must be 96 bytes.
        if (static_cast<std::size_t>(view.len) != itemsize * count) {
            PyErr_Format(PyExc_ValueError, "panel %s: expected %zu items, got %zd", what, count,
                         view.len / view.itemsize);
            return nullptr;
        }
        return view.buf;
    }

    bool read(PyObject* native) noexcept {
        Py_ssize_t dates = 0, instruments = 0;
        PyObject* universe = nullptr;
        PyObject* fields = nullptr;
        // The tuple check comes first because PyArg_ParseTuple needs a tuple, and PyErr_Occurred
        // keeps ParseTuple's own message when it is the one that failed.
        if (!PyTuple_Check(native) ||
            !PyArg_ParseTuple(native, "nnOO:panel", &dates, &instruments, &universe, &fields)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "panel: expected the tuple of Panel._native()");
            return false;
        }
        if (dates < 0 || instruments < 0) {
            PyErr_SetString(PyExc_ValueError, "panel: negative shape");
            return false;
        }
        // Every matrix, group and universe buffer must hold exactly this many items; e.g. 250
        // dates by 3000 instruments gives 750000.
        const std::size_t cells = static_cast<std::size_t>(dates) * static_cast<std::size_t>(instruments);
        const std::uint8_t* mask = nullptr;
        if (universe != Py_None) {
            // The universe may be uint8 ('B') or bool ('?'), since both are one byte per cell.
            mask = static_cast<const std::uint8_t*>(hold(universe, "universe", "B?", 1, cells));
            if (mask == nullptr) return false;
        }
        try {
            // The panel keeps the mask pointer, which stays valid because the buffer backing it is
            // held in `buffers`.
            panel.emplace(static_cast<std::size_t>(dates), static_cast<std::size_t>(instruments), mask);
            Ref items(PySequence_Fast(fields, "panel: fields must be a sequence"));
            if (!items) return false;
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
                const char* name = nullptr;
                const char* kind = nullptr;
                PyObject* payload = nullptr;
                // The name and kind pointers read the field tuple's strs, which stay alive because
                // `items` holds the tuple.
                if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "ssO:field", &name, &kind, &payload)) {
                    return false;
                }
                evaluate::Field field;
                const std::string_view k = kind;
                // Matrix and group fields share one layout, dates x instruments doubles, and
                // differ only in the kind they are given.
                if (k == "matrix" || k == "group") {
                    field.kind = k == "matrix" ? evaluate::Field::Kind::Matrix : evaluate::Field::Kind::Group;
                    field.data = static_cast<const double*>(hold(payload, name, "d", sizeof(double), cells));
                    if (field.data == nullptr) return false;
                } else if (k == "vector") {
                    PyObject* offsets = nullptr;
                    PyObject* elements = nullptr;
                    if (!PyArg_ParseTuple(payload, "OO:vector", &offsets, &elements)) return false;
                    field.kind = evaluate::Field::Kind::Vector;
                    field.vector.offsets =
                        static_cast<const std::int64_t*>(hold(offsets, name, "qlL", sizeof(std::int64_t), cells + 1));
                    if (field.vector.offsets == nullptr) return false;
                    // The last offset is the element count, e.g. offsets {0, 2, 5} over 2 cells
                    // mean 5 doubles; with no cells the count is taken as 0.
                    const std::int64_t total = cells == 0 ? 0 : field.vector.offsets[cells];
                    // Panel checks that the offsets never decrease, once, when it is built.
                    if (total < 0 || field.vector.offsets[0] != 0) {
                        PyErr_Format(PyExc_ValueError, "panel %s: vector offsets must start at 0", name);
                        return false;
                    }
                    field.vector.values = static_cast<const double*>(
                        hold(elements, name, "d", sizeof(double), static_cast<std::size_t>(total)));
                    // With zero elements a valid empty buffer may report a null pointer, so only
                    // null together with a pending exception counts as failure.
                    if (field.vector.values == nullptr && PyErr_Occurred()) return false;
                } else {
                    PyErr_Format(PyExc_ValueError, "panel %s: unknown field kind '%s'", name, kind);
                    return false;
                }
                // The field is added only once every buffer it uses has been checked.
                panel->add(name, field);
            }
            return true;
        } catch (...) {
            raise_from_cpp_exception();
            return false;
        }
    }
};

// Missing or None becomes thread_count(0); a negative number is rejected, and PyLong_AsLong
// reporting -1 with an error set means the value was not an int or did not fit.
bool read_threads(PyObject* object, unsigned& threads) noexcept {
    if (object == nullptr || object == Py_None) {
        threads = batch::thread_count(0);
        return true;
    }
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (one per processor) or more");
        return false;
    }
    threads = batch::thread_count(static_cast<unsigned>(value));
    return true;
}

// [(text, field or None, number or None)]
bool read_placeholders(PyObject* object, std::vector<evaluate::Placeholder>& out) noexcept {
    // A missing or None argument means no placeholders.
    if (object == nullptr || object == Py_None) return true;
    Ref items(PySequence_Fast(object, "placeholders must be a sequence"));
    if (!items) return false;
    try {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            const char* text = nullptr;
            PyObject* field = nullptr;
            PyObject* number = nullptr;
            // The text must be a str, while the field and the number are taken as plain objects
            // and checked below.
            if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "sOO:placeholder", &text, &field, &number)) {
                return false;
            }
            evaluate::Placeholder p;
            p.text = text;
            // When a field name is given, the number is ignored; otherwise the number is used and
            // the field stays unset.
            if (field != Py_None) {
                const auto name = utf8_of(field, "a placeholder's field");
                if (!name) return false;
                p.field = *name;
            } else {
                // PyFloat_AsDouble accepts any object with __float__; -1.0 together with a pending
                // error tells a failure apart from a real -1.
                p.number = PyFloat_AsDouble(number);
                if (p.number == -1.0 && PyErr_Occurred()) return false;
                p.is_number = true;
            }
            out.push_back(std::move(p));
        }
        return true;
    } catch (...) {
        raise_from_cpp_exception();
        return false;
    }
}

// Example: a 3 x 4 panel gives shape {3, 4} and strides {4 * 8, 8} = {32, 8} bytes, which is
// row-major order.
PyObject* new_values(evaluate::Values&& values, const evaluate::Panel& panel) noexcept {
    ValuesData data{std::move(values), {}, {}};
    data.shape[0] = static_cast<Py_ssize_t>(panel.dates());
    data.shape[1] = static_cast<Py_ssize_t>(panel.instruments());
    data.strides[0] = static_cast<Py_ssize_t>(panel.instruments() * sizeof(double));
    data.strides[1] = sizeof(double);
    // The Values move into the record, so the new _Values object owns the result memory.
    return new_record(records[VALUES], std::move(data));
}

// (message, line, column, end_line, end_column)
PyObject* error_tuple(const evaluate::EvalError& e) noexcept {
    Ref message(new_str(e.message));
    if (!message) return nullptr;
    // The message and its start and end positions become one tuple instead of a raised exception.
    return Py_BuildValue("(OIIII)", message.get(), e.line, e.column, e.end_line, e.end_column);
}

// ---- The functions -----------------------------------------------------------------------------

// _evaluate(alpha, text, panel, placeholders, threads) -> _Values, or the error's tuple
PyObject* evaluate_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"alpha", "text", "panel", "placeholders", "threads"};
    PyObject* bound[5] = {};
    // Three arguments are required; `placeholders` and `threads` are optional and stay null when
    // omitted.
    if (!bind("_evaluate", names, 3, args, nargs, kwnames, bound) || records.ensure() < 0) return nullptr;
    const Alpha* alpha = alpha_of_object(bound[0]);
    if (alpha == nullptr) {
        PyErr_SetString(PyExc_TypeError, "_evaluate() takes an Alpha");
        return nullptr;
    }
    // A None text is read as an empty string.
    const auto text = bound[1] == Py_None ? std::optional<std::string_view>("") : utf8_of(bound[1], "_evaluate() text");
    if (!text) return nullptr;
    // The panel's buffers are held until this function returns, which covers the released
    // evaluation below.
    PanelView view;
    std::vector<evaluate::Placeholder> placeholders;
    evaluate::Options options;
    if (!view.read(bound[2]) || !read_placeholders(bound[3], placeholders) || !read_threads(bound[4], options.threads)) {
        return nullptr;
    }
    options.placeholders = placeholders;
    std::optional<std::expected<evaluate::Values, evaluate::EvalError>> result;
    const std::string_view source = *text;
    // Evaluation runs with the interpreter released, reading only buffers the PanelView holds and
    // texts owned by the caller's arguments.
    if (!run_released([&] { result.emplace(evaluate::evaluate(*alpha, source, *view.panel, options)); })) return nullptr;
    // An evaluation error is returned as its tuple rather than raised; only argument and system
    // failures raise.
    if (!*result) return error_tuple(result->error());
    return new_values(std::move(**result), *view.panel);
}

// _evaluate_batch(texts, panel, threads, memory_limit) -> an iterator of (ok, error, values)
PyObject* evaluate_batch_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"texts", "panel", "threads", "memory_limit"};
    PyObject* bound[4] = {};
    if (!bind("_evaluate_batch", names, 2, args, nargs, kwnames, bound) || records.ensure() < 0) return nullptr;
    // A tuple, which owns the strs whose texts are read with the interpreter released: a list
    // could lose one to another thread, or to a signal handler run between two texts.
    Ref items(PySequence_Tuple(bound[0]));
    if (!items) return nullptr;
    // The default memory limit is 2 << 30 bytes, which is 2 GiB.
    std::size_t memory_limit = std::size_t{2} << 30;
    if (bound[3] != nullptr && bound[3] != Py_None) {
        // PyLong_AsSize_t raises OverflowError for a negative or oversized value, and signals it
        // by returning size_t(-1).
        memory_limit = PyLong_AsSize_t(bound[3]);
        if (memory_limit == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
    }
    try {
        // BatchData is built locally; on any early return its destructor releases the panel's
        // buffers while the interpreter is still held.
        BatchData data;
        data.panel = std::make_unique<PanelView>();
        evaluate::Options options;
        if (!data.panel->read(bound[1]) || !read_threads(bound[2], options.threads)) return nullptr;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        // Each view reads a str in `items`, so the texts stay valid only while that tuple lives.
        std::vector<std::string_view> texts(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            const auto text = utf8_of(PyTuple_GET_ITEM(items.get(), i), "every text of _evaluate_batch()");
            if (!text) return nullptr;
            texts[static_cast<std::size_t>(i)] = *text;
        }
        // The batch is built from a reference to the panel behind the unique_ptr, which keeps its
        // address when `data` is moved.
        data.batch = std::make_unique<evaluate::Batch>(*data.panel->panel, options, memory_limit);
        data.count = texts.size();
        evaluate::Batch& batch = *data.batch;
        // The texts stay alive while `items` holds them: planned here, before they can go.
        if (!run_released([&](SignalPoll& poll) {
                for (std::string_view text : texts) {
                    // The signal poll runs before each text, so a pending signal can stop the
                    // planning of a long batch between two texts.
                    if (!poll()) return;
                    batch.add(text);
                }
            })) {
            return nullptr;
        }
        // The record takes over the panel and the planned batch, and each call to batch_next then
        // evaluates one alpha.
        return new_record(records[BATCH], std::move(data));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

PyObject* batch_next(PyObject* self) noexcept {
    BatchData& b = native_of<BatchData>(self);
    // Returning null with no exception set tells CPython that the iteration has ended.
    if (b.index >= b.count) return nullptr;
    // The index advances before evaluation, so a call that fails still uses up that text's slot.
    ++b.index;
    std::optional<std::expected<evaluate::Values, evaluate::EvalError>> result;
    evaluate::Batch& batch = *b.batch;
    // batch.next() gives the results in input order, computed with the interpreter released.
    if (!run_released([&] { result.emplace(batch.next()); })) return nullptr;
    if (!*result) {
        Ref error(error_tuple(result->error()));
        if (!error) return nullptr;
        // The "O" format takes its own references, so the borrowed Py_False and Py_None are fine
        // while the Ref drops the error tuple.
        return Py_BuildValue("(OOO)", Py_False, error.get(), Py_None);
    }
    Ref values(new_values(std::move(**result), *b.panel->panel));
    if (!values) return nullptr;
    return Py_BuildValue("(OOO)", Py_True, Py_None, values.get());
}

// _kernels() -> [(operator, family, meaning)], the kernel table in the catalogue's order
PyObject* kernels_function(PyObject*, PyObject*) noexcept {
    const auto rows = evaluate::kernels();
    // new_list calls the lambda for each row; a null return means building the row failed with an
    // exception set.
    return new_list(rows.size(), [&](std::size_t i) -> PyObject* {
        Ref name(new_str(rows[i].name)), family(new_str(evaluate::name(rows[i].family))), meaning(new_str(rows[i].meaning));
        if (!name || !family || !meaning) return nullptr;
        return PyTuple_Pack(3, name.get(), family.get(), meaning.get());
    });
}

}  // namespace

// METH_NOARGS makes CPython reject any argument, and the second parameter is always null.
const PyMethodDef kernels_def = {
    "_kernels", kernels_function, METH_NOARGS,
    "_kernels()\n--\n\nThe kernel table: (operator, family, meaning) per catalogue operator, in its order.",
};

// `alpha` must be a parsed Alpha object, and `text` is its source, or None.
const PyMethodDef evaluate_def = ZEPHLAR_FUNCTION(
    "_evaluate", evaluate_function,
    "_evaluate(alpha, text, panel, placeholders=None, threads=None)\n--\n\nThe values of a parsed alpha on a "
    "panel, or the error's (message, line, column, end_line, end_column).");

// The iterator yields (True, None, values) for a success and (False, error tuple, None) for a
// failure.
const PyMethodDef evaluate_batch_def = ZEPHLAR_FUNCTION(
    "_evaluate_batch", evaluate_batch_function,
    "_evaluate_batch(texts, panel, threads=None, memory_limit=None)\n--\n\nAn iterator over the texts' "
    "(ok, error, values), in input order, each distinct subtree computed once.");

}  // namespace zephlar::python
