// Expression, Constant and the sixteen constant classes.
//
// A constant object copies the payload of the constant it shows; nothing is shared with the tree
// it came from. Zero and One have no classes of their own: they read as the non-negative and
// positive integers 0 and 1.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "python/module.h"

namespace zephlar::python {
namespace {

// Payloads stored inside each instance through Instance<Native>; several classes share one payload
// type and differ only by the class id they are created with.
struct Number {
    double value;
};
struct Signed {
    std::int64_t value;
};
struct Unsigned {
    std::uint64_t value;
};
// Only the smallest and largest allowed values are kept, so the values allowed in between cannot
// be read back from Python.
struct Bounds {
    std::int64_t from;  // smallest allowed value, 0 for an empty set
    std::int64_t to;    // largest allowed value, 0 for an empty set
};
struct Flag {
    bool value;
};
// One byte holds either a Mask or a Driver code, and the getter that reads it decides which
// enumeration it is cast back to.
struct Setting {
    std::uint8_t code;  // Mask or Driver code
};
struct Numbers {
    std::vector<double> values;
};
struct Text {
    std::string value;  // UTF-8
};

// Each getter reads the payload through native_of and builds a new Python object on every access,
// so callers never share state with the constant.
PyObject* number_value(PyObject* self, void*) noexcept { return PyFloat_FromDouble(native_of<Number>(self).value); }
PyObject* signed_value(PyObject* self, void*) noexcept { return PyLong_FromLongLong(native_of<Signed>(self).value); }
PyObject* unsigned_value(PyObject* self, void*) noexcept {
    return PyLong_FromUnsignedLongLong(native_of<Unsigned>(self).value);
}
PyObject* value_from(PyObject* self, void*) noexcept { return PyLong_FromLongLong(native_of<Bounds>(self).from); }
PyObject* value_to(PyObject* self, void*) noexcept { return PyLong_FromLongLong(native_of<Bounds>(self).to); }
PyObject* flag_value(PyObject* self, void*) noexcept { return PyBool_FromLong(native_of<Flag>(self).value); }
// NaN constants carry no payload, so this getter ignores `self` and always returns a fresh quiet
// NaN.
PyObject* nan_value(PyObject*, void*) noexcept { return PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()); }
PyObject* mask_value(PyObject* self, void*) noexcept {
    // The stored byte is cast back to Mask, and mask_member returns a new reference to that code's
    // single shared member object.
    return mask_member(static_cast<Mask>(native_of<Setting>(self).code));
}
PyObject* driver_value(PyObject* self, void*) noexcept {
    return driver_member(static_cast<Driver>(native_of<Setting>(self).code));
}
PyObject* numbers_value(PyObject* self, void*) noexcept {
    const std::vector<double>& values = native_of<Numbers>(self).values;
    // new_list calls the lambda once per index; the list is rebuilt on each access, so changing it
    // does not change the constant.
    return new_list(values.size(), [&](std::size_t i) { return PyFloat_FromDouble(values[i]); });
}
PyObject* text_value(PyObject* self, void*) noexcept { return new_str(native_of<Text>(self).value); }

// Each getset table ends with a zeroed entry, the sentinel CPython uses to find the end of the
// table.
PyGetSetDef number_getset[] = {read_only("value", number_value), {}};
PyGetSetDef signed_getset[] = {read_only("value", signed_value), {}};
PyGetSetDef unsigned_getset[] = {read_only("value", unsigned_value), {}};
PyGetSetDef bounds_getset[] = {read_only("value_from", value_from), read_only("value_to", value_to), {}};
PyGetSetDef flag_getset[] = {read_only("value", flag_value), {}};
PyGetSetDef nan_getset[] = {read_only("value", nan_value), {}};
PyGetSetDef mask_getset[] = {read_only("value", mask_value), {}};
PyGetSetDef driver_getset[] = {read_only("value", driver_value), {}};
PyGetSetDef numbers_getset[] = {read_only("value", numbers_value), {}};
PyGetSetDef text_getset[] = {read_only("value", text_value), {}};

// Expression and Constant have no payload, so their instances are bare objects freed by
// dealloc_bare.
PyType_Slot base_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_bare)},
    {0, nullptr},
};

// A variable template gives one static slot table per payload and getter pair, so each table
// outlives the type built from it.
template <class Native, PyGetSetDef* Getset>
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Native>)},
    {Py_tp_getset, Getset},
    {0, nullptr},
};

// Same as the base slots, but with the `value` getter for NaN constants.
PyType_Slot nan_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_bare)},
    {Py_tp_getset, nan_getset},
    {0, nullptr},
};

// The basic size covers the object header plus the payload, which dealloc<Native> destroys.
template <class Native>
constexpr int size = sizeof(Instance<Native>);

template <class Native, PyGetSetDef* Getset>
constexpr ClassDef constant_class(Class id) {
    return {id, size<Native>, slots<Native, Getset>};
}

// The FloatConstant, NonNegativeFloatConstant, PositiveFloatConstant, RatioConstant and
// RangeConstant classes share the Number layout and getter, and ArrayConstant and SetConstant
// share Numbers; only Expression, Constant and NaNConstant are bare objects.
const ClassDef CONSTANT_CLASSES[] = {
    {Class::Expression, sizeof(PyObject), base_slots},
    {Class::Constant, sizeof(PyObject), base_slots},
    constant_class<Number, number_getset>(Class::FloatConstant),
    constant_class<Number, number_getset>(Class::NonNegativeFloatConstant),
    constant_class<Number, number_getset>(Class::PositiveFloatConstant),
    constant_class<Number, number_getset>(Class::RatioConstant),
    constant_class<Signed, signed_getset>(Class::IntegerConstant),
    constant_class<Unsigned, unsigned_getset>(Class::NonNegativeIntegerConstant),
    constant_class<Unsigned, unsigned_getset>(Class::PositiveIntegerConstant),
    constant_class<Bounds, bounds_getset>(Class::EnumIntegerConstant),
    constant_class<Flag, flag_getset>(Class::BooleanConstant),
    {Class::NaNConstant, sizeof(PyObject), nan_slots},
    constant_class<Setting, mask_getset>(Class::MaskConstant),
    constant_class<Setting, driver_getset>(Class::DriverConstant),
    constant_class<Number, number_getset>(Class::RangeConstant),
    constant_class<Numbers, numbers_getset>(Class::ArrayConstant),
    constant_class<Numbers, numbers_getset>(Class::SetConstant),
    constant_class<Text, text_getset>(Class::StringConstant),
};

// No payload needs constructing, so tp_alloc alone makes the instance; it returns null with an
// exception set when allocation fails.
PyObject* new_nan() noexcept {
    PyTypeObject* type = type_of(Class::NaNConstant);
    return type->tp_alloc(type, 0);
}

}  // namespace

// The span views the static table, so it stays valid for the whole process.
std::span<const ClassDef> constant_classes() noexcept { return CONSTANT_CLASSES; }

PyObject* build_pyconstant(const Constant& constant) noexcept {
    using Kind = Constant::Kind;
    try {
        // Each kind returns from its own case, so control only gets past the switch for a kind
        // value that no case names.
        switch (constant.kind()) {
            case Kind::Float:
                return new_instance(Class::FloatConstant, Number{constant.as_double()});
            case Kind::NonNegativeFloat:
                return new_instance(Class::NonNegativeFloatConstant, Number{constant.as_double()});
            case Kind::PositiveFloat:
                return new_instance(Class::PositiveFloatConstant, Number{constant.as_double()});
            case Kind::Ratio:
                return new_instance(Class::RatioConstant, Number{constant.as_double()});
            case Kind::Integer:
                return new_instance(Class::IntegerConstant, Signed{constant.as_int()});
            case Kind::NonNegativeInteger:
                return new_instance(Class::NonNegativeIntegerConstant, Unsigned{constant.as_uint()});
            case Kind::PositiveInteger:
                return new_instance(Class::PositiveIntegerConstant, Unsigned{constant.as_uint()});
            case Kind::Zero:
                return new_instance(Class::NonNegativeIntegerConstant, Unsigned{0});
            case Kind::One:
                return new_instance(Class::PositiveIntegerConstant, Unsigned{1});
            case Kind::EnumInteger: {
                // Example: a range {3, -1, 7} gives value_from -1 and value_to 7, and an empty
                // range keeps {0, 0}.
                const std::vector<std::int64_t>& range = constant.as_enum().range;
                Bounds bounds{0, 0};
                if (!range.empty()) {
                    auto [smallest, largest] = std::minmax_element(range.begin(), range.end());
                    bounds = Bounds{*smallest, *largest};
                }
                return new_instance(Class::EnumIntegerConstant, std::move(bounds));
            }
            case Kind::Boolean:
                return new_instance(Class::BooleanConstant, Flag{constant.as_bool()});
            case Kind::NaN:
                return new_nan();
            case Kind::Mask:
                // The mask code is narrowed to one byte to fit the Setting payload, and the
                // `value` getter widens it back to Mask.
                return new_instance(Class::MaskConstant, Setting{static_cast<std::uint8_t>(constant.as_mask())});
            case Kind::Driver:
                return new_instance(Class::DriverConstant, Setting{static_cast<std::uint8_t>(constant.as_driver())});
            case Kind::Range:
                return new_instance(Class::RangeConstant, Number{constant.as_double()});
            case Kind::Array:
                return new_instance(Class::ArrayConstant, Numbers{constant.as_list()});
            case Kind::Set:
                return new_instance(Class::SetConstant, Numbers{constant.as_list()});
            case Kind::String:
                return new_instance(Class::StringConstant, Text{constant.as_string()});
        }
    } catch (...) {
        // Exceptions from the `as_` accessors or from building the payload become a Python
        // exception instead of escaping this noexcept function.
        raise_from_cpp_exception();
        return nullptr;
    }
    // Only reached for a kind value outside the enumeration; it reports an internal failure and
    // returns null.
    internal_failure("constant of unknown kind");
    return nullptr;
}

}  // namespace zephlar::python
