// The normal form seen from Python: normalize() and similarity(), and their read-only results,
// NormalForm and SharedSubtree.
//
// Both functions take an alpha as its text or as an Alpha that parse made. A text that parse
// rejects raises exactly what parse raises.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "normal/normal.h"
#include "parser/parser.h"
#include "python/module.h"

namespace zephlar::python {
namespace {

// ---- NormalForm --------------------------------------------------------------------------------

struct NormalFormValue {
    // Each Ref owns a strong reference; dealloc<NormalFormValue> destroys the value, so these are
    // dropped together with the NormalForm object.
    Ref text;
    // A str of Hash128::HEX_DIGITS ASCII characters, written in place by normalize_function after
    // allocation.
    Ref fingerprint;
    std::uint32_t rewrites;  // bit i: rewrite_names()[i] was applied
    // Already checked by read_level to lie in 0..MAX_NORMAL_LEVEL.
    int level;
    // Null when an Alpha object was given; the respell-constant bit is then never added to
    // `rewrites`.
    Ref source;  // the text normalized, when given as one: respell-constant is read from it on demand
};

// Finds the table index of each applied name and sets that bit; a name applied twice sets the same
// bit once. For example, views at table positions 0 and 3 give 0b1001 = 9.
std::uint32_t rewrite_bits(std::span<const std::string_view> applied) {
    const auto names = rewrite_names();
    std::uint32_t bits = 0;
    for (std::string_view name : applied) {
        // The names are the table's own views: compared by address.
        const auto same = [&](std::string_view known) { return known.data() == name.data(); };
        // The distance from the table's start to the matching view is the name's index, and so its
        // bit position.
        bits |= 1u << static_cast<unsigned>(std::find_if(names.begin(), names.end(), same) - names.begin());
    }
    return bits;
}

// Returns a new reference to the stored str, so every read yields the same object.
PyObject* normal_text(PyObject* self, void*) noexcept { return Py_NewRef(native_of<NormalFormValue>(self).text.get()); }
PyObject* normal_fingerprint(PyObject* self, void*) noexcept {
    return Py_NewRef(native_of<NormalFormValue>(self).fingerprint.get());
}
// The bit of respell-constant, which only the text can tell.
std::uint32_t respell_bit() {
    // Unlike rewrite_bits, this matches by content. If "respell-constant" stood at position 2, the
    // result would be 1 << 2 = 4.
    const auto names = rewrite_names();
    return 1u << static_cast<unsigned>(std::find(names.begin(), names.end(), "respell-constant") - names.begin());
}

// Recomputed on each read: the stored bits plus, for a text source, the respell-constant bit.
// Reading it can therefore raise, which is why the repr leaves it out.
PyObject* normal_rewrites(PyObject* self, void*) noexcept {
    const NormalFormValue& v = native_of<NormalFormValue>(self);
    std::uint32_t bits = v.rewrites;
    if (v.source) {
        // The source str is read again as UTF-8; a failure is returned as the getter's error.
        const auto text = utf8_of(v.source.get(), "text");
        if (!text) return nullptr;
        try {
            if (respells_constants(*text)) bits |= respell_bit();
        } catch (...) {
            raise_from_cpp_exception();
            return nullptr;
        }
    }
    // Items are produced in ascending bit order, so the list follows the order of rewrite_names().
    // For bits 0b1010, popcount is 2: the first item is names[1] and rest becomes 0b1000; the
    // second is names[3].
    std::uint32_t rest = bits;
    return new_list(static_cast<std::size_t>(std::popcount(bits)), [&](std::size_t) {
        const auto name = rewrite_names()[static_cast<std::size_t>(std::countr_zero(rest))];
        rest &= rest - 1;
        return new_str(name);
    });
}
// The level the form was computed at, as an int.
PyObject* normal_level(PyObject* self, void*) noexcept { return PyLong_FromLong(native_of<NormalFormValue>(self).level); }

// %R shows the text and fingerprint through their own repr, quoted.
PyObject* normal_repr(PyObject* self) noexcept {
    const NormalFormValue& v = native_of<NormalFormValue>(self);
    return PyUnicode_FromFormat("NormalForm(text=%R, fingerprint=%R, level=%d)", v.text.get(), v.fingerprint.get(),
                                v.level);
}

// The null entry ends the table, as the type machinery expects.
PyGetSetDef normal_getset[] = {
    read_only("text", normal_text),
    read_only("fingerprint", normal_fingerprint),
    read_only("rewrites", normal_rewrites),
    read_only("level", normal_level),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc slot releases the three or four Refs of the value; instances come only from
// new_record.
PyType_Slot normal_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<NormalFormValue>)},
    {Py_tp_getset, normal_getset},
    {Py_tp_repr, reinterpret_cast<void*>(normal_repr)},
    {Py_tp_doc, const_cast<char*>("The normal form of an alpha: its canonical text, the fingerprint of its canonical "
                                  "tree (32 lowercase hex digits), the rewrites applied and the level.")},
    {0, nullptr},
};

// ---- SharedSubtree -----------------------------------------------------------------------------

struct SharedSubtreeValue {
    // Built in similarity_function: the node count of the shared subtree, zero when nothing is
    // shared.
    Ref size;       // int
    // Set to None exactly when size is zero.
    Ref subtree;    // str, or None when nothing is shared
    Ref reference;  // int, or None
};

// One getter per field, chosen by the member pointer given as a template argument.
template <Ref SharedSubtreeValue::* member>
PyObject* shared_get(PyObject* self, void*) noexcept {
    return Py_NewRef((native_of<SharedSubtreeValue>(self).*member).get());
}

// All three fields are Python objects, so %R formats each of them, including None.
PyObject* shared_repr(PyObject* self) noexcept {
    const SharedSubtreeValue& v = native_of<SharedSubtreeValue>(self);
    return PyUnicode_FromFormat("SharedSubtree(size=%R, subtree=%R, reference=%R)", v.size.get(), v.subtree.get(),
                                v.reference.get());
}

PyGetSetDef shared_getset[] = {
    read_only("size", shared_get<&SharedSubtreeValue::size>),
    read_only("subtree", shared_get<&SharedSubtreeValue::subtree>),
    read_only("reference", shared_get<&SharedSubtreeValue::reference>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot shared_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<SharedSubtreeValue>)},
    {Py_tp_getset, shared_getset},
    {Py_tp_repr, reinterpret_cast<void*>(shared_repr)},
    {Py_tp_doc, const_cast<char*>("The largest subtree an alpha shares with a set of references: its size in nodes, "
                                  "its canonical text and the index of the first reference holding it.")},
    {0, nullptr},
};

// record_spec marks both classes immutable and not instantiable from Python, so only this file
// creates instances.
PyType_Spec normal_spec = record_spec<NormalFormValue>("zephlar.NormalForm", normal_slots);
PyType_Spec shared_spec = record_spec<SharedSubtreeValue>("zephlar.SharedSubtree", shared_slots);

// The two classes, created once per process.
RecordClasses<2> records({&normal_spec, &shared_spec});
// These indices must match the order of the specs passed to `records` just above.
enum : std::size_t { NORMAL_FORM, SHARED_SUBTREE };  // their places in `records`

// ---- Arguments ---------------------------------------------------------------------------------

// An alpha given as text (parsed here, its storage recycled when done) or as an Alpha object
// (borrowed).
struct AlphaArgument {
    // Engaged only for text input. `alpha` then points into it, so the AlphaArgument must outlive
    // every use of that pointer.
    std::optional<ScratchParse> parsed;
    const Alpha* alpha = nullptr;
};

// A str is parsed here; any other object must be an Alpha. A rejected text raises exactly what
// parse raises, and any other type raises TypeError naming `function`.
bool read_alpha(const char* function, PyObject* object, AlphaArgument& out) noexcept {
    if (PyUnicode_Check(object)) {
        const auto text = utf8_of(object, "alpha");
        if (!text) return false;
        try {
            // emplace builds the ScratchParse from the text; its `result` holds either the alpha
            // or the parse error.
            const auto& result = out.parsed.emplace(*text).result;
            if (!result) {
                raise_parse_error(result.error());
                return false;
            }
            out.alpha = &*result;
            return true;
        } catch (...) {
            raise_from_cpp_exception();
            return false;
        }
    }
    out.alpha = alpha_of_object(object);
    if (out.alpha == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() takes an alpha as str or Alpha, not '%s'", function,
                     Py_TYPE(object)->tp_name);
        return false;
    }
    return true;
}

// An omitted argument arrives as null and leaves the caller's default untouched.
bool read_level(const char* function, PyObject* object, int& level) noexcept {
    if (object == nullptr) return true;
    // bool is an int subclass but is refused here: level=True raises TypeError.
    if (!PyLong_Check(object) || PyBool_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s() level must be an int, not '%s'", function, Py_TYPE(object)->tp_name);
        return false;
    }
    const long value = PyLong_AsLong(object);
    // -1 with an error set is an out-of-range value such as 2**100; its OverflowError propagates.
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > MAX_NORMAL_LEVEL) {
        PyErr_Format(PyExc_ValueError, "%s() level must be 0, 1, 2 or 3, not %ld", function, value);
        return false;
    }
    level = static_cast<int>(value);
    return true;
}

// ---- normalize and similarity ------------------------------------------------------------------

PyObject* normalize_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"text_or_alpha", "level"};
    PyObject* bound[2] = {nullptr, nullptr};
    int level = DEFAULT_NORMAL_LEVEL;
    AlphaArgument alpha;
    // Arguments are checked before the text is parsed, so a bad level is reported even for an
    // unparsable text. The classes are ensured before any work is done.
    if (!bind("normalize", names, 1, args, nargs, kwnames, bound) || !read_level("normalize", bound[1], level) ||
        records.ensure() < 0 || !read_alpha("normalize", bound[0], alpha)) {
        return nullptr;
    }
    try {
        const NormalForm& form = normalize_reusing(*alpha.alpha, level);
        // PyUnicode_New with maximum 127 yields a compact ASCII str, one byte per character, whose
        // buffer is filled below. The source str is kept only when text was given.
        NormalFormValue value{Ref(new_str(form.text)), Ref(PyUnicode_New(Hash128::HEX_DIGITS, 127)),
                              rewrite_bits(form.rewrites), level,
                              Ref(PyUnicode_Check(bound[0]) ? Py_NewRef(bound[0]) : nullptr)};
        // Either allocation failing leaves its Python error set; the Refs in `value` release
        // whatever was made.
        if (!value.text || !value.fingerprint) return nullptr;
        form.fingerprint.hex(static_cast<char*>(PyUnicode_DATA(value.fingerprint.get())));
        // If allocation fails here, `value` still owns its Refs and drops them.
        return new_record(records[NORMAL_FORM], std::move(value));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

PyObject* similarity_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"alpha", "references", "level"};
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    int level = DEFAULT_NORMAL_LEVEL;
    AlphaArgument alpha;
    if (!bind("similarity", names, 2, args, nargs, kwnames, bound) || !read_level("similarity", bound[2], level) ||
        records.ensure() < 0 || !read_alpha("similarity", bound[0], alpha)) {
        return nullptr;
    }
    // One text (or Alpha) is one reference, not a sequence of one-character references.
    const bool one = PyUnicode_Check(bound[1]) || alpha_of_object(bound[1]) != nullptr;
    Ref items(one ? PyTuple_Pack(1, bound[1])
                                        : PySequence_Fast(bound[1], "similarity() references must be an iterable of str or Alpha"));
    if (!items) return nullptr;
    try {
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        // Sized once and never resized, so the pointers taken into its elements stay valid.
        // `items` keeps borrowed Alpha objects alive meanwhile.
        std::vector<AlphaArgument> references(static_cast<std::size_t>(count));
        std::vector<const Alpha*> pointers;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!read_alpha("similarity", PySequence_Fast_GET_ITEM(items.get(), i), references[static_cast<std::size_t>(i)])) {
                char note[64];
                // For example "while processing references[2]", added to the error that read_alpha
                // raised.
                std::snprintf(note, sizeof note, "while processing references[%zd]", i);
                add_note(note);
                return nullptr;
            }
            pointers.push_back(references[static_cast<std::size_t>(i)].alpha);
        }
        const SharedSubtree shared = largest_shared_subtree(*alpha.alpha, pointers, level);
        // A size of zero makes both the subtree and the reference None.
        SharedSubtreeValue value{
            Ref(PyLong_FromUnsignedLong(shared.size)),
            Ref(shared.size ? new_str(shared.text) : Py_NewRef(Py_None)),
            Ref(shared.size ? PyLong_FromSize_t(shared.reference) : Py_NewRef(Py_None)),
        };
        if (!value.size || !value.subtree || !value.reference) return nullptr;
        return new_record(records[SHARED_SUBTREE], std::move(value));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace

// Creates both classes if needed, then sets NormalForm and SharedSubtree on `module`.
int add_normal_classes(PyObject* module) noexcept { return records.add_to(module); }

// Built by the macro as a constant, so the _stages method table can copy it.
const PyMethodDef normalize_def = ZEPHLAR_FUNCTION(
    "normalize", normalize_function,
    "normalize(text_or_alpha, level=2)\n--\n\nThe normal form of an alpha at level 0 to 3: canonical text, "
    "fingerprint and the rewrites applied. Raises ValueError as parse does for a rejected text.");

const PyMethodDef similarity_def = ZEPHLAR_FUNCTION(
    "similarity", similarity_function,
    "similarity(alpha, references, level=2)\n--\n\nThe largest subtree of the alpha's canonical tree that one of "
    "the references (an iterable of str or Alpha, or one of them) also holds, found by subtree hashes.");

}  // namespace zephlar::python
