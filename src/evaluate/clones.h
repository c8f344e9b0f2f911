// Several versions of a hot function, one per vector unit, the processor's best chosen when the
// library is loaded. Not under ThreadSanitizer: the loader picks the version before that runtime
// is ready, and the process crashes at start.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZEPHLAR_CLONES(...)
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEPHLAR_CLONES(...)
#endif
#endif
#ifndef ZEPHLAR_CLONES
#define ZEPHLAR_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
