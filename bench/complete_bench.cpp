// Benchmarks of the prefix analyser against parse on the same texts, side by side in one run: the
// target is a few microseconds for a 100-byte prefix.
//
//   complete/read         reading each prefix into its state
//   complete/viable       whether it can still be accepted, with a completion confirmed by parse
//   complete/expected     what may come next (the whole list, operators and keywords included)
//   complete/parse        parse of each prefix's own alpha, for the ratio
//   complete/mask/N       next_token_mask over a vocabulary of N tokens, from one prefix
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "complete/prefix.h"
#include "parser/parser.h"

namespace {

// The alphas of the realistic and users corpora that are at least 120 bytes long, and their
// first 100 bytes.
struct Inputs {
    std::vector<std::string> alphas;
    std::vector<std::string> prefixes;
};

const Inputs& inputs() {
    static const Inputs loaded = [] {
        Inputs in;
        for (const char* file : {"realistic.txt", "users.txt"}) {
            const std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / "corpus" / file;
            std::ifstream stream(path);
            if (!stream) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                std::exit(1);
            }
            for (std::string line; std::getline(stream, line);) {
                if (line.size() < 120 || line[0] == '#' || !zephlar::parse(line)) continue;
                in.prefixes.push_back(line.substr(0, 100));
                in.alphas.push_back(std::move(line));
            }
        }
        return in;
    }();
    return loaded;
}

void per_prefix(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs().prefixes.size()));
}

void read(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& prefix : inputs().prefixes) benchmark::DoNotOptimize(zephlar::complete::read_prefix(prefix).dead());
    }
    per_prefix(state);
}

void viable(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& prefix : inputs().prefixes) benchmark::DoNotOptimize(zephlar::complete::viable_completion(prefix));
    }
    per_prefix(state);
}

void expected(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& prefix : inputs().prefixes) benchmark::DoNotOptimize(zephlar::complete::expected(prefix));
    }
    per_prefix(state);
}

void parse(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& alpha : inputs().alphas) benchmark::DoNotOptimize(zephlar::parse(alpha));
    }
    per_prefix(state);
}

// A vocabulary of operator names, fields, numbers and punctuation, N tokens in all.
void mask(benchmark::State& state) {
    const std::vector<std::string> words = {"close", "volume", "returns", "sector", "ts_mean(", "rank(", "(", ")",
                                            ",", " ", "+", "-", "*", "/", "5", "20", "0.5", ";", "=", "x"};
    std::vector<std::string> tokens;
    for (std::size_t i = 0; tokens.size() < static_cast<std::size_t>(state.range(0)); ++i) {
        tokens.push_back(words[i % words.size()] + (i < words.size() ? "" : std::to_string(i / words.size())));
    }
    const std::vector<std::string_view> vocabulary(tokens.begin(), tokens.end());
    const std::string& prefix = inputs().prefixes.front();
    for (auto _ : state) benchmark::DoNotOptimize(zephlar::complete::next_token_mask(prefix, vocabulary));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * vocabulary.size()));
}

BENCHMARK(read)->Name("complete/read");
BENCHMARK(viable)->Name("complete/viable");
BENCHMARK(expected)->Name("complete/expected");
BENCHMARK(parse)->Name("complete/parse");
BENCHMARK(mask)->Name("complete/mask")->Arg(1000)->Arg(10000);

}  // namespace
