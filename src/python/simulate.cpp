// The simulation's functions of zephlar._stages, the private layer under zephlar.simulate:
//
//   _simulate(alphas, returns, universe, years, first, end,
//             delay, decay, neutralization, groups, truncation, booksize, threads)
//       -> [(first_day, end_day, daily, whole, years)] per alpha
//   _simulate_weights(alpha, returns, universe, years, first, end,
//                     delay, decay, neutralization, groups, truncation, booksize)
//       -> bytes: the unit-gross book of every row, dates × instruments float64 (for tests)
//   _pool_correlations(pool, candidates, threads) -> bytes: candidates × series float64
//   _max_pool_correlation(pool, candidates, threads) -> bytes: one float64 per candidate
//   _pool_prepare(pool) -> capsule: the pool prepared once, its array held
//   _pool_query(prepared, candidates, threads, only_max) -> bytes: as the two above
//
// Arrays come through the buffer protocol, C-contiguous: alphas, returns and groups float64
// (dates, instruments); universe uint8 or bool (dates, instruments) or None; years int32 (dates,);
// groups None unless neutralization is 2 (group); pool float64 (dates, series); candidates float64
// (candidates, dates). `neutralization` is 0 (none), 1 (market) or 2 (group). `daily` is bytes of
// 7 × dates float64 rows: pnl, traded, turnover, ic, rank_ic, long and short counts; `whole` and
// each of `years` a tuple (year, days, total_pnl, annual_return, sharpe, turnover, max_drawdown,
// margin_bps, ic, rank_ic, long_count, short_count). The arrays are held while the interpreter is
// released for the work, which touches no Python object.
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/module.h"
#include "simulate/simulate.h"

namespace zephlar::python {
namespace {

namespace sim = zephlar::simulate;

// ---- Arrays ------------------------------------------------------------------------------------

// A buffer view held for the length of a call.
class Buffer {
public:
    // Only a default-constructed, empty Buffer is ever made; get() fills it. Copying is deleted
    // because two copies would each release the same view in their destructors.
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // held_ becomes true only after PyObject_GetBuffer succeeds, so a Buffer whose get() failed at
    // the first step releases nothing, while one that failed a later shape or format check still
    // releases its view here.
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Views `object` as a C-contiguous array of `ndim` dimensions whose items have one of the
    // `formats` (struct codes of one byte size). Returns false with a Python error set.
    bool get(PyObject* object, const char* what, int ndim, const char* formats, Py_ssize_t itemsize) noexcept {
        // The original error from the buffer protocol is cleared and replaced by a TypeError that
        // names the argument, e.g. "returns must be a C-contiguous array, not 'list'".
        if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous array, not '%s'", what, Py_TYPE(object)->tp_name);
            return false;
        }
        held_ = true;
        // An exporter that gives no format string is taken as unsigned bytes ("B"), as the buffer
        // protocol defines for a missing format.
        const char* format = view_.format ? view_.format : "B";
        // Only native or little-endian prefixes are stripped, so "<d" becomes "d" and is accepted;
        // ">d" or "!d" keeps two characters and fails the length test below.
        if (*format == '<' || *format == '=' || *format == '@') ++format;
        // Both the item size and a single format code must match, so a float32 array ("f", 4
        // bytes) is rejected as returns even though it is contiguous and 2-D.
        if (view_.ndim != ndim || view_.itemsize != itemsize || std::strlen(format) != 1 ||
            std::strchr(formats, *format) == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s must be a %d-dimensional array of %s", what, ndim,
                         itemsize == 8 ? "float64" : itemsize == 4 ? "int32" : "uint8 or bool");
            return false;
        }
        return true;
    }

    // Valid only for k below the ndim that get() checked; callers use 0 and 1 on 2-D views and 0
    // on years.
    Py_ssize_t shape(int k) const { return view_.shape[k]; }
    template <class T>
    const T* data() const {
        return static_cast<const T*>(view_.buf);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Compares both dimensions, so it is called only on views already checked as 2-D; `b` is always
// the returns.
bool same_shape(const Buffer& a, const Buffer& b, const char* what) noexcept {
    if (a.shape(0) == b.shape(0) && a.shape(1) == b.shape(1)) return true;
    PyErr_Format(PyExc_ValueError, "%s has shape (%zd, %zd), the returns (%zd, %zd)", what, a.shape(0), a.shape(1),
                 b.shape(0), b.shape(1));
    return false;
}

// ---- The market and the settings ---------------------------------------------------------------

// The arguments after the alphas, read into views, a market and settings.
struct Call {
    // The views own the memory that market and settings point into, so a Call must outlive any
    // work that reads them.
    Buffer returns, universe, years, groups;
    sim::Market market;
    sim::Settings settings;
};

bool read_call(PyObject* returns, PyObject* universe, PyObject* years, Py_ssize_t first, Py_ssize_t end,
               Py_ssize_t delay, Py_ssize_t decay, int neutralization, PyObject* groups, double truncation,
               double booksize, Call& call) noexcept {
    // Returns and years are read first because the date and instrument counts of every other array
    // are checked against the returns' shape.
    if (!call.returns.get(returns, "returns", 2, "d", 8) || !call.years.get(years, "years", 1, "i", 4)) return false;
    const Py_ssize_t dates = call.returns.shape(0), instruments = call.returns.shape(1);
    // Each date needs one year, e.g. returns of 250 × 500 need a years array of 250 int32 values.
    if (call.years.shape(0) != dates) {
        PyErr_Format(PyExc_ValueError, "years has %zd dates, the returns %zd", call.years.shape(0), dates);
        return false;
    }
    // A missing universe stays an empty Buffer, and the market below gets a null pointer for it
    // instead.
    if (universe != Py_None && (!call.universe.get(universe, "universe", 2, "B?", 1) ||
                                !same_shape(call.universe, call.returns, "universe"))) {
        return false;
    }
    // The scalar arguments arrive unchecked, so a delay of -1, which read_size accepts, is
    // rejected here before it is cast to std::size_t.
    if (first < 0 || end < first || delay < 0 || decay < 0 || neutralization < 0 || neutralization > 2) {
        PyErr_SetString(PyExc_ValueError, "first, end, delay and decay must be counts, first <= end, neutralization 0, 1 or 2");
        return false;
    }
    // Groups are required exactly when neutralization is 2; groups with market neutralization, or
    // group neutralization without groups, both fail.
    if ((neutralization == 2) != (groups != Py_None)) {
        PyErr_SetString(PyExc_ValueError, "groups are given exactly for group neutralization");
        return false;
    }
    if (groups != Py_None && (!call.groups.get(groups, "groups", 2, "d", 8) ||
                              !same_shape(call.groups, call.returns, "groups"))) {
        return false;
    }
    // The market keeps raw pointers into the held views; the size_t casts are sound because shapes
    // are non-negative and first, end were checked above.
    call.market = sim::Market{static_cast<std::size_t>(dates), static_cast<std::size_t>(instruments),
                              call.returns.data<double>(),
                              universe == Py_None ? nullptr : call.universe.data<std::uint8_t>(),
                              call.years.data<std::int32_t>(), static_cast<std::size_t>(first),
                              static_cast<std::size_t>(end)};
    call.settings.delay = static_cast<std::size_t>(delay);
    call.settings.decay = static_cast<std::size_t>(decay);
    call.settings.neutralization = static_cast<sim::Neutralization>(neutralization);
    call.settings.groups = groups == Py_None ? nullptr : call.groups.data<double>();
    call.settings.truncation = truncation;
    call.settings.booksize = booksize;
    // sim::check returns an empty string when the market and settings agree; any other text
    // becomes the ValueError's message.
    const std::string why = sim::check(call.market, call.settings);
    if (!why.empty()) {
        PyErr_SetString(PyExc_ValueError, why.c_str());
        return false;
    }
    return true;
}

bool read_threads(int threads) noexcept {
    // Zero is allowed and passed on as the thread count; anything outside 0..65536 is a
    // ValueError.
    if (threads >= 0 && threads <= 65536) return true;
    PyErr_SetString(PyExc_ValueError, "threads must be a count from 0 (one per processor) to 65536");
    return false;
}

// Integer and float arguments, as the interpreter converts them (__index__, __float__). False with
// a Python error set.
bool read_size(PyObject* object, Py_ssize_t& out) noexcept {
    // -1 is both a valid result and the error marker, so only a set Python error counts as
    // failure; values too large for Py_ssize_t raise OverflowError.
    out = PyNumber_AsSsize_t(object, PyExc_OverflowError);
    return !(out == -1 && PyErr_Occurred());
}
bool read_int(PyObject* object, int& out) noexcept {
    // PyLong_AsLong may return a value wider than int, so the range is checked before narrowing;
    // with a 32-bit long the test never fails.
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "an int argument is out of range");
        return false;
    }
    out = static_cast<int>(value);
    return true;
}
bool read_double(PyObject* object, double& out) noexcept {
    // As with read_size, a genuine -1.0 such as a truncation of -1 is told from a failure only by
    // PyErr_Occurred.
    out = PyFloat_AsDouble(object);
    return !(out == -1.0 && PyErr_Occurred());
}

// The names of the market and settings arguments, which follow the alphas in both simulation calls.
#define ZEPHLAR_CALL_NAMES \
    "returns", "universe", "years", "first", "end", "delay", "decay", "neutralization", "groups", "truncation", "booksize"
// Must equal the number of names in ZEPHLAR_CALL_NAMES, since the argument arrays of both
// simulation functions are sized and indexed from it.
constexpr std::size_t CALL_ARGUMENTS = 11;

// The call of the bound arguments `args`, in the order of ZEPHLAR_CALL_NAMES.
bool read_call(PyObject* const* args, Call& call) noexcept {
    Py_ssize_t first = 0, end = 0, delay = 0, decay = 0;
    int neutralization = 0;
    double truncation = 0, booksize = 0;
    // The && chain stops at the first failed conversion, so the buffers are only requested once
    // every scalar has been read; indices follow the macro, e.g. args[7] is neutralization.
    return read_size(args[3], first) && read_size(args[4], end) && read_size(args[5], delay) &&
           read_size(args[6], decay) && read_int(args[7], neutralization) && read_double(args[9], truncation) &&
           read_double(args[10], booksize) &&
           read_call(args[0], args[1], args[2], first, end, delay, decay, neutralization, args[8], truncation, booksize,
                     call);
}

// ---- Results -----------------------------------------------------------------------------------

PyObject* stats_tuple(const sim::Stats& s) noexcept {
    // Py_BuildValue reads its arguments as varargs, so each format code must match the type
    // passed: int for the year, Py_ssize_t for days, double for the rest.
    return Py_BuildValue("(inddddddddddd)", static_cast<int>(s.year), static_cast<Py_ssize_t>(s.days), s.total_pnl,
                         s.annual_return, s.sharpe, s.turnover, s.max_drawdown, s.margin_bps, s.ic, s.rank_ic,
                         s.long_count, s.short_count);
}

PyObject* result_tuple(const sim::Result& r, std::size_t dates) noexcept {
    // The bytes are created uninitialised and then fully written, which requires each daily vector
    // to hold `dates` values; for 250 dates that is 7 × 250 × 8 = 14000 bytes, row k starting at
    // byte 2000 × k.
    Ref daily(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(7 * dates * sizeof(double))));
    if (!daily) return nullptr;
    auto* out = reinterpret_cast<double*>(PyBytes_AS_STRING(daily.get()));
    // The order of this array fixes the row order of `daily`: pnl, traded, turnover, ic, rank_ic,
    // then longs and shorts.
    const std::vector<double>* rows[] = {&r.daily.pnl, &r.daily.traded, &r.daily.turnover, &r.daily.ic,
                                         &r.daily.rank_ic};
    for (const auto* row : rows) out = std::copy(row->begin(), row->end(), out);
    // The long and short counts are copied after the five double rows, each element assigned to a
    // double as it is copied.
    out = std::copy(r.daily.longs.begin(), r.daily.longs.end(), out);
    std::copy(r.daily.shorts.begin(), r.daily.shorts.end(), out);
    Ref whole(stats_tuple(r.whole));
    Ref years(new_list(r.years.size(), [&](std::size_t k) { return stats_tuple(r.years[k]); }));
    // "O" adds a reference for the tuple, and the Refs drop their own at return, so on any failure
    // no half-built object is leaked.
    if (!whole || !years) return nullptr;
    return Py_BuildValue("(nnOOO)", static_cast<Py_ssize_t>(r.first_day), static_cast<Py_ssize_t>(r.end_day),
                         daily.get(), whole.get(), years.get());
}

// ---- The functions -----------------------------------------------------------------------------

PyObject* simulate_function(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // With "alphas" first and "threads" last there are CALL_ARGUMENTS + 2 names, so threads sits
    // at index CALL_ARGUMENTS + 1 and args + 1 starts at returns.
    static constexpr const char* names[] = {"alphas", ZEPHLAR_CALL_NAMES, "threads"};
    PyObject* args[CALL_ARGUMENTS + 2] = {};
    if (!bind("_simulate", names, std::size(names), call_args, nargs, kwnames, args)) return nullptr;
    Call call;
    int threads = 0;
    // Threads and the market are read before the alphas, so each alpha can be checked against the
    // returns' shape.
    if (!read_int(args[CALL_ARGUMENTS + 1], threads) || !read_threads(threads) || !read_call(args + 1, call)) {
        return nullptr;
    }
    // `items` keeps the list or tuple and so every alpha array alive for the call, whatever the
    // caller's sequence does meanwhile.
    Ref items(PySequence_Fast(args[0], "_simulate() alphas must be a sequence of arrays"));
    if (!items) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    try {
        // The vector is sized once and never grows, so the Buffers stay in place while their views
        // are held and the pointers into them remain valid.
        std::vector<Buffer> views(static_cast<std::size_t>(count));
        std::vector<const double*> pointers;
        for (Py_ssize_t k = 0; k < count; ++k) {
            Buffer& view = views[static_cast<std::size_t>(k)];
            if (!view.get(PySequence_Fast_GET_ITEM(items.get(), k), "an alpha's values", 2, "d", 8) ||
                !same_shape(view, call.returns, "an alpha's values")) {
                return nullptr;
            }
            pointers.push_back(view.data<double>());
        }
        std::expected<std::vector<sim::Result>, std::string> results;
        // The released work sees only raw pointers, the market and the settings; a false return
        // from run_released ends the call with nullptr.
        if (!run_released([&] { results = sim::simulate(pointers, call.market, call.settings, static_cast<unsigned>(threads)); })) {
            return nullptr;
        }
        // A simulation that fails for a reason given as text surfaces as a ValueError with that
        // text.
        if (!results) {
            PyErr_SetString(PyExc_ValueError, results.error().c_str());
            return nullptr;
        }
        return new_list(results->size(), [&](std::size_t k) { return result_tuple((*results)[k], call.market.dates); });
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

PyObject* simulate_weights_function(PyObject*, PyObject* const* call_args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
    // The alpha comes first here too, so args + 1 again lines up with ZEPHLAR_CALL_NAMES.
    static constexpr const char* names[] = {"alpha", ZEPHLAR_CALL_NAMES};
    PyObject* args[CALL_ARGUMENTS + 1] = {};
    if (!bind("_simulate_weights", names, std::size(names), call_args, nargs, kwnames, args)) return nullptr;
    Call call;
    Buffer values;
    // The market is read before the alpha's view, whose shape is checked against the returns it
    // needs.
    if (!read_call(args + 1, call) || !values.get(args[0], "the alpha's values", 2, "d", 8) ||
        !same_shape(values, call.returns, "the alpha's values")) {
        return nullptr;
    }
    try {
        std::expected<std::vector<double>, std::string> weights;
        if (!run_released([&] { weights = sim::weights(values.data<double>(), call.market, call.settings); })) return nullptr;
        if (!weights) {
            PyErr_SetString(PyExc_ValueError, weights.error().c_str());
            return nullptr;
        }
        // The weights are copied into the bytes as native float64, weights->size() × 8 bytes.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(weights->data()),
                                         static_cast<Py_ssize_t>(weights->size() * sizeof(double)));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

// The pool and candidates of a correlation call, or false with a Python error set.
bool read_pool(const char* function, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames, Buffer& pool,
               Buffer& candidates, int& threads) noexcept {
    // The same names serve both correlation functions; only the function name in errors differs.
    static constexpr const char* names[] = {"pool", "candidates", "threads"};
    PyObject* args[3] = {};
    if (!bind(function, names, 3, call_args, nargs, kwnames, args) || !read_int(args[2], threads) ||
        !read_threads(threads) || !pool.get(args[0], "pool", 2, "d", 8) ||
        !candidates.get(args[1], "candidates", 2, "d", 8)) {
        return false;
    }
    // Candidates are laid out (candidates, dates) and the pool (dates, series), so the candidates'
    // second dimension must match the pool's first, e.g. a 250 × 40 pool with 3 × 250 candidates.
    if (candidates.shape(1) != pool.shape(0)) {
        PyErr_Format(PyExc_ValueError, "the candidates have %zd dates, the pool %zd", candidates.shape(1), pool.shape(0));
        return false;
    }
    return true;
}

// The candidates' correlations with every series of `pool` (candidates × series), or only each
// candidate's largest, as float64 bytes; `prepare` runs first, with the interpreter released.
template <class Prepare>
PyObject* correlation_bytes(const Buffer& candidates, std::size_t dates, int threads, bool only_max,
                            Prepare prepare) noexcept {
    try {
        // Each candidate row is contiguous, so candidate c starts c × dates doubles into the
        // array.
        const auto count = static_cast<std::size_t>(candidates.shape(0));
        std::vector<const double*> pointers;
        for (std::size_t c = 0; c < count; ++c) pointers.push_back(candidates.data<double>() + c * dates);
        std::vector<double> out;
        if (!run_released([&] {
                // The pool is obtained inside the released block, so building it, when `prepare`
                // does, also runs without the interpreter.
                const sim::Pool& pool = prepare();
                if (only_max) {
                    out = pool.max_correlation(pointers, static_cast<unsigned>(threads));
                } else {
                    // The output is zero-filled and then written through a raw pointer, candidate
                    // by candidate: 3 candidates and 40 series give 120 doubles, 960 bytes.
                    out.assign(count * pool.series(), 0.0);
                    pool.correlations(pointers, out.data(), static_cast<unsigned>(threads));
                }
            })) {
            return nullptr;
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                         static_cast<Py_ssize_t>(out.size() * sizeof(double)));
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

template <bool only_max>
PyObject* pool_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The view is held in this frame, so the pool built from it is used and discarded within the
    // same call.
    Buffer pool, candidates;
    int threads = 0;
    if (!read_pool(only_max ? "_max_pool_correlation" : "_pool_correlations", args, nargs, kwnames, pool, candidates,
                   threads)) {
        return nullptr;
    }
    const auto dates = static_cast<std::size_t>(pool.shape(0)), series = static_cast<std::size_t>(pool.shape(1));
    std::optional<sim::Pool> prepared;
    // `prepared` lives in this frame and is emplaced by `prepare`, so each call to these two
    // functions builds the pool anew, unlike a capsule from _pool_prepare.
    return correlation_bytes(candidates, dates, threads, only_max, [&]() -> const sim::Pool& {
        return prepared.emplace(pool.data<double>(), dates, series);
    });
}

// ---- A prepared pool ---------------------------------------------------------------------------

constexpr const char* POOL_CAPSULE = "zephlar._stages.pool";

// A pool prepared once for any number of queries; it holds the view of its array.
struct PreparedPool {
    // Members are destroyed in reverse order, so the pool is destroyed before the buffer releases
    // its view of the array.
    Buffer buffer;
    std::optional<sim::Pool> pool;
};

// The capsule's destructor: deleting the PreparedPool destroys the pool and then releases the held
// view.
void drop_pool(PyObject* capsule) noexcept {
    delete static_cast<PreparedPool*>(PyCapsule_GetPointer(capsule, POOL_CAPSULE));
}

PyObject* pool_prepare_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"pool"};
    PyObject* object = nullptr;
    if (!bind("_pool_prepare", names, 1, args, nargs, kwnames, {&object, 1})) return nullptr;
    try {
        // The unique_ptr owns the pool until a capsule takes it, so every earlier return frees the
        // buffer and any pool built.
        auto prepared = std::make_unique<PreparedPool>();
        if (!prepared->buffer.get(object, "pool", 2, "d", 8)) return nullptr;
        const auto dates = static_cast<std::size_t>(prepared->buffer.shape(0));
        const auto series = static_cast<std::size_t>(prepared->buffer.shape(1));
        PreparedPool& held = *prepared;
        if (!run_released([&] { held.pool.emplace(held.buffer.data<double>(), dates, series); })) return nullptr;
        PyObject* capsule = PyCapsule_New(prepared.get(), POOL_CAPSULE, drop_pool);
        // Ownership passes to the capsule only once it exists; if PyCapsule_New fails, the
        // unique_ptr still deletes the PreparedPool.
        if (capsule != nullptr) prepared.release();
        return capsule;
    } catch (...) {
        raise_from_cpp_exception();
        return nullptr;
    }
}

PyObject* pool_query_function(PyObject*, PyObject* const* call_args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* names[] = {"prepared", "candidates", "threads", "only_max"};
    PyObject* args[4] = {};
    if (!bind("_pool_query", names, 4, call_args, nargs, kwnames, args)) return nullptr;
    PyObject* capsule = args[0];
    PyObject* candidates_object = args[1];
    int threads = 0;
    // only_max uses Python truthiness; -1 means the truth test itself raised.
    const int only_max = PyObject_IsTrue(args[3]);
    if (only_max < 0 || !read_int(args[2], threads) || !read_threads(threads)) return nullptr;
    // Returns null with a Python error set when the object is not a capsule of POOL_CAPSULE's
    // name.
    auto* prepared = static_cast<PreparedPool*>(PyCapsule_GetPointer(capsule, POOL_CAPSULE));
    if (prepared == nullptr) return nullptr;
    Buffer candidates;
    if (!candidates.get(candidates_object, "candidates", 2, "d", 8)) return nullptr;
    // _pool_prepare makes the capsule only after run_released reported success, and the capsule in
    // args stays alive through this call.
    const sim::Pool& pool = *prepared->pool;
    if (static_cast<std::size_t>(candidates.shape(1)) != pool.dates()) {
        PyErr_Format(PyExc_ValueError, "the candidates have %zd dates, the pool %zu", candidates.shape(1), pool.dates());
        return nullptr;
    }
    // The lambda hands back the stored pool, so a query never rebuilds it.
    return correlation_bytes(candidates, pool.dates(), threads, only_max != 0,
                             [&]() -> const sim::Pool& { return pool; });
}

}  // namespace

const PyMethodDef simulate_def = ZEPHLAR_FUNCTION(
    "_simulate", simulate_function,
    "_simulate(alphas, returns, universe, years, first, end, delay, decay, neutralization, groups, truncation, "
    "booksize, threads)\n--\n\nThe books of the alphas' values, simulated together (private: see "
    "zephlar.simulate).");

const PyMethodDef simulate_weights_def = ZEPHLAR_FUNCTION(
    "_simulate_weights", simulate_weights_function,
    "_simulate_weights(alpha, returns, universe, years, first, end, delay, decay, neutralization, groups, "
    "truncation, booksize)\n--\n\nThe unit-gross book of every row, as float64 bytes (private, for tests).");

// The same template serves both functions; its only_max parameter picks the full matrix or the
// per-candidate maximum.
const PyMethodDef pool_correlations_def = ZEPHLAR_FUNCTION(
    "_pool_correlations", pool_function<false>,
    "_pool_correlations(pool, candidates, threads)\n--\n\nThe correlation of each candidate PnL series with each "
    "pool series over their common dates, as float64 bytes (private).");

const PyMethodDef max_pool_correlation_def = ZEPHLAR_FUNCTION(
    "_max_pool_correlation", pool_function<true>,
    "_max_pool_correlation(pool, candidates, threads)\n--\n\nThe largest correlation of each candidate with the "
    "pool, as float64 bytes (private).");

const PyMethodDef pool_prepare_def = ZEPHLAR_FUNCTION(
    "_pool_prepare", pool_prepare_function,
    "_pool_prepare(pool)\n--\n\nThe pool (float64 dates x series) prepared once for any number of queries, as a "
    "capsule that holds the array (private: see zephlar.Pool).");

const PyMethodDef pool_query_def = ZEPHLAR_FUNCTION(
    "_pool_query", pool_query_function,
    "_pool_query(prepared, candidates, threads, only_max)\n--\n\nEach candidate's correlations with the prepared "
    "pool's series, or only the largest of each, as float64 bytes (private).");

}  // namespace zephlar::python
