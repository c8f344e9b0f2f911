// Benchmarks of parse (grammar, builders and every check): throughput on the corpus of typical
// alphas and on generated large alphas, the error paths, and the memory one parse takes.
//
// Every benchmark reports bytes per second over the text it parses. Those of the large inputs also
// report, from one parse made before timing starts, the peak of live heap bytes during the parse
// and the heap bytes its result keeps, each divided by the input size (`peak_B/B`, `kept_B/B`).
// The heap is counted by the replaced global operator new and delete below.
//
//   cmake -S . -B build-bench -DZEPHLAR_BENCH=ON -DZEPHLAR_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench -j2 && build-bench/zephlar_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_file.h"
#include "parser/direct.h"
#include "parser/parser.h"

// ---- Heap accounting ---------------------------------------------------------------------------------

namespace {

std::atomic<std::size_t> live_bytes{0};  // bytes allocated through operator new and not yet freed
std::atomic<std::size_t> peak_bytes{0};  // the highest `live_bytes` since the last reset

void* counted_allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t live = live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                             malloc_usable_size(p);
    std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// The library's other forms (nothrow, array) reach these; over-aligned forms are not used by the
// parser and stay with the library, which pairs them among themselves.
void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

struct HeapUse {
    std::size_t peak;  // highest live bytes above the starting point while the parse ran
    std::size_t kept;  // live bytes above the starting point once the parse returned
};

// One parse of `text`, with the heap it used. The result stays alive until `kept` is read.
HeapUse heap_use_of_parse(std::string_view text) {
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    auto result = zephlar::parse(text);
    const std::size_t after = live_bytes.load();
    benchmark::DoNotOptimize(result);
    return {peak_bytes.load() - before, after - before};
}

// ---- Inputs --------------------------------------------------------------------------------------------

using zephlar::bench::corpus_alphas;

std::vector<std::string> typical_corpus() {
    std::vector<std::string> alphas = corpus_alphas("python.txt");
    for (std::string& alpha : corpus_alphas("language.txt")) alphas.push_back(std::move(alpha));
    return alphas;
}

// A fixed pseudo-random sequence, so that every run parses the same generated text.
class Random {
public:
    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::uint64_t state_ = 20240611;
};

constexpr const char* FIELDS[] = {"close", "open", "high", "low", "volume", "vwap", "returns", "adv20", "cap", "eps"};
constexpr const char* GROUPS[] = {"sector", "industry", "subindustry", "market", "country"};
constexpr const char* WINDOWS[] = {"5", "10", "20", "60", "120", "250"};

// One call of one to three levels, 15 to 60 bytes, as the terms of a long sum.
std::string call_term(Random& r) {
    const std::string f = r.pick(FIELDS), g = r.pick(GROUPS), d = r.pick(WINDOWS);
    switch (r.below(8)) {
        case 0: return "rank(" + f + ")";
        case 1: return "ts_mean(" + f + ", " + d + ")";
        case 2: return "ts_delta(" + f + ", " + d + ") / " + f;
        case 3: return "group_neutralize(rank(" + f + "), " + g + ")";
        case 4: return "ts_corr(" + f + ", " + std::string(r.pick(FIELDS)) + ", " + d + ")";
        case 5: return "zscore(ts_sum(" + f + ", " + d + "))";
        case 6: return "0.5 * ts_std_dev(" + f + ", " + d + ")";
        default: return "scale(rank(" + f + "), longscale=2)";
    }
}

// Calls nested `depth` deep, now and then with two nested arguments.
std::string nested_term(Random& r, int depth) {
    if (depth == 0) return r.pick(FIELDS);
    const std::string inner = nested_term(r, depth - 1);
    const std::string d = r.pick(WINDOWS);
    switch (r.below(9)) {
        case 0: return "rank(" + inner + ")";
        case 1: return "zscore(" + inner + ")";
        case 2: return "ts_mean(" + inner + ", " + d + ")";
        case 3: return "ts_delta(" + inner + ", " + d + ")";
        case 4: return "group_neutralize(" + inner + ", " + r.pick(GROUPS) + ")";
        case 5: return "ts_rank(" + inner + ", " + d + ")";
        case 6: return "winsorize(" + inner + ", std=4)";
        case 7: return "ts_decay_linear(" + inner + ", " + d + ", dense=true)";
        default: return "ts_corr(" + inner + ", " + nested_term(r, std::min(depth - 1, 1)) + ", " + d + ")";
    }
}

constexpr const char* SIGNS[] = {" + ", " - ", " + ", " - ", " * 0.5 + "};

// `a + b - c ...`: one long chain of call terms, folded into a tree as deep as the chain is long.
std::string sum_of_calls(std::size_t bytes) {
    Random r;
    std::string text = call_term(r);
    while (text.size() < bytes) text += r.pick(SIGNS) + call_term(r);
    return text;
}

// A sum of terms in which calls nest three to six deep.
std::string nested_calls(std::size_t bytes) {
    Random r;
    std::string text = nested_term(r, 3 + static_cast<int>(r.below(4)));
    while (text.size() < bytes) text += r.pick(SIGNS) + nested_term(r, 3 + static_cast<int>(r.below(4)));
    return text;
}

// Assignments one per line, each using earlier ones, with a comment now and then, then a signal.
std::string assignments(std::size_t bytes) {
    Random r;
    std::string text;
    std::size_t n = 0;
    while (text.size() < bytes) {
        if (n % 16 == 0) text += "// block " + std::to_string(n / 16) + "\n";
        text += "v" + std::to_string(n) + " = " + call_term(r);
        if (n > 0) text += r.pick(SIGNS) + std::string("ts_mean(v") + std::to_string(r.below(n)) + ", 5)";
        text += ";\n";
        ++n;
    }
    return text + "rank(v" + std::to_string(n - 1) + ")";
}

// Blocks of calls and parentheses nested 200 deep, near the nesting limit, joined by "+".
std::string deep_nesting(std::size_t bytes) {
    Random r;
    std::string text;
    while (text.size() < bytes) {
        if (!text.empty()) text += " + ";
        std::string open, close;
        for (int level = 0; level < 200; ++level) {
            open += level % 2 == 0 ? "rank(" : "(";
            close += ")";
        }
        text += open + r.pick(FIELDS) + close;
    }
    return text;
}

struct Generator {
    const char* name;
    std::string (*make)(std::size_t bytes);
};

constexpr Generator GENERATORS[] = {
    {"sum_of_calls", sum_of_calls},
    {"nested_calls", nested_calls},
    {"assignments", assignments},
    {"deep_nesting", deep_nesting},
};

struct Size {
    const char* name;
    std::size_t bytes;
};

constexpr Size SIZES[] = {{"100KB", 100 * 1000}, {"1MB", 1000 * 1000}};

// Endings of the same length put on one generated text: one that parses, one the grammar rejects
// and one that fails its operator check; the error is found only at the very end of the text.
constexpr std::string_view ACCEPTED_END = " + ts_mean(close, 5)";
constexpr std::string_view SYNTAX_ERROR_END = " + ts_mean(close; 5)";
constexpr std::string_view CHECK_ERROR_END = " + ts_mean(close, 0)";

// ---- Benchmarks ----------------------------------------------------------------------------------------

void report_heap(benchmark::State& state, const HeapUse& use, std::size_t bytes) {
    state.counters["peak_B/B"] = static_cast<double>(use.peak) / static_cast<double>(bytes);
    state.counters["kept_B/B"] = static_cast<double>(use.kept) / static_cast<double>(bytes);
}

// The road a benchmark parses by: `parse` itself, or the reference road it answers most texts
// without (bracket pre-scan, grammar, builders), to show what the direct parser buys.
using Road = std::expected<zephlar::Alpha, zephlar::ParseError> (*)(std::string_view);
constexpr Road DIRECT_ROAD = zephlar::parse;
constexpr Road REFERENCE_ROAD = zephlar::parsing::parse_reference;

// Parses `text`, which must parse (`accept`) or must fail.
void parse_text(benchmark::State& state, const std::string& text, bool accept, Road road = DIRECT_ROAD) {
    if (zephlar::parse(text).has_value() != accept) {
        state.SkipWithError(accept ? "the input does not parse" : "the input parses");
        return;
    }
    report_heap(state, heap_use_of_parse(text), text.size());
    for (auto _ : state) {
        auto result = road(text);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses every alpha of a corpus once per iteration.
void parse_corpus(benchmark::State& state, const std::vector<std::string>& alphas, bool accept,
                  Road road = DIRECT_ROAD) {
    std::size_t bytes = 0;
    HeapUse heap{0, 0};
    for (const std::string& alpha : alphas) {
        auto result = zephlar::parse(alpha);
        if (result.has_value() != accept) {
            state.SkipWithError((std::string(accept ? "rejected: " : "accepted: ") + alpha).c_str());
            return;
        }
        const HeapUse use = heap_use_of_parse(alpha);
        heap.peak += use.peak;
        heap.kept += use.kept;
        bytes += alpha.size();
    }
    report_heap(state, heap, bytes);
    for (auto _ : state) {
        for (const std::string& alpha : alphas) {
            auto result = road(alpha);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * alphas.size()));
    state.counters["per_alpha"] = benchmark::Counter(static_cast<double>(alphas.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// Counts the nodes of a tree with an explicit stack, as every reader of a tree must.
std::size_t walk(zephlar::Expr root, std::vector<zephlar::Expr>& stack) {
    using zephlar::ExprKind;
    std::size_t nodes = 0;
    stack.assign(1, root);
    while (!stack.empty()) {
        const zephlar::Expr e = stack.back();
        stack.pop_back();
        ++nodes;
        switch (e.kind()) {
            case ExprKind::Ternary:
                stack.push_back(e.else_branch());
                stack.push_back(e.then_branch());
                stack.push_back(e.cond());
                break;
            case ExprKind::Binary:
                stack.push_back(e.right());
                stack.push_back(e.left());
                break;
            case ExprKind::Unary:
            case ExprKind::Group: stack.push_back(e.expr()); break;
            case ExprKind::Operation:
                for (std::size_t i = e.arg_count(); i-- > 0;) stack.push_back(e.arg(i));
                nodes += e.kw_args().size();
                break;
            default: break;
        }
    }
    return nodes;
}

// Parse, then read everything back: a walk of every tree, the fields and the operators.
void parse_and_inspect_corpus(benchmark::State& state, const std::vector<std::string>& alphas) {
    std::size_t bytes = 0;
    for (const std::string& alpha : alphas) bytes += alpha.size();
    std::vector<zephlar::Expr> stack;
    for (auto _ : state) {
        for (const std::string& alpha : alphas) {
            auto result = zephlar::parse(alpha);
            if (!result) {
                state.SkipWithError(("rejected: " + alpha).c_str());
                return;
            }
            std::size_t nodes = walk(result->signal(), stack);
            for (const auto& assignment : result->assignments()) nodes += walk(result->value(assignment), stack);
            benchmark::DoNotOptimize(nodes);
            auto fields = result->fields();
            auto operators = result->operators();
            benchmark::DoNotOptimize(fields);
            benchmark::DoNotOptimize(operators);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["per_alpha"] = benchmark::Counter(static_cast<double>(alphas.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void register_benchmarks() {
    static const std::vector<std::string> typical = typical_corpus();
    static const std::vector<std::string> errors = corpus_alphas("errors.txt");
    benchmark::RegisterBenchmark("corpus/typical", [](benchmark::State& s) { parse_corpus(s, typical, true); });
    benchmark::RegisterBenchmark("corpus/typical_and_inspect",
                                 [](benchmark::State& s) { parse_and_inspect_corpus(s, typical); });
    benchmark::RegisterBenchmark("corpus/errors", [](benchmark::State& s) { parse_corpus(s, errors, false); });
    benchmark::RegisterBenchmark("corpus/typical/reference_road",
                                 [](benchmark::State& s) { parse_corpus(s, typical, true, REFERENCE_ROAD); });

    // Generated texts live for the whole run; each benchmark parses one of them.
    static std::deque<std::string> texts;
    auto add = [](const std::string& name, std::string text, bool accept) {
        const std::string* stored = &texts.emplace_back(std::move(text));
        benchmark::RegisterBenchmark(name.c_str(), [stored, accept](benchmark::State& s) {
            parse_text(s, *stored, accept);
        })->Unit(benchmark::kMillisecond);
    };
    for (const Size& size : SIZES) {
        for (const Generator& generator : GENERATORS) {
            add(std::string("large/") + generator.name + "/" + size.name, generator.make(size.bytes), true);
        }
    }
    for (const Generator& generator : GENERATORS) {
        const std::string* stored = &texts.emplace_back(generator.make(SIZES[1].bytes));
        benchmark::RegisterBenchmark((std::string("large/") + generator.name + "/1MB/reference_road").c_str(),
                                     [stored](benchmark::State& s) { parse_text(s, *stored, true, REFERENCE_ROAD); })
            ->Unit(benchmark::kMillisecond);
    }
    // The error paths, each against the same text ending so that it parses.
    for (const Generator& generator : {GENERATORS[0], GENERATORS[2]}) {
        const std::string base = generator.make(SIZES[1].bytes);
        const std::string prefix = std::string("error/") + generator.name + "/1MB/";
        add(prefix + "accepted", base + std::string(ACCEPTED_END), true);
        add(prefix + "syntax_error_at_end", base + std::string(SYNTAX_ERROR_END), false);
        add(prefix + "check_error_at_end", base + std::string(CHECK_ERROR_END), false);
    }
    add("error/sum_of_calls/1MB/unclosed_parenthesis_at_end", sum_of_calls(SIZES[1].bytes) + " + rank(close", false);
}

}  // namespace

int main(int argc, char** argv) {
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
