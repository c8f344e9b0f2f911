// Work spread over a few threads: the only concurrency of the batch stage.
//
// Threads are started for one call and joined before it returns: a pool kept between calls would
// be process-wide mutable state, and would not survive the fork of a process that has started it
// (Dask and Spark fork their workers).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace zephlar::batch {

// The threads a request for `threads` gives: 0 means one per processor this process may run on.
unsigned thread_count(unsigned threads);

// Asked by the calling thread before each call of `work` it takes: false stops the run. It runs
// on the calling thread only, so it may do what only that thread may (take back a lock it holds).
using KeepGoing = std::function<bool()>;

// What a run stopped by its KeepGoing throws, once the calls already running have returned.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "the work was stopped before it was done"; }
};

// Calls `work(i)` once for every i in [0, count), on at most `threads` threads (the calling thread
// is one of them, so one thread starts none), each taking the next i not yet taken; returns when
// every call has returned. After a call throws, no new call starts, and the first exception thrown
// is rethrown here once the running calls are done. When `keep_going` (if any) answers false, no
// new call starts either, and Stopped is thrown.
void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                  const KeepGoing& keep_going = {});

}  // namespace zephlar::batch
