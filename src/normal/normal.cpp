// The entry points of the normal form and what each thread keeps between calls.
#include "normal/normal.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <unordered_map>

#include "normal/normalizer.h"

namespace zephlar {
namespace normal_form {

inline void Normalizer::start(const Alpha& alpha, int level, bool with_subtrees) {
    alpha_ = &alpha;
    tree_ = &alpha.tree();
    level_ = std::clamp(level, 0, MAX_NORMAL_LEVEL);
    with_subtrees_ = with_subtrees;
    bound_ = false;
    applied_.reset();
    nodes_.clear(), kids_.clear(), constants_.clear(), made_.clear(), kwargs_.clear(), out_.clear();
    spellings_.clear(), ref_of_.clear(), bindings_.clear(), assignment_roots_.clear(), order_.clear();
    operands_.clear(), rest_.clear(), stack_.clear(), walk_.clear(), names_.clear(), latest_.clear();
    seen_.clear(), frames_.clear(), kept_values_.clear();
}

namespace {

// What a thread keeps between calls: its normalizer, and the form normalize_reusing fills. A
// huge alpha's tables are given back after it, and its text (which the caller reads until then)
// at the thread's next call.
struct ThreadTables {
    Normalizer normalizer;
    NormalForm form;

    static constexpr std::size_t KEPT_TEXT = std::size_t{1} << 16;  // bytes of canonical text

    Normalizer& start(const Alpha& alpha, int level, bool with_subtrees) {
        normalizer.start(alpha, level, with_subtrees);
        return normalizer;
    }
    void finish() {
        if (normalizer.grew_past_kept_nodes()) normalizer = Normalizer();
    }
};

// The calling thread's tables. The thread keeps a plain pointer, found with one look-up of its
// thread-local storage; the tables themselves are made on the thread's first call and freed when
// it ends.
ThreadTables& thread_tables() {
    thread_local constinit ThreadTables* tables = nullptr;
    if (tables == nullptr) [[unlikely]] {
        thread_local std::unique_ptr<ThreadTables> owner = std::make_unique<ThreadTables>();
        tables = owner.get();
    }
    return *tables;
}

}  // namespace
}  // namespace normal_form

using normal_form::thread_tables;
using normal_form::ThreadTables;

NormalForm normalize(const Alpha& alpha, int level, bool with_subtrees) {
    NormalForm form;
    ThreadTables& tables = thread_tables();
    tables.start(alpha, level, with_subtrees).run(form);
    tables.finish();
    return form;
}

const NormalForm& normalize_reusing(const Alpha& alpha, int level) {
    ThreadTables& tables = thread_tables();
    if (tables.form.text.capacity() > ThreadTables::KEPT_TEXT) tables.form = NormalForm();
    tables.start(alpha, level, false).run(tables.form);
    tables.finish();
    return tables.form;
}

Hash128 fingerprint(const Alpha& alpha, int level) {
    ThreadTables& tables = thread_tables();
    const Hash128 h = tables.start(alpha, level, false).fingerprint();
    tables.finish();
    return h;
}

std::span<const std::string_view> rewrite_names() { return normal_form::REWRITE_NAMES; }

SharedSubtree largest_shared_subtree(const Alpha& alpha, std::span<const Alpha* const> references, int level) {
    struct HashOf {
        std::size_t operator()(const Hash128& h) const { return static_cast<std::size_t>(h.low ^ h.high); }
    };
    std::unordered_map<Hash128, std::size_t, HashOf> known;
    for (std::size_t r = 0; r < references.size(); ++r) {
        for (const CanonicalSubtree& s : normalize(*references[r], level, true).subtrees) known.try_emplace(s.hash, r);
    }
    const NormalForm form = normalize(alpha, level, true);
    SharedSubtree best;
    for (const CanonicalSubtree& s : form.subtrees) {
        if (s.size <= best.size) continue;
        if (const auto it = known.find(s.hash); it != known.end()) {
            best.size = s.size;
            best.text = form.text.substr(s.begin, s.end - s.begin);
            best.reference = it->second;
        }
    }
    return best;
}

}  // namespace zephlar
