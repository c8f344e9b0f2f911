// zephlar.grammar: the language's grammar for constrained decoding (src/export); and what may come
// next after the beginning of an alpha (src/complete).
#include "complete/prefix.h"
#include "export/grammar_export.h"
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
    const auto format = grammar_export::grammar_format(format_name);
    if (!format) {
        PyErr_Format(PyExc_ValueError, "grammar() format must be 'gbnf', 'lark' or 'ebnf', not '%s'", format_name);
        return nullptr;
    }
    try {
        return new_str(grammar_export::grammar_text(*format, typed != 0));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// The UTF-8 text of a str argument, or nothing with TypeError set.
std::optional<std::string_view> utf8_of(PyObject* object, const char* what) noexcept {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(object)->tp_name);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(size));
}

// _complete(prefix) -> (viable, completion or None)
PyObject* complete_prefix(PyObject*, PyObject* arg) noexcept {
    const auto prefix = utf8_of(arg, "prefix");
    if (!prefix) return nullptr;
    try {
        const auto completion = complete::viable_completion(*prefix);
        Ref text(completion ? new_str(*completion) : Py_NewRef(Py_None));
        if (!text) return nullptr;
        return PyTuple_Pack(2, completion ? Py_True : Py_False, text.get());
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// _expected(prefix) -> ((kind, text), ...)
PyObject* expected_after(PyObject*, PyObject* arg) noexcept {
    const auto prefix = utf8_of(arg, "prefix");
    if (!prefix) return nullptr;
    try {
        const std::vector<complete::Expected> items = complete::expected(*prefix);
        Ref expected(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
        if (!expected) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string_view kind = complete::name(items[i].kind);
            PyObject* pair = Py_BuildValue("(s#s#)", kind.data(), static_cast<Py_ssize_t>(kind.size()), items[i].text.data(),
                                           static_cast<Py_ssize_t>(items[i].text.size()));
            if (!pair) return nullptr;
            PyTuple_SET_ITEM(expected.get(), static_cast<Py_ssize_t>(i), pair);
        }
        return expected.release();
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// _next_token_mask(prefix, vocabulary) -> bytes, one 0 or 1 per token
PyObject* next_token_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_next_token_mask(prefix, vocabulary) takes two arguments");
        return nullptr;
    }
    const auto prefix = utf8_of(args[0], "prefix");
    if (!prefix) return nullptr;
    Ref sequence(PySequence_Fast(args[1], "vocabulary must be a sequence of str"));
    if (!sequence) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    try {
        // The tokens' texts stay valid while their objects, held here, live.
        std::vector<Ref> tokens;
        std::vector<std::string_view> vocabulary;
        tokens.reserve(static_cast<std::size_t>(count));
        vocabulary.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* token = PySequence_Fast_GET_ITEM(sequence.get(), i);
            tokens.emplace_back(Py_NewRef(token));
            const auto text = utf8_of(token, "every token of the vocabulary");
            if (!text) return nullptr;
            vocabulary.push_back(*text);
        }
        const std::string text(*prefix);
        std::vector<bool> mask;
        Py_BEGIN_ALLOW_THREADS
        mask = complete::next_token_mask(text, vocabulary);
        Py_END_ALLOW_THREADS
        Ref out(PyBytes_FromStringAndSize(nullptr, count));
        if (!out) return nullptr;
        char* bytes = PyBytes_AS_STRING(out.get());
        for (Py_ssize_t i = 0; i < count; ++i) bytes[i] = mask[static_cast<std::size_t>(i)] ? 1 : 0;
        return out.release();
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

const PyMethodDef complete_def = {
    "_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete_prefix)), METH_O,
    "_complete(prefix)\n--\n\n"
    "(viable, completion): whether the beginning of an alpha can still be accepted, and a\n"
    "continuation parse accepts. Used by zephlar.complete."};

const PyMethodDef expected_def = {
    "_expected", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(expected_after)), METH_O,
    "_expected(prefix)\n--\n\n"
    "What may come next after the beginning of an alpha, as (kind, text) pairs. Used by\n"
    "zephlar.complete."};

const PyMethodDef next_token_mask_def = {
    "_next_token_mask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(next_token_mask)), METH_FASTCALL,
    "_next_token_mask(prefix, vocabulary)\n--\n\n"
    "One byte per token of the vocabulary, 1 when prefix + token can still become an accepted\n"
    "alpha. Used by zephlar.next_token_mask."};

const PyMethodDef grammar_def = {
    "grammar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grammar)), METH_VARARGS | METH_KEYWORDS,
    "grammar(format, typed=False)\n--\n\n"
    "The grammar of alphas as text in `format` ('gbnf', 'lark' or 'ebnf'): start rule `start`\n"
    "(`root` in GBNF). typed=True gives one call rule per catalogue operator with its arity and\n"
    "argument kinds, so that texts drawn from it also pass the operator checks."};

}  // namespace zephlar::python
