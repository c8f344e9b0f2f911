// The extension module zephlar.core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int core_exec(PyObject*) { return 0; }

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef core_module = {PyModuleDef_HEAD_INIT, "core", "", 0, nullptr, core_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_core() { return PyModuleDef_Init(&core_module); }
