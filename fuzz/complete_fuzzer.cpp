// Fuzz target over completion, with the input as the prefix:
//
//  - completion agrees with parse: a viable prefix's completion is accepted, and every prefix of an
//    accepted text is viable, with nothing to add to the text itself;
//  - everything `expected` lists (but a constant's kind) keeps the prefix viable;
//  - next_token_mask agrees with complete token by token, over a vocabulary of tokens, bytes that
//    split characters and pieces of the input;
//  - reading the prefix in two pieces gives the state reading it at once gives.
//
// Built by fuzz/run.sh with clang and libFuzzer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "complete/prefix.h"
#include "parser/parser.h"

#define FUZZ_TARGET "complete_fuzzer"

namespace {

namespace complete = zephlar::complete;

// Longer prefixes are cut at this many places only, evenly spread.
constexpr std::size_t CUTS = 24;

const std::vector<std::string_view> TOKENS = {
    "(", ")", ",", ";", "=", "==", "?", ":", "+", "-", "*", "/", "<", ">=", "&&", "||", "!", " ", "\n", "#", "//",
    "/*", "*/", "'", "\"", "\\", "x", "close", "rank(", "ts_mean(", "ts_mean", "bucket(", "range=", "k=", "rate",
    "1", "0.5", "e-", "'gaussian'", "true", "<x/>", "<", "/>", "\xC2", "\xA0", "\x80", "\xE2\x82", "\xE3\x80\x80",
    "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\r\n", "\v"};

std::string shown(std::string_view prefix, std::string_view detail = {}) {
    std::string out(prefix);
    if (!detail.empty()) {
        out += "\n  with\n";
        out += detail;
    }
    return out;
}

bool accepted(std::string_view text) { return zephlar::ScratchParse(text).result.has_value(); }

// complete(prefix).viable, without the list of what may come next.
bool viable(std::string_view prefix) { return complete::viable_completion(prefix).has_value(); }

void check_expected(std::string_view prefix, const complete::Completion& result) {
    std::string next(prefix);
    for (const complete::Upcoming& item : result.expected) {
        if (item.kind == complete::Upcoming::Kind::Constant) continue;
        next.resize(prefix.size());
        next += item.text;
        FUZZ_CHECK(viable(next), "a listed continuation leaves no way to an accepted alpha",
                   shown(prefix, item.text));
    }
}

void check_mask(std::string_view prefix) {
    std::vector<std::string_view> vocabulary = TOKENS;
    // Pieces of the prefix itself: its last bytes, in case they lead on.
    for (std::size_t length : {1, 2, 3, 7}) {
        if (length <= prefix.size()) vocabulary.push_back(prefix.substr(prefix.size() - length));
    }
    const std::vector<bool> mask = complete::next_token_mask(prefix, vocabulary);
    FUZZ_CHECK(mask.size() == vocabulary.size(), "a mask of another size than the vocabulary", prefix);
    std::string next(prefix);
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        next.resize(prefix.size());
        next += vocabulary[i];
        FUZZ_CHECK(mask[i] == viable(next), "the mask disagrees with complete",
                   shown(prefix, vocabulary[i]));
    }
}

void check_pieces(std::string_view prefix) {
    const complete::PrefixState whole = complete::read_prefix(prefix);
    for (std::size_t cut : {prefix.size() / 3, prefix.size() / 2, prefix.size() - prefix.size() / 4}) {
        complete::PrefixState state;
        if (state.feed(prefix.substr(0, cut))) state.feed(prefix.substr(cut));
        FUZZ_CHECK(state.dead() == whole.dead() && state.finish() == whole.finish(),
                   "reading in two pieces differs from reading at once", shown(prefix, std::to_string(cut)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view prefix(reinterpret_cast<const char*>(data), size);
    const complete::Completion result = complete::complete(prefix);
    FUZZ_CHECK(result.viable == result.completion.has_value(), "viable without a completion, or the other way round",
               prefix);
    if (result.viable) {
        FUZZ_CHECK(accepted(std::string(prefix) + *result.completion), "a completion that parse rejects",
                   shown(prefix, *result.completion));
        check_expected(prefix, result);
    } else {
        FUZZ_CHECK(result.expected.empty(), "continuations listed for a prefix that is not viable", prefix);
    }

    if (accepted(prefix)) {
        FUZZ_CHECK(result.viable && result.completion->empty(), "an accepted text that complete would extend",
                   shown(prefix, result.completion.value_or("(not viable)")));
        const std::size_t step = prefix.size() <= CUTS ? 1 : prefix.size() / CUTS;
        for (std::size_t cut = 0; cut < prefix.size(); cut += step) {
            FUZZ_CHECK(viable(prefix.substr(0, cut)), "a prefix of an accepted text is not viable",
                       shown(prefix.substr(0, cut), prefix.substr(cut)));
        }
    }
    check_mask(prefix);
    check_pieces(prefix);
    return 0;
}
