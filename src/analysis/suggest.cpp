#include "analysis/suggest.h"

#include <algorithm>

namespace zephlar::analysis {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Rows of the edit distance table, kept between calls of one search.
struct Rows {
    std::vector<std::size_t> before, previous, current;
};

// Edit distance with adjacent transpositions (optimal string alignment), letter case ignored;
// stops early, returning `bound + 1`, once the distance must exceed `bound`.
std::size_t distance(std::string_view a, std::string_view b, std::size_t bound, Rows& rows) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > bound) return bound + 1;
    auto& [before, previous, current] = rows;
    for (auto* row : {&before, &previous, &current}) row->assign(b.size() + 1, 0);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        std::size_t row_min = current[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            std::size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d = std::min(d, before[j - 2] + 1);
            }
            current[j] = d;
            row_min = std::min(row_min, d);
        }
        if (row_min > bound) return bound + 1;
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// How many edits still make a plausible typo of a name this long.
std::size_t typo_bound(std::size_t length) { return length <= 3 ? 1 : length <= 8 ? 2 : 3; }

}  // namespace

std::vector<std::string_view> suggestions(std::string_view name, std::span<const std::string_view> candidates) {
    for (std::string_view c : candidates) {
        if (equal_ignoring_case(name, c)) return {c};
    }
    std::vector<std::string_view> best;
    std::size_t best_distance = typo_bound(name.size());
    Rows rows;
    for (std::string_view c : candidates) {
        const std::size_t d = distance(name, c, best_distance, rows);
        if (d > best_distance) continue;
        if (d < best_distance) {
            best.clear();
            best_distance = d;
        }
        best.push_back(c);
    }
    // Among equally near names, the ones that keep more of the name's start: a typo is more often
    // made later in a word than at its beginning (`ts_men` is `ts_mean` sooner than `ts_min`).
    auto kept = [name](std::string_view c) {
        std::size_t n = 0;
        while (n < name.size() && n < c.size() && lower(name[n]) == lower(c[n])) ++n;
        return n;
    };
    std::size_t longest = 0;
    for (std::string_view c : best) longest = std::max(longest, kept(c));
    std::erase_if(best, [&](std::string_view c) { return kept(c) < longest; });
    if (best.size() > 3) best.resize(3);
    return best;
}

std::string quoted(std::string_view name) {
    std::string text(1, '`');
    text.append(name);
    text.push_back('`');
    return text;
}

std::string did_you_mean(const std::vector<std::string_view>& names) {
    std::string text = "did you mean ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += quoted(names[i]);
    }
    return text + "?";
}

}  // namespace zephlar::analysis
