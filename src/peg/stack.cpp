#include "peg/stack.h"

#include <algorithm>
#include <cstddef>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace zephlar::peg {
namespace {

// Enough for what runs between two checks: one level of nesting, and the work at the deepest
// level (a call's check, an error's text), with room for sanitizer builds' larger frames; half of
// a small stack.
std::size_t reserve(std::size_t stack_size) { return std::min<std::size_t>(stack_size / 2, 256 * 1024); }

const char* find_stack_floor() {
#if defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
    void* lowest = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known) return nullptr;
    return static_cast<const char*>(lowest) + reserve(size);
#elif defined(__APPLE__)
    // The stack address Darwin reports is the stack's top; it grows down from there.
    const char* top = static_cast<const char*>(pthread_get_stackaddr_np(pthread_self()));
    const std::size_t size = pthread_get_stacksize_np(pthread_self());
    return top - size + reserve(size);
#else
    return nullptr;
#endif
}

}  // namespace

const char* stack_floor() {
    thread_local const char* const floor = find_stack_floor();
    return floor;
}

}  // namespace zephlar::peg
