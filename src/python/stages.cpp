// The extension module zephlar._stages: the functions of the stages built on parse (the operator
// catalogue, and what later stages add), beside zephlar.core in the same shared library.
//
// zephlar.core holds exactly its own names, so the stages get a module of their own. It lives in
// core's library, not a second one, so that both see one set of process-wide classes and values:
// a stage may take an Alpha that core made. Python finds no file of this name; the package loads
// it from core's file under the name zephlar._stages (python/zephlar/_native.py), which calls
// PyInit__stages below (several modules in one library, as PEP 489 provides).
#include "python/module.h"

namespace zephlar::python {
namespace {

// One line per function of a stage.
PyMethodDef stages_methods[] = {
    operators_def,
    lint_options_def, lint_def, lint_rules_def, measure_def,
    check_texts_def, check_arrow_def, result_columns_def,
    split_lines_def, check_lines_def, check_report_def,
    tokens_def,
    normalize_def,
    evaluate_def, evaluate_batch_def, kernels_def,
    similarity_def,
    grammar_def,
    complete_def, expected_def, next_token_mask_def,
    simulate_def, simulate_weights_def, pool_correlations_def, max_pool_correlation_def, pool_prepare_def,
    pool_query_def,
    {nullptr, nullptr, 0, nullptr},
};

int stages_exec(PyObject* module) noexcept {
    if (ensure_classes() < 0) return -1;
    if (add_catalogue_classes(module) < 0) return -1;
    return add_normal_classes(module);
}

std::array<PyModuleDef_Slot, MODULE_SLOTS> stages_slots = module_slots(stages_exec);

PyModuleDef stages_module = {
    PyModuleDef_HEAD_INIT, "_stages", "The functions of the stages built on parse.", 0, stages_methods,
    stages_slots.data(), nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zephlar::python

PyMODINIT_FUNC PyInit__stages() { return PyModuleDef_Init(&zephlar::python::stages_module); }
