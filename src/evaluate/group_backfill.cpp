// group_backfill: x where valid; an invalid x of a group member filled from the group's recent
// past, read through the members the group has on the date being filled.
#include <algorithm>
#include <cmath>
#include <vector>

#include "evaluate/group_ids.h"
#include "evaluate/kernel.h"
#include "evaluate/reduce.h"

namespace zephlar::evaluate {

namespace {

struct BackfillScratch {
    Members members;
    std::vector<std::uint8_t> wanted;  // per group: a member needs a fill
    std::vector<std::uint32_t> start;  // group g's members are order[start[g], start[g + 1])
    std::vector<std::uint32_t> order;

    explicit BackfillScratch(std::size_t instruments)
        : members(instruments), wanted(instruments), start(instruments + 1), order(instruments) {}
};

}  // namespace

// The fill of a member of group G on date t: the pool is every valid x[s, j] for the past d rows s
// and the instruments j that are members of G on date t (a cell outside the universe on its own
// date reads as NaN); m and sd its mean and sample std; the fill is the pool's mean after clipping
// each value to [m - std · sd, m + std · sd]. A pool of one value, or of equal values, gives that
// value; an empty pool or a row in warm-up gives NaN.
Status kernel_GROUP_BACKFILL(const Call& call) {
    const double days = std::floor(call.param(0).number);
    if (!(days >= 1)) return std::unexpected("group_backfill: d must be a positive integer, not " + call.param(0).text);
    const double width = call.param(1).number;
    const Frame& frame = call.frame;
    const std::size_t n = frame.instruments;
    // A window longer than the panel leaves every row in warm-up.
    const std::size_t d = days > static_cast<double>(frame.dates) ? frame.dates + 1 : static_cast<std::size_t>(days);
    const double* x = call.inputs[0].data;
    const double* ids = call.inputs[1].data;

    each_row<BackfillScratch>(call, [&](std::size_t t, double* out, BackfillScratch& s) {
        const Members& m = s.members;
        s.members.map(frame, ids, t);
        const std::size_t k = m.count(), base = t * n;
        std::fill_n(s.wanted.begin(), k, std::uint8_t{0});
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!frame.in(base + i)) continue;
            if (valid(x[base + i])) out[i] = x[base + i];
            else if (m.slot[i] != NO_SLOT) {
                s.wanted[m.slot[i]] = 1;
                any = true;
            }
        }
        if (!any || t + 1 < d) return;

        std::fill_n(s.start.begin(), k + 1, 0u);
        for (std::size_t i = 0; i < n; ++i)
            if (m.slot[i] != NO_SLOT) ++s.start[m.slot[i] + 1];
        for (std::size_t g = 0; g < k; ++g) s.start[g + 1] += s.start[g];
        for (std::size_t i = 0; i < n; ++i)
            if (m.slot[i] != NO_SLOT) s.order[s.start[m.slot[i]]++] = static_cast<std::uint32_t>(i);
        for (std::size_t g = k; g > 0; --g) s.start[g] = s.start[g - 1];
        s.start[0] = 0;

        for (std::size_t g = 0; g < k; ++g) {
            if (!s.wanted[g]) continue;
            const std::uint32_t* members = s.order.data() + s.start[g];
            const std::size_t size = s.start[g + 1] - s.start[g];
            // The pool, oldest row first, members in instrument order.
            const auto pool = [&](auto&& f) {
                for (std::size_t row = t + 1 - d; row <= t; ++row)
                    for (std::size_t j = 0; j < size; ++j) {
                        const std::size_t cell = row * n + members[j];
                        if (valid(x[cell]) && frame.in(cell)) f(x[cell]);
                    }
            };
            const Spread sp = spread(pool);
            double fill = sp.mean;  // NaN for an empty pool; the value itself for one or equal values
            const double lower = sp.mean - width * sp.sd, upper = sp.mean + width * sp.sd;
            // When no value reaches past a bound, clipping changes no term: the fill is the mean.
            if (sp.n >= 2 && !sp.flat() && !(lower <= sp.low && sp.high <= upper)) {
                Sum clipped;
                pool([&](double v) { clipped.add(clip(v, lower, upper)); });
                fill = clipped.value() / static_cast<double>(sp.n);
            }
            for (std::size_t j = 0; j < size; ++j) {
                const std::size_t i = members[j];
                if (!valid(x[base + i])) out[i] = fill;
            }
        }
    });
    return {};
}

}  // namespace zephlar::evaluate
