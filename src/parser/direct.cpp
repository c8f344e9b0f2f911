// The direct parser: the common case of a well-formed alpha, read in one pass straight into its
// tree, without a parse tree.
//
// It accepts only what the grammar accepts and builds exactly the tree the builders would build;
// a failed check it places as the builders would, over the span of the node the grammar would
// make; so it does too deep a nesting, which it meets where the grammar would. It gives up at
// anything else amiss (a syntax error, or anything it is unsure of), leaving the grammar and the
// builders to find and place the error. So whatever it answers stands, and all it refuses costs
// one more parse.
#include "parser/direct.h"

#include <utility>

#include "ast/grammar.h"
#include "operator/operator.h"

#include "parser/parser.h"
#include "language/lexical.h"
#include "peg/stack.h"

namespace zephlar::parsing {
namespace {

using lexical::is_digit;
using lexical::is_letter;

class DirectParser {
public:
    DirectParser(std::string_view text, Workspace& workspace) : text_(text), workspace_(workspace) {}

    // Whether the bracket pre-scan, which knows strings and "//" and "/* */" comments but not "#"
    // comments, and reads bytes where the grammar reads characters (which differ on malformed
    // UTF-8), sees the text just as the grammar does: then an accepted text has balanced parentheses.
    bool prescan_agrees() const { return prescan_agrees_; }

    // The error of a text nested too deeply, once reading stopped at it.
    std::optional<ParseError>& too_deep_error() { return too_deep_; }

    // alpha = (assignment ~ ";")* ~ expression ~ ";"?, the whole text.
    std::optional<std::expected<Alpha, ParseError>> alpha(Tree& tree, std::vector<Alpha::Assignment>& assignments) {
        tree_ = &tree;
        skip();
        for (;;) {
            const std::size_t start = pos_;
            std::string_view name;
            if (!identifier(name)) break;
            skip();
            // "x == ..." begins a signal: an assignment's value cannot begin with "=".
            if (peek() != '=' || peek(1) == '=') {
                pos_ = start;
                break;
            }
            ++pos_;
            skip();
            NodeId value;
            if (!expression(value)) return std::nullopt;
            skip();
            if (!literal(';')) return std::nullopt;
            skip();
            assignments.push_back({std::string(name), value});
        }
        const std::size_t signal_start = pos_;
        NodeId signal;
        if (!expression(signal)) return std::nullopt;
        skip();
        const std::size_t signal_end = pos_;  // the signal's node takes in what the skip passed over
        literal(';');
        skip();
        if (pos_ != text_.size()) return std::nullopt;
        if (!error_) {
            if (auto message = check_signal(tree[signal])) fail(ParseStage::signal, std::move(*message), signal_start, signal_end);
        }
        if (error_) return std::unexpected(std::move(*error_));
        return Alpha(std::move(tree), std::move(assignments), signal);
    }

private:
    // Keeps the first failed check, in reading order, over the span of the node it concerns. Checks
    // stop there, but reading goes on: a syntax error anywhere in the text takes precedence.
    void fail(ParseStage stage, std::string message, std::size_t start, std::size_t end) {
        if (!error_) error_ = ParseError::over(stage, std::move(message), text_, start, end);
    }

    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    bool literal(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    // Steps over one character as ANY does. Only strings and comments hold characters beyond ASCII,
    // where the pre-scan's bytes may part from the grammar's characters.
    auto step() {
        return [this](std::string_view text, std::size_t at) {
            if (static_cast<unsigned char>(text[at]) < 0x80) return at + 1;
            prescan_agrees_ = false;
            return lexical::step_char(text, at);
        };
    }

    // WHITESPACE* ~ (COMMENT ~ WHITESPACE*)*; a "/*" without its "*/" is no comment.
    void skip() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (!lexical::is_skippable(c)) return;
            if (c == '#' || c == '/') {
                if (!comment()) return;
            } else {
                ++pos_;
            }
        }
    }

    // COMMENT = ("//" | "#") ~ (!"\n" ~ ANY)* | "/*" ~ (!"*/" ~ ANY)* ~ "*/"
    bool comment() {
        const char c = text_[pos_];
        if (c == '#' || peek(1) == '/') {
            prescan_agrees_ = prescan_agrees_ && c == '/';
            pos_ = lexical::line_comment_end(text_, pos_, step());
            return true;
        }
        if (peek(1) != '*') return false;
        const std::size_t end = lexical::region_comment_end(text_, pos_, step());
        if (end == lexical::NOT_CLOSED) return false;
        pos_ = end;
        return true;
    }

    // VARIABLE. The lookahead for keyword arguments reads an identifier that is then read again:
    // the last one read is remembered.
    bool identifier(std::string_view& name) {
        if (pos_ == last_identifier_start_) {
            name = last_identifier_;
            pos_ += name.size();
            return true;
        }
        const std::size_t end = lexical::identifier_end(text_, pos_);
        if (end == pos_) return false;
        last_identifier_start_ = pos_;
        name = last_identifier_ = text_.substr(pos_, end - pos_);
        pos_ = end;
        return true;
    }

    // expression = pratt_expr ~ ("?" ~ expression ~ ":" ~ expression)?
    bool expression(NodeId& out) {
        if (depth_ > MAX_NESTING || peg::below(stack_floor_)) {
            // Nothing before this point was amiss, so the grammar reaches the same level here.
            too_deep_ = too_deep(text_, pos_, depth_);
            return false;
        }
        ++depth_;
        NodeId cond;
        bool ok = pratt(cond);
        if (ok) {
            skip();
            if (literal('?')) {
                NodeId then_branch, else_branch;
                skip();
                ok = expression(then_branch);
                skip();
                ok = ok && literal(':');
                skip();
                ok = ok && expression(else_branch);
                if (ok) cond = tree_->add_ternary(cond, then_branch, else_branch);
            }
        }
        --depth_;
        out = cond;
        return ok;
    }

    // The infix operator at the current position, if any.
    Infix infix() const { return infix_at(text_.substr(pos_, 2)); }

    // pratt_expr = prefix* ~ primary ~ (infix ~ prefix* ~ primary)*
    bool pratt(NodeId& out) {
        // Most operands stand alone (a call's arguments, mostly): those need no folding.
        const char c = peek();
        const bool prefixed = is_prefix(c);
        if (!prefixed) {
            if (!primary(out)) return false;
            skip();
            if (infix().length == 0) return true;
        }
        Folder folder(*tree_, workspace_);
        if (!prefixed) infix_and_operand(folder, out);
        for (;;) {
            for (char p = peek(); is_prefix(p); p = peek()) {
                folder.prefix(unary_op(p));
                ++pos_;
                skip();
            }
            NodeId operand;
            if (!primary(operand)) return false;
            skip();
            if (!infix_and_operand(folder, operand)) break;
        }
        out = folder.finish();
        return true;
    }

    // Hands `operand` to the folder, then the infix operator that follows it, if any.
    bool infix_and_operand(Folder& folder, NodeId operand) {
        folder.operand(operand);
        const Infix op = infix();
        if (op.length == 0) return false;
        folder.infix(op.op);
        pos_ += op.length;
        skip();
        return true;
    }

    // primary = operation | PLACEHOLDER | VARIABLE | CONSTANT | "(" ~ expression ~ ")"
    bool primary(NodeId& out) {
        const char c = peek();
        if (is_letter(c)) {
            const std::size_t start = pos_;
            std::string_view name;
            identifier(name);
            const std::size_t after_name = pos_;
            skip();
            if (peek() == '(') return call(start, name, out);
            pos_ = after_name;
            out = tree_->add_variable(name);
            return true;
        }
        if (c == '<') {
            const std::size_t start = pos_++;
            std::string_view name;
            if (!identifier(name) || peek() != '/' || peek(1) != '>') return false;
            pos_ += 2;
            out = tree_->add_placeholder(text_.substr(start, pos_ - start));
            return true;
        }
        if (is_digit(c) || c == '"' || c == '\'') {
            std::string_view literal_text;
            if (!constant(literal_text)) return false;
            out = tree_->add_constant(Constant::from(literal_text));
            return true;
        }
        if (c == '(') {
            ++pos_;
            skip();
            NodeId inner;
            if (!expression(inner)) return false;
            skip();
            if (!literal(')')) return false;
            out = tree_->add_group(inner);
            return true;
        }
        return false;
    }

    // operation = VARIABLE ~ "(" ~ args ~ ")", with args = posarg ~ ("," ~ posarg)* ~ ("," ~ kwarg)*
    // and the call checked once its arguments are built.
    bool call(std::size_t start, std::string_view name, NodeId& out) {
        ++pos_;  // "("
        skip();
        std::vector<NodeId>& args = workspace_.call_args;
        std::vector<KwArg>& kw_args = workspace_.call_kw_args;
        const std::size_t args_base = args.size();
        const std::size_t kw_base = kw_args.size();
        const bool ok = arguments(args, kw_args, kw_base);
        if (ok) {
            const std::span<const NodeId> positional(args.data() + args_base, args.size() - args_base);
            const std::span<KwArg> keywords(kw_args.data() + kw_base, kw_args.size() - kw_base);
            const Operator* op = get_operator(name);
            if (!error_) {
                if (auto message = check_operation(op, name, *tree_, positional, keywords, workspace_)) {
                    fail(ParseStage::operation, std::move(*message), start, pos_);
                }
            }
            out = tree_->add_operation(name, positional, keywords, op);
        }
        args.resize(args_base);
        kw_args.resize(kw_base);
        return ok;
    }

    bool arguments(std::vector<NodeId>& args, std::vector<KwArg>& kw_args, std::size_t kw_base) {
        bool first = true;
        for (;;) {
            if (keyword_follows()) {
                // kwarg = VARIABLE ~ "=" ~ CONSTANT, only after at least one positional argument.
                if (first) return false;
                const std::size_t start = pos_;
                std::string_view keyword, value;
                identifier(keyword);
                skip();
                ++pos_;  // "="
                skip();
                if (!constant(value, true)) return false;
                const std::span<const KwArg> earlier(kw_args.data() + kw_base, kw_args.size() - kw_base);
                if (given_before(earlier, keyword, workspace_)) {
                    fail(ParseStage::operation, "重复的关键字参数 `" + std::string(keyword) + "`", start, pos_);
                }
                kw_args.push_back({std::string(keyword), Constant::from(value)});
            } else {
                // posarg = !(VARIABLE ~ "=") ~ expression, never after a keyword argument.
                if (kw_args.size() > kw_base) return false;
                NodeId arg;
                if (!expression(arg)) return false;
                args.push_back(arg);
            }
            skip();
            if (literal(')')) return true;
            if (!literal(',')) return false;
            skip();
            first = false;
        }
    }

    // VARIABLE ~ "=": the lookahead that tells a keyword argument from a positional one.
    bool keyword_follows() {
        const std::size_t start = pos_;
        std::string_view name;
        bool follows = false;
        if (identifier(name)) {
            skip();
            follows = peek() == '=';
        }
        pos_ = start;
        return follows;
    }

    // CONSTANT = FLOAT | INTEGER | BOOLEAN | STRING. Inside an expression a sign before a number is
    // a prefix and the words true and false are variables, so only keyword values take those.
    bool constant(std::string_view& out, bool keyword_value = false) {
        const std::size_t start = pos_;
        const char c = peek();
        bool ok;
        if (c == '"' || c == '\'') {
            ok = string_literal();
        } else if (is_digit(c) || (keyword_value && (c == '+' || c == '-'))) {
            ok = number();
        } else {
            ok = keyword_value && boolean();
        }
        out = text_.substr(start, pos_ - start);
        return ok;
    }

    // FLOAT = SIGN? ~ [0-9]+ ~ ("." ~ [0-9]* ~ EXPONENT? | EXPONENT_NEGATIVE), else
    // INTEGER = SIGN? ~ [0-9]+ ~ EXPONENT_POSITIVE?
    bool number() {
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!digits()) return false;
        if (literal('.')) digits();
        exponent();
        return true;
    }

    bool digits() {
        const std::size_t start = pos_;
        while (is_digit(peek())) ++pos_;
        return pos_ > start;
    }

    // ("e" | "E") ~ ("+" | "-")? ~ [0-9]+, if there is one. Without a point, a "-" makes the number
    // a float and anything else an integer's exponent: the text is the same either way.
    void exponent() {
        if (peek() != 'e' && peek() != 'E') return;
        std::size_t q = pos_ + 1;
        if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
        if (q >= text_.size() || !is_digit(text_[q])) return;
        pos_ = q;
        digits();
    }

    // BOOLEAN = ^"true" | ^"false"
    bool boolean() {
        for (std::string_view word : {std::string_view("true"), std::string_view("false")}) {
            if (lexical::equals_ignoring_case(text_.substr(pos_, word.size()), word)) {
                pos_ += word.size();
                return true;
            }
        }
        return false;
    }

    // STRING: a quote, then characters (a backslash takes the next one, whatever it is), then the
    // same quote.
    bool string_literal() {
        const std::size_t end = lexical::string_end(text_, pos_, step());
        if (end == lexical::NOT_CLOSED) return false;
        pos_ = end;
        return true;
    }

    std::string_view text_;
    Workspace& workspace_;
    Tree* tree_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    const char* stack_floor_ = peg::stack_floor();
    bool prescan_agrees_ = true;
    std::optional<ParseError> error_;
    std::optional<ParseError> too_deep_;
    std::size_t last_identifier_start_ = std::string_view::npos;
    std::string_view last_identifier_;
};

}  // namespace

std::optional<std::expected<Alpha, ParseError>> parse_direct(std::string_view text, Workspace& workspace,
                                                              bool& brackets_balanced) {
    auto [tree, assignments] = workspace.take_spare();
    tree.adopt_source(text);
    tree.reserve({.nodes = text.size() / 4 + 4,
                  .constants = text.size() / 32,
                  .operations = text.size() / 32,
                  .args = text.size() / 16,
                  .kw_args = 0});
    workspace.call_args.clear();
    workspace.call_kw_args.clear();
    DirectParser parser(text, workspace);
    auto outcome = parser.alpha(tree, assignments);
    brackets_balanced = outcome && parser.prescan_agrees();
    // Reading stopped inside the text, so its brackets are still to be checked.
    if (!outcome && parser.too_deep_error()) return std::unexpected(std::move(*parser.too_deep_error()));
    return outcome;
}

}  // namespace zephlar::parsing
