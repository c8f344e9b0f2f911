// A driver for instruction counts of the normal form against parse, for a shared machine where
// timings are noise: every alpha of the typical corpus parsed ROUNDS times, each then normalized
// at LEVEL unless LEVEL is `parse`. Only `measured_rounds` is counted:
//
//   cmake -S . -B build/release -DZEPHLAR_PYTHON=OFF && cmake --build build/release -j2 --target zephlar_core
//   g++ -std=c++23 -O2 -Isrc -Ithird_party/nanoarrow/src -DNANOARROW_NAMESPACE=Zephlar \
//       bench/callgrind/normal_count.cpp build/release/libzephlar_core.a build/release/libnanoarrow.a \
//       -o build/normal_count
//   valgrind --tool=callgrind --toggle-collect=measured_rounds --callgrind-out-file=/dev/null \
//       build/normal_count 2 20      # LEVEL (or parse) and ROUNDS
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../corpus_file.h"
#include "normal/normal.h"
#include "parser/parser.h"

// Returns a sum of the results' sizes, so that nothing is optimised away.
extern "C" [[gnu::noinline]] std::size_t measured_rounds(const std::vector<std::string>* alphas, int level,
                                                          int rounds) {
    std::size_t sum = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const std::string& text : *alphas) {
            if (level < 0) {
                if (const auto alpha = zephlar::parse(text)) sum += alpha->tree().size();
                continue;
            }
            // As zephlar.normalize(text) does: the parse's storage goes to the next one.
            const zephlar::ScratchParse parsed(text);
            if (parsed.result) sum += zephlar::normalize_reusing(*parsed.result, level).text.size();
        }
    }
    return sum;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "2";
    const int level = mode == "parse" ? -1 : std::atoi(mode.c_str());
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    std::vector<std::string> alphas;
    zephlar::bench::read_alphas("bench/corpus/python.txt", alphas);
    zephlar::bench::read_alphas("bench/corpus/language.txt", alphas);
    // One warm-up round outside the count: the operator registry and other once-built tables.
    std::size_t sum = 0;
    for (const std::string& text : alphas) {
        if (const auto alpha = zephlar::parse(text)) sum += zephlar::normalize(*alpha).text.size();
    }
    sum += measured_rounds(&alphas, level, rounds);
    std::printf("%zu alphas, %d rounds, checksum %zu\n", alphas.size(), rounds, sum);
}
