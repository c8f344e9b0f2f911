// What the fuzz targets do when a property fails: print what failed and the text it failed on,
// then abort, so that libFuzzer keeps the input as a crash to reproduce.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void broken(const char* target, const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: %s\n%.*s\n", target, what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace fuzz

// A property of the target named by the includer's FUZZ_TARGET.
#define FUZZ_CHECK(condition, what, detail) \
    do {                                    \
        if (!(condition)) ::fuzz::broken(FUZZ_TARGET, what, detail); \
    } while (false)
