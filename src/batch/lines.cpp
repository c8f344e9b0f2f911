#include "batch/lines.h"

#include <cstring>

#include "field/unicode.h"

namespace zephlar::batch {
namespace {

// Python's str.isspace: Unicode White_Space, and the four separators U+001C to U+001F.
bool is_blank(char32_t cp) { return unicode::is_white_space(cp) || (cp >= 0x1C && cp <= 0x1F); }

// Whether a decoded line holds no alpha: blank, or a comment once leading blanks are skipped.
bool holds_no_alpha(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const auto [cp, length] = unicode::decode(line.substr(i));
        if (!is_blank(cp)) return cp == '#';
        i += length;
    }
    return true;
}

}  // namespace

std::size_t split_lines(std::string_view data, std::size_t first_number, bool file_start, std::vector<Line>& out) {
    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    std::size_t number = first_number;
    for (std::size_t start = 0; start < data.size(); ++number) {
        const void* feed = std::memchr(data.data() + start, '\n', data.size() - start);
        const std::size_t end = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - data.data()) : data.size();
        std::string_view line = data.substr(start, end - start);
        const bool first = file_start && start == 0;
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const std::size_t bad = unicode::invalid_utf8_at(line); bad != std::string_view::npos) {
            // The bytes before `bad` are well formed: each character starts with a non-continuation byte.
            std::size_t column = 1;
            for (std::size_t k = 0; k < bad; ++k) column += (static_cast<unsigned char>(line[k]) & 0xC0) != 0x80;
            out.push_back({number, line, bad, column});
            continue;
        }
        if (first && line.starts_with(BYTE_ORDER_MARK)) line.remove_prefix(BYTE_ORDER_MARK.size());
        if (!holds_no_alpha(line)) out.push_back({number, line});
    }
    return number - first_number;
}

}  // namespace zephlar::batch
