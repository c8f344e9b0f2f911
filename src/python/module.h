// Internal interface of the extension module zephlar.core: the reference owner, the process-wide
// class objects and enumeration members, and the conversions of tree values into Python objects.
//
// Every object the module hands out is immutable. An Alpha object holds the parsed alpha itself;
// Node and Assignment objects hold a reference to that Alpha object and remember which node (or
// which assignment) they stand for, so reading a child costs O(1) however large the subtree below
// it, and a child stays valid after its parent object is gone. Constant objects copy their payload.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ast/expression.h"
#include "field/field.h"
#include "language/error.h"

namespace zephlar::analysis {
struct Options;
struct Diagnostic;
}  // namespace zephlar::analysis

namespace zephlar::python {

// An owned (strong) reference. Every path that creates a Python object keeps it in a `Ref` until
// the object is handed on with `release()`, so error paths release what they made.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : object_(owned) {}  // takes over a new reference
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// The classes, in the order the module registers them (python/classes.def).
enum class Class : std::uint8_t {
#define ZEPHLAR_CLASS(name, base, subclassing) name,
#include "python/classes.def"
#undef ZEPHLAR_CLASS
};
inline constexpr std::size_t CLASS_COUNT = 0
#define ZEPHLAR_CLASS(name, base, subclassing) +1
#include "python/classes.def"
#undef ZEPHLAR_CLASS
    ;

// Creates every class object and enumeration member, once per process; later calls return at
// once. Safe under concurrent first use. Returns -1 with a Python error set on failure.
int ensure_classes() noexcept;

// The class object of `c`, borrowed. Valid only after `ensure_classes` succeeded, which holds
// wherever an instance of the module exists.
PyTypeObject* type_of(Class c) noexcept;

// A new reference to the one member object of an enumeration class with the given code.
PyObject* binary_op_member(BinaryOp op) noexcept;
PyObject* unary_op_member(UnaryOp op) noexcept;
PyObject* driver_member(Driver driver) noexcept;
PyObject* mask_member(Mask mask) noexcept;

// ---- Class definitions -------------------------------------------------------------------------

// What a family file says about one of its classes: the size of an instance and the slots. The
// name, base and flags come from python/classes.def.
struct ClassDef {
    Class id;
    int basicsize;
    PyType_Slot* slots;
};

// The definitions of each family of classes, in any order.
std::span<const ClassDef> alpha_classes() noexcept;
std::span<const ClassDef> enum_classes() noexcept;
std::span<const ClassDef> constant_classes() noexcept;
std::span<const ClassDef> expression_classes() noexcept;

// Creates the member objects of enumeration class `c` (a no-op for other classes), sets one class
// attribute per member on `type` in code order and keeps the members for the `*_member` lookups.
// `type` is still mutable then; it is made immutable afterwards. Returns -1 with a Python error
// set on failure.
int create_enum_members(Class c, PyTypeObject* type) noexcept;

// ---- Conversions -------------------------------------------------------------------------------

// A new constant object showing `constant`, or NULL with a Python error set.
PyObject* build_pyconstant(const Constant& constant) noexcept;

// A new node object for `node`, which must lie in the tree of the Alpha object `alpha` (borrowed;
// the node object keeps its own reference); constants become constant objects. NULL with a Python
// error set on failure.
PyObject* build_pyexpression(PyObject* alpha, Expr node) noexcept;

// A new Python `str` from UTF-8 text.
inline PyObject* new_str(std::string_view text) noexcept {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// The UTF-8 text of the str `object`, valid while the object lives; nothing with a Python error
// set when it is no str (TypeError naming it `what`) or holds a lone surrogate (UnicodeEncodeError).
// The one reader of text arguments.
std::optional<std::string_view> utf8_of(PyObject* object, const char* what) noexcept;

// A new list of `count` items, the i-th made by `item(i)`: a new reference, or NULL with a Python
// error set, which abandons the list.
template <class Item>
PyObject* new_list(std::size_t count, Item item) noexcept {
    Ref list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* element = item(i);
        if (element == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), element);
    }
    return list.release();
}

// The module function `parse`, bound to `module`.
PyObject* new_parse_function(PyObject* module) noexcept;

// ---- The module zephlar._stages (stages.cpp): the functions of the stages beyond parse ----------
// Its method table and execution step list one entry per stage; each stage defines its own in
// src/python/<stage>.cpp.

extern const PyMethodDef operators_def;  // operators(): the catalogue as records (catalogue.cpp)
// The lint stage (lint.cpp), wrapped by zephlar/lint.py: _lint_options, _lint, _lint_rules, _measure.
extern const PyMethodDef lint_options_def, lint_def, lint_rules_def, measure_def;
// The batch stage (batch.cpp), wrapped by zephlar/batch.py: _check_texts, _check_arrow, the
// schema of their result, _result_columns; and for
// the command line, _split_lines, _check_lines, _check_report.
extern const PyMethodDef check_texts_def, check_arrow_def, result_columns_def;
extern const PyMethodDef split_lines_def, check_lines_def, check_report_def;
// The language's tokens of a text, for the language server (tokens.cpp): _tokens.
extern const PyMethodDef tokens_def;

// The options a capsule of _lint_options holds (alive as long as the capsule), or null with a
// TypeError set when `capsule` is none of them; and a finding as the tuple _lint gives (lint.cpp).
const analysis::Options* lint_options_of(PyObject* capsule) noexcept;
PyObject* diagnostic_tuple(const analysis::Diagnostic& d) noexcept;

// The alpha an Alpha object shows, or null when `object` is not an Alpha.
const Alpha* alpha_of_object(PyObject* object) noexcept;
extern const PyMethodDef grammar_def;    // grammar(format, typed): the grammar exports (complete.cpp)
extern const PyMethodDef complete_def, expected_def, next_token_mask_def;  // what may come next (complete.cpp)

// Sets the record classes of a stage on the module. Returns -1 with a Python error set on failure.
int add_catalogue_classes(PyObject* module) noexcept;  // Operator, Parameter (catalogue.cpp)

// Evaluation (evaluate.cpp), wrapped by zephlar/evaluation.py: _evaluate, _evaluate_batch, _kernels.
extern const PyMethodDef evaluate_def, evaluate_batch_def, kernels_def;

extern const PyMethodDef normalize_def;   // normalize(text_or_alpha, level=2) (normal.cpp)
extern const PyMethodDef similarity_def;  // similarity(alpha, references, level=2) (normal.cpp)
int add_normal_classes(PyObject* module) noexcept;  // NormalForm, SharedSubtree (normal.cpp)

// The simulation (simulate.cpp), wrapped by zephlar/simulation.py (_simulate; _simulate_weights, tests) and
// zephlar/_simulation_pool.py (_pool_correlations, _max_pool_correlation, _pool_prepare, _pool_query).
extern const PyMethodDef simulate_def, simulate_weights_def, pool_correlations_def, max_pool_correlation_def,
    pool_prepare_def, pool_query_def;

// The exception in flight, normalized and taken out of the error indicator (NULL if none), and
// the reverse: makes `error` the exception in flight again.
Ref take_error() noexcept;
void restore_error(Ref error) noexcept;

// Adds `note` to the exception in flight. If adding fails, that failure replaces the exception.
void add_note(const char* note) noexcept;

// Raises what parse raises for a text it rejects: ValueError with the display text as its only
// argument, and the error's place and message as attributes (`line`, `column`, `end_line`,
// `end_column`, `message`), so that nobody has to read them back out of the display text. Lines
// and columns count from 1, columns in characters; an error at a position rather than over a span
// ends where it starts. Returns NULL, for `return raise_parse_error(...)`.
[[gnu::cold]] PyObject* raise_parse_error(const ParseError& error) noexcept;

// Raises SystemError with `text`, chaining the Python error in flight, if any, as its cause.
void internal_failure(const char* text) noexcept;

// Turns the C++ exception being handled into a Python error: MemoryError for an exhausted
// allocator, SystemError with the exception's text for anything else. Call from a catch block.
void raise_from_cpp_exception() noexcept;

// Asked between two blocks of work running with the interpreter released, on the thread that
// released it: whether to go on. At most every INTERVAL it takes the interpreter back for a moment
// to run the signal handlers; once one raises (Ctrl-C: KeyboardInterrupt), it keeps that exception
// for run_released and answers false from then on.
class SignalPoll {
public:
    static constexpr std::chrono::milliseconds INTERVAL{20};

    explicit SignalPoll(PyThreadState*& released) noexcept
        : released_(released), next_(std::chrono::steady_clock::now() + INTERVAL) {}
    SignalPoll(const SignalPoll&) = delete;
    SignalPoll& operator=(const SignalPoll&) = delete;

    bool operator()() noexcept {
        if (raised_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return true;
        next_ = now + INTERVAL;
        PyEval_RestoreThread(released_);
        if (PyErr_CheckSignals() < 0) raised_ = take_error();
        released_ = PyEval_SaveThread();
        return !raised_;
    }

    // The exception a signal handler raised, if any; call with the interpreter held.
    Ref take() noexcept { return std::move(raised_); }

private:
    PyThreadState*& released_;
    std::chrono::steady_clock::time_point next_;
    Ref raised_;
};

// Runs `work` with the interpreter released: the one way the module works without it
// (lock_detached only waits for a lock). Whatever `work` throws is caught inside the released
// region, which takes the interpreter back before the exception becomes a Python error. A `work`
// that takes a SignalPoll& asks it between blocks and stops when it answers false: the signal
// handler's exception is then the result, whatever `work` threw on its way out. Returns true when
// `work` returned; false with a Python error set otherwise.
template <class Work>
bool run_released(Work&& work) noexcept {
    std::exception_ptr failure;
    PyThreadState* released = PyEval_SaveThread();
    SignalPoll poll(released);
    try {
        if constexpr (std::is_invocable_v<Work&, SignalPoll&>) work(poll);
        else work();
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(released);
    if (Ref interrupted = poll.take()) {
        restore_error(std::move(interrupted));
        return false;
    }
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        raise_from_cpp_exception();
    }
    return false;
}

// Binds a fast call's arguments to `names` by position, then by keyword: the one binder of the
// module's functions. Returns false with the interpreter's own TypeError for a surplus, unknown,
// repeated or missing (first `required`) argument.
bool bind(const char* function, std::span<const char* const> names, std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound) noexcept;

// The method entry of a module function: every one is called as a fast call with keywords and
// binds its arguments with `bind`. A macro, so that the entry stays a constant the tables of other
// files can copy before any code runs.
#define ZEPHLAR_FUNCTION(name, function, doc)                                                             \
    PyMethodDef {                                                                                          \
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(                                  \
                  static_cast<PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept>( \
                      function))),                                                                         \
            METH_FASTCALL | METH_KEYWORDS, doc                                                             \
    }

// ---- Object layout ----------------------------------------------------------------------------

// The layout of every instance: the object header followed by the native value it shows.
template <class Native>
struct Instance {
    PyObject_HEAD
    Native native;
};

template <class Native>
Native& native_of(PyObject* self) noexcept {
    return reinterpret_cast<Instance<Native>*>(self)->native;
}

// A new instance of the class `type` taking over `native`. Moving the native value in never
// throws, so callers build (and possibly copy) it beforehand, where an exhausted allocator can be
// caught.
template <class Native>
    requires(!std::is_reference_v<Native> && std::is_nothrow_move_constructible_v<Native>)
PyObject* new_record(PyTypeObject* type, Native&& native) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    std::construct_at(&native_of<Native>(self), std::move(native));
    return self;
}

// The same for one of the module's classes.
template <class Native>
    requires(!std::is_reference_v<Native> && std::is_nothrow_move_constructible_v<Native>)
PyObject* new_instance(Class c, Native&& native) noexcept {
    return new_record(type_of(c), std::move(native));
}

// The deallocator of every class: destroys the native value, frees the memory, and drops the
// instance's reference to its heap type.
template <class Native>
void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&native_of<Native>(self));
    type->tp_free(self);
    Py_DECREF(type);
}

// The deallocator of classes whose instances hold no native value.
void dealloc_bare(PyObject* self) noexcept;

// A read-only attribute without docstring.
inline constexpr PyGetSetDef read_only(const char* name, ::getter get) noexcept {
    return {name, get, nullptr, nullptr, nullptr};
}

// ---- Process-wide classes and modules ----------------------------------------------------------

// Locks `mutex`, waiting for it detached from the interpreter: the thread that holds it may need
// the interpreter (the GIL, or a stop-the-world pause) to finish creating what it guards.
std::unique_lock<std::mutex> lock_detached(std::mutex& mutex) noexcept;

// The type description of a record class, whose instances show a `Native`: made only by the module, immutable.
template <class Native>
constexpr PyType_Spec record_spec(const char* name, PyType_Slot* slots) noexcept {
    return {name, static_cast<int>(sizeof(Instance<Native>)), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
}

// The record classes of a stage (its read-only results, such as Operator and Parameter): heap
// types made from their specs together, once per process on first use, and never released.
template <std::size_t N>
class RecordClasses {
public:
    explicit RecordClasses(std::array<PyType_Spec*, N> specs) noexcept : specs_(specs) {}

    // Creates the classes unless done; safe under concurrent first use. Returns -1 with a Python
    // error set on failure; a later call completes what is missing.
    int ensure() noexcept {
        if (ready_.load(std::memory_order_acquire)) return 0;
        const auto guard = lock_detached(mutex_);
        if (ready_.load(std::memory_order_relaxed)) return 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (types_[i] == nullptr) types_[i] = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(specs_[i]));
            if (types_[i] == nullptr) return -1;
        }
        ready_.store(true, std::memory_order_release);
        return 0;
    }

    // Class `i` (in the order of the specs), borrowed: valid once `ensure` succeeded.
    PyTypeObject* operator[](std::size_t i) const noexcept { return types_[i]; }

    // Creates the classes and sets each on `module` under its name without the package, in order.
    int add_to(PyObject* module) noexcept {
        if (ensure() < 0) return -1;
        for (std::size_t i = 0; i < N; ++i) {
            const char* dot = std::strrchr(specs_[i]->name, '.');
            const char* bare = dot ? dot + 1 : specs_[i]->name;
            if (PyModule_AddObjectRef(module, bare, reinterpret_cast<PyObject*>(types_[i])) < 0) return -1;
        }
        return 0;
    }

private:
    std::array<PyType_Spec*, N> specs_;
    std::array<PyTypeObject*, N> types_{};
    std::atomic<bool> ready_{false};
    std::mutex mutex_;
};

// The slots of each module of this library: its execution step, then what every one declares
// about subinterpreters and the GIL.
inline constexpr std::size_t MODULE_SLOTS = 2
#ifdef Py_mod_multiple_interpreters
                                            + 1
#endif
#ifdef Py_mod_gil
                                            + 1
#endif
    ;
std::array<PyModuleDef_Slot, MODULE_SLOTS> module_slots(int (*exec)(PyObject*)) noexcept;

}  // namespace zephlar::python
