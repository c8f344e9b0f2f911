// A standalone fuzzing driver for LLVMFuzzerTestOneInput, for compilers without libFuzzer.
//
// It takes libFuzzer's command line, so that fuzz/run.sh starts either the same way:
//
//   parse_fuzzer [-flag=value ...] CORPUS_DIR [SEED_DIR ...]   mutate and run until time is up
//   parse_fuzzer [-flag=value ...] FILE ...                    run each file once (reproduce)
//
// Flags: -max_total_time (seconds, 0: no limit), -runs (executions, 0: no limit), -max_len
// (bytes), -dict (a dictionary file), -artifact_prefix (where failing inputs go), -seed, -timeout
// (seconds one input may take), -report_slow_units (seconds: keep the slowest input as
// `slow-unit-<hash>` if it took that long) and -leak_check_every (executions between leak checks).
//
// Guidance: the code under test is compiled with -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc at every basic block. This file, compiled without that flag, defines
// the callback: it counts edges (pairs of consecutive blocks) in a hashed map, AFL-style, and an
// input whose run reaches a new edge, or an edge a new number of times (in powers of two), joins
// the corpus. Mutations are those of byte-level fuzzers: erase, insert, overwrite, dictionary
// tokens, splices with other corpus inputs, and repetitions and wrappings that build nesting.
//
// Failures: the sanitizers report and abort; their death callback first writes the input to
// `crash-<hash>` under the artifact prefix. A run over the time limit is written to
// `timeout-<hash>` by a watchdog thread. Leaks are checked every `-leak_check_every` executions;
// when one is found, the inputs run since the previous check are written to `leak-<n>-<hash>`, and
// replaying them one by one (each file is leak-checked in replay mode) names the culprit.
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// ---- Coverage -----------------------------------------------------------------------------------------

namespace {

constexpr std::size_t MAP_SIZE = std::size_t{1} << 16;
std::uint8_t edge_hits[MAP_SIZE];  // hits of each hashed edge during the current run
std::uintptr_t previous_block = 0;  // hashed previous basic block, shifted, AFL-style

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15u) >> 48;
    std::uint8_t& hits = edge_hits[(block ^ previous_block) & (MAP_SIZE - 1)];
    if (hits != 255) ++hits;
    previous_block = block >> 1;
}

namespace {

// Hit counts fall into eight classes (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+); an edge's class
// is one bit.
std::uint8_t hit_class(std::uint8_t hits) {
    if (hits >= 128) return 0x80;
    if (hits >= 32) return 0x40;
    if (hits >= 16) return 0x20;
    if (hits >= 8) return 0x10;
    if (hits >= 4) return 0x08;
    if (hits == 3) return 0x04;
    return hits == 2 ? 0x02 : 0x01;
}

class Coverage {
public:
    // Folds the last run into what was seen; true when it saw something new.
    bool merge_last_run() {
        bool fresh = false;
        for (std::size_t i = 0; i < MAP_SIZE; ++i) {
            if (i % 8 == 0) {  // most of the map stays untouched: skip eight empty entries at once
                std::uint64_t word;
                std::memcpy(&word, edge_hits + i, sizeof word);
                if (word == 0) {
                    i += 7;
                    continue;
                }
            }
            if (edge_hits[i] == 0) continue;
            const std::uint8_t bit = hit_class(edge_hits[i]);
            if ((seen_[i] & bit) == 0) {
                if (seen_[i] == 0) ++edges_;
                seen_[i] |= bit;
                fresh = true;
            }
        }
        return fresh;
    }
    std::size_t edges() const { return edges_; }

private:
    std::uint8_t seen_[MAP_SIZE] = {};
    std::size_t edges_ = 0;
};

// ---- Inputs and artifacts -------------------------------------------------------------------------

std::uint64_t hash_of(std::string_view data) {
    std::uint64_t h = 0xCBF29CE484222325u;
    for (unsigned char c : data) h = (h ^ c) * 0x100000001B3u;
    return h;
}

std::string hex(std::uint64_t v) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(v));
    return buffer;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

// libFuzzer dictionary files: one `name="token"` (or `"token"`) per line, with \\, \" and \xNN
// escapes; "#" starts a comment line.
std::vector<std::string> read_dictionary(const std::string& path) {
    std::vector<std::string> tokens;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::size_t open = line.find('"');
        const std::size_t close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        std::string token;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                const char next = line[++i];
                if (next == 'x' && i + 2 < close) {
                    token += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    token += next;
                }
            } else {
                token += line[i];
            }
        }
        if (!token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

// ---- The run of one input ----------------------------------------------------------------------------

struct Options {
    double max_total_time = 0;
    std::uint64_t runs = 0;
    std::size_t max_len = 4096;
    std::string dict;
    std::string artifact_prefix = "./";
    std::uint64_t seed = 0;
    double timeout = 10;
    std::uint64_t leak_check_every = 20000;
    double report_slow_units = 10;  // seconds: the slowest input, if at least this slow, is kept
};

Options options;
std::string current_input;                        // the input being run, for the death callback
std::atomic<std::int64_t> run_started_ns{0};      // 0 while no input runs

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void write_artifact(const char* kind, std::string_view data) {
    const std::string path = options.artifact_prefix + kind + "-" + hex(hash_of(data));
    if (write_file(path, data)) {
        std::fprintf(stderr, "driver: the input is in %s\n", path.c_str());
    } else {
        std::fprintf(stderr, "driver: cannot write %s\n", path.c_str());
    }
}

void on_death() { write_artifact("crash", current_input); }

// Runs one input from a heap block of exactly its size, so that reading past its end is caught.
// Returns the time it took in nanoseconds.
std::int64_t run_one(std::string_view input) {
    current_input.assign(input);
    std::memset(edge_hits, 0, sizeof edge_hits);
    previous_block = 0;
    auto* copy = new std::uint8_t[input.size()];
    std::memcpy(copy, input.data(), input.size());
    const std::int64_t start = now_ns();
    run_started_ns.store(start, std::memory_order_relaxed);
    LLVMFuzzerTestOneInput(copy, input.size());
    run_started_ns.store(0, std::memory_order_relaxed);
    const std::int64_t elapsed = now_ns() - start;
    delete[] copy;
    return elapsed;
}

void start_watchdog() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::int64_t started = run_started_ns.load(std::memory_order_relaxed);
            if (started != 0 && static_cast<double>(now_ns() - started) > options.timeout * 1e9) {
                std::fprintf(stderr, "driver: an input ran longer than %g s\n", options.timeout);
                write_artifact("timeout", current_input);
                std::_Exit(70);
            }
        }
    }).detach();
}

// ---- Mutation ------------------------------------------------------------------------------------

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }

private:
    std::uint64_t state_;
};

// Bytes worth inserting: the language's punctuation, letters, digits, every kind of white space
// and line end, NUL, and bytes of multi-byte and invalid UTF-8.
constexpr char BYTE_CHARS[] =
    "()(),,;;==<>!&|?:+-*/.'\"\\#_ \t\n\r\f\v\x00xyzaAeE019\x80\xbf\xc2\xa0\xe2\x80\xa8\xf0\x9f\x98\x80\xff"
    "\xed\xa0\x80";

constexpr std::string_view BYTES(BYTE_CHARS, sizeof BYTE_CHARS - 1);

// Numbers at the edges of the literal kinds.
constexpr std::string_view NUMBERS[] = {
    "0", "1", "-1", "2", "0.5", "1.0", "-0", "-0.0", "1e400", "1e-400", "4.9e-324", "1.7976931348623157e308",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "1e5", "1e-5", "1.", "007", "2E+10", "nan", "inf", "-inf"};

class Mutator {
public:
    Mutator(Random& random, const std::vector<std::string>& dictionary, const std::vector<std::string>& corpus)
        : r_(random), dictionary_(dictionary), corpus_(corpus) {}

    void mutate(std::string& s) {
        const std::size_t steps = 1 + r_.below(r_.one_in(4) ? 16 : 4);
        for (std::size_t i = 0; i < steps; ++i) step(s);
        if (s.size() > options.max_len) s.resize(options.max_len);
    }

private:
    std::size_t position(const std::string& s) { return r_.below(s.size() + 1); }
    const std::string& token() {
        static const std::string fallback = "x";
        return dictionary_.empty() ? fallback : dictionary_[r_.below(dictionary_.size())];
    }
    const std::string& other() { return corpus_[r_.below(corpus_.size())]; }

    void step(std::string& s) {
        switch (r_.below(14)) {
            case 0:  // erase a range
                if (!s.empty()) {
                    const std::size_t at = r_.below(s.size());
                    s.erase(at, 1 + r_.below(std::min<std::size_t>(s.size() - at, 16)));
                }
                break;
            case 1:  // insert a byte
                s.insert(position(s), 1, BYTES[r_.below(BYTES.size())]);
                break;
            case 2:  // overwrite a byte
                if (!s.empty()) s[r_.below(s.size())] = BYTES[r_.below(BYTES.size())];
                break;
            case 3:  // flip a bit
                if (!s.empty()) s[r_.below(s.size())] ^= static_cast<char>(1u << r_.below(8));
                break;
            case 4:
            case 5:  // insert a dictionary token
                s.insert(position(s), token());
                break;
            case 6:  // overwrite a range with a dictionary token
                if (!s.empty()) {
                    const std::size_t at = r_.below(s.size());
                    s.replace(at, 1 + r_.below(std::min<std::size_t>(s.size() - at, 8)), token());
                }
                break;
            case 7: {  // splice: the head of this input, the tail of another
                const std::string& o = other();
                s = s.substr(0, position(s)) + o.substr(r_.below(o.size() + 1));
                break;
            }
            case 8: {  // insert a piece of another input
                const std::string& o = other();
                const std::size_t from = r_.below(o.size() + 1);
                s.insert(position(s), o.substr(from, 1 + r_.below(64)));
                break;
            }
            case 9: {  // copy a piece of this input elsewhere
                if (s.empty()) break;
                const std::size_t from = r_.below(s.size());
                const std::string piece = s.substr(from, 1 + r_.below(32));
                s.insert(position(s), piece);
                break;
            }
            case 10: {  // wrap a range, many times over now and then: nesting
                static constexpr std::string_view OPENERS[] = {"(", "rank(", "f(", "-", "!", "a ? ", "ts_mean("};
                static constexpr std::string_view CLOSERS[] = {")", ")", ", 1)", "", "", " : b", ", 20)"};
                const std::size_t kind = r_.below(std::size(OPENERS));
                const std::size_t begin = position(s);
                const std::size_t end = begin + r_.below(s.size() - begin + 1);
                const std::size_t times = r_.one_in(8) ? 1 + r_.below(400) : 1 + r_.below(3);
                std::string open, close;
                for (std::size_t i = 0; i < times; ++i) {
                    open += OPENERS[kind];
                    close += CLOSERS[kind];
                }
                s = s.substr(0, begin) + open + s.substr(begin, end - begin) + close + s.substr(end);
                break;
            }
            case 11: {  // repeat a short piece: long chains, long runs
                if (s.empty()) break;
                const std::size_t from = r_.below(s.size());
                const std::string piece = s.substr(from, 1 + r_.below(12));
                std::string run;
                for (std::size_t i = 0, times = 2 + r_.below(200); i < times; ++i) run += piece;
                s.insert(from, run);
                break;
            }
            case 12: {  // put a number at an edge of the literal kinds
                const std::string_view number = NUMBERS[r_.below(std::size(NUMBERS))];
                std::size_t at = position(s);
                for (std::size_t i = 0; i < s.size(); ++i) {  // prefer replacing a number that is there
                    const std::size_t j = (at + i) % s.size();
                    if (s[j] >= '0' && s[j] <= '9') {
                        std::size_t end = j;
                        while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
                        s.replace(j, end - j, number);
                        return;
                    }
                }
                s.insert(at, number);
                break;
            }
            default: {  // change the case of a letter
                if (s.empty()) break;
                char& c = s[r_.below(s.size())];
                if (std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
                break;
            }
        }
    }

    Random& r_;
    const std::vector<std::string>& dictionary_;
    const std::vector<std::string>& corpus_;
};

// ---- Modes ----------------------------------------------------------------------------------------

// Runs each file once, checking for leaks after each; stops at the first failure.
int replay(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        const std::string data = read_file(file);
        const std::int64_t ns = run_one(data);
        if (__lsan_do_recoverable_leak_check() != 0) {
            std::fprintf(stderr, "driver: %s leaks\n", file.c_str());
            std::_Exit(1);  // the leak check at exit would report the same leak again
        }
        std::fprintf(stderr, "driver: %s: ok (%zu bytes, %.3f ms)\n", file.c_str(), data.size(), ns / 1e6);
    }
    return 0;
}

int fuzz(const std::vector<std::string>& directories) {
    Random random(options.seed != 0 ? options.seed : static_cast<std::uint64_t>(now_ns()));
    const std::vector<std::string> dictionary = options.dict.empty() ? std::vector<std::string>{}
                                                                     : read_dictionary(options.dict);
    Coverage coverage;
    std::vector<std::string> corpus;
    std::vector<std::string> since_leak_check;
    const std::string& output = directories.front();
    std::filesystem::create_directories(output);

    std::int64_t slowest_ns = 0;
    std::string slowest;
    std::uint64_t executions = 0;
    auto execute = [&](const std::string& input) {
        const std::int64_t ns = run_one(input);
        ++executions;
        since_leak_check.push_back(input);
        if (ns > slowest_ns) {
            slowest_ns = ns;
            slowest = input;
        }
        return coverage.merge_last_run();
    };
    auto leak_check = [&] {
        if (__lsan_do_recoverable_leak_check() != 0) {
            std::fprintf(stderr, "driver: leak; writing the %zu inputs run since the last check\n",
                         since_leak_check.size());
            for (const std::string& input : since_leak_check) {
                write_artifact(("leak-" + std::to_string(executions)).c_str(), input);
            }
            std::_Exit(1);
        }
        since_leak_check.clear();
    };

    for (const std::string& directory : directories) {
        if (!std::filesystem::is_directory(directory)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (!entry.is_regular_file()) continue;
            std::string input = read_file(entry.path());
            if (input.size() > options.max_len) input.resize(options.max_len);
            if (execute(input) || corpus.empty()) corpus.push_back(std::move(input));
        }
    }
    if (corpus.empty()) corpus.emplace_back("x");
    leak_check();
    std::fprintf(stderr, "driver: loaded %zu inputs, %zu edges\n", corpus.size(), coverage.edges());

    Mutator mutator(random, dictionary, corpus);
    const std::int64_t start = now_ns();
    std::int64_t next_report = start + 10'000'000'000;
    for (;;) {
        const std::int64_t now = now_ns();
        if (options.max_total_time > 0 && static_cast<double>(now - start) >= options.max_total_time * 1e9) break;
        if (options.runs > 0 && executions >= options.runs) break;
        if (now >= next_report) {
            std::fprintf(stderr, "#%llu cov: %zu corp: %zu exec/s: %.0f slowest: %.2f ms\n",
                         static_cast<unsigned long long>(executions), coverage.edges(), corpus.size(),
                         static_cast<double>(executions) / (static_cast<double>(now - start) / 1e9), slowest_ns / 1e6);
            next_report = now + 30'000'000'000;
        }

        // Newer inputs are mutated a little more often than old ones.
        const std::size_t pick = random.one_in(4) ? corpus.size() - 1 - random.below(std::min<std::size_t>(corpus.size(), 32))
                                                  : random.below(corpus.size());
        std::string input = corpus[pick];
        mutator.mutate(input);
        if (execute(input)) {
            write_file(output + "/" + hex(hash_of(input)), input);
            corpus.push_back(std::move(input));
        }
        if (since_leak_check.size() >= options.leak_check_every) leak_check();
    }
    leak_check();
    if (static_cast<double>(slowest_ns) >= options.report_slow_units * 1e9) write_artifact("slow-unit", slowest);
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    std::fprintf(stderr, "driver: done: %llu runs in %.0f s (%.0f/s), %zu edges, corpus %zu, slowest run %.2f ms\n",
                 static_cast<unsigned long long>(executions), seconds, static_cast<double>(executions) / seconds,
                 coverage.edges(), corpus.size(), slowest_ns / 1e6);
    return 0;
}

}  // namespace

// Reports reach the terminal and the death callback; aborts (the fuzz target's own checks) are
// reported like every other failure.
extern "C" const char* __asan_default_options() { return "handle_abort=1:detect_leaks=1:allocator_may_return_null=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') {
            paths.emplace_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(1, eq == std::string_view::npos ? std::string_view::npos : eq - 1);
        const std::string value(eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1));
        if (name == "max_total_time") options.max_total_time = std::stod(value);
        else if (name == "runs") options.runs = std::stoull(value);
        else if (name == "max_len") options.max_len = std::stoull(value);
        else if (name == "dict") options.dict = value;
        else if (name == "artifact_prefix") options.artifact_prefix = value;
        else if (name == "seed") options.seed = std::stoull(value);
        else if (name == "timeout") options.timeout = std::stod(value);
        else if (name == "leak_check_every") options.leak_check_every = std::stoull(value);
        else if (name == "report_slow_units") options.report_slow_units = std::stod(value);
        else std::fprintf(stderr, "driver: ignoring %s\n", argv[i]);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: %s [-flag=value ...] CORPUS_DIR [SEED_DIR ...] | FILE ...\n", argv[0]);
        return 2;
    }
    __sanitizer_set_death_callback(on_death);
    start_watchdog();

    bool all_files = true;
    for (const std::string& path : paths) all_files = all_files && std::filesystem::is_regular_file(path);
    return all_files ? replay(paths) : fuzz(paths);
}
