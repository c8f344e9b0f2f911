// The extension module zephlar.core: the process-wide class objects, the module's execution
// step, and its entry point.
//
// The classes (python/classes.def) and the enumeration members are created once per process, by
// the first import, and live until the process ends; every later import (another module object, a
// re-import after removing the module from sys.modules) registers the same objects again. Every
// class is immutable, so no caller can change a class under another one.
//
// Interpreters: process-wide classes cannot give each interpreter objects of its own, so the module
// declares that it does not support subinterpreters (Py_mod_multiple_interpreters, 3.12+). Every
// interpreter that checks its extensions (each one with its own GIL, and any other created to
// check) then gets ImportError on import instead of another interpreter's objects. Legacy
// subinterpreters, which share the main interpreter's GIL and allocator and opt out of that check
// (and every subinterpreter on 3.11), import it as before and share the main interpreter's classes.
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "python/module.h"

namespace zephlar::python {

// ---- Errors ------------------------------------------------------------------------------------

Ref take_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Ref();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return Ref(value);
#endif
}

void restore_error(Ref error) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release());
#else
    PyObject* value = error.release();
    PyErr_Restore(Py_NewRef(Py_TYPE(value)), value, PyException_GetTraceback(value));
#endif
}

void internal_failure(const char* text) noexcept {
    Ref cause = take_error();
    PyErr_SetString(PyExc_SystemError, text);
    if (!cause) return;
    Ref failure = take_error();
    PyException_SetContext(failure.get(), Py_NewRef(cause.get()));
    PyException_SetCause(failure.get(), cause.release());
    restore_error(std::move(failure));
}

std::optional<std::string_view> utf8_of(PyObject* object, const char* what) noexcept {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not '%.100s'", what, Py_TYPE(object)->tp_name);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(size));
}

void add_note(const char* note) noexcept {
    Ref error = take_error();
    Ref result(PyObject_CallMethod(error.get(), "add_note", "s", note));
    if (result) restore_error(std::move(error));
}

namespace {

// Sets `value` as the attribute `name` of `object`; false with a Python error set on failure.
bool set_attribute(PyObject* object, const char* name, Ref value) noexcept {
    return value && PyObject_SetAttrString(object, name, value.get()) == 0;
}

}  // namespace

PyObject* raise_parse_error(const ParseError& error) noexcept {
    try {
        Ref text(new_str(error.display()));
        if (!text) return nullptr;
        Ref exception(PyObject_CallOneArg(PyExc_ValueError, text.get()));
        if (!exception) return nullptr;
        const peg::LineColumn start = error.start();
        const peg::LineColumn end = error.end().value_or(start);
        PyObject* raised = exception.get();
        if (!set_attribute(raised, "line", Ref(PyLong_FromSize_t(start.line))) ||
            !set_attribute(raised, "column", Ref(PyLong_FromSize_t(start.column))) ||
            !set_attribute(raised, "end_line", Ref(PyLong_FromSize_t(end.line))) ||
            !set_attribute(raised, "end_column", Ref(PyLong_FromSize_t(end.column))) ||
            !set_attribute(raised, "message", Ref(new_str(error.message())))) {
            return nullptr;
        }
        PyErr_SetObject(PyExc_ValueError, raised);
    } catch (...) {
        raise_from_cpp_exception();
    }
    return nullptr;
}

bool bind(const char* function, std::span<const char* const> names, std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound) noexcept {
    if (static_cast<std::size_t>(nargs) > names.size()) {
        const bool was = nargs == 1;
        if (required == names.size()) {
            // parse's own wording, "takes 1 positional arguments", for every function of the module.
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", function, names.size(),
                         nargs, was ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", function,
                         required, names.size(), nargs, was ? "was" : "were");
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t slot = names.size();
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (PyUnicode_CompareWithASCIIString(keyword, names[j]) == 0) slot = j;
        }
        if (slot == names.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
            return false;
        }
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[slot]);
            return false;
        }
        bound[slot] = args[nargs + k];
    }
    // As the interpreter says it: "f() missing 2 required positional arguments: 'a' and 'b'".
    std::size_t missing = 0;
    for (std::size_t j = 0; j < required; ++j) missing += bound[j] == nullptr;
    if (missing == 0) return true;
    try {
        std::string list;
        std::size_t listed = 0;
        for (std::size_t j = 0; j < required; ++j) {
            if (bound[j] != nullptr) continue;
            if (listed > 0) list += listed + 1 == missing ? (missing > 2 ? ", and " : " and ") : ", ";
            list += "'" + std::string(names[j]) + "'";
            ++listed;
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function, missing,
                     missing == 1 ? "" : "s", list.c_str());
    } catch (...) {
        raise_from_cpp_exception();
    }
    return false;
}

void raise_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        internal_failure(e.what());
    } catch (...) {
        internal_failure("unknown internal failure");
    }
}

void dealloc_bare(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- Classes -----------------------------------------------------------------------------------

namespace {

// One row of python/classes.def.
struct ClassRow {
    const char* type_name;     // "builtins.<name>"
    std::optional<Class> base;  // none for object
    bool open;                 // Python code may derive from it
};

constexpr std::nullopt_t OBJECT = std::nullopt;
constexpr bool OPEN = true;
constexpr bool FINAL = false;

constexpr ClassRow CLASSES[] = {
#define ZEPHLAR_CLASS(name, base, subclassing) {"builtins." #name, base, subclassing},
#include "python/classes.def"
#undef ZEPHLAR_CLASS
};
static_assert(std::size(CLASSES) == CLASS_COUNT);

constexpr std::size_t index(Class c) noexcept { return static_cast<std::size_t>(c); }

// Classes are created in table order, so a base must come before the classes derived from it.
constexpr bool bases_come_first() {
    for (std::size_t i = 0; i < CLASS_COUNT; ++i) {
        if (CLASSES[i].base && index(*CLASSES[i].base) >= i) return false;
    }
    return true;
}
static_assert(bases_come_first());

constexpr std::string_view TYPE_NAME_PREFIX = "builtins.";

std::array<const ClassDef*, CLASS_COUNT> definitions{};  // indexed by Class
std::array<PyTypeObject*, CLASS_COUNT> types{};          // indexed by Class; never released

std::atomic<bool> classes_ready{false};
std::mutex classes_mutex;

const char* bare_name(Class c) noexcept { return CLASSES[index(c)].type_name + TYPE_NAME_PREFIX.size(); }

int collect_definitions() noexcept {
    std::array<const ClassDef*, CLASS_COUNT> found{};
    for (auto family : {alpha_classes(), enum_classes(), constant_classes(), expression_classes()}) {
        for (const ClassDef& definition : family) {
            if (found[index(definition.id)] != nullptr) {
                internal_failure("a class of zephlar.core has two definitions");
                return -1;
            }
            found[index(definition.id)] = &definition;
        }
    }
    for (const ClassDef* definition : found) {
        if (definition == nullptr) {
            internal_failure("a class of zephlar.core has no definition");
            return -1;
        }
    }
    definitions = found;
    return 0;
}

// Immutable once complete: assigning or deleting a class attribute would change the class for
// every user in the process. An enumeration class gets its members first, so it becomes
// immutable only after `create_enum_members`; no other thread can see it before then.
void make_immutable(PyTypeObject* type) noexcept {
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(type);
}

// Creates the type object of `c`; its base has been created before it.
int create_class(Class c) noexcept {
    if (types[index(c)] != nullptr) return 0;
    const ClassRow& row = CLASSES[index(c)];
    const ClassDef& definition = *definitions[index(c)];
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (row.open) flags |= Py_TPFLAGS_BASETYPE;
    PyType_Spec spec = {row.type_name, definition.basicsize, 0, flags, definition.slots};
    PyObject* base = row.base ? reinterpret_cast<PyObject*>(types[index(*row.base)]) : nullptr;
    PyObject* type = PyType_FromSpecWithBases(&spec, base);
    if (type == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "cannot create the class %s", bare_name(c));
        internal_failure(text);
        return -1;
    }
    types[index(c)] = reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

int create_classes() noexcept {
    if (definitions[0] == nullptr && collect_definitions() < 0) return -1;
    for (std::size_t i = 0; i < CLASS_COUNT; ++i) {
        const auto c = static_cast<Class>(i);
        if (create_class(c) < 0) return -1;
        if (PyType_HasFeature(types[i], Py_TPFLAGS_IMMUTABLETYPE)) continue;  // complete already
        if (create_enum_members(c, types[i]) < 0) return -1;
        make_immutable(types[i]);
    }
    return 0;
}

}  // namespace

int ensure_classes() noexcept {
    if (classes_ready.load(std::memory_order_acquire)) return 0;
    const auto guard = lock_detached(classes_mutex);
    if (classes_ready.load(std::memory_order_relaxed)) return 0;
    // A failed attempt keeps what it created; the next import completes the rest.
    if (create_classes() < 0) return -1;
    classes_ready.store(true, std::memory_order_release);
    return 0;
}

PyTypeObject* type_of(Class c) noexcept { return types[index(c)]; }

std::unique_lock<std::mutex> lock_detached(std::mutex& mutex) noexcept {
    PyThreadState* state = PyEval_SaveThread();
    mutex.lock();
    PyEval_RestoreThread(state);
    return std::unique_lock(mutex, std::adopt_lock);
}

std::array<PyModuleDef_Slot, MODULE_SLOTS> module_slots(int (*exec)(PyObject*)) noexcept {
    return {{
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
#ifdef Py_mod_multiple_interpreters
        // The classes are process-wide: another interpreter must not be handed this one's objects.
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
        {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
        {0, nullptr},
    }};
}

// ---- Module ------------------------------------------------------------------------------------

namespace {

// Appends `name` to the module's `__all__` (created when missing) and sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) noexcept {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "the module attribute __all__ is not a list");
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) {
        internal_failure("cannot append a name to __all__");
        return -1;
    }
    return PyObject_SetAttr(module, name, value);
}

int core_exec(PyObject* module) noexcept {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "zephlar.core must be executed on a module object");
        return -1;
    }
    if (ensure_classes() < 0) return -1;
    for (std::size_t i = 0; i < CLASS_COUNT; ++i) {
        Ref name(PyUnicode_FromString(bare_name(static_cast<Class>(i))));
        if (!name || add_to_module(module, name.get(), reinterpret_cast<PyObject*>(types[i])) < 0) return -1;
    }
    Ref parse(new_parse_function(module));
    if (!parse) return -1;
    Ref name(PyObject_GetAttrString(parse.get(), "__name__"));
    if (!name) return -1;
    return add_to_module(module, name.get(), parse.get());
}

std::array<PyModuleDef_Slot, MODULE_SLOTS> core_slots = module_slots(core_exec);

PyModuleDef core_module = {PyModuleDef_HEAD_INIT, "core", "", 0, nullptr, core_slots.data(), nullptr, nullptr, nullptr};

}  // namespace

}  // namespace zephlar::python

PyMODINIT_FUNC PyInit_core() { return PyModuleDef_Init(&zephlar::python::core_module); }
