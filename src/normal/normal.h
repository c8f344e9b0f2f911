// The normal form of an alpha: one canonical text and a 128-bit fingerprint for every spelling of
// the same alpha, so that equal alphas are found by a hash lookup before anything is simulated.
//
// Levels, each including the ones before:
//   0  format: no white space or comments beyond one canonical layout, no redundant parentheses,
//      one spelling per constant, keyword arguments in declaration order, a keyword given with its
//      default value left out;
//   1  bindings: single-use assignments inlined, unused ones dropped, kept ones of one canonical
//      value made one, the rest renamed v0, v1, ... in order of first use and printed in that order;
//   2  commutative operands: `+ * && ||` chains flattened, the operands of those, of `== !=` and of
//      catalogue operators marked commutative sorted by one total order on subtrees; `a > b` is
//      written `b < a`. Floating-point sums may differ in their last bits when reordered: the
//      normal form is a dedupe key, not an evaluator;
//   3  (opt-in) arithmetic on numeric constants alone folded, `--x`, `+x`, `x * 1` and `x + -0`
//      made `x`; nothing that changes a value for any input, signed zeros, infinities and NaN
//      included: `x + 0` stays (it is 0 for x = -0), `x + 1 + 2` stays (not `x + 3` for x = 2^53),
//      a folded -0 is written `-0`, `x - x` stays.
//
// The fingerprint is a Merkle hash (xxHash3, 128 bits) of the canonical tree: each node's hash
// is taken over its kind, its payload as printed and its children's hashes, so two alphas have the
// same fingerprint exactly when their canonical texts are equal, and the hash of every subtree is
// known on the way.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ast/expression.h"

namespace zephlar {

struct Hash128 {
    std::uint64_t high = 0, low = 0;

    static constexpr std::size_t HEX_DIGITS = 32;
    std::string hex() const;          // HEX_DIGITS lowercase hexadecimal digits, high half first
    void hex(char* out) const;        // the same, written to out[0, HEX_DIGITS)
    friend auto operator<=>(const Hash128&, const Hash128&) = default;
};

inline constexpr int MAX_NORMAL_LEVEL = 3;
inline constexpr int DEFAULT_NORMAL_LEVEL = 2;

// One subtree of the canonical tree: its hash, its size in nodes (a variable standing for a kept
// assignment counts as one node) and where its text lies in the canonical text.
struct CanonicalSubtree {
    Hash128 hash;
    std::uint32_t size;
    std::uint32_t begin, end;  // byte offsets into NormalForm::text
};

struct NormalForm {
    std::string text;                     // the canonical text
    Hash128 fingerprint;                  // of the canonical tree
    std::vector<std::string_view> rewrites;  // names of the rewrites applied, in a fixed order
    std::vector<CanonicalSubtree> subtrees;  // filled on request only, in printing order
};

// The normal form of `alpha` at `level` (0 to MAX_NORMAL_LEVEL; a larger level counts as the
// largest). Subtree hashes are listed only when `with_subtrees` is set.
NormalForm normalize(const Alpha& alpha, int level = DEFAULT_NORMAL_LEVEL, bool with_subtrees = false);

// The same, written into a form the calling thread keeps from call to call, so that its buffers
// are reused: the cheapest way to normalize many alphas one after the other. Valid until the
// thread's next call.
const NormalForm& normalize_reusing(const Alpha& alpha, int level = DEFAULT_NORMAL_LEVEL);

// The fingerprint of `alpha`'s normal form at `level`, without printing its canonical text.
Hash128 fingerprint(const Alpha& alpha, int level = DEFAULT_NORMAL_LEVEL);

// Whether the canonical text spells a literal of `text` (an accepted alpha's) otherwise than it is
// written (`20.0` as `20`, "a" as 'a'): the rewrite respell-constant, which the tree, keeping no
// literal's spelling, cannot tell. Callers that hold the text list it (zephlar.normalize does).
bool respells_constants(std::string_view text);

// Every rewrite name `normalize` may list, in the order it lists them.
std::span<const std::string_view> rewrite_names();

// The largest subtree of `alpha`'s canonical tree that also occurs in the canonical tree of one of
// `references` (compared by hash). `size` is 0 when nothing is shared.
struct SharedSubtree {
    std::uint32_t size = 0;
    std::string text;            // the subtree as printed in alpha's canonical text
    std::size_t reference = 0;   // the first reference that holds it
};

SharedSubtree largest_shared_subtree(const Alpha& alpha, std::span<const Alpha* const> references,
                                     int level = DEFAULT_NORMAL_LEVEL);

}  // namespace zephlar
