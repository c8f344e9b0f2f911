// zephlar.grammar: the language's grammar for constrained decoding (src/complete).
#include "complete/grammar_export.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

// grammar(format, typed=False) -> str
PyObject* grammar(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"format", "typed", nullptr};
    const char* format_name = nullptr;
    int typed = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|p:grammar", const_cast<char**>(keywords), &format_name, &typed)) {
        return nullptr;
    }
    const auto format = complete::grammar_format(format_name);
    if (!format) {
        PyErr_Format(PyExc_ValueError, "grammar() format must be 'gbnf', 'lark' or 'ebnf', not '%s'", format_name);
        return nullptr;
    }
    try {
        return new_str(complete::grammar_text(*format, typed != 0));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

const PyMethodDef grammar_def = {
    "grammar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grammar)), METH_VARARGS | METH_KEYWORDS,
    "grammar(format, typed=False)\n--\n\n"
    "The grammar of alphas as text in `format` ('gbnf', 'lark' or 'ebnf'): start rule `start`\n"
    "(`root` in GBNF). typed=True gives one call rule per catalogue operator with its arity and\n"
    "argument kinds, so that texts drawn from it also pass the operator checks."};

}  // namespace zephlar::python
