// Fuzz target over the batch's line splitter. The input is split at its line feeds independently;
// then:
//
//  - the lines split_lines gives, with the lines it skips, concatenate back to the input: each one
//    given is its line (less a carriage return before the line feed, and the byte order mark
//    opening the file) at its number, and each one skipped is blank or a comment;
//  - a line is undecodable exactly when it is not UTF-8, and its first bad byte and column are
//    where decoding stops;
//  - splitting the input in blocks of whole lines, as a reader of a large file does, gives the same
//    lines with the same numbers.
//
// Built by fuzz/run.sh with clang and libFuzzer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/lines.h"
#include "check.h"
#include "field/unicode.h"

#define FUZZ_TARGET "lines_fuzzer"

namespace {

using zephlar::batch::Line;

// Blank (Python's str.isspace, character by character) or a comment once leading blanks go.
bool holds_no_alpha(std::string_view line) {
    while (!line.empty()) {
        const zephlar::unicode::Decoded d = zephlar::unicode::decode(line);
        const char32_t cp = d.code_point;
        if (!zephlar::unicode::is_white_space(cp) && !(cp >= 0x1C && cp <= 0x1F)) return cp == '#';
        line.remove_prefix(d.length);
    }
    return true;
}

// Where decoding character by character stops, or npos.
std::size_t first_malformed(std::string_view line) {
    for (std::size_t at = 0; at < line.size();) {
        const zephlar::unicode::Decoded d = zephlar::unicode::decode(line.substr(at));
        if (d.code_point == zephlar::unicode::MALFORMED) return at;
        at += d.length;
    }
    return std::string_view::npos;
}

std::string described(const Line& line) {
    return std::to_string(line.number) + (line.decoded() ? ":" : "!") + std::string(line.text) + "|" +
           std::to_string(line.bad_byte) + "," + std::to_string(line.bad_column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    constexpr std::size_t FIRST = 7;
    std::vector<Line> lines;
    const std::size_t count = zephlar::batch::split_lines(data, FIRST, true, lines);

    // The input's lines, split here.
    std::vector<std::string_view> raw;
    for (std::size_t start = 0; start < data.size();) {
        const std::size_t feed = data.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? data.size() : feed;
        raw.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    FUZZ_CHECK(count == raw.size(), "a count of lines that is not the input's", data);

    std::size_t next = 0;  // into lines
    for (std::size_t k = 0; k < raw.size(); ++k) {
        std::string_view line = raw[k];
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t bad = first_malformed(line);
        if (bad == std::string_view::npos && k == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        const bool given = next < lines.size() && lines[next].number == FIRST + k;
        if (!given) {
            FUZZ_CHECK(bad == std::string_view::npos && holds_no_alpha(line), "a line with an alpha left out",
                       std::string(line));
            continue;
        }
        const Line& got = lines[next++];
        FUZZ_CHECK(got.text.data() == line.data() && got.text.size() == line.size(),
                   "a line given is not its line of the input", described(got));
        FUZZ_CHECK(got.bad_byte == bad, "an undecodable line's bad byte is not where decoding stops", described(got));
        if (bad == std::string_view::npos) {
            FUZZ_CHECK(!holds_no_alpha(line), "a blank or comment line given", described(got));
        } else {
            std::size_t column = 1;
            for (std::size_t at = 0; at < bad;) {
                at += zephlar::unicode::decode(line.substr(at)).length;
                ++column;
            }
            FUZZ_CHECK(got.bad_column == column, "an undecodable line's column is not where decoding stops",
                       described(got));
        }
    }
    FUZZ_CHECK(next == lines.size(), "lines given out of order or twice", data);

    // In blocks of whole lines, cut after line feeds chosen by the input's own bytes.
    std::vector<Line> blocks;
    std::size_t number = FIRST;
    for (std::size_t start = 0; start < data.size();) {
        std::size_t end = data.size();
        const std::size_t lines_wanted = 1 + static_cast<unsigned char>(data[start]) % 3;
        std::size_t at = start;
        for (std::size_t n = 0; n < lines_wanted && at < data.size(); ++n) {
            const std::size_t feed = data.find('\n', at);
            if (feed == std::string_view::npos) {
                at = data.size();
                break;
            }
            at = feed + 1;
        }
        end = at;
        number += zephlar::batch::split_lines(data.substr(start, end - start), number, start == 0, blocks);
        start = end;
    }
    FUZZ_CHECK(number == FIRST + count, "blocks count other lines than the whole", data);
    FUZZ_CHECK(blocks.size() == lines.size(), "blocks give other lines than the whole", data);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        FUZZ_CHECK(described(blocks[k]) == described(lines[k]) && blocks[k].text.data() == lines[k].text.data(),
                   "blocks give other lines than the whole", described(blocks[k]) + "\n  against\n" + described(lines[k]));
    }
    return 0;
}
