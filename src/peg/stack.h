// How deep the current thread's stack lets a parse recurse.
#pragma once

namespace zephlar::peg {

// The lowest stack address the parse may reach on this thread: the bottom of the thread's stack
// plus a reserve for the work done between two checks. Null where the platform does not tell.
const char* stack_floor();

// Whether the calling frame lies below `floor`, so that recursing further could overflow the stack.
[[gnu::always_inline]] inline bool below(const char* floor) {
    return floor != nullptr && static_cast<const char*>(__builtin_frame_address(0)) < floor;
}

}  // namespace zephlar::peg
