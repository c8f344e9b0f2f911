// Group kernels that read values. The members of a group on date t are the instruments in the
// universe with that id on date t, its valid members those whose x is valid. Aggregates write the
// group's value to every member; per-member transforms write NaN where the member's own x is not
// valid; a cell with no group, or outside the universe, is NaN. Each group reduces over its
// members in instrument order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "evaluate/group_ids.h"
#include "evaluate/kernel.h"
#include "evaluate/reduce.h"

namespace zephlar::evaluate {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Each group's count, sum, extremes, mean and sample standard deviation of its valid members.
struct GroupMoments {
    std::vector<std::uint32_t> count;
    std::vector<Sum> sum;
    std::vector<double> low, high, mean, squares;

    explicit GroupMoments(std::size_t instruments)
        : count(instruments), sum(instruments), low(instruments), high(instruments), mean(instruments),
          squares(instruments) {}

    // Count, sum, extremes and mean; the mean of equal values is that value.
    void first_pass(const Members& m, const double* x) {
        const std::size_t k = m.count();
        std::fill_n(count.begin(), k, 0u);
        std::fill_n(sum.begin(), k, Sum{});
        std::fill_n(low.begin(), k, INF);
        std::fill_n(high.begin(), k, -INF);
        for (std::size_t i = 0; i < m.slot.size(); ++i) {
            const std::uint32_t s = m.slot[i];
            if (s == NO_SLOT || !valid(x[i])) continue;
            ++count[s];
            sum[s].add(x[i]);
            low[s] = std::min(low[s], x[i]);
            high[s] = std::max(high[s], x[i]);
        }
        for (std::size_t s = 0; s < k; ++s)
            mean[s] = count[s] == 0     ? NaN
                      : low[s] == high[s] ? low[s]
                                          : sum[s].value() / static_cast<double>(count[s]);
    }
    // After first_pass: the squared deviations from each group's mean.
    void second_pass(const Members& m, const double* x) {
        std::fill_n(squares.begin(), m.count(), 0.0);
        for (std::size_t i = 0; i < m.slot.size(); ++i) {
            const std::uint32_t s = m.slot[i];
            if (s == NO_SLOT || !valid(x[i])) continue;
            const double d = x[i] - mean[s];
            squares[s] += d * d;
        }
    }
    // After both passes; exactly 0 when the values are equal, NaN below two values.
    double std_dev(std::uint32_t s) const {
        if (count[s] < 2) return NaN;
        if (low[s] == high[s]) return 0;
        return std::sqrt(squares[s] / static_cast<double>(count[s] - 1));
    }
};

struct Scratch {
    Members members;
    GroupMoments moments;
    explicit Scratch(std::size_t instruments) : members(instruments), moments(instruments) {}
};

// Calls row(t, x_row, out_row, scratch) for every date t, with the date's members mapped, x_row
// the first input's row and out_row filled with NaN.
template <class S = Scratch, class Row>
void each_group_row(const Call& call, const double* ids, Row&& row) {
    const std::size_t n = call.frame.instruments;
    const double* x = call.inputs[0].data;
    each_row<S>(call, [&](std::size_t t, double* out, S& s) {
        s.members.map(call.frame, ids, t);
        row(t, x + t * n, out, s);
    });
}

// out = value(slot) at every member.
template <class Value>
void to_members(const Members& m, double* out, Value&& value) {
    for (std::size_t i = 0; i < m.slot.size(); ++i)
        if (m.slot[i] != NO_SLOT) out[i] = value(m.slot[i]);
}

// out = f(x, slot) at every member whose x is valid.
template <class F>
void to_valid_members(const Members& m, const double* x, double* out, F&& f) {
    for (std::size_t i = 0; i < m.slot.size(); ++i)
        if (m.slot[i] != NO_SLOT && valid(x[i])) out[i] = f(x[i], m.slot[i]);
}

// An aggregate of one input and the grouping, from the group's moments.
template <class Value>
Status aggregate(const Call& call, bool with_std, Value&& value) {
    each_group_row(call, call.inputs[1].data, [&](std::size_t, const double* x, double* out, Scratch& s) {
        s.moments.first_pass(s.members, x);
        if (with_std) s.moments.second_pass(s.members, x);
        to_members(s.members, out, [&](std::uint32_t g) { return value(s.moments, g); });
    });
    return {};
}

// Two sums over each group's members whose x and y are both valid, of top(x, y) and of
// bottom(x, y), and the number of those members.
struct PairSums {
    std::vector<Sum> top, bottom;
    std::vector<std::uint32_t> count;

    explicit PairSums(std::size_t instruments) : top(instruments), bottom(instruments), count(instruments) {}

    template <class Top, class Bottom>
    void sum(const Members& m, const double* x, const double* y, Top&& top_term, Bottom&& bottom_term) {
        const std::size_t k = m.count();
        std::fill_n(top.begin(), k, Sum{});
        std::fill_n(bottom.begin(), k, Sum{});
        std::fill_n(count.begin(), k, 0u);
        for (std::size_t i = 0; i < m.slot.size(); ++i) {
            const std::uint32_t s = m.slot[i];
            if (s == NO_SLOT || !valid(x[i]) || !valid(y[i])) continue;
            top[s].add(top_term(x[i], y[i]));
            bottom[s].add(bottom_term(x[i], y[i]));
            ++count[s];
        }
    }
};

struct PairScratch {
    Members members;
    PairSums sums;
    explicit PairScratch(std::size_t instruments) : members(instruments), sums(instruments) {}
};

// The valid members of a row, sorted by value once and then dealt to their groups, so that each
// group's run comes out in ascending order.
struct RankScratch {
    Members members;
    std::vector<std::uint32_t> index;  // the valid members' instruments, ascending
    std::vector<double> value;         // their x
    std::vector<std::uint32_t> start;  // group g's run is order[start[g], start[g + 1])
    std::vector<std::uint32_t> next;   // where each group's next member goes
    std::vector<std::uint32_t> order;  // places in index/value, by group, ascending within one
    Ranker ranker;

    explicit RankScratch(std::size_t instruments)
        : members(instruments), index(instruments), value(instruments), start(instruments + 1), next(instruments),
          order(instruments), ranker(instruments) {}
};

}  // namespace

// The number of valid members, 0 for none.
Status kernel_GROUP_COUNT(const Call& call) {
    return aggregate(call, false, [](const GroupMoments& m, std::uint32_t g) { return static_cast<double>(m.count[g]); });
}

Status kernel_GROUP_MAX(const Call& call) {
    return aggregate(call, false, [](const GroupMoments& m, std::uint32_t g) { return m.count[g] ? m.high[g] : NaN; });
}

Status kernel_GROUP_MIN(const Call& call) {
    return aggregate(call, false, [](const GroupMoments& m, std::uint32_t g) { return m.count[g] ? m.low[g] : NaN; });
}

Status kernel_GROUP_SUM(const Call& call) {
    return aggregate(call, false,
                     [](const GroupMoments& m, std::uint32_t g) { return m.count[g] ? m.sum[g].value() : NaN; });
}

Status kernel_GROUP_STD_DEV(const Call& call) {
    return aggregate(call, true, [](const GroupMoments& m, std::uint32_t g) { return m.std_dev(g); });
}

// Σ y x / Σ y over the members with x and y valid, negative weights as given; NaN when there is
// no such member or Σ y = 0.
Status kernel_GROUP_MEAN(const Call& call) {
    const std::size_t n = call.frame.instruments;
    const double* y = call.inputs[1].data;
    each_group_row<PairScratch>(call, call.inputs[2].data, [&](std::size_t t, const double* x, double* out, PairScratch& s) {
        s.sums.sum(s.members, x, y + t * n, [](double a, double b) { return b * a; }, [](double, double b) { return b; });
        to_members(s.members, out, [&](std::uint32_t g) {
            const double weight = s.sums.bottom[g].value();
            return s.sums.count[g] == 0 || weight == 0 ? NaN : s.sums.top[g].value() / weight;
        });
    });
    return {};
}

// x - the mean of the group's valid members.
Status kernel_GROUP_NEUTRALIZE(const Call& call) {
    each_group_row(call, call.inputs[1].data, [&](std::size_t, const double* x, double* out, Scratch& s) {
        s.moments.first_pass(s.members, x);
        to_valid_members(s.members, x, out, [&](double v, std::uint32_t g) { return v - s.moments.mean[g]; });
    });
    return {};
}

// (x - m) / s within the group; NaN for the group below two valid members or when s = 0.
Status kernel_GROUP_ZSCORE(const Call& call) {
    each_group_row(call, call.inputs[1].data, [&](std::size_t, const double* x, double* out, Scratch& s) {
        s.moments.first_pass(s.members, x);
        s.moments.second_pass(s.members, x);
        to_valid_members(s.members, x, out, [&](double v, std::uint32_t g) {
            const double sd = s.moments.std_dev(g);
            return sd > 0 ? (v - s.moments.mean[g]) / sd : NaN;
        });
    });
    return {};
}

// (x - min) / (max - min) within the group; NaN for the group when max = min.
Status kernel_GROUP_SCALE(const Call& call) {
    each_group_row(call, call.inputs[1].data, [&](std::size_t, const double* x, double* out, Scratch& s) {
        s.moments.first_pass(s.members, x);
        to_valid_members(s.members, x, out, [&](double v, std::uint32_t g) {
            const double low = s.moments.low[g], high = s.moments.high[g];
            return low == high ? NaN : (v - low) / (high - low);
        });
    });
    return {};
}

// (r - 1) / (n - 1), r the rank among the group's valid members; 0.5 for a single one.
Status kernel_GROUP_RANK(const Call& call) {
    each_group_row<RankScratch>(call, call.inputs[1].data, [&](std::size_t, const double* x, double* out, RankScratch& s) {
        const Members& m = s.members;
        const std::size_t k = m.count();
        std::fill_n(s.start.begin(), k + 1, 0u);
        std::size_t n = 0;
        for (std::size_t i = 0; i < m.slot.size(); ++i) {
            if (m.slot[i] == NO_SLOT || !valid(x[i])) continue;
            ++s.start[m.slot[i] + 1];
            s.index[n] = static_cast<std::uint32_t>(i);
            s.value[n++] = x[i];
        }
        for (std::size_t g = 0; g < k; ++g) s.start[g + 1] += s.start[g];
        std::copy_n(s.start.begin(), k, s.next.begin());
        s.ranker.in_order({s.value.data(), n}, [&](std::size_t j) { s.order[s.next[m.slot[s.index[j]]]++] = static_cast<std::uint32_t>(j); });

        for (std::size_t g = 0; g < k; ++g) {
            const std::uint32_t* run = s.order.data() + s.start[g];
            const std::size_t size = s.start[g + 1] - s.start[g];
            if (size == 1) out[s.index[run[0]]] = 0.5;
            if (size < 2) continue;
            const double last = static_cast<double>(size - 1);
            // Equal values [a, b] share the rank (a + b + 2) / 2.
            for (std::size_t a = 0; a < size;) {
                std::size_t b = a;
                while (b + 1 < size && s.value[run[b + 1]] == s.value[run[a]]) ++b;
                const double r = static_cast<double>(a + b + 2) * 0.5;
                for (std::size_t j = a; j <= b; ++j) out[s.index[run[j]]] = (r - 1) / last;
                a = b + 1;
            }
        }
    });
    return {};
}

// x - (Σ x y / Σ y²) · y within the group, over the members with x and y valid; NaN where x or y is
// not valid, and for the group when Σ y² = 0.
Status kernel_GROUP_VECTOR_NEUT(const Call& call) {
    const std::size_t n = call.frame.instruments;
    const double* y_all = call.inputs[1].data;
    each_group_row<PairScratch>(call, call.inputs[2].data, [&](std::size_t t, const double* x, double* out, PairScratch& s) {
        const double* y = y_all + t * n;
        s.sums.sum(s.members, x, y, [](double a, double b) { return a * b; }, [](double, double b) { return b * b; });
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t g = s.members.slot[i];
            if (g == NO_SLOT || !valid(x[i]) || !valid(y[i])) continue;
            const double yy = s.sums.bottom[g].value();
            out[i] = yy == 0 ? NaN : x[i] - (s.sums.top[g].value() / yy) * y[i];
        }
    });
    return {};
}

}  // namespace zephlar::evaluate
