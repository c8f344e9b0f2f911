// Kernels that build groupings: each date's distinct ids (or pairs of ids) renumbered 0 ... k-1 in
// ascending order. They read every instrument, whatever the universe, and give NaN for no group.
#include <algorithm>
#include <vector>

#include "evaluate/group_ids.h"
#include "evaluate/kernel.h"
#include "evaluate/reduce.h"

namespace zephlar::evaluate {

namespace {

struct Numbering {
    GroupSlots groups;
    std::vector<std::uint32_t> slot;    // per instrument
    std::vector<std::uint32_t> sorted;  // the slots in ascending order of their keys
    std::vector<double> number;         // per slot, its place in that order

    explicit Numbering(std::size_t instruments)
        : groups(instruments), slot(instruments), sorted(instruments), number(instruments) {}

    // Numbers the groups this row's slots hold and writes each instrument's number.
    void write(double* out) {
        const std::size_t k = groups.size();
        for (std::uint32_t g = 0; g < k; ++g) sorted[g] = g;
        std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), [&](std::uint32_t a, std::uint32_t b) {
            return groups.first(a) != groups.first(b) ? groups.first(a) < groups.first(b)
                                                      : groups.second(a) < groups.second(b);
        });
        for (std::size_t place = 0; place < k; ++place) number[sorted[place]] = static_cast<double>(place);
        for (std::size_t i = 0; i < slot.size(); ++i) out[i] = slot[i] == NO_SLOT ? NaN : number[slot[i]];
    }
};

}  // namespace

// Ids [7, 3, 7, none] become [1, 0, 1, none].
Status kernel_DENSIFY(const Call& call) {
    const std::size_t n = call.frame.instruments;
    const double* ids = call.inputs[0].data;
    each_row<Numbering>(call, [&](std::size_t t, double* out, Numbering& s) {
        s.groups.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const double id = ids[t * n + i];
            s.slot[i] = has_group(id) ? s.groups.slot(ordered_key(id)) : NO_SLOT;
        }
        s.write(out);
    });
    return {};
}

// The pairs (g1, g2) of a date, ordered by g1 then g2; no group where either is missing.
Status kernel_GROUP_CARTESIAN_PRODUCT(const Call& call) {
    const std::size_t n = call.frame.instruments;
    const double* first = call.inputs[0].data;
    const double* second = call.inputs[1].data;
    each_row<Numbering>(call, [&](std::size_t t, double* out, Numbering& s) {
        s.groups.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const double a = first[t * n + i], b = second[t * n + i];
            s.slot[i] = has_group(a) && has_group(b) ? s.groups.slot(ordered_key(a), ordered_key(b)) : NO_SLOT;
        }
        s.write(out);
    });
    return {};
}

}  // namespace zephlar::evaluate
