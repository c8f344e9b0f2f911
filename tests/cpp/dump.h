// A compact dump of expression trees for tests: Add(a, Multiply(b, c)), Negative(One), (x),
// f(x; k=Integer(-1)), and alphas as "x = ...; signal".
#pragma once

#include <string>

#include "ast/expression.h"

namespace zephlar {

// Appends to out instead of returning, so the recursion builds a single string. Each composite
// kind writes its name and then its children in parentheses. Group writes bare parentheses, so the
// grouping written in the source stays visible in the dump.
inline void dump(Expr e, std::string& out) {
    switch (e.kind()) {
        case ExprKind::Variable:
        case ExprKind::Placeholder: out += e.name(); return;
        // Constants are written by render, which is also how keyword argument values are written
        // below.
        case ExprKind::Constant: render(out, e.constant()); return;
        case ExprKind::Group:
            out += '(';
            dump(e.expr(), out);
            out += ')';
            return;
        case ExprKind::Unary:
            out += name(e.unary_op());
            out += '(';
            dump(e.expr(), out);
            out += ')';
            return;
        case ExprKind::Binary:
            out += name(e.binary_op());
            out += '(';
            dump(e.left(), out);
            out += ", ";
            dump(e.right(), out);
            out += ')';
            return;
        case ExprKind::Ternary:
            out += "Ternary(";
            dump(e.cond(), out);
            out += ", ";
            dump(e.then_branch(), out);
            out += ", ";
            dump(e.else_branch(), out);
            out += ')';
            return;
        case ExprKind::Operation:
            out += e.name();
            out += '(';
            // Positional arguments come first, separated by commas. Each keyword argument then
            // follows after "; " as name=value, so a call with one of each reads f(x;
            // k=Integer(-1)).
            for (std::size_t i = 0; i < e.arg_count(); ++i) {
                if (i > 0) out += ", ";
                dump(e.arg(i), out);
            }
            // Keyword values pass through render, not dump, so they print the way constants do.
            for (const KwArg& kw : e.kw_args()) {
                out += "; " + kw.name + "=";
                render(out, kw.value);
            }
            out += ')';
            return;
    }
}

// Writes each assignment as "variable = expr; " in the order assignments() gives them, then the
// signal with no trailing separator. An alpha with no assignments dumps as its signal alone.
inline std::string dump(const Alpha& alpha) {
    std::string out;
    for (const auto& assignment : alpha.assignments()) {
        out += assignment.variable + " = ";
        dump(alpha.value(assignment), out);
        out += "; ";
    }
    dump(alpha.signal(), out);
    return out;
}

}  // namespace zephlar
