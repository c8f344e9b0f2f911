// parse: trim, bracket pre-scan, grammar, then the builders that turn the parse tree into an Alpha,
// checking every operator call as soon as it is built, and finally the signal check.
#include "parser/parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ast/grammar.h"
#include "field/unicode.h"
#include "operator/operator.h"
#include "parser/build.h"
#include "parser/direct.h"
#include "language/lexical.h"
#include "peg/stack.h"

namespace zephlar {
namespace {

using peg::NodeRef;

// Positions are 32-bit throughout the parse tree; every node of a text this long still fits. The
// limit applies to the alpha, so to the text without its trailing white space.
constexpr std::size_t MAX_TEXT_BYTES = std::size_t{1} << 28;

// ---- Bracket pre-scan ----------------------------------------------------------------------------

// Checks that parentheses balance, ignoring those inside strings and "//" or "/* */" comments (but
// not "#" comments, which the scan does not know). Every character that matters is ASCII, so the
// scan walks bytes, where the grammar walks characters. `open` holds the offsets of the "(" not yet
// closed.
std::optional<ParseError> check_brackets(std::string_view text, std::vector<std::uint32_t>& open) {
    static constexpr auto interesting = [] {
        std::array<bool, 256> table{};
        for (unsigned char c : std::string_view("\"'()/")) table[c] = true;
        return table;
    }();
    open.clear();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (!interesting[static_cast<unsigned char>(c)]) {
            ++i;
        } else if (c == '"' || c == '\'') {
            i = std::min(lexical::string_end(text, i, lexical::step_byte), n);
        } else if (c == '(') {
            open.push_back(static_cast<std::uint32_t>(i++));
        } else if (c == ')') {
            if (open.empty()) return ParseError::at(ParseStage::brackets, "多余的右括号 `)`", text, i);
            open.pop_back();
            ++i;
        } else if (i + 1 < n && text[i + 1] == '/') {
            i = lexical::line_comment_end(text, i, lexical::step_byte);
        } else if (i + 1 < n && text[i + 1] == '*') {
            i = std::min(lexical::region_comment_end(text, i, lexical::step_byte), n);
        } else {
            ++i;
        }
    }
    if (open.empty()) return std::nullopt;
    const peg::LineColumn lc = peg::line_column(text, open.back());
    return ParseError::at(ParseStage::brackets, "缺少右括号 `)`（左括号位于第 " + std::to_string(lc.line) + " 行第 " + std::to_string(lc.column) + " 列）",
                          text, n);
}

// A text that is not UTF-8 is no alpha: every later stage reads characters, and what it hands back
// (names, literals, the normal form) must be text again. The display stops before the byte that
// cannot be decoded, so that it is text too.
std::optional<ParseError> not_text(std::string_view text) {
    const std::size_t bad = unicode::invalid_utf8_at(text);
    if (bad == std::string_view::npos) return std::nullopt;
    return ParseError::at(ParseStage::input, unicode::not_utf8_message(text, bad), text.substr(0, bad), bad);
}

ParseError too_long(std::string_view text) {
    return ParseError::at(ParseStage::grammar, "alpha text too long: " + std::to_string(text.size()) + " bytes, at most " +
                              std::to_string(MAX_TEXT_BYTES),
                          text.substr(0, 0), 0);
}

// ---- Building from the parse tree ---------------------------------------------------------------

using parsing::Folder;
using parsing::Workspace;

using Built = std::expected<NodeId, ParseError>;

// Builds the alpha from the grammar's parse tree, placing every error over the node it concerns.
class Builder {
public:
    Builder(std::string_view text, Tree& tree, Workspace& workspace)
        : text_(text),
          tree_(tree),
          workspace_(workspace),
          call_args_(workspace.call_args),
          call_kw_args_(workspace.call_kw_args) {}

    // The grammar's tree for an alpha: zero or more assignments, then the signal's expression.
    std::expected<Alpha, ParseError> alpha(NodeRef node, std::vector<Alpha::Assignment> assignments) {
        for (NodeRef child : node.children()) {
            if (rule_of(child) == Rule::assignment) {
                NodeRef variable = child.first_child();
                Built value = expression(*++child.children().begin());
                if (!value) return std::unexpected(std::move(value.error()));
                assignments.push_back({std::string(variable.text()), *value});
                continue;
            }
            Built signal = expression(child);
            if (!signal) return std::unexpected(std::move(signal.error()));
            if (auto message = parsing::check_signal(tree_[*signal])) {
                return std::unexpected(ParseError::over(ParseStage::signal, std::move(*message), text_, child.start(), child.end()));
            }
            return Alpha(std::move(tree_), std::move(assignments), *signal);
        }
        // The grammar gives every alpha a signal: a fault here is ours, not the text's.
        throw std::logic_error("internal error: an alpha without a signal");
    }


    // expression = pratt_expr ~ ternary_tail?, or a bare pratt_expr. The grammar bounded the
    // nesting already; the stack is watched again here, since building takes frames of its own.
    Built expression(NodeRef node) {
        if (peg::below(stack_floor_)) return std::unexpected(too_deep(text_, node.start(), depth_));
        ++depth_;
        Built built = expression_within(node);
        --depth_;
        return built;
    }

private:
    Built expression_within(NodeRef node) {
        if (rule_of(node) == Rule::pratt_expr) return pratt(node);
        auto children = node.children();
        auto it = children.begin();
        Built cond = pratt(*it);
        if (!cond || ++it == children.end()) return cond;
        NodeRef tail = *it;
        auto branches = tail.children().begin();
        Built then_branch = expression(*branches);
        if (!then_branch) return then_branch;
        Built else_branch = expression(*++branches);
        if (!else_branch) return else_branch;
        return tree_.add_ternary(*cond, *then_branch, *else_branch);
    }

    // pratt_expr = prefix* ~ primary ~ (infix ~ prefix* ~ primary)*, folded by binding power.
    Built pratt(NodeRef node) {
        Folder folder(tree_, workspace_);
        for (NodeRef child : node.children()) {
            const Rule rule = rule_of(child);
            if (rule == Rule::prefix) {
                folder.prefix(parsing::unary_op(child.text()[0]));
            } else if (rule == Rule::primary) {
                Built operand = primary(child);
                if (!operand) return operand;
                folder.operand(*operand);
            } else {
                folder.infix(parsing::binary_op(child.text()));
            }
        }
        return folder.finish();
    }

    // primary = operation | PLACEHOLDER | VARIABLE | CONSTANT | "(" ~ expression ~ ")"
    Built primary(NodeRef node) {
        NodeRef child = node.first_child();
        switch (rule_of(child)) {
            case Rule::PLACEHOLDER: return tree_.add_placeholder(child.text());
            case Rule::VARIABLE: return tree_.add_variable(child.text());
            case Rule::CONSTANT: return tree_.add_constant(Constant::from(child.first_child().text()));
            case Rule::operation: return call(child);
            default: {
                Built inner = expression(child);
                if (!inner) return inner;
                return tree_.add_group(*inner);
            }
        }
    }

    // operation = VARIABLE ~ "(" ~ args ~ ")": arguments first, in order; then the call's check.
    Built call(NodeRef node) {
        auto parts = node.children().begin();
        const std::string_view name = (*parts).text();
        NodeRef args = *++parts;

        const std::size_t args_base = call_args_.size();
        const std::size_t kw_base = call_kw_args_.size();
        auto drop_arguments = [&] {
            call_args_.resize(args_base);
            call_kw_args_.resize(kw_base);
        };
        for (NodeRef arg : args.children()) {
            if (rule_of(arg) == Rule::posarg) {
                Built value = expression(arg.first_child());
                if (!value) {
                    drop_arguments();
                    return value;
                }
                call_args_.push_back(*value);
                continue;
            }
            auto kw_parts = arg.children().begin();
            const std::string_view keyword = (*kw_parts).text();
            const std::span<const KwArg> earlier(call_kw_args_.data() + kw_base, call_kw_args_.size() - kw_base);
            if (parsing::given_before(earlier, keyword, workspace_)) {
                drop_arguments();
                return std::unexpected(
                    ParseError::over(ParseStage::operation, "重复的关键字参数 `" + std::string(keyword) + "`", text_, arg.start(), arg.end()));
            }
            NodeRef constant = *++kw_parts;
            call_kw_args_.push_back({std::string(keyword), Constant::from(constant.first_child().text())});
        }

        const std::span<const NodeId> positional(call_args_.data() + args_base, call_args_.size() - args_base);
        const std::span<KwArg> keywords(call_kw_args_.data() + kw_base, call_kw_args_.size() - kw_base);
        const Operator* op = get_operator(name);
        if (auto message = parsing::check_operation(op, name, tree_, positional, keywords, workspace_)) {
            drop_arguments();
            return std::unexpected(ParseError::over(ParseStage::operation, std::move(*message), text_, node.start(), node.end()));
        }
        const NodeId id = tree_.add_operation(name, positional, keywords, op);
        drop_arguments();
        return id;
    }

    std::string_view text_;
    Tree& tree_;
    Workspace& workspace_;
    const char* stack_floor_ = peg::stack_floor();
    std::size_t depth_ = 0;
    std::vector<NodeId>& call_args_;
    std::vector<KwArg>& call_kw_args_;
};

// Exactly what building from this parse tree adds: one expression node per operand, prefix,
// infix operator and conditional.
Tree::Capacity capacity_for(const peg::ParseTree& parse_tree) {
    Tree::Capacity capacity;
    for (const peg::ParseNode& node : parse_tree.nodes) {
        switch (static_cast<Rule>(node.rule)) {
            case Rule::primary:
            case Rule::prefix:
            case Rule::or_op:
            case Rule::and_op:
            case Rule::cmp_op:
            case Rule::add_op:
            case Rule::mul_op:
            case Rule::ternary_tail: ++capacity.nodes; break;
            case Rule::CONSTANT: ++capacity.constants; break;
            case Rule::operation: ++capacity.operations; break;
            case Rule::posarg: ++capacity.args; break;
            case Rule::kwarg: ++capacity.kw_args; break;
            default: break;
        }
    }
    return capacity;
}

}  // namespace

namespace parsing {

std::expected<Alpha, ParseError> parse_with_grammar(std::string_view text, Workspace& workspace) {
    auto parse_tree = GrammarMatcher::parse(text, MAX_NESTING, std::move(workspace.parse_nodes));
    if (!parse_tree) return std::unexpected(std::move(parse_tree.error()));
    auto [tree, assignments] = workspace.take_spare();
    tree.adopt_source(text);
    tree.reserve(capacity_for(*parse_tree));
    auto alpha = Builder(text, tree, workspace).alpha(parse_tree->root().first_child(), std::move(assignments));
    workspace.parse_nodes = std::move(parse_tree->nodes);
    return alpha;
}

std::expected<Alpha, ParseError> parse_reference(std::string_view text) {
    if (auto error = not_text(text)) return std::unexpected(std::move(*error));
    text = trim_white_space_end(text);
    if (text.size() > MAX_TEXT_BYTES) return std::unexpected(too_long(text));
    Workspace& workspace = Workspace::of_this_thread();
    if (auto error = check_brackets(text, workspace.open_brackets)) return std::unexpected(std::move(*error));
    return parse_with_grammar(text, workspace);
}

}  // namespace parsing

// The direct parser answers most texts in one pass. What it gives up on takes the reference road:
// the bracket pre-scan, the grammar, then the builders; both roads give the same answers.
std::expected<Alpha, ParseError> parse(std::string_view text) {
    if (auto error = not_text(text)) return std::unexpected(std::move(*error));
    return parse_utf8(text);
}

std::expected<Alpha, ParseError> parse_utf8(std::string_view text) {
    text = trim_white_space_end(text);
    if (text.size() > MAX_TEXT_BYTES) return std::unexpected(too_long(text));
    Workspace& workspace = Workspace::of_this_thread();
    std::expected<Alpha, ParseError> result;
    bool brackets_balanced = false;
    if (auto outcome = parsing::parse_direct(text, workspace, brackets_balanced)) {
        result = std::move(*outcome);
        if (!brackets_balanced) {
            if (auto error = check_brackets(text, workspace.open_brackets)) result = std::unexpected(std::move(*error));
        }
    } else if (auto error = check_brackets(text, workspace.open_brackets)) {
        result = std::unexpected(std::move(*error));
    } else if (auto syntax_error = GrammarMatcher::check(text, MAX_NESTING)) {
        // The direct parser gives up on texts that do not match: the grammar records where and
        // why, without building a tree.
        result = std::unexpected(std::move(*syntax_error));
    } else {
        result = parsing::parse_with_grammar(text, workspace);
    }
    workspace.release_if_large();
    return result;
}

void recycle(Alpha&& alpha) noexcept { parsing::Workspace::of_this_thread().keep_spare(std::move(alpha)); }

}  // namespace zephlar
