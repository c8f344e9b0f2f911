/*
 * Builds the kernel table from kernels.def, proves at compile time that its rows match the
 * catalogue's operators one to one and in order, and attaches each row's name from the operator
 * registry on first use. kernel_row looks an operator up by name and returns the named row at its
 * index in all_operators. Frame::parallel cuts a count into chunks for the batch pool.
 */
#include "evaluate/kernel.h"

#include <algorithm>
#include <array>

#include "batch/pool.h"
#include "operator/catalogue.h"

namespace zephlar::evaluate {

namespace {

// Each row's name is left empty here and filled in by named_table.
constexpr KernelRow TABLE[] = {
#define ZEPHLAR_KERNEL(DEFINITION, FAMILY, MEANING) {"", Family::FAMILY, kernel_##DEFINITION, MEANING},
#include "evaluate/kernels.def"
#undef ZEPHLAR_KERNEL
};

// The table lists every operator of the catalogue once, in its order: a row missing, repeated or
// out of place fails the build here.
constexpr OperatorId TABLE_ORDER[] = {
#define ZEPHLAR_KERNEL(DEFINITION, FAMILY, MEANING) OperatorId::DEFINITION,
#include "evaluate/kernels.def"
#undef ZEPHLAR_KERNEL
};
static_assert(std::size(TABLE_ORDER) == OPERATOR_COUNT, "one kernel per catalogue operator");
// Row i must be the operator whose id is i, so TABLE[i] can pair with all_operators()[i].
constexpr bool in_catalogue_order() {
    for (std::size_t i = 0; i < std::size(TABLE_ORDER); ++i)
        if (static_cast<std::size_t>(TABLE_ORDER[i]) != i) return false;
    return true;
}
static_assert(in_catalogue_order(), "kernel rows follow the catalogue's order");

// The rows with their names, taken from the registry (the catalogue's one list of names).
const std::array<KernelRow, OPERATOR_COUNT>& named_table() {
    // Built once, on the first call; C++ makes that first initialisation run once even under
    // concurrent calls.
    static const std::array<KernelRow, OPERATOR_COUNT> rows = [] {
        std::array<KernelRow, OPERATOR_COUNT> out{};
        const auto ops = all_operators();
        for (std::size_t i = 0; i < OPERATOR_COUNT; ++i) {
            out[i] = TABLE[i];
            out[i].name = ops[i]->name;
        }
        return out;
    }();
    return rows;
}

}  // namespace

std::span<const KernelRow> kernels() { return named_table(); }

const KernelRow* kernel_row(std::string_view name) {
    const Operator* op = get_operator(name);
    if (op == nullptr) return nullptr;
    const auto ops = all_operators();
    const auto at = std::find(ops.begin(), ops.end(), op);
    return at == ops.end() ? nullptr : &named_table()[static_cast<std::size_t>(at - ops.begin())];
}

std::string_view name(Family family) {
    switch (family) {
        case Family::Elementwise: return "element-wise";
        case Family::TimeSeries: return "time series";
        case Family::CrossSection: return "cross-section";
        case Family::Group: return "group";
        case Family::Vector: return "vector";
        case Family::Recursive: return "recursive";
    }
    return "";
}

void Frame::parallel(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) const {
    if (count == 0) return;
    // Four chunks per thread: threads 4 and count 100 give 16 chunks, so chunk 1 covers [6, 12);
    // count 10 gives 10 chunks of one.
    const std::size_t chunks = std::min<std::size_t>(count, threads <= 1 ? 1 : std::size_t{threads} * 4);
    if (chunks == 1) {
        work(0, count);
        return;
    }
    batch::run_parallel(chunks, threads, [&](std::size_t k) {
        work(count * k / chunks, count * (k + 1) / chunks);
    });
}

}  // namespace zephlar::evaluate
