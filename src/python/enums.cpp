// The enumeration classes BinaryOp, UnaryOp, Driver and Mask.
//
// Each member is one object per process, created with its class and kept until the process ends,
// so `BinaryOp.Add`, the `op` of every addition node and `int`-to-member conversions of code 6 are
// the same object. Members compare equal only to members of their own class, convert to their
// code with `int()`, print as "Class.Member", and are unhashable (the class defines comparison but
// no hash, so CPython sets `__hash__` to None).
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "python/module.h"

namespace zephlar::python {
namespace {

struct Code {
    std::uint8_t value;  // the member code: the tree's operator code, or the constant's setting
};

// Member names in code order, from the tables that define the codes.
constexpr const char* BINARY_OP_NAMES[] = {
#define ZEPHLAR_BINARY(MEMBER, TEXT, POWER) #MEMBER,
#include "ast/operators.def"
};
constexpr const char* UNARY_OP_NAMES[] = {
#define ZEPHLAR_UNARY(MEMBER, TEXT) #MEMBER,
#include "ast/operators.def"
};
constexpr const char* DRIVER_NAMES[] = {
#define ZEPHLAR_DRIVER(MEMBER, WORD) #MEMBER,
#include "field/kinds.def"
};
constexpr const char* MASK_NAMES[] = {
#define ZEPHLAR_MASK(MEMBER, WORD) #MEMBER,
#include "field/kinds.def"
};
static_assert(std::size(DRIVER_NAMES) == DRIVER_COUNT && std::size(MASK_NAMES) == MASK_COUNT);

// One enumeration class: its member names in code order, and the cells that hold its member
// objects once created.
struct Enumeration {
    Class id;
    std::span<const char* const> members;
    PyObject** cells;
};

PyObject* binary_op_cells[std::size(BINARY_OP_NAMES)];
PyObject* unary_op_cells[std::size(UNARY_OP_NAMES)];
PyObject* driver_cells[std::size(DRIVER_NAMES)];
PyObject* mask_cells[std::size(MASK_NAMES)];

constexpr Enumeration ENUMERATIONS[] = {
    {Class::BinaryOp, BINARY_OP_NAMES, binary_op_cells},
    {Class::UnaryOp, UNARY_OP_NAMES, unary_op_cells},
    {Class::Driver, DRIVER_NAMES, driver_cells},
    {Class::Mask, MASK_NAMES, mask_cells},
};

std::uint8_t code_of(PyObject* self) noexcept { return native_of<Code>(self).value; }

PyObject* enum_repr(PyObject* self) noexcept {
    for (const Enumeration& e : ENUMERATIONS) {
        if (type_of(e.id) != Py_TYPE(self)) continue;
        Ref name(PyType_GetName(Py_TYPE(self)));
        if (!name) return nullptr;
        return PyUnicode_FromFormat("%U.%s", name.get(), e.members[code_of(self)]);
    }
    internal_failure("an enumeration member of unknown class");
    return nullptr;
}

PyObject* enum_int(PyObject* self) noexcept { return PyLong_FromUnsignedLong(code_of(self)); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    // Each enumeration class is final, so "an instance of the same class" is "the same type".
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    switch (op) {
        case Py_EQ:
            return PyBool_FromLong(code_of(self) == code_of(other));
        case Py_NE:
            return PyBool_FromLong(code_of(self) != code_of(other));
        default:
            Py_RETURN_NOTIMPLEMENTED;
    }
}

PyType_Slot enum_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Code>)},
    {Py_tp_repr, reinterpret_cast<void*>(enum_repr)},
    {Py_nb_int, reinterpret_cast<void*>(enum_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
    {0, nullptr},
};

template <std::size_t... E>
constexpr std::array<ClassDef, sizeof...(E)> enum_class_defs(std::index_sequence<E...>) {
    return {ClassDef{ENUMERATIONS[E].id, sizeof(Instance<Code>), enum_slots}...};
}
const auto ENUM_CLASSES = enum_class_defs(std::make_index_sequence<std::size(ENUMERATIONS)>());

PyObject* member(const Enumeration& e, std::uint8_t code) noexcept { return Py_NewRef(e.cells[code]); }

}  // namespace

std::span<const ClassDef> enum_classes() noexcept { return ENUM_CLASSES; }

int create_enum_members(Class c, PyTypeObject* type) noexcept {
    for (const Enumeration& e : ENUMERATIONS) {
        if (e.id != c) continue;
        for (std::size_t code = 0; code < e.members.size(); ++code) {
            if (e.cells[code] == nullptr) {
                e.cells[code] = new_instance(c, Code{static_cast<std::uint8_t>(code)});
                if (e.cells[code] == nullptr) return -1;
            }
            if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), e.members[code], e.cells[code]) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

PyObject* binary_op_member(BinaryOp op) noexcept { return member(ENUMERATIONS[0], static_cast<std::uint8_t>(op)); }
PyObject* unary_op_member(UnaryOp op) noexcept { return member(ENUMERATIONS[1], static_cast<std::uint8_t>(op)); }
PyObject* driver_member(Driver driver) noexcept { return member(ENUMERATIONS[2], static_cast<std::uint8_t>(driver)); }
PyObject* mask_member(Mask mask) noexcept { return member(ENUMERATIONS[3], static_cast<std::uint8_t>(mask)); }

}  // namespace zephlar::python
