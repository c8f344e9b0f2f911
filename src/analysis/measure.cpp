/*
 * Walks the tree once in node-id order, which is postorder, so every child's depth is already set
 * when its parent is reached. Along the way it counts nodes, calls, distinct operator names,
 * distinct field names and numeric constants. It then stores each count at its Measure index, and
 * LENGTH is filled only when text is given.
 */
#include "analysis/measure.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "field/field.h"

namespace zephlar::analysis {

Measures measure(const Alpha& alpha, std::optional<std::string_view> text) {
    Measures m;
    const Tree& tree = alpha.tree();
    // An empty tree returns every measure as zero, even when text is present.
    if (tree.size() == 0) return m;
    std::vector<std::uint32_t> depth(tree.size(), 0);
    std::unordered_set<std::string_view> operators, fields;
    std::unordered_set<std::string_view> assigned;
    // Names that an assignment defines are locals, so reading them later does not count as reading
    // a data field.
    for (const Alpha::Assignment& a : alpha.assignments()) assigned.insert(a.variable);
    double nodes = 0, calls = 0, constants = 0, expression_constants = 0;
    std::uint32_t deepest = 0;
    for (NodeId id = 0; id < tree.size(); ++id) {
        const Expr e = tree[id];
        std::uint32_t below = 0;
        switch (e.kind()) {
            // A Group copies its inner node's depth and skips the counting below, so parentheses
            // add neither depth nor nodes: (a + b) has depth 2, just like a + b.
            case ExprKind::Group: depth[id] = depth[e.expr().id()]; continue;
            case ExprKind::Unary: below = depth[e.expr().id()]; break;
            case ExprKind::Binary: below = std::max(depth[e.left().id()], depth[e.right().id()]); break;
            case ExprKind::Ternary:
                below = std::max({depth[e.cond().id()], depth[e.then_branch().id()], depth[e.else_branch().id()]});
                break;
            case ExprKind::Operation:
                for (std::size_t i = 0; i < e.arg_count(); ++i) below = std::max(below, depth[e.arg(i).id()]);
                ++calls;
                operators.insert(e.name());
                // Numeric keyword values raise CONSTANTS but not expression_constants, so they
                // leave CONSTANT_SHARE unchanged.
                for (const KwArg& kw : e.kw_args()) constants += kw.value.is_numeric() ? 1 : 0;
                break;
            case ExprKind::Constant:
                if (e.constant().is_numeric()) {
                    ++constants;
                    ++expression_constants;
                }
                break;
            case ExprKind::Variable:
                if (!assigned.contains(e.name())) fields.insert(e.name());
                break;
            case ExprKind::Placeholder: fields.insert(e.name()); break;
        }
        // Leaves end up at depth 1; in f(x, y + 1), y + 1 has depth 2 and the call has depth 3.
        depth[id] = below + 1;
        deepest = std::max(deepest, depth[id]);
        ++nodes;
    }
    auto set = [&m](Measure which, double v) { m.values[static_cast<std::size_t>(which)] = v; };
    set(Measure::DEPTH, deepest);
    set(Measure::NODES, nodes);
    set(Measure::CALLS, calls);
    set(Measure::OPERATORS, static_cast<double>(operators.size()));
    set(Measure::FIELDS, static_cast<double>(fields.size()));
    set(Measure::CONSTANTS, constants);
    set(Measure::CONSTANT_SHARE, nodes > 0 ? expression_constants / nodes : 0);
    // Counts UTF-8 code points after trailing white space is trimmed: bytes of the form 10xxxxxx
    // continue a character and are skipped, so a two-byte é counts as one.
    if (text) {
        const std::string_view t = trim_white_space_end(*text);
        set(Measure::LENGTH, static_cast<double>(std::count_if(t.begin(), t.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            })));
    }
    return m;
}

}  // namespace zephlar::analysis
