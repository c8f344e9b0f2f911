// Reading a corpus file of bench/corpus, for the benchmark drivers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zephlar::bench {

// Appends the alphas of `path` to `alphas`: one alpha per line, where `\n` stands for a line feed
// and a line starting with `#` is a comment. Exits when the file cannot be read.
inline void read_alphas(const std::filesystem::path& path, std::vector<std::string>& alphas) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::string alpha;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const bool escaped_line_feed = line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n';
            alpha += escaped_line_feed ? '\n' : line[i];
            i += escaped_line_feed;
        }
        alphas.push_back(std::move(alpha));
    }
}

// The alphas of the file `name` of bench/corpus.
inline std::vector<std::string> corpus_alphas(const std::string& name) {
    std::vector<std::string> alphas;
    read_alphas(std::filesystem::path(__FILE__).parent_path() / "corpus" / name, alphas);
    return alphas;
}

}  // namespace zephlar::bench
