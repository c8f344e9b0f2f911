// What an operator computes on a panel: one kernel per catalogue operator, in one table.
//
// A kernel sees its call as plain arrays. Every matrix is date-major (row t holds date t, one
// float64 per instrument), dates × instruments, C order. A grouping is such a matrix of ids:
// NaN (and -1) mean no group, any other value is an id, equal values one group. Vector fields
// are offsets into one array of elements, cell by cell in date-major order. Constant arguments
// (windows, keyword values) arrive as `Param`s, the call's literal or the catalogue's default.
//
// A kernel writes every cell of `out` and returns nothing, or the message of a value outside its
// domain (the alpha then has no values). It never reads a row after the one it writes (no
// look-ahead), and gives bit-identical results for any thread count.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace zephlar::evaluate {

inline constexpr int SEMANTICS_VERSION = 1;
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A finite value takes part in reductions; NaN and the infinities do not.
inline bool valid(double x) { return std::isfinite(x); }
// A truth value holds when it is greater than 0 (NaN does not hold).
inline bool holds(double x) { return x > 0; }

// The panel's shape and universe, as every kernel sees them.
struct Frame {
    std::size_t dates = 0, instruments = 0;
    const std::uint8_t* universe = nullptr;  // dates × instruments, nonzero = in; null: every cell in
    unsigned threads = 1;                     // threads a kernel may use (see `parallel`)

    std::size_t cells() const { return dates * instruments; }
    bool in(std::size_t cell) const { return universe == nullptr || universe[cell] != 0; }

    // Calls work(begin, end) over consecutive ranges covering [0, count), on up to `threads`
    // threads. Each range is computed as it would be on one thread, so results do not depend on
    // the thread count.
    void parallel(std::size_t count, const std::function<void(std::size_t begin, std::size_t end)>& work) const;
};

// A vector field: the elements of cell c are values[offsets[c] .. offsets[c + 1]).
struct VectorField {
    const std::int64_t* offsets = nullptr;  // cells + 1 entries
    const double* values = nullptr;
};

// One input of a kernel: a matrix (or grouping), a number broadcast to every cell, or a vector.
// Only element-wise kernels receive numbers; every other kernel gets its numbers as full matrices.
struct Input {
    const double* data = nullptr;           // dates × instruments; null for a number or a vector
    double number = 0;                      // every cell's value when data and vector are null
    const VectorField* vector = nullptr;    // the argument of a vec_* operator

    bool is_number() const { return data == nullptr && vector == nullptr; }
    double operator[](std::size_t cell) const { return data != nullptr ? data[cell] : number; }
};

// A constant argument as written, or its default.
struct Param {
    double number = NaN;        // its numeric value (true 1, false 0); NaN when it is not a number
    std::string text;           // a string's or word's content without quotes ("gaussian", "0,1,0.25");
                                // a number as written
    bool is_number = false;
    bool given = false;         // written in the call (not the default)
};

// One call of an operator on the panel.
struct Call {
    const Frame& frame;
    std::span<const Input> inputs;   // the matrix, group and vector arguments, in positional order
    std::span<const Param> params;   // the constant positional arguments in order, then every keyword
                                     // parameter in the catalogue's declaration order
    double* out;                     // dates × instruments, every cell to be written

    const Param& param(std::size_t i) const { return params[i]; }
    // A number floored to an integer, as integer parameters are read.
    std::int64_t integer(std::size_t i) const { return static_cast<std::int64_t>(std::floor(params[i].number)); }
};

using Status = std::expected<void, std::string>;
using Kernel = Status (*)(const Call&);

// How a kernel reads the panel: which rows and which instruments one output cell depends on.
enum class Family : std::uint8_t {
    Elementwise,   // the same cell of each input
    TimeSeries,    // the instrument's own past rows
    CrossSection,  // the row's instruments
    Group,         // the row's members of the cell's group (and, for group_backfill, their past)
    Vector,        // the cell's list of elements
    Recursive,     // the instrument's own previous output, from row 0
};
std::string_view name(Family family);

// One row of the kernel table.
struct KernelRow {
    std::string_view name;      // the operator's name in the catalogue
    Family family;
    Kernel kernel;
    std::string_view meaning;   // one line, for docs/operators.md
};

// The table, in the catalogue's order: one row per operator.
std::span<const KernelRow> kernels();
// The row of the operator named `name`, or null.
const KernelRow* kernel_row(std::string_view name);

// Every kernel, declared from the catalogue so that none can be missing.
#define ZEPHLAR_OPERATOR(DEFINITION, ...) Status kernel_##DEFINITION(const Call& call);
#include "operator/catalogue.def"
#undef ZEPHLAR_OPERATOR

}  // namespace zephlar::evaluate
