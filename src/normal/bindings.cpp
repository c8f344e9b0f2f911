// Bindings: which assignment each read resolves to, which are kept, inlined or merged, and the
// names and order of the kept ones.
#include "normal/normalizer.h"

#include <algorithm>

namespace zephlar::normal_form {

// Reads resolve to the latest assignment of the name before them. A read of a name that the alpha
// assigns only later (or only in its own right-hand side) has no such assignment; the bindings of
// such an alpha are left as they are written.
inline void Normalizer::analyse_bindings() {
    const auto assignments = alpha_->assignments();
    if (level_ < 1 || assignments.empty()) return;
    // The assigned names, sorted, and for each the latest assignment of it read so far.
    std::vector<std::string_view>& assigned = names_;
    for (const Alpha::Assignment& a : assignments) assigned.push_back(a.variable);
    std::sort(assigned.begin(), assigned.end());
    assigned.erase(std::unique(assigned.begin(), assigned.end()), assigned.end());
    std::vector<std::uint32_t>& latest = latest_;
    latest.assign(assigned.size(), NONE);
    // A bit per (length, first letter) of the assigned names: most names read are data fields,
    // which it turns away without a search.
    const auto bit = [](std::string_view name) {
        return std::uint64_t{1} << ((name.size() * 7 + static_cast<unsigned char>(name[0])) & 63);
    };
    std::uint64_t filter = 0;
    for (std::string_view name : assigned) filter |= bit(name);
    const auto slot = [&](std::string_view name) -> std::uint32_t* {
        if (!(filter & bit(name))) return nullptr;
        const auto it = std::lower_bound(assigned.begin(), assigned.end(), name);
        return it != assigned.end() && *it == name ? &latest[static_cast<std::size_t>(it - assigned.begin())] : nullptr;
    };
    ref_of_.assign(tree_->size(), -1);

    const auto resolve = [&](NodeId root) {
        for (NodeId id = root + 1 - (*tree_)[root].subtree_size(); id <= root; ++id) {
            const Expr e = (*tree_)[id];
            if (e.kind() != ExprKind::Variable) continue;
            if (const std::uint32_t* assignment = slot(e.name())) {
                if (*assignment == NONE) return false;
                ref_of_[id] = static_cast<std::int32_t>(*assignment);
            }
        }
        return true;
    };
    for (std::uint32_t i = 0; i < assignments.size(); ++i) {
        if (!resolve(assignments[i].value)) return;
        *slot(assignments[i].variable) = i;
    }
    if (!resolve(alpha_->signal().id())) return;
    bound_ = true;

    // Reads count only from live code: the signal, and assignments something live reads.
    bindings_.resize(assignments.size());
    const auto count = [&](NodeId root) {
        for (NodeId id = root + 1 - (*tree_)[root].subtree_size(); id <= root; ++id) {
            if (ref_of_[id] >= 0) ++bindings_[static_cast<std::size_t>(ref_of_[id])].uses;
        }
    };
    count(alpha_->signal().id());
    for (std::size_t i = assignments.size(); i-- > 0;) {
        if (bindings_[i].uses > 0) count(assignments[i].value);
    }
    for (Binding& b : bindings_) {
        b.kept = b.uses >= 2;
        if (b.uses == 0) applied_.set(DropUnusedAssignment);
    }
}


// A single-use assignment whose value does not fit where it is read (a ts_mean window that was a
// variable, a grouping as the signal) stays an assignment, so the canonical alpha is accepted.
std::uint32_t Normalizer::keep_binding(NodeId input) {
    const auto b = static_cast<std::uint32_t>(ref_of_[(*tree_)[input].ungrouped().id()]);
    bindings_[b].kept = true;
    merge_kept(b);
    return make_ref(b);
}

// Kept assignments of one canonical value are one assignment: a read stands for its value, so
// `a = rank(x); b = rank(x); a / b` reads as `v0 / v0`. Two kept names of one value would print
// differently while nothing in the tree told them apart, and sorting could not order them.
void Normalizer::merge_kept(std::uint32_t b) {
    // An assignment of a kept one (`b = a`) is that one: its reads would otherwise be the only
    // reads of `a` left, which a second pass would inline.
    if (const CanonicalNode& root = nodes_[bindings_[b].root]; root.ref) {
        bindings_[b].same = root.payload;
        applied_.set(MergeEqualAssignments);
        return;
    }
    const Hash128& key = nodes_[bindings_[b].root].key;
    const auto it = std::lower_bound(kept_values_.begin(), kept_values_.end(), key,
                                     [](const auto& entry, const Hash128& k) { return entry.first < k; });
    if (it != kept_values_.end() && it->first == key) {
        bindings_[b].same = it->second;
        applied_.set(MergeEqualAssignments);
    } else {
        kept_values_.insert(it, {key, b});
        bindings_[b].same = b;
    }
}

// ---- naming ------------------------------------------------------------------------------------

// Kept assignments are printed in the order a left-to-right reading of the signal first reaches
// them, each after the assignments its own value reads, and named v0, v1, ... in that order,
// skipping the names of the alpha's data fields.
inline void Normalizer::name_bindings() {
    const auto assignments = alpha_->assignments();
    bool any_inlined = false, any_kept = false;
    for (const Binding& b : bindings_) {
        any_inlined |= b.uses == 1 && !b.kept;
        any_kept |= b.kept;
    }
    if (any_inlined) applied_.set(InlineSingleUse);
    if (!any_kept) return;  // every assignment inlined or dropped: nothing to order or name

    std::vector<std::uint8_t>& seen = seen_;
    seen.assign(bindings_.size(), 0);
    constexpr std::uint32_t EMIT = 1u << 31;
    std::vector<std::uint32_t>& stack = stack_;
    stack.assign(1, out_[alpha_->signal().id()]);
    while (!stack.empty()) {
        const std::uint32_t item = stack.back();
        stack.pop_back();
        if (item & EMIT) {
            order_.push_back(item & ~EMIT);
            continue;
        }
        const CanonicalNode& n = nodes_[item];
        if (n.ref) {
            if (!seen[n.payload]) {
                seen[n.payload] = 1;
                stack.push_back(n.payload | EMIT);
                stack.push_back(bindings_[n.payload].root);
            }
            continue;
        }
        for (std::uint32_t i = n.count; i-- > 0;) stack.push_back(kids_[n.first + i]);
    }

    // The data fields read by live code that a new name could meet: those spelled `v` and digits.
    std::vector<std::string_view>& fields = names_;
    fields.clear();
    for (std::size_t i = 0; i <= assignments.size(); ++i) {
        if (i < assignments.size() && bindings_[i].uses == 0) continue;
        const NodeId root = i < assignments.size() ? assignments[i].value : alpha_->signal().id();
        for (NodeId id = root + 1 - (*tree_)[root].subtree_size(); id <= root; ++id) {
            if ((*tree_)[id].kind() != ExprKind::Variable || ref_of_[id] >= 0) continue;
            const std::string_view name = (*tree_)[id].name();
            if (name.size() > 1 && name[0] == 'v' &&
                std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                fields.push_back(name);
            }
        }
    }
    std::sort(fields.begin(), fields.end());
    std::size_t next = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
        std::string name;
        do {
            name.assign(1, 'v');
            name += std::to_string(next++);
        } while (std::binary_search(fields.begin(), fields.end(), std::string_view(name)));
        if (name != assignments[order_[k]].variable || (k > 0 && order_[k] < order_[k - 1])) {
            applied_.set(RenameVariables);
        }
        bindings_[order_[k]].name = std::move(name);
    }
}

// ---- the whole alpha ---------------------------------------------------------------------------

// Builds the canonical tree of the whole alpha. Returns the signal's node; `order_` lists the
// assignments kept, in printing order.
std::uint32_t Normalizer::build_alpha() {
    const auto assignments = alpha_->assignments();
    out_.assign(tree_->size(), NONE);
    nodes_.reserve(tree_->size());
    kids_.reserve(tree_->size());
    analyse_bindings();

    if (bound_) {
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            if (bindings_[i].uses == 0) continue;
            bindings_[i].root = build(assignments[i].value);
            if (bindings_[i].kept) merge_kept(static_cast<std::uint32_t>(i));
        }
    } else {
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            assignment_roots_.push_back(build(assignments[i].value));
            order_.push_back(static_cast<std::uint32_t>(i));
        }
    }
    std::uint32_t signal = build(alpha_->signal().id());
    if (bound_) {
        // A grouping or a string read through a variable may be the signal; written in its place
        // it would not be accepted.
        if (inlined(alpha_->signal().id())) {
            const auto kind = kind_of(signal);
            if (kind && !ValueKind::fit(ValueKind::Kind::Matrix, *kind)) signal = keep_binding(alpha_->signal().id());
        }
        out_[alpha_->signal().id()] = signal;
        name_bindings();
    }
    return signal;
}

}  // namespace zephlar::normal_form
