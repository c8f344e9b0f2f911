// Checking many texts at once: chunks of entries checked on a few threads, each chunk into one
// Arrow record batch of the result columns (row.h), in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "batch/pool.h"
#include "batch/row.h"
#include "nanoarrow/nanoarrow.hpp"

namespace zephlar::batch {

// A chunk ends after this many entries, or once its texts reach this many bytes: small enough to
// spread a batch over every thread and bound a record batch's strings far below 2 GiB, large
// enough that starting a chunk costs nothing next to checking it.
inline constexpr std::size_t CHUNK_ROWS = 4096;
inline constexpr std::size_t CHUNK_BYTES = std::size_t{16} << 20;

// A summary's chunks (summarize) are smaller: they build no record batch.
inline constexpr std::size_t SUMMARY_CHUNK_ROWS = 512;

// Below this many entries a batch runs on one thread unless more are asked for: starting a
// thread costs more than it would save.
inline constexpr std::size_t SMALL_BATCH = 2 * CHUNK_ROWS;

// The threads for a batch of `entries`: `requested` as thread_count reads it (0: one per
// processor), or, when nothing was requested, one for a small batch and one per processor otherwise.
unsigned threads_for(std::optional<unsigned> requested, std::size_t entries);

// Checks every entry on `threads` threads and appends the result's record batches (structs of
// `result_schema`) to `batches`, in input order; `details` as for check_entry. The entries' texts
// are only read, and only until this returns. Fails only when memory runs out, or with Stopped
// (leaving `batches` as it was) when `keep_going`, asked between chunks, answers false.
void check(std::span<const Entry> entries, unsigned threads, std::vector<nanoarrow::UniqueArray>& batches,
           Details details = {}, const KeepGoing& keep_going = {});

// What a report of a batch needs rather than a table: counts of every outcome, and only the rows it
// shows, each with the index of its entry.
struct Summary {
    enum class Shown : std::uint8_t {
        none,       // counts only
        problems,   // the rows of rejected texts, entries that are no text and findings
        every_row,  // every row but nulls
    };
    std::size_t accepted = 0, rejected = 0, not_text = 0;
    std::size_t lint_errors = 0, lint_warnings = 0;  // findings in accepted texts, by severity
    std::size_t with_findings = 0;                   // accepted texts with any finding
    std::vector<std::pair<std::size_t, Row>> rows;   // the rows shown, in input order
};

// Checks every entry on `threads` threads as `check` does and sums the rows up, keeping those
// `shown` asks for; `details` as for check_entry. Fails only when memory runs out, or with Stopped
// when `keep_going` answers false.
Summary summarize(std::span<const Entry> entries, unsigned threads, Summary::Shown shown,
                  Details details = Details::none(), const KeepGoing& keep_going = {});

// The record batches as one Arrow stream of `result_schema`, which takes them over.
void to_stream(std::vector<nanoarrow::UniqueArray> batches, ArrowArrayStream* out);

}  // namespace zephlar::batch
