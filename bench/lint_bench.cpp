// Benchmarks of lint (src/analysis) against parse on the same texts, side by side in one run, so
// that the ratio holds however busy the machine is: lint_text parses and then runs every rule, so
// `lint` over `parse` is the whole cost of the analysis relative to parsing (target: at most 2).
#include <benchmark/benchmark.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "corpus_file.h"
#include "parser/parser.h"

namespace {

using zephlar::analysis::FieldCatalogue;
using zephlar::analysis::Options;

// Resolves against the directory of this source file rather than the working directory, so the
// corpus is found wherever the benchmark is run from.
std::filesystem::path corpus_path(const std::string& file) {
    return std::filesystem::path(__FILE__).parent_path() / "corpus" / file;
}

using zephlar::bench::corpus_alphas;

// Built once, on first call, from fields.csv: each row's first column is the field name and its
// second the kind, where `vector` and `group` map to those kinds and any other kind to Matrix. A
// file that cannot be opened leaves the catalogue empty.
const FieldCatalogue& users_fields() {
    static const FieldCatalogue catalogue = [] {
        FieldCatalogue c;
        std::ifstream in(corpus_path("fields.csv"));
        std::string line;
        std::getline(in, line);  // the header: name,kind,description,dataset
        while (std::getline(in, line)) {
            const std::size_t comma = line.find(',');
            // The text between the first and second commas, e.g. "close,matrix,..." gives comma =
            // 5, next comma 12, so substr(6, 6) = "matrix".
            const std::string kind = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
            c.add(line.substr(0, comma), kind == "vector"  ? zephlar::ValueKind::Kind::Vector
                                         : kind == "group" ? zephlar::ValueKind::Kind::Group
                                                           : zephlar::ValueKind::Kind::Matrix);
        }
        return c;
    }();
    return catalogue;
}

const std::vector<std::string>& typical() {
    // Both files in order and unfiltered, so alphas that do not parse are linted too.
    static const std::vector<std::string> alphas = [] {
        auto all = corpus_alphas("python.txt");
        for (auto& alpha : corpus_alphas("language.txt")) all.push_back(std::move(alpha));
        return all;
    }();
    return alphas;
}

const std::vector<std::string>& users() {
    static const std::vector<std::string> alphas = corpus_alphas("users.txt");
    return alphas;
}

const std::vector<std::string>& large() {
    // One alpha of at least 1,000,000 bytes: an assignment, then a sum that cycles through the
    // five terms until the size is reached.
    static const std::vector<std::string> alphas = [] {
        std::string text = "x = rank(close);\n";
        const char* terms[] = {"rank(x)", "ts_mean(volume, 20)", "group_neutralize(rank(returns), sector)",
                               "ts_corr(close, open, 10)", "-ts_delta(vwap, 5)"};
        // The first term gets no leading " + ".
        for (std::size_t i = 0; text.size() < 1'000'000; ++i) text += std::string(i ? " + " : "") + terms[i % 5];
        return std::vector<std::string>{text};
    }();
    return alphas;
}

// The typical alphas with their first call misspelt (two letters of its name swapped), and the
// misspelt field `clsoe` for `close`: rows the lint column of a batch reports on.
const std::vector<std::string>& misspelt() {
    static const std::vector<std::string> alphas = [] {
        std::vector<std::string> all;
        for (std::string alpha : typical()) {
            // Finds the first call by walking back from its '(' over letters, digits and '_' to
            // the start of its name.
            const std::size_t open = alpha.find('(');
            std::size_t start = open;
            while (start > 0 && (std::isalnum(static_cast<unsigned char>(alpha[start - 1])) || alpha[start - 1] == '_')) {
                --start;
            }
            // Alphas with no call, or whose call name is under three characters, are left out;
            // e.g. "rank(close)" gives open = 4, start = 0 and becomes "rnak(clsoe)".
            if (open == std::string::npos || open - start < 3) continue;
            std::swap(alpha[start + 1], alpha[start + 2]);
            // Only the first "close" is misspelt.
            if (const std::size_t close = alpha.find("close"); close != std::string::npos) alpha.replace(close, 5, "clsoe");
            all.push_back(std::move(alpha));
        }
        return all;
    }();
    return alphas;
}

// Bytes per second over the whole corpus, and `per_alpha` as an inverted rate of the alphas per
// iteration, i.e. time per alpha.
void per_alpha(benchmark::State& state, const std::vector<std::string>& alphas) {
    std::size_t bytes = 0;
    for (const auto& alpha : alphas) bytes += alpha.size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["per_alpha"] = benchmark::Counter(
        static_cast<double>(alphas.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void parse_all(benchmark::State& state, const std::vector<std::string>& (*corpus)()) {
    const auto& alphas = corpus();
    for (auto _ : state) {
        for (const auto& alpha : alphas) benchmark::DoNotOptimize(zephlar::parse(alpha));
    }
    per_alpha(state, alphas);
}

// `fields` attaches the catalogue of fields.csv, so that field names are checked; `suggest` is
// passed straight into the options.
void lint_all(benchmark::State& state, const std::vector<std::string>& (*corpus)(), bool fields,
              bool suggest = true) {
    const auto& alphas = corpus();
    Options options;
    if (fields) options.fields = &users_fields();
    options.suggest = suggest;
    for (auto _ : state) {
        for (const auto& alpha : alphas) benchmark::DoNotOptimize(zephlar::analysis::lint_text(alpha, options));
    }
    per_alpha(state, alphas);
}

// Each corpus is registered with parse and lint side by side, so the two can be read as a ratio
// from one run.
BENCHMARK_CAPTURE(parse_all, lint/typical/parse, typical);
BENCHMARK_CAPTURE(lint_all, lint/typical/lint, typical, false);
BENCHMARK_CAPTURE(parse_all, lint/users/parse, users);
BENCHMARK_CAPTURE(lint_all, lint/users/lint, users, false);
BENCHMARK_CAPTURE(lint_all, lint/users/lint_with_fields, users, true);
BENCHMARK_CAPTURE(lint_all, lint/users/lint_with_fields_no_suggestions, users, true, false);
BENCHMARK_CAPTURE(parse_all, lint/misspelt/parse, misspelt);
BENCHMARK_CAPTURE(lint_all, lint/misspelt/lint_with_fields, misspelt, true);
BENCHMARK_CAPTURE(lint_all, lint/misspelt/lint_with_fields_no_suggestions, misspelt, true, false);
// The 1 MB alpha is reported in milliseconds rather than the default unit.
BENCHMARK_CAPTURE(parse_all, lint/large_1MB/parse, large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lint_all, lint/large_1MB/lint, large, false)->Unit(benchmark::kMillisecond);

}  // namespace
