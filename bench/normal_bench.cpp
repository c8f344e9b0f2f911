// Benchmarks of the normal form against parse on the same texts, side by side in one run: the
// target is parse + normalize at level 2 within 2x parse alone. As zephlar.normalize(text) and the
// command line do, the text is parsed into the storage the last such parse left (ScratchParse) and
// normalized into the form the thread keeps (normalize_reusing).
//
//   normal/C/parse               every accepted alpha of corpus C parsed
//   normal/C/parse_normalize/L   the same, each then normalized at level L
//   normal/C/normalize_only/2    normalizing alphas parsed beforehand
//   normal/large/.../parse[_normalize] one generated alpha of about 1 MB
//
// C is `typical` (python.txt and language.txt, 92 alphas) or `users` (users.txt, 1,186 accepted).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corpus_file.h"
#include "normal/normal.h"
#include "parser/parser.h"

namespace {

using zephlar::bench::corpus_alphas;

std::vector<std::string> accepted(std::vector<std::string> alphas) {
    std::erase_if(alphas, [](const std::string& text) { return !zephlar::parse(text); });
    return alphas;
}

const std::vector<std::string>& typical() {
    static const std::vector<std::string> alphas = [] {
        std::vector<std::string> all = corpus_alphas("python.txt");
        for (std::string& alpha : corpus_alphas("language.txt")) all.push_back(std::move(alpha));
        return accepted(std::move(all));
    }();
    return alphas;
}

const std::vector<std::string>& users() {
    static const std::vector<std::string> alphas = accepted(corpus_alphas("users.txt"));
    return alphas;
}

// A sum of calls with commutative chains inside, about `bytes` long, and a chain of assignments.
std::string large_sum(std::size_t bytes) {
    std::string text = "rank(close)";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += " + ts_mean(max(open, close * " + std::to_string(i % 97) + "), " + std::to_string(2 + i % 50) + ")";
    }
    return text;
}

std::string large_assignments(std::size_t bytes) {
    std::string text = "x0 = rank(close); ";
    std::size_t i = 1;
    for (; text.size() < bytes; ++i) {
        text += "x" + std::to_string(i) + " = x" + std::to_string(i - 1) + " * volume + x" + std::to_string(i - 1) + "; ";
    }
    return text + "x" + std::to_string(i - 1);
}

void count_bytes(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

std::size_t total_bytes(const std::vector<std::string>& alphas) {
    std::size_t bytes = 0;
    for (const std::string& alpha : alphas) bytes += alpha.size();
    return bytes;
}

void per_alpha(benchmark::State& state, std::size_t alphas) {
    state.counters["ns_per_alpha"] = benchmark::Counter(static_cast<double>(state.iterations() * alphas),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <const std::vector<std::string>& (*corpus)()>
void corpus_parse(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : corpus()) benchmark::DoNotOptimize(zephlar::parse(text));
    }
    count_bytes(state, total_bytes(corpus()));
    per_alpha(state, corpus().size());
}

template <const std::vector<std::string>& (*corpus)()>
void corpus_parse_normalize(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (const std::string& text : corpus()) {
            const zephlar::ScratchParse parsed(text);
            benchmark::DoNotOptimize(zephlar::normalize_reusing(*parsed.result, level).text.data());
        }
    }
    count_bytes(state, total_bytes(corpus()));
    per_alpha(state, corpus().size());
}

template <const std::vector<std::string>& (*corpus)()>
void corpus_normalize_only(benchmark::State& state) {
    std::vector<zephlar::Alpha> alphas;
    for (const std::string& text : corpus()) alphas.push_back(*zephlar::parse(text));
    for (auto _ : state) {
        for (const zephlar::Alpha& alpha : alphas) {
            benchmark::DoNotOptimize(zephlar::normalize_reusing(alpha, 2).text.data());
        }
    }
    per_alpha(state, alphas.size());
}

template <std::string (*make)(std::size_t)>
void large(benchmark::State& state) {
    static const std::string text = make(1 << 20);
    const bool normalize = state.range(0) != 0;
    for (auto _ : state) {
        auto alpha = zephlar::parse(text);
        if (normalize) benchmark::DoNotOptimize(zephlar::normalize_reusing(*alpha, 2).text.data());
        benchmark::DoNotOptimize(alpha);
    }
    count_bytes(state, text.size());
}

}  // namespace

BENCHMARK(corpus_parse<typical>)->Name("normal/typical/parse");
BENCHMARK(corpus_parse_normalize<typical>)->Name("normal/typical/parse_normalize")->DenseRange(0, 3);
BENCHMARK(corpus_normalize_only<typical>)->Name("normal/typical/normalize_only/2");
BENCHMARK(corpus_parse<users>)->Name("normal/users/parse");
BENCHMARK(corpus_parse_normalize<users>)->Name("normal/users/parse_normalize")->Arg(2);
BENCHMARK(large<large_sum>)->Name("normal/large/sum/1MB")->ArgName("normalize")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(large<large_assignments>)
    ->Name("normal/large/assignments/1MB")
    ->ArgName("normalize")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
