// The loops of the element-wise kernels: out[c] = f(a[c], b[c], ...) over every cell.
//
// An input is a matrix or a number broadcast to every cell; each mix of the two is compiled as
// its own loop, so that matrix op matrix and matrix op number read only what they need and
// vectorise. Cells are split over the frame's threads; each cell depends on that cell alone.
#pragma once

#include <cstddef>
#include <string>

#include "evaluate/kernel.h"

namespace zephlar::evaluate::elementwise {

// A matrix input read cell by cell.
struct Cells {
    const double* data;
    double operator()(std::size_t cell) const { return data[cell]; }
};

// A number input: the same value in every cell.
struct Same {
    double value;
    double operator()(std::size_t) const { return value; }
};

template <class F, class... Readers>
void run(const Frame& frame, double* out, const F& f, Readers... read) {
    frame.parallel(frame.cells(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) out[c] = f(read(c)...);
    });
}

// Picks, for each of the first Count inputs, the reader of a matrix or of a number.
template <std::size_t Count, class F, class... Readers>
void dispatch(const Frame& frame, const Input* inputs, double* out, const F& f, Readers... read) {
    if constexpr (sizeof...(Readers) == Count) {
        run(frame, out, f, read...);
    } else {
        const Input& in = inputs[sizeof...(Readers)];
        if (in.data != nullptr) {
            dispatch<Count>(frame, inputs, out, f, read..., Cells{in.data});
        } else {
            dispatch<Count>(frame, inputs, out, f, read..., Same{in.number});
        }
    }
}

// A vector field reaches only the vec_* operators.
inline Status scalar_inputs(const Call& call) {
    for (const Input& in : call.inputs) {
        if (in.vector != nullptr) return std::unexpected(std::string("a vector field is read only by vec_* operators"));
    }
    return {};
}

// out = f(x1, ..., xN) with the call's N inputs.
template <std::size_t N, class F>
Status map(const Call& call, const F& f) {
    if (call.inputs.size() != N) return std::unexpected(std::string("wrong number of inputs"));
    if (auto ok = scalar_inputs(call); !ok) return ok;
    dispatch<N>(call.frame, call.inputs.data(), call.out, f);
    return {};
}

// Folds two or more inputs left to right: out = first(x1, x2), then out = next(out, xk).
template <class First, class Next>
Status fold(const Call& call, const First& first, const Next& next) {
    if (call.inputs.size() < 2) return std::unexpected(std::string("at least two inputs are needed"));
    if (auto ok = scalar_inputs(call); !ok) return ok;
    dispatch<2>(call.frame, call.inputs.data(), call.out, first);
    for (std::size_t k = 2; k < call.inputs.size(); ++k) {
        const Input& in = call.inputs[k];
        if (in.data != nullptr) {
            run(call.frame, call.out, next, Cells{call.out}, Cells{in.data});
        } else {
            run(call.frame, call.out, next, Cells{call.out}, Same{in.number});
        }
    }
    return {};
}

}  // namespace zephlar::evaluate::elementwise
