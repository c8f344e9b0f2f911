// vec_* kernels: one statistic per cell over the finite elements of its list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "evaluate_kernel_call.h"

namespace zephlar::evaluate {
namespace {

using namespace kernel_test;

// A vector field from one list per cell.
struct Lists {
    std::vector<std::int64_t> offsets{0};
    Values values;
    VectorField field;

    explicit Lists(const std::vector<Values>& cells) {
        for (const Values& cell : cells) {
            values.insert(values.end(), cell.begin(), cell.end());
            offsets.push_back(static_cast<std::int64_t>(values.size()));
        }
        field = VectorField{offsets.data(), values.data()};
    }
    Input input() const {
        Input in;
        in.vector = &field;
        return in;
    }
};

TEST(EvaluateVector, HandWorkedCells) {
    // Two dates of three instruments: the example list, an empty list, all NaN, one element,
    // equal elements, and infinities beside a value.
    const Lists lists({{1, NAN, 3}, {}, {NAN, NAN}, {5}, {0.1, 0.1, 0.1}, {INF, -2, -INF}});
    const Frame frame{2, 3, nullptr, 1};
    struct Row {
        const char* op;
        Values want;
    };
    const Row rows[] = {
        {"vec_avg", {2, NAN, NAN, 5, 0.30000000000000004 / 3, -2}},
        {"vec_count", {2, 0, 0, 1, 3, 1}},
        {"vec_max", {3, NAN, NAN, 5, 0.1, -2}},
        {"vec_min", {1, NAN, NAN, 5, 0.1, -2}},
        {"vec_norm", {4, NAN, NAN, 5, 0.30000000000000004, 2}},
        {"vec_range", {2, NAN, NAN, 0, 0, 0}},
        {"vec_stddev", {std::sqrt(2.0), NAN, NAN, NAN, 0, NAN}},
        {"vec_sum", {4, NAN, NAN, 5, 0.30000000000000004, -2}},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(matches(run(row.op, frame, {lists.input()}), row.want)) << row.op;
    }
    // Sample deviation of [1, 2, 4], and the universe has no say.
    const Lists three({{1, 2, 4}});
    const std::uint8_t out_of_universe[] = {0};
    EXPECT_TRUE(matches(run("vec_stddev", Frame{1, 1, out_of_universe, 1}, {three.input()}), {1.5275252316519468}, 1e-15));
}

TEST(EvaluateVector, ThreadsAndErrors) {
    std::vector<Values> cells;
    const Values pool = random_panel(4000, 11);
    for (std::size_t c = 0, at = 0; c < 400; ++c) {
        const std::size_t length = c % 9;
        cells.emplace_back(pool.begin() + static_cast<std::ptrdiff_t>(at), pool.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    const Lists lists(cells);
    for (const char* op : {"vec_avg", "vec_count", "vec_max", "vec_min", "vec_norm", "vec_range", "vec_stddev", "vec_sum"}) {
        const auto one = run(op, Frame{20, 20, nullptr, 1}, {lists.input()});
        const auto three = run(op, Frame{20, 20, nullptr, 3}, {lists.input()});
        ASSERT_TRUE(one && three) << op;
        EXPECT_TRUE(bit_identical(*one, *three)) << op;
        const Values matrix_input(400, 1.0);
        EXPECT_FALSE(run(op, Frame{20, 20, nullptr, 1}, {matrix(matrix_input)})) << op;
    }
}

}  // namespace
}  // namespace zephlar::evaluate
