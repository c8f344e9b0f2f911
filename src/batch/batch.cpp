#include "batch/batch.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "batch/pool.h"

namespace zephlar::batch {
namespace {

// Where each chunk starts, and the end of the last.
std::vector<std::size_t> chunk_bounds(std::span<const Entry> entries) {
    std::vector<std::size_t> bounds{0};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i - bounds.back() == CHUNK_ROWS || (i > bounds.back() && bytes >= CHUNK_BYTES)) {
            bounds.push_back(i);
            bytes = 0;
        }
        bytes += entries[i].value.size();
    }
    if (bounds.back() != entries.size()) bounds.push_back(entries.size());
    return bounds;
}

void built(ArrowErrorCode code) {
    if (code == ENOMEM) throw std::bad_alloc();
    if (code != NANOARROW_OK) {
        throw std::runtime_error("cannot build a record batch of the result (error " + std::to_string(code) + ")");
    }
}

nanoarrow::UniqueArray check_chunk(std::span<const Entry> chunk, const ArrowSchema* schema, bool inspect) {
    nanoarrow::UniqueArray batch;
    built(ArrowArrayInitFromSchema(batch.get(), schema, nullptr));
    built(ArrowArrayStartAppending(batch.get()));
    Row row;
    for (const Entry& entry : chunk) {
        check_entry(entry, row, inspect);
        append_row(batch.get(), row);
    }
    built(ArrowArrayFinishBuildingDefault(batch.get(), nullptr));
    return batch;
}

}  // namespace

unsigned threads_for(std::optional<unsigned> requested, std::size_t entries) {
    if (requested) return thread_count(*requested);
    return entries < SMALL_BATCH ? 1 : thread_count(0);
}

void check(std::span<const Entry> entries, unsigned threads, std::vector<nanoarrow::UniqueArray>& batches,
           bool inspect) {
    nanoarrow::UniqueSchema schema;
    result_schema(schema.get());
    const std::vector<std::size_t> bounds = chunk_bounds(entries);
    const std::size_t chunks = bounds.size() - 1;
    std::vector<nanoarrow::UniqueArray> results(chunks);
    run_parallel(chunks, threads, [&](std::size_t i) {
        results[i] = check_chunk(entries.subspan(bounds[i], bounds[i + 1] - bounds[i]), schema.get(), inspect);
    });
    batches.reserve(batches.size() + chunks);
    for (nanoarrow::UniqueArray& result : results) batches.push_back(std::move(result));
}

void to_stream(std::vector<nanoarrow::UniqueArray> batches, ArrowArrayStream* out) {
    nanoarrow::UniqueSchema schema;
    result_schema(schema.get());
    nanoarrow::VectorArrayStream(schema.get(), std::move(batches)).ToArrayStream(out);
}

}  // namespace zephlar::batch
