// Names near a misspelt one, and how messages write names.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlar::analysis {

// Names near `name` among `candidates`: the one that differs only in letter case, or else those
// at the smallest edit distance, if that is small for the name's length, and of those the ones
// sharing the longest start with `name`; at most three, in candidates' order.
std::vector<std::string_view> suggestions(std::string_view name, std::span<const std::string_view> candidates);

// "did you mean `a`?", "did you mean `a` or `b`?", "did you mean `a`, `b` or `c`?"
std::string did_you_mean(const std::vector<std::string_view>& names);

// A name as messages write it: between backquotes.
std::string quoted(std::string_view name);

}  // namespace zephlar::analysis
