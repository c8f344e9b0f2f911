#include "analysis/source_map.h"

namespace zephlar::analysis {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool word(char c) { return letter(c) || digit(c) || c == '_'; }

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

class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    Scan run() {
        Scan scan;
        scan.tokens.reserve(t_.size() / 2 + 4);
        std::vector<Scan::Closed> open;  // `last` unused while open; first of a call: its name token
        std::vector<bool> open_is_call;
        bool expect_operand = true;
        bool after_call_name = false;
        skip();
        while (p_ < t_.size()) {
            const std::size_t start = p_;
            const char c = t_[p_];
            const auto index = static_cast<std::uint32_t>(scan.tokens.size());
            if (letter(c)) {
                while (p_ < t_.size() && word(t_[p_])) ++p_;
                push(scan, start);
                skip();
                const char next = p_ < t_.size() ? t_[p_] : '\0';
                if (next == '(') {
                    after_call_name = true;
                    continue;
                }
                if (next == '=' && (p_ + 1 >= t_.size() || t_[p_ + 1] != '=')) {
                    ++p_;  // the "=" itself
                    skip();
                    if (open.empty()) {
                        scan.assignment_names.push_back(index);
                    } else {
                        // A keyword argument: its literal value is no node of the tree.
                        constant(true);
                        skip();
                    }
                    expect_operand = true;
                    continue;
                }
                scan.leaves.push_back(index);
                expect_operand = false;
                continue;
            }
            if (digit(c) || c == '"' || c == '\'' ||
                (c == '<' && expect_operand && placeholder())) {
                if (c == '<') {
                    p_ = placeholder_end_;
                } else {
                    constant(false);
                }
                push(scan, start);
                scan.leaves.push_back(index);
                expect_operand = false;
                skip();
                continue;
            }
            if (c == '(') {
                ++p_;
                if (after_call_name) {
                    open.push_back({index - 1, 0});
                    open_is_call.push_back(true);
                } else {
                    open.push_back({index, 0});
                    open_is_call.push_back(false);
                }
                push(scan, start);
                after_call_name = false;
                expect_operand = true;
                skip();
                continue;
            }
            if (c == ')') {
                ++p_;
                push(scan, start);
                if (open.empty()) return {};  // not a text parse accepted
                scan.closed.push_back({open.back().first, index});
                open.pop_back();
                open_is_call.pop_back();
                expect_operand = false;
                skip();
                continue;
            }
            if (static_cast<unsigned char>(c) >= 0x80) break;  // trailing Unicode white space
            // Operators and punctuation: two characters where the pair is one operator.
            const char n = p_ + 1 < t_.size() ? t_[p_ + 1] : '\0';
            const bool pair = (c == '|' && n == '|') || (c == '&' && n == '&') ||
                              ((c == '!' || c == '=' || c == '<' || c == '>') && n == '=');
            p_ += pair ? 2 : 1;
            push(scan, start);
            expect_operand = true;
            skip();
        }
        return scan;
    }

private:
    void push(Scan& scan, std::size_t start) {
        scan.tokens.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(p_)});
    }

    // White space and comments, as the grammar skips them; also the white space parse trims at the
    // end (form feed, vertical tab).
    void skip() {
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++p_;
            } else if (c == '#' || (c == '/' && p_ + 1 < t_.size() && t_[p_ + 1] == '/')) {
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
            } else if (c == '/' && p_ + 1 < t_.size() && t_[p_ + 1] == '*') {
                const std::size_t close = t_.find("*/", p_ + 2);
                if (close == std::string_view::npos) return;
                p_ = close + 2;
            } else {
                return;
            }
        }
    }

    // "<" VARIABLE "/>" at the current position; remembers where it ends.
    bool placeholder() {
        std::size_t q = p_ + 1;
        if (q >= t_.size() || !letter(t_[q])) return false;
        while (q < t_.size() && word(t_[q])) ++q;
        if (t_.substr(q, 2) != "/>") return false;
        placeholder_end_ = q + 2;
        return true;
    }

    // A literal constant: a number, a quoted string, or (as a keyword's value) a sign before a
    // number, or a boolean.
    void constant(bool keyword) {
        if (p_ >= t_.size()) return;
        const char c = t_[p_];
        if (c == '"' || c == '\'') {
            for (++p_; p_ < t_.size() && t_[p_] != c; ++p_) {
                if (t_[p_] == '\\') ++p_;
            }
            p_ = std::min(p_ + 1, t_.size());
            return;
        }
        if (keyword && letter(c)) {
            while (p_ < t_.size() && word(t_[p_])) ++p_;
            return;
        }
        if (keyword && (c == '+' || c == '-')) ++p_;
        while (p_ < t_.size() && digit(t_[p_])) ++p_;
        if (p_ < t_.size() && t_[p_] == '.') {
            for (++p_; p_ < t_.size() && digit(t_[p_]);) ++p_;
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            std::size_t q = p_ + 1;
            if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
            if (q < t_.size() && digit(t_[q])) {
                while (q < t_.size() && digit(t_[q])) ++q;
                p_ = q;
            }
        }
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::size_t placeholder_end_ = 0;
};

}  // namespace

std::optional<SourceMap> SourceMap::build(const Alpha& alpha, std::string_view text) {
    Scan scan = Scanner(text).run();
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
