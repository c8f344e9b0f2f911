// The operator catalogue seen from Python: the function operators() and its two read-only record
// classes, Operator and Parameter.
//
// The records hold plain Python values (str, int, tuple, None), made when operators() is called;
// nothing refers back to the native catalogue. The two classes are created once per process, like
// the module's other classes; they and operators() are attributes of the module but not part of
// its __all__.
#include <string>
#include <vector>

#include "operator/operator.h"
#include "operator/signature.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

// ---- Parameter ---------------------------------------------------------------------------------

struct ParameterValue {
    Ref name;
    Ref kind;      // in plain words: "matrix", "positive integer"
    Ref default_;  // str as written in an alpha, or None
    Ref required;  // bool
};

// Each getter returns a new reference to the field it reads. new_parameter never builds a record
// with a null field, so Py_NewRef always gets an object.
PyObject* parameter_name(PyObject* self, void*) noexcept { return Py_NewRef(native_of<ParameterValue>(self).name.get()); }
PyObject* parameter_kind(PyObject* self, void*) noexcept { return Py_NewRef(native_of<ParameterValue>(self).kind.get()); }
PyObject* parameter_default(PyObject* self, void*) noexcept {
    return Py_NewRef(native_of<ParameterValue>(self).default_.get());
}
PyObject* parameter_required(PyObject* self, void*) noexcept {
    return Py_NewRef(native_of<ParameterValue>(self).required.get());
}

// %R formats each field with its own repr, so a default shows as a quoted str or None, and
// required shows as True or False.
PyObject* parameter_repr(PyObject* self) noexcept {
    const ParameterValue& p = native_of<ParameterValue>(self);
    return PyUnicode_FromFormat("Parameter(name=%R, kind=%R, default=%R, required=%R)", p.name.get(), p.kind.get(),
                                p.default_.get(), p.required.get());
}

PyGetSetDef parameter_getset[] = {
    read_only("name", parameter_name),
    read_only("kind", parameter_kind),
    read_only("default", parameter_default),
    read_only("required", parameter_required),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot parameter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ParameterValue>)},
    {Py_tp_getset, parameter_getset},
    {Py_tp_repr, reinterpret_cast<void*>(parameter_repr)},
    {Py_tp_doc, const_cast<char*>("One parameter of an operator: its name, its kind in plain words, and for a keyword "
                                  "parameter its default as written in an alpha (None when required).")},
    {0, nullptr},
};

// ---- Operator ----------------------------------------------------------------------------------

struct OperatorValue {
    // Filled only by new_operator, which returns null instead of building a record when any of
    // these seven fields failed to convert.
    Ref name;
    Ref positional;   // tuple of Parameter
    Ref arity;        // int, or None for two or more
    Ref keywords;     // tuple of Parameter, in declaration order
    Ref result;
    Ref description;
    Ref signature;
};

// One getter serves all seven fields. The member pointer is a template argument, so each
// instantiation is a separate plain function that a PyGetSetDef entry can point to.
template <Ref OperatorValue::* member>
PyObject* operator_get(PyObject* self, void*) noexcept {
    return Py_NewRef((native_of<OperatorValue>(self).*member).get());
}

PyObject* operator_repr(PyObject* self) noexcept {
    // %U needs a str object; signature is always one, made by new_str from signature(op) in
    // new_operator.
    return PyUnicode_FromFormat("<Operator %U>", native_of<OperatorValue>(self).signature.get());
}

PyGetSetDef operator_getset[] = {
    read_only("name", operator_get<&OperatorValue::name>),
    read_only("positional", operator_get<&OperatorValue::positional>),
    read_only("arity", operator_get<&OperatorValue::arity>),
    read_only("keywords", operator_get<&OperatorValue::keywords>),
    read_only("result", operator_get<&OperatorValue::result>),
    read_only("description", operator_get<&OperatorValue::description>),
    read_only("signature", operator_get<&OperatorValue::signature>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot operator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<OperatorValue>)},
    {Py_tp_getset, operator_getset},
    {Py_tp_repr, reinterpret_cast<void*>(operator_repr)},
    {Py_tp_doc, const_cast<char*>("One operator of the catalogue: its name, positional and keyword parameters, "
                                  "arity (None: two or more), result kind, description and signature text.")},
    {0, nullptr},
};

PyType_Spec parameter_spec = record_spec<ParameterValue>("zephlar.Parameter", parameter_slots);
PyType_Spec operator_spec = record_spec<OperatorValue>("zephlar.Operator", operator_slots);

// The two classes, created once per process.
RecordClasses<2> records({&operator_spec, &parameter_spec});
// These values must match the order of the specs handed to records: the operator spec first, then
// the parameter spec.
enum : std::size_t { OPERATOR, PARAMETER };  // their places in `records`

// ---- Building the records ----------------------------------------------------------------------

PyObject* new_parameter(std::string_view name, const std::string& kind, const std::string* default_text,
                        bool required) noexcept {
    // A null default_text becomes None. required is stored as a Python bool, not an int.
    ParameterValue value{Ref(new_str(name)), Ref(new_str(kind)),
                         Ref(default_text ? new_str(*default_text) : Py_NewRef(Py_None)),
                         Ref(PyBool_FromLong(required))};
    // Any failed conversion has left a Python error set, so returning null passes it to the
    // caller.
    if (!value.name || !value.kind || !value.default_ || !value.required) return nullptr;
    return new_record(records[PARAMETER], std::move(value));
}

// Each Ref's reference is released into the tuple, because PyTuple_SET_ITEM steals it, which
// leaves every Ref in items empty. Callers must pass no null items; they ensure this by returning
// at the first null. If PyTuple_New fails, items keep their references.
PyObject* new_tuple(std::vector<Ref>& items) noexcept {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i].release());
    return tuple;
}

PyObject* new_operator(const Operator& op) {
    const std::vector<std::string> names = positional_names(op);
    std::vector<Ref> positional;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A negative arity gives every positional name its kind from params[0]. With arity 2 the
        // names read params[0] and params[1]; with arity -1 and three names, all three read
        // params[0].
        const std::string kind = plain_kind(op.params[op.arity < 0 ? 0 : i]);
        positional.emplace_back(new_parameter(names[i], kind, nullptr, true));
        if (!positional.back()) return nullptr;
    }
    std::vector<Ref> keywords;
    for (const ParamSpec& keyword : op.kw_params) {
        const std::string kind = plain_kind(keyword.kind);
        // A keyword with a default is optional and shows its default as literal_text writes it. A
        // keyword without one is required, and its default is None.
        if (keyword.default_value) {
            const std::string text = literal_text(*keyword.default_value);
            keywords.emplace_back(new_parameter(keyword.name, kind, &text, false));
        } else {
            keywords.emplace_back(new_parameter(keyword.name, kind, nullptr, true));
        }
        if (!keywords.back()) return nullptr;
    }
    // All seven conversions run before any check. A null from new_tuple or new_str is caught by
    // the test below, not here.
    OperatorValue value{Ref(new_str(op.name)),
                        Ref(new_tuple(positional)),
                        Ref(op.arity < 0 ? Py_NewRef(Py_None) : PyLong_FromLong(op.arity)),
                        Ref(new_tuple(keywords)),
                        Ref(new_str(plain_kind(op.result))),
                        Ref(new_str(op.description)),
                        Ref(new_str(signature(op)))};
    if (!value.name || !value.positional || !value.arity || !value.keywords || !value.result || !value.description ||
        !value.signature) {
        return nullptr;
    }
    return new_record(records[OPERATOR], std::move(value));
}

PyObject* operators(PyObject*, PyObject*) noexcept {
    // Makes sure both classes exist before new_record reads records[...]. A negative result means
    // an error is already set.
    if (records.ensure() < 0) return nullptr;
    try {
        const auto all = all_operators();
        // This local vector shadows the global RecordClasses only inside this block. new_operator
        // still reads the global one.
        std::vector<Ref> records;
        records.reserve(all.size());
        for (const Operator* op : all) {
            records.emplace_back(new_operator(*op));
            if (!records.back()) return nullptr;
        }
        // The tuple keeps the order all_operators gives, one record per operator.
        return new_tuple(records);
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

// Returns add_to's result unchanged, so a negative value from it reaches the module's setup.
int add_catalogue_classes(PyObject* module) noexcept { return records.add_to(module); }

// METH_NOARGS: Python rejects any argument, and the second parameter of operators is always null.
const PyMethodDef operators_def = {
    "operators",
    operators,
    METH_NOARGS,
    "operators()\n--\n\nEvery operator of the catalogue, in registration order, as read-only records.",
};

}  // namespace zephlar::python
