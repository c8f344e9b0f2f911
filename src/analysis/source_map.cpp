#include "analysis/source_map.h"

#include "language/tokens.h"

namespace zephlar::analysis {

namespace {

using tokens::Token;
using tokens::TokenKind;

// The tokens of an accepted text, sorted by what the tree makes of them.
struct Scan {
    std::vector<Span> tokens;
    std::vector<std::uint32_t> leaves;            // variables, placeholders, constants
    std::vector<std::uint32_t> assignment_names;
    struct Closed {
        std::uint32_t first, last;  // a call's name or a group's "(", and its ")"
    };
    std::vector<Closed> closed;  // in the order of their ")"
};

// Sorts the language's tokens by their role in the tree: a name before "(" names a call, a name
// before a lone "=" an assignment (outside brackets) or a keyword argument, whose literal value
// (a sign and a number, a string, a boolean) is no node of the tree.
Scan sort_tokens(std::string_view text) {
    Scan scan;
    std::vector<Token> all = tokens::scan(text);
    std::vector<Token> code;
    code.reserve(all.size());
    for (const Token& token : all) {
        if (token.kind == TokenKind::Comment) continue;
        // Unicode white space, which parse trims at the end, is no token of the alpha.
        if (token.kind == TokenKind::Punct && static_cast<unsigned char>(text[token.start]) >= 0x80) break;
        code.push_back(token);
    }
    auto punct = [&](std::size_t i, std::string_view sign) {
        return i < code.size() && code[i].kind == TokenKind::Punct && code[i].text(text) == sign;
    };
    scan.tokens.reserve(code.size());
    for (const Token& token : code) scan.tokens.push_back({token.start, token.end});
    std::vector<Scan::Closed> open;  // `last` unused while open
    for (std::uint32_t i = 0; i < code.size(); ++i) {
        switch (code[i].kind) {
            case TokenKind::Name:
                if (punct(i + 1, "(")) {
                    open.push_back({i++, 0});
                } else if (punct(i + 1, "=")) {
                    if (open.empty()) {
                        scan.assignment_names.push_back(i++);
                    } else {
                        // A keyword argument: "=", a sign perhaps, and one literal.
                        i += punct(i + 2, "+") || punct(i + 2, "-") ? 3 : 2;
                    }
                } else {
                    scan.leaves.push_back(i);
                }
                break;
            case TokenKind::Number:
            case TokenKind::String:
            case TokenKind::Placeholder:
                scan.leaves.push_back(i);
                break;
            case TokenKind::Punct:
                if (code[i].text(text) == "(") {
                    open.push_back({i, 0});
                } else if (code[i].text(text) == ")") {
                    if (open.empty()) return {};  // not a text parse accepted
                    scan.closed.push_back({open.back().first, i});
                    open.pop_back();
                }
                break;
            case TokenKind::Comment:
                break;
        }
    }
    return scan;
}

}  // namespace

std::optional<SourceMap> SourceMap::build(const Alpha& alpha, std::string_view text) {
    Scan scan = sort_tokens(text);
    const Tree& tree = alpha.tree();
    if (scan.tokens.empty() || scan.assignment_names.size() != alpha.assignments().size()) return std::nullopt;
    SourceMap map;
    map.first_.resize(tree.size());
    map.last_.resize(tree.size());
    std::size_t leaf = 0, closed = 0;
    for (NodeId id = 0; id < tree.size(); ++id) {
        const Expr e = tree[id];
        std::uint32_t first = 0, last = 0;
        switch (e.kind()) {
            case ExprKind::Variable:
            case ExprKind::Placeholder:
            case ExprKind::Constant:
                if (leaf == scan.leaves.size()) return std::nullopt;
                first = last = scan.leaves[leaf++];
                break;
            case ExprKind::Operation:
            case ExprKind::Group:
                if (closed == scan.closed.size()) return std::nullopt;
                first = scan.closed[closed].first;
                last = scan.closed[closed++].last;
                break;
            case ExprKind::Unary:
                first = map.first_[e.expr().id()] - 1;
                last = map.last_[e.expr().id()];
                break;
            case ExprKind::Binary:
                first = map.first_[e.left().id()];
                last = map.last_[e.right().id()];
                break;
            case ExprKind::Ternary:
                first = map.first_[e.cond().id()];
                last = map.last_[e.else_branch().id()];
                break;
        }
        map.first_[id] = first;
        map.last_[id] = last;
    }
    if (leaf != scan.leaves.size() || closed != scan.closed.size()) return std::nullopt;
    map.tokens_ = std::move(scan.tokens);
    map.assignment_names_ = std::move(scan.assignment_names);
    return map;
}

Span SourceMap::binary_operator(const Alpha& alpha, NodeId id) const {
    return tokens_[last_[alpha.tree()[id].left().id()] + 1];
}

Span SourceMap::statement(const Alpha& alpha, std::size_t i) const {
    const std::uint32_t semicolon = last_[alpha.assignments()[i].value] + 1;
    return {tokens_[assignment_names_[i]].start, tokens_[semicolon].end};
}

}  // namespace zephlar::analysis
