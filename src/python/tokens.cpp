// zephlar._stages._tokens: the language's tokens of a text for the language server, placed by
// character (code point) as Python's str counts them.
#include "language/tokens.h"
#include "peg/text.h"
#include "python/module.h"

namespace zephlar::python {

namespace {

PyObject* tokens_function(PyObject*, PyObject* arg) noexcept {
    char* bytes;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(arg, &bytes, &size) < 0) return nullptr;
    const std::string_view data(bytes, static_cast<std::size_t>(size));
    try {
        const std::vector<tokens::Token> found = tokens::scan(data);
        // Byte offsets to character offsets in one walk: the tokens come in order.
        std::size_t byte = 0, character = 0;
        auto to_character = [&](std::uint32_t offset) {
            for (; byte < offset; ++byte) character += !lexical::is_continuation(data[byte]);
            return static_cast<Py_ssize_t>(character);
        };
        return new_list(found.size(), [&](std::size_t i) -> PyObject* {
            const Py_ssize_t start = to_character(found[i].start);
            const Py_ssize_t end = to_character(found[i].end);
            return Py_BuildValue("(inn)", static_cast<int>(found[i].kind), start, end);
        });
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

const PyMethodDef tokens_def = {
    "_tokens", tokens_function, METH_O,
    "_tokens(data, /)\n--\n\nThe tokens of a UTF-8 text as (kind, start, end), placed by character; kinds "
    "in order: name, number, string, placeholder, comment, punctuation."};

}  // namespace zephlar::python
