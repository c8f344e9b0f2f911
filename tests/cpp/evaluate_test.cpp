// The evaluator's plan: sharing across a batch, freeing, the memory limit, and errors placed in
// the text. What each operator computes is tested per kernel family and against the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "evaluate/evaluate.h"

namespace zephlar::evaluate {
namespace {

// Builds one small random panel and checks the evaluator end to end, comparing results bit for bit
// rather than within a tolerance. Alpha texts go either through evaluate or through a Batch that
// shares subtrees across texts. Data holds the column vectors and a Panel whose fields point into
// them; value_of turns a text into a result and same_bits compares two results. The tests cover
// equivalent spellings, batch caching under two memory limits, thread counts, error messages with
// their line and column, placeholder bindings, and a lone number or field as the whole alpha.
struct Data {
    static constexpr std::size_t D = 30, N = 7;
    std::vector<double> close, open, sector;
    std::vector<std::int64_t> offsets;
    std::vector<double> elements;
    Panel panel{D, N};

    Data() : close(D * N), open(D * N), sector(D * N) {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(-2, 2);
        for (std::size_t c = 0; c < D * N; ++c) {
            // Every 11th cell starting at cell 3 (3, 14, 25, ...) is NaN, so operators meet
            // missing values.
            close[c] = c % 11 == 3 ? NaN : u(rng);
            open[c] = u(rng);
            // The group id depends only on c % N, so groups 0, 1 and 2 repeat across the
            // instrument columns.
            sector[c] = static_cast<double>(c % N % 3);
        }
        offsets.push_back(0);
        // Cell c owns elements[offsets[c], offsets[c + 1]) and holds c % 3 of them, so the offsets
        // begin 0, 0, 1, 3, 3, 4 and every third cell is empty.
        for (std::size_t c = 0; c < D * N; ++c) {
            for (std::size_t k = 0; k < c % 3; ++k) elements.push_back(u(rng));
            offsets.push_back(static_cast<std::int64_t>(elements.size()));
        }
        // The fields get pointers into the vectors above, which are filled completely before the
        // first add and never resized afterwards.
        panel.add("close", Field{Field::Kind::Matrix, close.data(), {}});
        panel.add("open", Field{Field::Kind::Matrix, open.data(), {}});
        panel.add("sector", Field{Field::Kind::Group, sector.data(), {}});
        panel.add("trades", Field{Field::Kind::Vector, nullptr, {offsets.data(), elements.data()}});
    }
};

// Raw bytes are compared, so results that differ only in NaN payload or in the sign of a zero
// count as different.
bool same_bits(const Values& a, const Values& b) {
    return a.cells() == b.cells() && std::memcmp(a.data(), b.data(), a.bytes()) == 0;
}

Values value_of(const char* text, const Panel& panel, unsigned threads = 1) {
    auto result = evaluate(text, panel, Options{threads, {}});
    // A failed evaluation is a non-fatal expectation and yields an empty Values, so the calling
    // test keeps running and its own comparison then fails.
    EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message);
    return result ? *result : Values();
}

TEST(Evaluate, SpellingsOfOneAlphaGiveTheSameBits) {
    const Data data;
    const char* spellings[][2] = {
        {"x = ts_mean(close, 5); rank(x) * 2", "2 * rank(ts_mean(close, 5.0))"},
        {"a = open; b = close; a + b > 0", "0 < close + open"},
        {"group_neutralize(close - open, sector)", "g = sector; d = (close - open); group_neutralize(d, g)"},
    };
    // Each pair differs only in assignments, operand order, 5 against 5.0 or a flipped comparison,
    // and must give identical bits.
    for (const auto& [one, other] : spellings) {
        EXPECT_TRUE(same_bits(value_of(one, data.panel), value_of(other, data.panel))) << one << " / " << other;
    }
}

TEST(Evaluate, ABatchComputesEachDistinctSubtreeOnceAndMatchesEvaluate) {
    const Data data;
    const std::vector<std::string> texts = {
        "rank(ts_mean(close, 5)) + 1",
        "ts_mean(close, 5) * open",
        "zscore(rank(ts_mean(close, 5)) + 1)",
        "ts_mean(close, 5.0) * open",  // the second alpha again
    };
    // A large limit keeps shared results between alphas; a limit of 0 keeps nothing, yet every
    // result must still match a standalone evaluate.
    for (std::size_t limit : {std::size_t{1} << 30, std::size_t{0}}) {
        Batch batch(data.panel, Options{1, {}}, limit);
        for (const auto& t : texts) batch.add(t);
        for (const auto& t : texts) {
            // next() yields results in the order the texts were added.
            auto got = batch.next();
            ASSERT_TRUE(got) << t << ": " << got.error().message;
            EXPECT_TRUE(same_bits(*got, value_of(t.c_str(), data.panel))) << t << " with limit " << limit;
        }
        EXPECT_TRUE(batch.done());
        if (limit > 0) {
            // ts_mean, rank, + 1, the product and zscore: five results, the rest read from the cache.
            EXPECT_EQ(batch.computed(), 5u);
            EXPECT_GE(batch.reused(), 3u);
        } else {
            EXPECT_GT(batch.computed(), 5u);  // nothing kept between alphas: computed again when read
        }
    }
}

TEST(Evaluate, ResultsDoNotDependOnTheThreadCount) {
    const Data data;
    // The second text reads the vector field trades through vec_sum.
    for (const char* text : {"rank(ts_std_dev(close, 4)) - group_mean(open, 1, sector)", "vec_sum(trades) * close"}) {
        EXPECT_TRUE(same_bits(value_of(text, data.panel, 1), value_of(text, data.panel, 3))) << text;
    }
}

TEST(Evaluate, ErrorsNameTheirCauseAndPlace) {
    const Data data;
    struct Case {
        const char* text;
        const char* message_part;
        std::uint32_t line, column;
    };
    const Case cases[] = {
        {"x = 1;\nrank(volume)", "unknown data field `volume`", 2, 6},
        {"volume = close; rank(volume)", "", 0, 0},  // an assignment, not a field
        {"rank(trades)", "vector field `trades`", 1, 6},
        {"vec_sum(close)", "reads a vector field", 0, 0},
        {"trades", "vector field", 0, 0},
        {"rank(<x/>)", "placeholder `<x/>`", 1, 6},
        {"ts_mean(close", "-->", 1, 14},
    };
    for (const Case& c : cases) {
        auto result = evaluate(c.text, data.panel, Options{});
        // An empty message_part marks a text that must evaluate without error, so its line and
        // column are not checked.
        if (c.message_part[0] == '\0') {
            EXPECT_TRUE(result) << c.text << ": " << result.error().message;
            continue;
        }
        ASSERT_FALSE(result) << c.text;
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().line, c.line) << c.text;
        EXPECT_EQ(result.error().column, c.column) << c.text;
    }
}

TEST(Evaluate, PlaceholdersStandForFieldsOrNumbers) {
    const Data data;
    // The first binding maps <price/> to the field close, and the second maps <d/> to the number
    // 5, as the comparison with the spelled-out text shows.
    const Placeholder bindings[] = {{"<price/>", "close", 0, false}, {"<d/>", "", 5, true}};
    auto with = evaluate("ts_mean(<price/>, <d/>) * <d/>", data.panel, Options{1, bindings});
    ASSERT_TRUE(with) << with.error().message;
    EXPECT_TRUE(same_bits(*with, value_of("ts_mean(close, 5) * 5", data.panel)));
}

TEST(Evaluate, ANumberOrAFieldAsTheWholeAlphaIsAFullMatrix) {
    const Data data;
    const Values number = value_of("2.5", data.panel);
    // A lone number is broadcast to every cell of the result.
    for (std::size_t c = 0; c < number.cells(); ++c) ASSERT_EQ(number.data()[c], 2.5);
    const Values field = value_of("close", data.panel);
    EXPECT_EQ(std::memcmp(field.data(), data.close.data(), field.bytes()), 0);
    EXPECT_NE(field.data(), data.close.data());  // a copy the caller owns
}

}  // namespace
}  // namespace zephlar::evaluate
