// zephlar.grammar: the language's grammar for constrained decoding (src/export); and what may come
// next after the beginning of an alpha (src/complete).
#include "complete/prefix.h"
#include "export/grammar_export.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

// grammar(format, typed=False) -> str
PyObject* grammar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"format", "typed"};
    PyObject* bound[2] = {};
    // Only the first name is required: `format` must be given, and `typed` is left null in `bound`
    // when it is omitted.
    if (!bind("grammar", names, 1, args, nargs, kwnames, bound)) return nullptr;
    const auto format_name = utf8_of(bound[0], "grammar() format");
    if (!format_name) return nullptr;
    // A missing `typed` counts as False; PyObject_IsTrue returns -1 when the object's truth test
    // raises, and that exception is passed on.
    const int typed = bound[1] ? PyObject_IsTrue(bound[1]) : 0;
    if (typed < 0) return nullptr;
    try {
        // An unknown format name gives an empty optional, not an exception, so the ValueError
        // below quotes the caller's own str object through %U.
        const auto format = grammar_export::grammar_format(*format_name);
        if (!format) {
            PyErr_Format(PyExc_ValueError, "grammar() format must be 'gbnf', 'lark' or 'ebnf', not '%U'", bound[0]);
            return nullptr;
        }
        // The grammar text is built even for `typed=False`; the flag only chooses which rule set
        // grammar_text writes out.
        return new_str(grammar_export::grammar_text(*format, typed != 0));
    } catch (...) {
        // These functions are noexcept, so every C++ exception from the grammar or completion code
        // must be turned into a Python exception here before returning null.
        raise_from_cpp_exception();
        return nullptr;
    }
}

// The one argument `prefix` of a function of completion.
std::optional<std::string_view> prefix_of(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"prefix"};
    PyObject* prefix = nullptr;
    // `{&prefix, 1}` is a one-slot span, so the single bound argument lands straight in `prefix`.
    if (!bind(function, names, 1, args, nargs, kwnames, {&prefix, 1})) return std::nullopt;
    // The returned view reads the argument's UTF-8 text, which stays valid while the caller's
    // argument lives, that is, for the whole call.
    return utf8_of(prefix, "prefix");
}

// _complete(prefix) -> (viable, completion or None)
PyObject* complete_prefix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const auto prefix = prefix_of("_complete", args, nargs, kwnames);
    if (!prefix) return nullptr;
    try {
        // An empty optional means the prefix can no longer become an accepted alpha, which gives
        // the tuple (False, None).
        const auto completion = complete::viable_completion(*prefix);
        // Ref owns the new str or the new reference to None, and is null only when new_str failed
        // with an exception set.
        Ref text(completion ? new_str(*completion) : Py_NewRef(Py_None));
        if (!text) return nullptr;
        // PyTuple_Pack takes its own references, so the borrowed Py_True or Py_False is fine and
        // the Ref still drops its reference to the text.
        return PyTuple_Pack(2, completion ? Py_True : Py_False, text.get());
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// _expected(prefix) -> ((kind, text), ...), for a prefix _complete found viable
PyObject* expected_after(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const auto prefix = prefix_of("_expected", args, nargs, kwnames);
    if (!prefix) return nullptr;
    try {
        // expected_of_viable does not check viability again, so the caller must pass a prefix that
        // _complete found viable.
        const std::vector<complete::Upcoming> items = complete::expected_of_viable(*prefix);
        Ref expected(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
        if (!expected) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string_view kind = complete::name(items[i].kind);
            // The "s#" codes take explicit lengths, so neither the kind name nor the text view
            // needs a terminating NUL.
            PyObject* pair = Py_BuildValue("(s#s#)", kind.data(), static_cast<Py_ssize_t>(kind.size()), items[i].text.data(),
                                           static_cast<Py_ssize_t>(items[i].text.size()));
            // On failure the Ref frees the partly filled tuple; its unset slots are still NULL
            // from PyTuple_New, which tuple deallocation allows.
            if (!pair) return nullptr;
            // PyTuple_SET_ITEM steals the pair's reference, so no decref follows.
            PyTuple_SET_ITEM(expected.get(), static_cast<Py_ssize_t>(i), pair);
        }
        return expected.release();
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// _next_token_mask(prefix, vocabulary) -> bytes, one 0 or 1 per token
PyObject* next_token_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"prefix", "vocabulary"};
    PyObject* bound[2] = {};
    if (!bind("_next_token_mask", names, 2, args, nargs, kwnames, bound)) return nullptr;
    const auto prefix = utf8_of(bound[0], "prefix");
    if (!prefix) return nullptr;
    // PySequence_Fast gives a list or tuple for any iterable and raises TypeError with this
    // message when the object is not iterable.
    Ref sequence(PySequence_Fast(bound[1], "vocabulary must be a sequence of str"));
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
            // A token that is not a str raises with this label, and returning here frees every
            // reference taken so far.
            const auto text = utf8_of(token, "every token of the vocabulary");
            if (!text) return nullptr;
            vocabulary.push_back(*text);
        }
        // The prefix is copied into a string this function owns before the interpreter is released
        // for the mask computation.
        const std::string text(*prefix);
        std::vector<bool> mask;
        // run_released returns false only when a Python error has been set, so returning null
        // passes that error on.
        if (!run_released([&] { mask = complete::next_token_mask(text, vocabulary); })) return nullptr;
        // A null source leaves the bytes uninitialised; the loop below writes every one of the
        // `count` bytes.
        Ref out(PyBytes_FromStringAndSize(nullptr, count));
        if (!out) return nullptr;
        char* bytes = PyBytes_AS_STRING(out.get());
        // The mask has one entry per vocabulary token in order, e.g. vocabulary ["a", ")"] with
        // mask {true, false} gives b"\x01\x00".
        for (Py_ssize_t i = 0; i < count; ++i) bytes[i] = mask[static_cast<std::size_t>(i)] ? 1 : 0;
        return out.release();
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

// Each docstring starts with the signature line followed by "--" and a blank line, which CPython
// reads as the function's __text_signature__.
const PyMethodDef complete_def = ZEPHLAR_FUNCTION(
    "_complete", complete_prefix,
    "_complete(prefix)\n--\n\n"
    "(viable, completion): whether the beginning of an alpha can still be accepted, and a\n"
    "continuation parse accepts. Used by zephlar.complete.");

const PyMethodDef expected_def = ZEPHLAR_FUNCTION(
    "_expected", expected_after,
    "_expected(prefix)\n--\n\n"
    "What may come next after the beginning of an alpha that _complete found viable (not confirmed\n"
    "again), as (kind, text) pairs. Used by zephlar.complete.");

const PyMethodDef next_token_mask_def = ZEPHLAR_FUNCTION(
    "_next_token_mask", next_token_mask,
    "_next_token_mask(prefix, vocabulary)\n--\n\n"
    "One byte per token of the vocabulary, 1 when prefix + token can still become an accepted\n"
    "alpha. Used by zephlar.next_token_mask.");

const PyMethodDef grammar_def = ZEPHLAR_FUNCTION(
    "grammar", grammar,
    "grammar(format, typed=False)\n--\n\n"
    "The grammar of alphas as text in `format` ('gbnf', 'lark' or 'ebnf'): start rule `start`\n"
    "(`root` in GBNF). typed=True gives one call rule per catalogue operator with its arity and\n"
    "argument kinds, so that texts drawn from it also pass the operator checks.");

}  // namespace zephlar::python
