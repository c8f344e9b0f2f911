// The function parse and the classes Alpha and Assignment.
//
// parse is called millions of times on short texts, so it does only what it must: bind its one
// argument, borrow the string's UTF-8 buffer, run the parser, and move the result into the new
// Alpha object itself, with no allocation of its own. Assignment and node objects keep that
// Alpha object alive by a reference to it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parser/parser.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

// ---- Alpha -------------------------------------------------------------------------------------

struct AssignmentValue {
    Ref alpha;             // the Alpha object the assignment belongs to
    std::uint32_t index;  // its place among the alpha's assignments
};

const Alpha& alpha_of(PyObject* self) noexcept { return native_of<Alpha>(self); }

PyObject* new_str_list(const std::vector<std::string>& names) noexcept {
    return new_list(names.size(), [&](std::size_t i) { return new_str(names[i]); });
}

PyObject* assignments(PyObject* self, void*) noexcept {
    return new_list(alpha_of(self).assignments().size(), [&](std::size_t i) {
        return new_instance(Class::Assignment, AssignmentValue{Ref(Py_NewRef(self)), static_cast<std::uint32_t>(i)});
    });
}

PyObject* signal(PyObject* self, void*) noexcept { return build_pyexpression(self, alpha_of(self).signal()); }

PyObject* fields(PyObject* self, void*) noexcept {
    try {
        const AlphaFields summary = alpha_of(self).fields();
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        // Plain keys, not interned ones: interning would churn the interpreter's table of
        // interned strings on every read.
        const std::pair<std::string_view, const std::vector<std::string>*> entries[] = {
            {"matrix", &summary.matrix}, {"vector", &summary.vector}, {"group", &summary.group}};
        for (const auto& [key, names] : entries) {
            Ref name(new_str(key));
            Ref list(new_str_list(*names));
            if (!name || !list || PyDict_SetItem(dict.get(), name.get(), list.get()) < 0) return nullptr;
        }
        return dict.release();
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

PyObject* operators(PyObject* self, void*) noexcept {
    try {
        return new_str_list(alpha_of(self).operators());
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// ---- Assignment --------------------------------------------------------------------------------

const Alpha::Assignment& assignment_of(PyObject* self) noexcept {
    const AssignmentValue& value = native_of<AssignmentValue>(self);
    return alpha_of(value.alpha.get()).assignments()[value.index];
}

PyObject* variable(PyObject* self, void*) noexcept { return new_str(assignment_of(self).variable); }

PyObject* value(PyObject* self, void*) noexcept {
    PyObject* alpha = native_of<AssignmentValue>(self).alpha.get();
    return build_pyexpression(alpha, alpha_of(alpha).value(assignment_of(self)));
}

PyGetSetDef alpha_getset[] = {read_only("assignments", assignments), read_only("signal", signal),
                              read_only("fields", fields), read_only("operators", operators), {}};
PyGetSetDef assignment_getset[] = {read_only("variable", variable), read_only("value", value), {}};

PyType_Slot alpha_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Alpha>)},
    {Py_tp_getset, alpha_getset},
    {0, nullptr},
};
PyType_Slot assignment_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<AssignmentValue>)},
    {Py_tp_getset, assignment_getset},
    {0, nullptr},
};

const ClassDef ALPHA_CLASSES[] = {
    {Class::Alpha, sizeof(Instance<Alpha>), alpha_slots},
    {Class::Assignment, sizeof(Instance<AssignmentValue>), assignment_slots},
};

// ---- parse -------------------------------------------------------------------------------------

[[gnu::cold]] PyObject* not_a_str(PyObject* input) noexcept {
    if (input == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    } else {
        Ref name(PyType_GetQualName(Py_TYPE(input)));
        if (!name) return nullptr;
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", name.get());
    }
    add_note("while processing 'input'");
    return nullptr;
}

// parse(input): the Alpha of the text `input`, or ValueError with the error's display text.
PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"input"};
    // parse(text), the call of every loop over texts, binds without the general binder.
    PyObject* input = nargs == 1 && kwnames == nullptr ? args[0] : nullptr;
    if (input == nullptr && !bind("parse", names, 1, args, nargs, kwnames, {&input, 1})) return nullptr;
    if (!PyUnicode_Check(input)) return not_a_str(input);

    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(input, &size);
    if (data == nullptr) {
        add_note("while processing 'input'");
        return nullptr;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));

    try {
        auto result = zephlar::parse_utf8(text);
        if (!result) return raise_parse_error(result.error());
        return new_instance(Class::Alpha, std::move(*result));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

PyMethodDef parse_def = ZEPHLAR_FUNCTION("parse", parse, "parse(input)\n--\n\n");

}  // namespace

std::span<const ClassDef> alpha_classes() noexcept { return ALPHA_CLASSES; }

const Alpha* alpha_of_object(PyObject* object) noexcept {
    if (!PyObject_TypeCheck(object, type_of(Class::Alpha))) return nullptr;
    return &alpha_of(object);
}

PyObject* new_parse_function(PyObject* module) noexcept {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return nullptr;
    return PyCMethod_New(&parse_def, module, module_name.get(), nullptr);
}

}  // namespace zephlar::python
