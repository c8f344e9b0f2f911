// The batch: every row what parse gives for its entry, in input order, whatever the thread count;
// nulls and entries that are no text in their own rows; the pool runs every chunk once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch.h"
#include "batch/pool.h"
#include "normal/normal.h"
#include "parser/parser.h"

namespace zephlar::batch {
namespace {

// A row read back from a record batch, every column as an optional of its plain value.
struct Read {
    // Each field holds one column of the result schema except lint, which `read_rows` skips; an
    // unset optional stands for a null cell, so a default-built `Read` is a row of nulls.
    std::optional<bool> ok;
    std::optional<std::string> error;
    // Set only for texts that parse rejects: the start of the error, as `expected_row` takes it
    // from the error.
    std::optional<std::int64_t> line, column;
    std::optional<std::string> stage;
    std::optional<std::vector<std::string>> operators, matrix_fields, vector_fields, group_fields;
    std::optional<std::string> fingerprint;
    // The defaulted equality compares every field, so a whole row can be checked with one
    // `ASSERT_EQ`.
    friend bool operator==(const Read&, const Read&) = default;
};

// gtest prints a `Read` through this when a comparison fails; only ok, stage and error are shown,
// so rows that differ only in other columns print alike.
std::ostream& operator<<(std::ostream& out, const Read& r) {
    return out << "ok=" << (r.ok ? std::to_string(*r.ok) : "null") << " stage=" << r.stage.value_or("null")
               << " error=" << r.error.value_or("null");
}

// What parse gives for `entry`, as the row should hold it.
Read expected_row(const Entry& entry) {
    // A null entry leaves every field unset, ok included, so its whole row is expected to be null
    // rather than a failed row.
    Read r;
    if (entry.kind == Entry::Kind::null) return r;
    r.ok = false;
    // An entry that is no text becomes a failed row with the entry's own value as the error, stage
    // "input", and null line and column.
    if (entry.kind == Entry::Kind::not_text) {
        r.error = std::string(entry.value);
        r.stage = "input";
        return r;
    }
    // The expectation is built from `parse` itself, so the batch is checked against parse's answer
    // for each text rather than against fixed values.
    auto alpha = parse(entry.value);
    if (!alpha) {
        r.error = alpha.error().display();
        r.line = static_cast<std::int64_t>(alpha.error().start().line);
        r.column = static_cast<std::int64_t>(alpha.error().start().column);
        r.stage = std::string(stage_name(alpha.error().stage()));
        return r;
    }
    // On success ok is true, the inventory columns come from the alpha, and the fingerprint is the
    // hex of the normalised alpha.
    const AlphaFields fields = alpha->fields();
    r.ok = true;
    r.operators = alpha->operators();
    r.matrix_fields = fields.matrix;
    r.vector_fields = fields.vector;
    r.group_fields = fields.group;
    r.fingerprint = normalize(*alpha).fingerprint.hex();
    return r;
}

// The Unsafe getter does no bounds check, so `i` must be below the view's length; a null cell
// gives nullopt, anything else a copy of its bytes.
std::optional<std::string> string_at(const ArrowArrayView* view, std::int64_t i) {
    if (ArrowArrayViewIsNull(view, i)) return std::nullopt;
    const ArrowStringView s = ArrowArrayViewGetStringUnsafe(view, i);
    return std::string(s.data, static_cast<std::size_t>(s.size_bytes));
}

// Same rule as `string_at`: null gives nullopt, otherwise the value is read without a check on
// `i`.
std::optional<std::int64_t> int_at(const ArrowArrayView* view, std::int64_t i) {
    if (ArrowArrayViewIsNull(view, i)) return std::nullopt;
    return ArrowArrayViewGetIntUnsafe(view, i);
}

// A null list gives nullopt, and an empty list gives an empty vector, so the two stay
// distinguishable.
std::optional<std::vector<std::string>> strings_at(const ArrowArrayView* view, std::int64_t i) {
    if (ArrowArrayViewIsNull(view, i)) return std::nullopt;
    std::vector<std::string> out;
    // Row i's strings are the child entries from offset(i) up to offset(i + 1); with offsets 0, 2,
    // 5 row 1 holds children 2, 3 and 4.
    for (std::int64_t k = ArrowArrayViewListChildOffset(view, i); k < ArrowArrayViewListChildOffset(view, i + 1); ++k) {
        out.push_back(*string_at(view->children[0], k));
    }
    return out;
}

// Decodes batches with the schema from `result_schema` and appends their rows in batch order, so
// rows line up with the input entries when the batches keep input order.
std::vector<Read> read_rows(const std::vector<nanoarrow::UniqueArray>& batches) {
    nanoarrow::UniqueSchema schema;
    result_schema(schema.get());
    std::vector<Read> rows;
    for (const nanoarrow::UniqueArray& batch : batches) {
        nanoarrow::UniqueArrayView view;
        // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
        // returning void, and this one returns the rows.
        EXPECT_EQ(ArrowArrayViewInitFromSchema(view.get(), schema.get(), nullptr), NANOARROW_OK);
        EXPECT_EQ(ArrowArrayViewSetArray(view.get(), batch.get(), nullptr), NANOARROW_OK);
        ArrowArrayView* const* c = view->children;
        for (std::int64_t i = 0; i < view->length; ++i) {
            // The ok column is read as an integer; any nonzero value counts as true.
            const std::optional<std::int64_t> ok = int_at(c[0], i);
            // Children are taken by position: 0 to 8 in schema order, then 10 for the fingerprint,
            // leaving out 9, the lint column.
            rows.push_back({ok ? std::optional<bool>(*ok != 0) : std::nullopt, string_at(c[1], i), int_at(c[2], i),
                            int_at(c[3], i), string_at(c[4], i), strings_at(c[5], i), strings_at(c[6], i),
                            strings_at(c[7], i), strings_at(c[8], i), string_at(c[10], i)});
        }
    }
    return rows;
}

// `read_rows` indexes the children by position, so this order fixes which column each index reads.
TEST(Batch, ColumnsInOrder) {
    nanoarrow::UniqueSchema schema;
    result_schema(schema.get());
    std::vector<std::string> names;
    for (std::int64_t i = 0; i < schema->n_children; ++i) names.emplace_back(schema->children[i]->name);
    EXPECT_EQ(names, (std::vector<std::string>{"ok", "error", "line", "column", "stage", "operators", "matrix_fields",
                                               "vector_fields", "group_fields", "lint",
                                               "fingerprint"}));
}

// The lint column holds the findings of lint_text for accepted texts, and null for the others.
TEST(Batch, LintColumnHoldsTheFindingsOfAcceptedTexts) {
    // One `Row` is reused for all three entries; the later entries must come back with no
    // findings, so `check_entry` replaces the lint list instead of appending to it.
    Row row;
    check_entry(Entry::text("x = 1; Scale(close)"), row);
    ASSERT_EQ(row.outcome, Row::Outcome::accepted);
    std::vector<std::string> codes;
    for (const auto& d : row.lint) codes.emplace_back(analysis::rule(d.rule).code);
    EXPECT_EQ(codes, (std::vector<std::string>{"B001", "O001"}));
    EXPECT_EQ(row.lint[1].where->start_at, (peg::LineColumn{1, 8}));
    check_entry(Entry::text("ts_mean(close)"), row);
    EXPECT_TRUE(row.lint.empty());
    check_entry(Entry::text("rank(close)"), row);
    EXPECT_TRUE(row.lint.empty());
}

// The fingerprint column: equal for two spellings of one alpha, 32 lowercase hex digits.
TEST(Batch, FingerprintColumnIdentifiesSpellingsOfOneAlpha) {
    // Entries 0 and 1 spell one alpha differently (variable against inline call, operands swapped,
    // 20 against 20.0, a trailing comment); entry 2 subtracts instead; entry 3 is rejected.
    const std::vector<Entry> entries = {Entry::text("x = ts_mean(close, 20); rank(x) + volume"),
                                        Entry::text("volume + rank(ts_mean(close, 20.0)) // same"),
                                        Entry::text("rank(ts_mean(close, 20)) - volume"), Entry::text("a +")};
    std::vector<nanoarrow::UniqueArray> batches;
    check(entries, 1, batches);
    const std::vector<Read> rows = read_rows(batches);
    ASSERT_TRUE(rows[0].fingerprint && rows[2].fingerprint);
    EXPECT_EQ(rows[0].fingerprint, rows[1].fingerprint);
    EXPECT_NE(rows[0].fingerprint, rows[2].fingerprint);
    EXPECT_EQ(rows[0].fingerprint->size(), 32u);
    EXPECT_TRUE(std::all_of(rows[0].fingerprint->begin(), rows[0].fingerprint->end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }));
    // The rejected text must have a null fingerprint, not an empty string.
    EXPECT_FALSE(rows[3].fingerprint);
}

// Texts of every outcome: accepted, rejected by each stage, nulls and entries that are no text.
std::vector<std::string> sample_texts() {
    // The next test cycles through this list by index, so the list's length decides how the texts
    // repeat across the entries.
    return {
        "x = ts_mean(close, 20); group_neutralize(rank(x), sector)",
        "ts_mean(close)",
        "a)",
        "(a",
        "a +",
        "'abc'",
        "bucket(rank(x), range='0,1,0.1', range='0,1,0.1')",
        "vec_sum(news) + ts_rank(volume, 5)",
        "",
        "x = 1;\ny = (2 +\n 3) * x; z",
        "rank(close) /* unclosed (",
        std::string(300, '(') + "a" + std::string(300, ')'),
        "group_rank(close, industry) * é",
    };
}

TEST(Batch, RowsAreParseOfEachEntryInOrderOnAnyThreadCount) {
    const std::vector<std::string> texts = sample_texts();
    const std::string reason = "'int' object is not an instance of 'str'";
    std::vector<Entry> entries;
    // Enough entries for several chunks, with nulls and non-texts spread through them.
    for (std::size_t i = 0; entries.size() < 3 * CHUNK_ROWS + 17; ++i) {
        // Nulls fall at i = 5, 102, 199 and so on, non-texts at i = 7, 96, 185 and so on; the null
        // test comes first, so an index matching both gives a null.
        if (i % 97 == 5) entries.push_back(Entry::null());
        else if (i % 89 == 7) entries.push_back(Entry::not_text(reason));
        else entries.push_back(Entry::text(texts[i % texts.size()]));
    }
    std::vector<Read> expected;
    // Expected rows are computed once, serially, and each thread count must reproduce them
    // exactly.
    for (const Entry& entry : entries) expected.push_back(expected_row(entry));
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        std::vector<nanoarrow::UniqueArray> batches;
        check(entries, threads, batches);
        // 3 * CHUNK_ROWS + 17 short texts make three full chunks and one of 17 rows, and the count
        // must be four for every thread count.
        EXPECT_EQ(batches.size(), 4u);
        const std::vector<Read> rows = read_rows(batches);
        // ASSERT so that the row loop below never indexes past either vector.
        ASSERT_EQ(rows.size(), expected.size()) << threads << " threads";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Stops at the first mismatching row, printing its index, the thread count and the
            // entry's text.
            ASSERT_EQ(rows[i], expected[i]) << "row " << i << " on " << threads << " threads: " << entries[i].value;
        }
    }
}

// The run with default details is the reference; each run with fewer details must equal it, with
// only the columns not asked for turned null.
TEST(Batch, DetailsNotAskedForAreNullColumns) {
    const std::vector<Entry> entries = {Entry::text("rank(close)"), Entry::text("a +"), Entry::null()};
    std::vector<nanoarrow::UniqueArray> everything;
    check(entries, 1, everything);
    for (const Details details : {Details::none(), Details{true, false}, Details{false, true}}) {
        std::vector<nanoarrow::UniqueArray> some;
        check(entries, 1, some, details);
        // Read afresh on each pass because the expectation is edited below.
        std::vector<Read> expected = read_rows(everything);
        if (!details.inventory) {
            // Only entry 0 is accepted; the rejected and null rows already hold nulls in these
            // columns.
            expected[0].operators = expected[0].matrix_fields = expected[0].vector_fields = std::nullopt;
            expected[0].group_fields = std::nullopt;
        }
        if (!details.fingerprint) expected[0].fingerprint = std::nullopt;
        EXPECT_EQ(read_rows(some), expected) << details.inventory << details.fingerprint;
    }
}

// An empty input must give no record batch at all, not one of zero rows.
TEST(Batch, EmptyBatchHasNoRecordBatch) {
    std::vector<nanoarrow::UniqueArray> batches;
    check({}, 2, batches);
    EXPECT_TRUE(batches.empty());
}

// The expected message names the first byte of the bad sequence and its offset: in
// "rank(x)\xE2\x82" the sequence starts at byte 7, after the seven ASCII bytes.
TEST(Batch, TextsThatAreNotUtf8AreInputErrors) {
    struct Case {
        std::string text;
        const char* error;  // null when the text is well-formed UTF-8
    };
    const Case cases[] = {
        {"rank(x) + \xC3\xA9", nullptr},
        {"\xF0\x9F\x98\x80", nullptr},
        {"\xF4\x8F\xBF\xBF", nullptr},
        {"ab\xFF", "not valid UTF-8: cannot decode byte 0xff at byte 2"},
        {"\xC0\xAF", "not valid UTF-8: cannot decode byte 0xc0 at byte 0"},           // overlong "/"
        {"x\xE0\x80\xAF", "not valid UTF-8: cannot decode byte 0xe0 at byte 1"},      // overlong
        {"\xED\xA0\x80", "not valid UTF-8: cannot decode byte 0xed at byte 0"},       // a surrogate
        {"\xF4\x90\x80\x80", "not valid UTF-8: cannot decode byte 0xf4 at byte 0"},   // above U+10FFFF
        {"rank(x)\xE2\x82", "not valid UTF-8: cannot decode byte 0xe2 at byte 7"},    // cut short
        {"\x80", "not valid UTF-8: cannot decode byte 0x80 at byte 0"},
    };
    for (const Case& c : cases) {
        Row row;
        check_entry(Entry::text(c.text), row);
        if (c.error == nullptr) {
            // For well-formed UTF-8 only the not-text outcome is ruled out; parse may still accept
            // or reject the text.
            EXPECT_NE(row.outcome, Row::Outcome::not_text) << c.text;
        } else {
            EXPECT_EQ(row.outcome, Row::Outcome::not_text) << c.text;
            EXPECT_EQ(row.error, c.error);
        }
    }
}

TEST(Batch, LargeTextsEndChunksEarly) {
    // Each text is just over half of CHUNK_BYTES, so two together pass the limit; five texts make
    // three batches, split 2, 2 and 1, though only the count and the total of 5 are checked.
    const std::string big = "rank(" + std::string(CHUNK_BYTES / 2, 'a') + ")";
    const std::vector<Entry> entries(5, Entry::text(big));
    std::vector<nanoarrow::UniqueArray> batches;
    check(entries, 2, batches);
    ASSERT_EQ(batches.size(), 3u);  // two texts reach the byte limit
    EXPECT_EQ(batches[0]->length + batches[1]->length + batches[2]->length, 5);
    for (const Read& row : read_rows(batches)) EXPECT_EQ(row.ok, true);
}

TEST(Batch, DefaultThreads) {
    // With no count given, fewer than SMALL_BATCH rows run on 1 thread and SMALL_BATCH rows on
    // `thread_count(0)`; a given 3 is kept even for one row, and a given 0 falls back to
    // `thread_count(0)`.
    EXPECT_EQ(threads_for(std::nullopt, SMALL_BATCH - 1), 1u);
    EXPECT_EQ(threads_for(std::nullopt, SMALL_BATCH), thread_count(0));
    EXPECT_EQ(threads_for(3u, 1), 3u);
    EXPECT_EQ(threads_for(0u, 1), thread_count(0));
    EXPECT_GE(thread_count(0), 1u);
}

TEST(Pool, RunsEveryIndexOnce) {
    // The counts include 0, which must make no call, and 1 with 5 threads, where there are more
    // threads than indices.
    for (unsigned threads : {1u, 2u, 5u}) {
        for (std::size_t count : {0u, 1u, 3u, 1000u}) {
            // Atomic counters because the calls may run at once on several threads; any count
            // other than 1 shows a skipped or repeated index.
            std::vector<std::atomic<int>> runs(count);
            run_parallel(count, threads, [&](std::size_t i) { runs[i].fetch_add(1); });
            EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.load() == 1; }))
                << count << " on " << threads;
        }
    }
}

TEST(Pool, FirstFailureIsRethrownAndStopsNewWork) {
    // Every call from index 10 on throws. A thread that has thrown starts nothing more, so at most
    // one call per thread gets past the first 10, however the threads are scheduled.
    for (unsigned threads : {1u, 3u}) {
        // Counts every call that started, the throwing ones included.
        std::atomic<std::size_t> started{0};
        EXPECT_THROW(run_parallel(100000, threads,
                                  [&](std::size_t i) {
                                      started.fetch_add(1);
                                      if (i >= 10) throw std::runtime_error("call " + std::to_string(i));
                                  }),
                     std::runtime_error)
            << threads;
        // With 3 threads the count must lie between 11 and 13: indices 0 to 9 plus at least one
        // throwing call, and at most one more call per extra thread.
        EXPECT_GE(started.load(), 11u) << threads;
        EXPECT_LE(started.load(), 10u + threads) << threads;
    }
}

TEST(Pool, KeepGoingStopsNewWorkOnTheCallingThread) {
    // The helpers' calls wait until the calling thread has been asked five times, so each helper
    // holds at most one call while the calling thread runs the four it may start.
    for (unsigned threads : {1u, 3u}) {
        const auto caller = std::this_thread::get_id();
        std::atomic<int> asked{0};
        bool asked_elsewhere = false;
        std::vector<std::atomic<int>> runs(100000);
        EXPECT_THROW(run_parallel(
                         runs.size(), threads,
                         [&](std::size_t i) {
                             while (std::this_thread::get_id() != caller && asked.load() < 5) std::this_thread::yield();
                             runs[i].fetch_add(1);
                         },
                         [&] {
                             asked_elsewhere |= std::this_thread::get_id() != caller;
                             // `fetch_add` returns the old value, so the answers are true for old
                             // values 0 to 3 and false on the fifth ask, which ends the run with
                             // `Stopped`.
                             return asked.fetch_add(1) + 1 < 5;
                         }),
                     Stopped)
            << threads;
        EXPECT_FALSE(asked_elsewhere) << threads;
        // Exactly five asks: the stop is not asked again after it has answered false.
        EXPECT_EQ(asked.load(), 5) << threads;
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.load() <= 1; })) << threads;
        const auto ran = std::count_if(runs.begin(), runs.end(), [](const auto& r) { return r.load() == 1; });
        EXPECT_GE(ran, 4) << threads;
        // One thread gives exactly 4 calls; with 3 threads each of the two helpers may add one, so
        // at most 6.
        EXPECT_LE(ran, 4 + static_cast<long>(threads) - 1) << threads;
    }
}

// A first, finished check leaves one batch; a check of 3 * CHUNK_ROWS entries stopped on its
// second ask must leave that one batch in place and add nothing.
TEST(Batch, AStoppedCheckLeavesTheBatchesAsTheyWere) {
    const std::vector<Entry> entries(3 * CHUNK_ROWS, Entry::text("rank(close)"));
    std::vector<nanoarrow::UniqueArray> batches;
    check(std::span(entries).first(1), 1, batches);
    ASSERT_EQ(batches.size(), 1u);
    int asked = 0;
    EXPECT_THROW(check(entries, 2, batches, {}, [&] { return ++asked < 2; }), Stopped);
    EXPECT_EQ(batches.size(), 1u);
    // `summarize` honours the same stop: a callback that answers false at once makes it throw
    // `Stopped`.
    EXPECT_THROW(summarize(entries, 1, Summary::Shown::every_row, {}, [] { return false; }), Stopped);
}

}  // namespace
}  // namespace zephlar::batch
