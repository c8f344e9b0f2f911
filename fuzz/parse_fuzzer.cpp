// Fuzz target over parse: any bytes give an Alpha or exactly one error, never a crash, a leak or
// undefined behaviour, and everything a caller can read back from either is readable and
// consistent.
//
// For an accepted text it walks every tree with an explicit stack (trees may be a million levels
// deep) and checks: subtree sizes add up, a deep copy reads back the same, a second parse of the
// same text (built in recycled storage) gives the same tree, the signal's kind (when known) is matrix-compatible, and
// `fields()` and `operators()` equal what an independent walk of the tree collects. For a rejected
// text it checks that the error displays, that its message closes the display text, and that a
// second parse gives the same display text. Either way the reference road (bracket pre-scan,
// grammar, builders, without the direct parser) must give the same answer.
//
// Built by fuzz/run.sh with clang and libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field/field.h"
#include "operator/operator.h"
#include "parser/direct.h"
#include "parser/build.h"
#include "parser/parser.h"

namespace {

using zephlar::Expr;
using zephlar::ExprKind;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "parse_fuzzer: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check(bool condition, const char* what, std::string_view detail = {}) {
    if (!condition) broken(what, detail);
}

// The children of a node, in source order.
void children(Expr e, std::vector<Expr>& out) {
    out.clear();
    switch (e.kind()) {
        case ExprKind::Ternary:
            out = {e.cond(), e.then_branch(), e.else_branch()};
            break;
        case ExprKind::Binary:
            out = {e.left(), e.right()};
            break;
        case ExprKind::Unary:
        case ExprKind::Group:
            out = {e.expr()};
            break;
        case ExprKind::Operation:
            for (std::size_t i = 0; i < e.arg_count(); ++i) out.push_back(e.arg(i));
            break;
        default: break;
    }
}

// Everything read from one tree in one preorder walk, left to right.
struct TreeReading {
    std::string dump;  // every node with its payload and child count: equal dumps, equal trees
    struct Name {
        std::string_view name;
        zephlar::ValueKind::Kind expected;  // the kind expected where the name is used
        bool is_variable;               // or a placeholder
    };
    std::vector<Name> names;  // variables and placeholders
    std::vector<std::string_view> operators;  // every call's name
};

// Reads a tree with an explicit stack, checking that subtree sizes add up. The kind expected at
// each name follows the rules of field collection: operands of operators and conditionals are
// matrices, arguments of a known operator take the kind of its parameter, groups pass theirs on.
void read_tree(Expr root, TreeReading& reading) {
    using Kind = zephlar::ValueKind::Kind;
    struct Item {
        Expr e;
        Kind expected;
    };
    std::vector<Item> stack{{root, Kind::Matrix}};
    std::vector<Expr> kids;
    while (!stack.empty()) {
        const auto [e, expected] = stack.back();
        stack.pop_back();
        children(e, kids);

        std::uint64_t size = 1;
        for (const Expr& kid : kids) {
            check(kid.id() < e.id(), "a child is stored after its parent");
            size += kid.subtree_size();
        }
        check(size == e.subtree_size(), "subtree sizes do not add up");

        reading.dump += std::string(zephlar::name(e.kind()));
        switch (e.kind()) {
            case ExprKind::Binary: reading.dump += ":" + std::string(zephlar::name(e.binary_op())); break;
            case ExprKind::Unary: reading.dump += ":" + std::string(zephlar::name(e.unary_op())); break;
            case ExprKind::Constant: reading.dump += ":" + zephlar::to_string(e.constant()); break;
            case ExprKind::Variable:
            case ExprKind::Placeholder:
                reading.dump += ":" + std::string(e.name());
                reading.names.push_back({e.name(), expected, e.kind() == ExprKind::Variable});
                break;
            case ExprKind::Operation:
                reading.dump += ":" + std::string(e.name());
                reading.operators.push_back(e.name());
                for (const zephlar::KwArg& kw : e.kw_args()) {
                    reading.dump += "," + kw.name + "=" + zephlar::to_string(kw.value);
                }
                break;
            default: break;
        }
        reading.dump += "/" + std::to_string(kids.size()) + " ";

        const zephlar::Operator* op = e.kind() == ExprKind::Operation ? zephlar::get_operator(e.name()) : nullptr;
        for (std::size_t i = kids.size(); i-- > 0;) {
            Kind kid_expected = Kind::Matrix;
            if (e.kind() == ExprKind::Group) {
                kid_expected = expected;
            } else if (op != nullptr && !op->params.empty()) {
                kid_expected = op->arity == -1 || i >= op->params.size() ? op->params[0].kind : op->params[i].kind;
            }
            stack.push_back({kids[i], kid_expected});
        }
    }
}

void add_once(std::vector<std::string>& list, std::string_view name) {
    for (const std::string& present : list) {
        if (present == name) return;
    }
    list.emplace_back(name);
}

void check_alpha(const zephlar::Alpha& alpha, std::string_view text) {
    TreeReading reading;
    std::vector<std::string> assigned;
    for (const auto& assignment : alpha.assignments()) {
        assigned.push_back(assignment.variable);
        read_tree(alpha.value(assignment), reading);
        reading.dump += "; ";
    }
    read_tree(alpha.signal(), reading);

    // Deep copies read back the same.
    {
        TreeReading copied;
        for (const auto& assignment : alpha.assignments()) {
            const zephlar::Expression copy = zephlar::Expression::copy_of(alpha.value(assignment));
            read_tree(copy.view(), copied);
            copied.dump += "; ";
        }
        const zephlar::Expression copy = zephlar::Expression::copy_of(alpha.signal());
        read_tree(copy.view(), copied);
        check(copied.dump == reading.dump, "a deep copy differs from its source", text);
    }

    // A known signal kind fits Matrix, or the parse would have failed.
    if (std::optional<zephlar::ValueKind> kind = zephlar::infer_kind(alpha.signal())) {
        check(zephlar::ValueKind::fit(zephlar::ValueKind::Kind::Matrix, *kind), "a signal that is not matrix-compatible",
              text);
    }

    // Fields: every placeholder and every variable no assignment defines, filed by expected kind,
    // once each, in order of first use.
    zephlar::AlphaFields expected_fields;
    for (const auto& [name, kind, is_variable] : reading.names) {
        if (is_variable && std::find(assigned.begin(), assigned.end(), name) != assigned.end()) continue;
        switch (kind) {
            case zephlar::ValueKind::Kind::Vector: add_once(expected_fields.vector, name); break;
            case zephlar::ValueKind::Kind::Group: add_once(expected_fields.group, name); break;
            default: add_once(expected_fields.matrix, name); break;
        }
    }
    check(alpha.fields() == expected_fields, "fields() differs from the fields in the tree", text);

    std::vector<std::string> expected_operators;
    for (std::string_view name : reading.operators) add_once(expected_operators, name);
    check(alpha.operators() == expected_operators, "operators() differs from the calls in the tree", text);

    // The same text parses to the same tree again, built in the storage the last input's second
    // parse left behind.
    const zephlar::ScratchParse scratch(text);
    const auto& again = scratch.result;
    check(again.has_value(), "a text accepted once is rejected the second time", text);
    TreeReading second;
    for (const auto& assignment : again->assignments()) {
        read_tree(again->value(assignment), second);
        second.dump += "; ";
    }
    read_tree(again->signal(), second);
    check(second.dump == reading.dump, "a second parse gives a different tree", text);
}

void check_error(const zephlar::ParseError& error, std::string_view text) {
    const std::string display = error.display();
    check(!error.message().empty(), "an error without a message", text);
    check(display.ends_with(" = " + error.message()), "the display text does not end with the message", display);
    check(error.start().line >= 1 && error.start().column >= 1, "an error before line 1, column 1", display);
    check(error.position() <= text.size(), "an error placed after the end of the text", display);

    const zephlar::ScratchParse scratch(text);
    const auto& again = scratch.result;
    check(!again.has_value(), "a text rejected once is accepted the second time", text);
    check(again.error().display() == display, "a second parse gives a different error", display);
}

// parse answers most texts with its direct parser; the reference road (bracket pre-scan, grammar,
// builders) must give the same answer.
void check_reference(const std::expected<zephlar::Alpha, zephlar::ParseError>& result, std::string_view text) {
    auto reference = zephlar::parsing::parse_reference(text);
    check(result.has_value() == reference.has_value(), "parse and the reference road disagree on acceptance", text);
    if (!result) {
        check(result.error().display() == reference.error().display(),
              "parse and the reference road give different errors", result.error().display());
        check(result.error().stage() == reference.error().stage(),
              "parse and the reference road name different stages", result.error().display());
        return;
    }
    check(result->tree().size() == reference->tree().size() &&
              result->assignments().size() == reference->assignments().size() &&
              result->fields() == reference->fields() && result->operators() == reference->operators(),
          "parse and the reference road build different alphas", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = zephlar::parse(text);
    if (result) {
        check_alpha(*result, text);
    } else {
        check_error(result.error(), text);
    }
    check_reference(result, text);
    return 0;
}
