/*
 * Splits the entries into chunks that are bounded by entry count and by text bytes, and runs the
 * chunks in parallel through run_parallel. check builds one Arrow struct array per chunk with
 * check_entry and append_row, and summarize tallies one Summary per chunk instead. Each chunk's
 * result goes into its own slot, indexed by chunk, so output follows input order whichever thread
 * finishes first. The slots are merged on the calling thread only after run_parallel has returned.
 * One Row is reused per chunk, so its vectors keep their capacity from entry to entry.
 */
#include "batch/batch.h"

#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "batch/pool.h"

namespace zephlar::batch {
namespace {

// Where each chunk of at most `rows` entries starts, and the end of the last.
std::vector<std::size_t> chunk_bounds(std::span<const Entry> entries, std::size_t rows = CHUNK_ROWS) {
    // Starting at {0} means empty input gives {0}, and the push after the loop is skipped, so
    // there are no chunks. For example, 10000 small texts with rows 4096 give {0, 4096, 8192,
    // 10000}.
    std::vector<std::size_t> bounds{0};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Bytes are tested before entry i is added, and `i > bounds.back()` keeps at least one
        // entry per chunk, so a chunk can overrun CHUNK_BYTES by its last text.
        if (i - bounds.back() == rows || (i > bounds.back() && bytes >= CHUNK_BYTES)) {
            bounds.push_back(i);
            bytes = 0;
        }
        bytes += entries[i].value.size();
    }
    if (bounds.back() != entries.size()) bounds.push_back(entries.size());
    return bounds;
}

// ENOMEM becomes bad_alloc; any other nonzero code becomes a runtime_error carrying the number.
void built(ArrowErrorCode code) {
    if (code == ENOMEM) throw std::bad_alloc();
    if (code != NANOARROW_OK) {
        throw std::runtime_error("cannot build a record batch of the result (error " + std::to_string(code) + ")");
    }
}

// Initialising from the schema gives the struct its children in COLUMNS order, and the finishing
// call completes the array's buffers.
nanoarrow::UniqueArray check_chunk(std::span<const Entry> chunk, const ArrowSchema* schema, Details details) {
    nanoarrow::UniqueArray batch;
    built(ArrowArrayInitFromSchema(batch.get(), schema, nullptr));
    built(ArrowArrayStartAppending(batch.get()));
    Row row;
    for (const Entry& entry : chunk) {
        check_entry(entry, row, details);
        append_row(batch.get(), row);
    }
    built(ArrowArrayFinishBuildingDefault(batch.get(), nullptr));
    return batch;
}

// The summary of one chunk, whose first entry has index `first`.
Summary summarize_chunk(std::span<const Entry> chunk, std::size_t first, Summary::Shown shown, Details details) {
    // `problem` starts true, so rejected and not_text rows count as problems, while accepted ones
    // count only with findings. A null entry continues before the shown test, so it never appears
    // in rows, even with every_row.
    Summary summary;
    Row row;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        check_entry(chunk[i], row, details);
        bool problem = true;
        switch (row.outcome) {
            case Row::Outcome::null: continue;
            case Row::Outcome::rejected: ++summary.rejected; break;
            case Row::Outcome::not_text: ++summary.not_text; break;
            case Row::Outcome::accepted:
                ++summary.accepted;
                problem = !row.lint.empty();
                summary.with_findings += problem;
                for (const analysis::Diagnostic& d : row.lint) {
                    // Severity ERROR counts as an error, and every other severity counts as a
                    // warning.
                    ++(analysis::rule(d.rule).severity == analysis::Severity::ERROR ? summary.lint_errors
                                                                                     : summary.lint_warnings);
                }
                break;
        }
        if (shown == Summary::Shown::every_row || (shown == Summary::Shown::problems && problem)) {
            // `first + i` is the entry's index in the whole input. Assigning a fresh Row puts the
            // moved-from object back in a known state before check_entry reuses it.
            summary.rows.emplace_back(first + i, std::move(row));
            row = Row();
        }
    }
    return summary;
}

}  // namespace

// For example, 5000 entries with nothing requested is below SMALL_BATCH (8192), so the batch runs
// on one thread.
unsigned threads_for(std::optional<unsigned> requested, std::size_t entries) {
    if (requested) return thread_count(*requested);
    return entries < SMALL_BATCH ? 1 : thread_count(0);
}

void check(std::span<const Entry> entries, unsigned threads, std::vector<nanoarrow::UniqueArray>& batches,
           Details details, const KeepGoing& keep_going) {
    nanoarrow::UniqueSchema schema;
    result_schema(schema.get());
    const std::vector<std::size_t> bounds = chunk_bounds(entries);
    // Each thread writes only its own results slot, so no lock is needed. `batches` is touched
    // only after run_parallel returns, which is why a throw leaves it unchanged.
    const std::size_t chunks = bounds.size() - 1;
    std::vector<nanoarrow::UniqueArray> results(chunks);
    run_parallel(chunks, threads, [&](std::size_t i) {
        results[i] = check_chunk(entries.subspan(bounds[i], bounds[i + 1] - bounds[i]), schema.get(), details);
    }, keep_going);
    batches.reserve(batches.size() + chunks);
    for (nanoarrow::UniqueArray& result : results) batches.push_back(std::move(result));
}

Summary summarize(std::span<const Entry> entries, unsigned threads, Summary::Shown shown, Details details,
                  const KeepGoing& keep_going) {
    // Chunks smaller than a record batch's: a summary's chunk costs nothing to start, and the
    // threads, which meet at the end of every call, finish closer together.
    const std::vector<std::size_t> bounds = chunk_bounds(entries, SUMMARY_CHUNK_ROWS);
    std::vector<Summary> parts(bounds.size() - 1);
    run_parallel(parts.size(), threads, [&](std::size_t i) {
        // Passing bounds[i] as `first` makes row indices global rather than chunk-relative.
        parts[i] = summarize_chunk(entries.subspan(bounds[i], bounds[i + 1] - bounds[i]), bounds[i], shown, details);
    }, keep_going);
    Summary total;
    for (Summary& part : parts) {
        total.accepted += part.accepted;
        total.rejected += part.rejected;
        total.not_text += part.not_text;
        total.lint_errors += part.lint_errors;
        total.lint_warnings += part.lint_warnings;
        total.with_findings += part.with_findings;
        // The first non-empty set of rows is moved as a whole vector, and later ones are moved
        // element by element. Visiting the parts in order keeps rows in input order.
        if (total.rows.empty()) total.rows = std::move(part.rows);
        else std::move(part.rows.begin(), part.rows.end(), std::back_inserter(total.rows));
    }
    return total;
}

// The schema is rebuilt from result_schema, so the stream matches the arrays check produced. The
// stream takes ownership of the batches.
void to_stream(std::vector<nanoarrow::UniqueArray> batches, ArrowArrayStream* out) {
    nanoarrow::UniqueSchema schema;
    result_schema(schema.get());
    nanoarrow::VectorArrayStream(schema.get(), std::move(batches)).ToArrayStream(out);
}

}  // namespace zephlar::batch
