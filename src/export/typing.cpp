// The typed grammar: one rule per catalogue operator, with its arity, the kind of each argument
// and literals of the constant kinds its parameters take.
#include "export/passes.h"

namespace zephlar::grammar_export {

// ---- The typed grammar ---------------------------------------------------------------------------

std::vector<Shape> literal_shapes() {
    // Each shape is a finite pattern. NATURAL is 1 to 999 with no leading zero (9·111 = 999
    // words), NEGATIVE_INTEGER is -1 to -99, FRACTION is 0.1 to 0.99 without a trailing zero, and
    // DECIMAL is 1.0 to 9.9. Because each shape is finite, fits can test every word.
    std::vector<Shape> shapes = {
        {"NATURAL", sseq({range('1', '9'), sopt(sseq({range('0', '9'), sopt(range('0', '9'))}))})},
        {"ZERO", lit("0")},
        {"NEGATIVE_INTEGER", sseq({lit("-"), range('1', '9'), sopt(range('0', '9'))})},
        {"FRACTION", sseq({lit("0."), schoice({sseq({range('0', '9'), range('1', '9')}), range('1', '9')})})},
        {"DECIMAL", sseq({range('1', '9'), lit("."), range('0', '9')})},
        {"NEGATIVE_DECIMAL", sseq({lit("-"), range('1', '9'), lit("."), range('0', '9')})},
        {"TRUTH", schoice({lit("true"), lit("false")})},
    };
    // The words a literal may be: nan and the catalogue's masks and drivers.
    for (const std::string_view word : {
             // The kinds.def X-macros expand each mask and driver entry into its word, so the list
             // follows the catalogue.
             std::string_view("nan"),
#define ZEPHLAR_MASK(MEMBER, WORD) std::string_view(WORD),
#define ZEPHLAR_DRIVER(MEMBER, WORD) std::string_view(WORD),
#include "field/kinds.def"
         }) {
        std::string upper;
        // The token name upper-cases ASCII letters, and the literal keeps the double quotes. For
        // example, nan gives WORD_NAN, whose text is "nan" with its quotes.
        for (const char c : word) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        shapes.push_back({"WORD_" + upper, lit('"' + std::string(word) + '"')});
    }
    // Each of these is a single fixed quoted word, so a parameter that takes one is written with
    // exactly that text.
    shapes.push_back({"RANGE_TEXT", lit("\"0,1,0.1\"")});
    shapes.push_back({"ARRAY_TEXT", lit("\"1,2,3\"")});
    shapes.push_back({"SET_TEXT", lit("\"1 2\"")});
    return shapes;
}

// Every word of a finite shape (ranges expanded).
std::vector<std::string> expand(const Syntax& s) {
    // Lists every word of a finite pattern: Optional adds the empty word and Sequence forms the
    // cross product. For example, sseq({lit("-"), range('1', '9')}) gives "-1" to "-9".
    switch (s.op) {
        case SOp::Literal: return {s.text};
        case SOp::Range: {
            std::vector<std::string> out;
            for (char c = s.lo; c <= s.hi; ++c) out.emplace_back(1, c);
            return out;
        }
        case SOp::Optional: {
            auto out = expand(s.items[0]);
            out.emplace_back();
            return out;
        }
        case SOp::Choice: {
            std::vector<std::string> out;
            for (const Syntax& item : s.items) {
                auto w = expand(item);
                out.insert(out.end(), w.begin(), w.end());
            }
            return out;
        }
        case SOp::Sequence: {
            // The list starts with one empty prefix so that the first item's words become the
            // prefixes; an item with no words would empty the whole result.
            std::vector<std::string> out{""};
            for (const Syntax& item : s.items) {
                std::vector<std::string> next;
                for (const std::string& a : out) {
                    for (const std::string& b : expand(item)) next.push_back(a + b);
                }
                out = std::move(next);
            }
            return out;
        }
        // Any other operator, such as a repetition, has no finite word list.
        default: unsupported("an infinite literal shape");
    }
}

// A shape fits only if every one of its words, read as a Constant, fits the expected kind, so a
// single misfit drops the whole shape.
bool fits(const ValueKind& expected, const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
        return ValueKind::fit(expected, ValueKind(Constant::from(w)));
    });
}

// The order matters. The matrix expression family is cloned with primary left out, then
// primary_matrix gets its body, then start is cloned onto that family. Pending argument
// restrictions run only after all of this, and Never rules are pruned last.
void Typing::run() {
    // The matrix family: the whole expression grammar, with typed operands.
    clone_family("expression", "_matrix", {{"primary", "primary_matrix"}});
    // clone_family treats primary as replaced and does not copy it, so its body is supplied here:
    // operations become matrix-valued calls, CONSTANT becomes a literal token, and inner
    // expressions stay in the matrix family.
    t_.set("primary_matrix", substitute(u_.rules.at("primary"),
                                   {{"operation", ref(call_rule(ValueKind::Kind::Matrix))},
                                    {"CONSTANT", constant_node(ValueKind(ValueKind::Kind::Matrix))},
                                    {"expression", ref("expression_matrix")}}));
    // The empty suffix and keep_root_name keep the copy named "start", and its references to
    // expression go to expression_matrix.
    clone_family("start", "", {{"expression", "expression_matrix"}}, true);
    // restrict derives through the rules it reaches, so it must wait until every rule has its
    // final body. It replaces the Empty placeholder that was set when the argument rule was
    // created.
    for (const auto& [name, node, la] : pending_) t_.rules[name] = restrict(node, la, d_);
    // Kinds no operator returns leave rules with nothing in them; drop them and their uses.
    for (bool changed = true; changed;) {
        changed = false;
        std::map<std::string, GrammarNode> gone;
        for (const auto& [name, body] : t_.rules) {
            if (body.op == GrammarNode::Op::Never) gone[name] = never();
        }
        for (auto& [name, body] : t_.rules) {
            if (body.op == GrammarNode::Op::Never) continue;
            GrammarNode pruned = substitute(body, gone);
            if (pruned.op == GrammarNode::Op::Never) changed = true;
            body = std::move(pruned);
        }
    }
}

// The rule is set before its references are walked, so a cycle back to r stops at the has check.
void Typing::share(const std::string& r) {
    if (t_.has(r)) return;
    t_.set(r, u_.rules.at(r));
    for_each_ref(u_.rules.at(r), [&](const std::string& m) { share(m); });
}

// Only Ref nodes are tested, so token rules never count as mentions.
bool Typing::mentions(const GrammarNode& n, const std::function<bool(const std::string&)>& pred) {
    if (n.op == GrammarNode::Op::Ref) return pred(n.name);
    return std::any_of(n.items.begin(), n.items.end(), [&](const GrammarNode& m) { return mentions(m, pred); });
}

void Typing::for_each_ref(const GrammarNode& n, const std::function<void(const std::string&)>& f) {
    if (n.op == GrammarNode::Op::Ref) f(n.name);
    for (const GrammarNode& m : n.items) for_each_ref(m, f);
}

// Takes the node by value and rewrites, in place, each reference found in the map; any other name
// is kept.
GrammarNode Typing::rename(GrammarNode n, const std::map<std::string, std::string>& renamed) {
    if (n.op == GrammarNode::Op::Ref) {
        if (auto it = renamed.find(n.name); it != renamed.end()) n.name = it->second;
    }
    for (GrammarNode& m : n.items) m = rename(std::move(m), renamed);
    return n;
}

// Literal tokens are never replaced, because their name is the text itself. Rebuilding through
// seq, alt and unary lets a Never or Empty replacement simplify the enclosing nodes.
GrammarNode Typing::substitute(const GrammarNode& n, const std::map<std::string, GrammarNode>& by) {
    if ((n.op == GrammarNode::Op::Ref || (n.op == GrammarNode::Op::Token && !n.literal)) && by.contains(n.name)) {
        return by.at(n.name);
    }
    GrammarNode out = n;
    std::vector<GrammarNode> items;
    for (const GrammarNode& m : n.items) items.push_back(substitute(m, by));
    switch (n.op) {
        case GrammarNode::Op::Seq: return seq(std::move(items));
        case GrammarNode::Op::Alt: return alt(std::move(items));
        case GrammarNode::Op::Star:
        case GrammarNode::Op::Plus:
        case GrammarNode::Op::Opt: return unary(n.op, std::move(items[0]));
        default: return out;
    }
}

// These words name the rules, such as call_vector or expression_group; "value" is returned for any
// kind not listed.
std::string Typing::kind_word(ValueKind::Kind k) {
    switch (k) {
        case ValueKind::Kind::Matrix: return "matrix";
        case ValueKind::Kind::Vector: return "vector";
        case ValueKind::Kind::Group: return "group";
        case ValueKind::Kind::Symbol: return "symbol";
        case ValueKind::Kind::Universe: return "universe";
        case ValueKind::Kind::Constant: return "constant";
    }
    return "value";
}

// The token's name is built from the alternatives that fit, so the same fitting set always gives
// one shared token. For example, an enumeration {-1, 0, 2} gives ENUM_M1_0_2, and as a positional
// argument it gives ENUM_0_2 because -1 is skipped.
GrammarNode Typing::constant_node(const ValueKind& expected, bool positional) {
    auto writable = [&](const std::vector<std::string>& words) {
        return fits(expected, words) &&
               (!positional || std::none_of(words.begin(), words.end(), [](const std::string& w) {
                   return w.starts_with('-') || w.starts_with('+');
               }));
    };
    std::string key;
    std::vector<Syntax> alternatives;
    if (expected.is_constant() && expected.constant.kind() == Constant::Kind::EnumInteger) {
        key = "ENUM";
        for (std::int64_t v : expected.constant.as_enum().range) {
            Syntax w = lit(std::to_string(v));
            if (!writable(expand(w))) continue;
            // Negative members are written with an M because a token name cannot hold a minus
            // sign.
            key += "_" + std::string(v < 0 ? "M" : "") + std::to_string(v < 0 ? -v : v);
            alternatives.push_back(std::move(w));
        }
    } else {
        key = "LITERAL";
        // Shapes are tried in the fixed order of literal_shapes, so equal sets of shapes always
        // give the same key.
        for (const Shape& shape : shapes_) {
            if (!writable(expand(shape.syntax))) continue;
            key += "_" + shape.name;
            alternatives.push_back(shape.syntax);
        }
    }
    if (alternatives.empty()) return never();
    // Each key is added to shape_tokens only once, however many parameters use it.
    if (!shape_names_.contains(key)) {
        shape_names_.insert(key);
        shape_tokens.emplace_back(key, alternatives.size() == 1 ? alternatives[0] : schoice(alternatives));
    }
    return token(key);
}

// Constants become literal tokens (unsigned, because the argument is positional), a matrix reuses
// the full expression grammar, and any other kind gets an expression_<kind> rule built from
// primary with CONSTANT removed.
GrammarNode Typing::expression_of(const ValueKind& kind) {
    if (kind.is_constant()) return constant_node(kind, true);
    if (kind.kind == ValueKind::Kind::Matrix) return ref("expression_matrix");
    const std::string name = "expression_" + kind_word(kind.kind);
    if (!t_.has(name)) {
        // The placeholder makes a recursive request through call_rule return the reference instead
        // of building the rule again.
        t_.set(name, empty());
        // An operand of this kind standing alone: operators would make it a matrix.
        GrammarNode primary = substitute(u_.rules.at("primary"),
                                  {{"operation", ref(call_rule(kind.kind))}, {"CONSTANT", never()}, {"expression", ref(name)}});
        t_.rules[name] = primary;
    }
    return ref(name);
}

std::string Typing::call_rule(ValueKind::Kind kind) {
    // call_rule is memoized by name. The Never placeholder answers a recursive request while the
    // operator list is still being built.
    const std::string name = "call_" + kind_word(kind);
    if (t_.has(name)) return name;
    t_.set(name, never());
    std::vector<GrammarNode> calls;
    for (const Operator* op : all_operators()) {
        if (!ValueKind::fit(ValueKind(kind), op->result)) continue;
        GrammarNode call = operator_call(*op);
        if (call.op != GrammarNode::Op::Never) calls.push_back(std::move(call));
    }
    // With no writable calls, alt gives Never, and the pruning in run then removes the rule's
    // uses.
    t_.rules[name] = alt(std::move(calls));
    return name;
}

GrammarNode Typing::operator_call(const Operator& op) {
    // Operators with a check rule are left out of the grammar.
    if (op.rule != CheckRule::None) return never();
    const std::string name = "call_" + std::string(op.name);
    if (t_.has(name)) return ref(name);
    // This requires the lowering to have produced its lookahead already; the optional is
    // dereferenced without a check.
    const Lookahead& la = *lowering_.lookahead();
    // A positional argument may not start like a keyword argument, as in the untyped grammar;
    // the restriction is compiled once every rule it reaches is complete.
    auto positional = [&](const ValueKind& kind) {
        GrammarNode e = expression_of(kind);
        if (e.op != GrammarNode::Op::Ref) return e;
        // The argument rule is named after the part of the expression rule's name after its first
        // underscore, so expression_vector gives argument_vector.
        const std::string name = "argument_" + e.name.substr(e.name.find('_') + 1);
        if (!t_.has(name)) {
            // The argument rule stays Empty until run applies the pending restriction to it.
            t_.set(name, empty());
            pending_.push_back({name, e, la});
        }
        return ref(name);
    };
    std::vector<GrammarNode> items{literal(std::string(op.name)), literal("(")};
    // A negative arity means a variadic call: at least two arguments of the first parameter's
    // kind, separated by commas.
    if (op.arity < 0) {
        GrammarNode arg = positional(op.params[0]);
        items.push_back(arg);
        items.push_back(literal(","));
        items.push_back(arg);
        items.push_back(unary(GrammarNode::Op::Star, seq({literal(","), arg})));
    } else {
        for (std::size_t i = 0; i < op.params.size(); ++i) {
            if (i > 0) items.push_back(literal(","));
            items.push_back(positional(op.params[i]));
        }
    }
    // Keyword parameters follow the positional ones in declared order. When no literal fits the
    // kind, value is Never: a required keyword then makes the whole call Never, and a keyword with
    // a default can only be omitted, because alt reduces to Empty.
    for (const ParamSpec& kw : op.kw_params) {
        GrammarNode value = constant_node(kw.kind);
        GrammarNode given = seq({literal(","), literal(std::string(kw.name)), literal("="), value});
        items.push_back(kw.default_value ? alt({std::move(given), empty()}) : std::move(given));
    }
    items.push_back(literal(")"));
    GrammarNode body = seq(std::move(items));
    // A call with any unwritable part is Never and no rule is recorded for it, so a later request
    // for the same operator builds it again.
    if (body.op == GrammarNode::Op::Never) return never();
    t_.set(name, std::move(body));
    return ref(name);
}

}  // namespace zephlar::grammar_export
