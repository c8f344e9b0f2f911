/*
 * Resolves a thread count from the process's CPU affinity, and runs indexed work on freshly
 * started jthreads plus the calling thread. The threads share an atomic counter, so each index is
 * taken once. A shared failed flag ends every loop after the first exception or a stop request.
 * The first exception is kept under a mutex and rethrown after the helpers are joined, and it
 * takes precedence over Stopped.
 */
#include "batch/pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zephlar::batch {

unsigned thread_count(unsigned threads) {
    if (threads != 0) return threads;
    cpu_set_t allowed;
    // The affinity mask can allow fewer processors than hardware_concurrency reports. The max with
    // 1 guards a zero count, and hardware_concurrency is the fallback when the query fails.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                  const KeepGoing& keep_going) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    bool stopped = false;  // written and read by the calling thread only
    auto run = [&](bool caller) {
        // Relaxed ordering is enough because results are read only after the join.
        while (!failed.load(std::memory_order_relaxed)) {
            if (caller && keep_going && !keep_going()) {
                stopped = true;
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            // Overshooting count is harmless: every later fetch also sees i >= count and returns.
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    {
        // The caller counts as one thread, so threads 8 with count 3 give 2 helpers. Count 0 gives
        // none, and threads 0 is treated as 1.
        const std::size_t helpers_wanted = std::min<std::size_t>(std::max(threads, 1u), count) - (count > 0);
        std::vector<std::jthread> helpers;
        helpers.reserve(helpers_wanted);
        for (std::size_t t = 0; t < helpers_wanted; ++t) {
            try {
                helpers.emplace_back(run, false);
            } catch (const std::system_error&) {
                break;  // the system has no thread to spare: the threads already running do the rest
            }
        }
        // The caller works too, and it is the only thread that polls keep_going.
        run(true);
    }  // joins the helpers, after which their writes are visible here
    // A work exception is checked first, so it wins over Stopped.
    if (failure) std::rethrow_exception(failure);
    if (stopped) throw Stopped();
}

}  // namespace zephlar::batch
