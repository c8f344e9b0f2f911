// Fuzz target over the normal form. For a text parse accepts, at every level:
//
//  - the canonical text is accepted, and is its own normal form (idempotence), with the same
//    fingerprint;
//  - a lower level's canonical text has this level's normal form (each level includes the ones
//    below it);
//  - fingerprint(), normalize_reusing() and normalize() with subtrees give what normalize() gives;
//  - fingerprints are equal exactly when canonical texts are: across the levels of one input, among
//    the subtrees of one canonical form (equal hashes, equal texts), and across every input this
//    process has seen (a bounded table; a failure found that way names the other text, and the
//    two reproduce together: `fuzz/run.sh normal FIRST SECOND`).
//
// Built by fuzz/run.sh with clang and libFuzzer.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "normal/normal.h"
#include "parser/parser.h"

#define FUZZ_TARGET "normal_fuzzer"

namespace {

using zephlar::Hash128;
using zephlar::NormalForm;

std::string both(std::string_view a, std::string_view b) {
    std::string out(a);
    out += "\n  against\n";
    out += b;
    return out;
}

// Subtrees with equal hashes have equal texts and the other way round.
void check_subtrees(const NormalForm& form) {
    std::map<Hash128, std::string_view> text_of;
    std::map<std::string_view, Hash128> hash_of;
    const std::string_view text = form.text;
    for (const zephlar::CanonicalSubtree& subtree : form.subtrees) {
        FUZZ_CHECK(subtree.begin <= subtree.end && subtree.end <= text.size(), "a subtree outside the canonical text",
                   text);
        const std::string_view piece = text.substr(subtree.begin, subtree.end - subtree.begin);
        const auto [by_hash, new_hash] = text_of.emplace(subtree.hash, piece);
        FUZZ_CHECK(new_hash || by_hash->second == piece, "subtrees with equal hashes and different texts",
                   both(by_hash->second, piece) + "\n  in\n" + form.text);
        const auto [by_text, new_text] = hash_of.emplace(piece, subtree.hash);
        FUZZ_CHECK(new_text || by_text->second == subtree.hash, "subtrees with equal texts and different hashes",
                   std::string(piece) + "\n  in\n" + form.text);
    }
}

// Every canonical text seen in this process, by fingerprint, while there is room.
void check_across_inputs(const NormalForm& form) {
    static std::map<Hash128, std::string> seen;
    constexpr std::size_t ROOM = 200'000;
    const auto it = seen.find(form.fingerprint);
    if (it == seen.end()) {
        if (seen.size() < ROOM) seen.emplace(form.fingerprint, form.text);
        return;
    }
    FUZZ_CHECK(it->second == form.text, "equal fingerprints for different canonical texts (an earlier input)",
               both(it->second, form.text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto alpha = zephlar::parse(text);
    if (!alpha) return 0;

    NormalForm forms[zephlar::MAX_NORMAL_LEVEL + 1];
    for (int level = 0; level <= zephlar::MAX_NORMAL_LEVEL; ++level) {
        NormalForm& form = forms[level];
        form = zephlar::normalize(*alpha, level, true);
        const std::string& canonical = form.text;

        FUZZ_CHECK(zephlar::fingerprint(*alpha, level) == form.fingerprint, "fingerprint() differs from normalize()",
                   canonical);
        const NormalForm& reused = zephlar::normalize_reusing(*alpha, level);
        FUZZ_CHECK(reused.text == canonical && reused.fingerprint == form.fingerprint && reused.rewrites == form.rewrites,
                   "normalize_reusing() differs from normalize()", canonical);
        const NormalForm plain = zephlar::normalize(*alpha, level);
        FUZZ_CHECK(plain.text == canonical && plain.fingerprint == form.fingerprint && plain.subtrees.empty(),
                   "normalize() with subtrees differs from normalize() without", canonical);

        const auto again = zephlar::parse(canonical);
        FUZZ_CHECK(again.has_value(), "the canonical text is rejected",
                   both(text, canonical) + "\n" + again.error().display());
        const NormalForm twice = zephlar::normalize(*again, level);
        FUZZ_CHECK(twice.text == canonical, "the normal form of the canonical text differs from it",
                   both(canonical, twice.text) + "\n  level " + std::to_string(level));
        FUZZ_CHECK(twice.fingerprint == form.fingerprint, "the canonical text has another fingerprint", canonical);

        for (int lower = 0; lower < level; ++lower) {
            const auto from_lower = zephlar::parse(forms[lower].text);
            FUZZ_CHECK(from_lower.has_value(), "a lower level's canonical text is rejected", forms[lower].text);
            const NormalForm raised = zephlar::normalize(*from_lower, level);
            FUZZ_CHECK(raised.text == canonical, "a lower level's canonical text has a different normal form",
                       both(canonical, raised.text) + "\n  levels " + std::to_string(lower) + " and " + std::to_string(level));
        }
        for (int lower = 0; lower < level; ++lower) {
            FUZZ_CHECK((forms[lower].text == canonical) == (forms[lower].fingerprint == form.fingerprint),
                       "fingerprints equal where canonical texts are not, or the other way round",
                       both(forms[lower].text, canonical));
        }
        check_subtrees(form);
        check_across_inputs(form);
    }
    return 0;
}
