// The prefix analyser: reads the beginning of an alpha byte by byte into a small pushdown state
// (the expressions and calls open at its end, the token it ends inside, the bracket pre-scan's
// state) and from that state builds a continuation that `parse` accepts.
//
// Reading follows the grammar's rules and the checker's: a token is read as the grammar's atomic
// rules read it (lexical.h), an expression as `pratt_expr ternary_tail?`, a call's arguments as
// `posarg ("," posarg)* ("," kwarg)*`, and every finished call is checked by the operator's own
// `apply`. The reader declares a prefix dead only on facts that no continuation can undo:
//
//  - a character the grammar cannot take at that place: PEG choices here are decided by the next
//    character (the only lookahead, `!(VARIABLE "=")`, is an identifier and one "="), so a token
//    once followed by another character is never read differently;
//  - a ")" the bracket pre-scan finds unopened: the pre-scan stops there whatever follows;
//  - a finished call that fails its check, or a repeated or unknown keyword: a call's arguments
//    are all inside its parentheses;
//  - a place whose kind a compound expression cannot fit (a Group, a Vector or a constant kind)
//    that received a prefix, infix or conditional operator, or an operand of a kind that does not
//    fit it: the operand can then only be extended into a compound expression;
//  - a positional argument past an operator's arity, or a keyword argument first in a call;
//  - the signal ended by ";" with a kind that is not matrix-compatible;
//  - more nesting than parse allows.
//
// Everything else is decided by building a continuation (`finish`): close the token, then each
// open frame with the least text that satisfies it, choosing literals of the kinds the checker
// asks for and keyword arguments that pass the operator's own rules. Where a literal the text is
// in the middle of must reach a kind (`ts_mean(x, 0.5`), the ways to finish it are tried from a
// small pool that covers each kind of the catalogue: digits, a fraction, positive and negative
// exponents (an exponent of -999 reaches zero), and quoted keywords, ranges, arrays and sets.
#include "complete/prefix.h"

#include <algorithm>
#include <array>

#include "field/unicode.h"
#include "operator/signature.h"
#include "parser/build.h"
#include "parser/parser.h"
#include "peg/lexical.h"

namespace zephlar::complete {

std::string_view name(Expected::Kind kind) {
    switch (kind) {
        case Expected::Kind::Token: return "token";
        case Expected::Kind::Identifier: return "identifier";
        case Expected::Kind::Number: return "number";
        case Expected::Kind::String: return "string";
        case Expected::Kind::Placeholder: return "placeholder";
        case Expected::Kind::Operator: return "operator";
        case Expected::Kind::Keyword: return "keyword";
        case Expected::Kind::Constant: return "constant";
    }
    return "";
}

namespace {

using Frame = PrefixState::Frame;
using lexical::is_digit;
using lexical::is_letter;
using lexical::is_word;

const ValueKind MATRIX{ValueKind::Kind::Matrix};

// parse refuses expressions nested more than MAX_NESTING levels below the outermost one.
constexpr std::uint32_t MAX_OPEN_EXPRESSIONS = MAX_NESTING + 1;

bool is_grammar_space(char c) { return lexical::is_white_space(c); }

// A place whose kind no compound expression (a matrix) fits.
bool strict_slot(const ValueKind* slot) { return slot && !ValueKind::fit(*slot, MATRIX); }

// The kind a call's positional argument `i` is checked against, as the checker picks it.
const ValueKind* param_slot(const Operator* op, std::size_t i) {
    if (!op) return nullptr;
    if (op->arity < 0) return op->params.empty() ? nullptr : &op->params[0];
    return i < op->params.size() ? &op->params[i] : nullptr;
}

// Whether `text` is a start of `word` ignoring ASCII case.
bool starts_word(std::string_view text, std::string_view word) {
    return text.size() <= word.size() && lexical::equals_ignoring_case(text, word.substr(0, text.size()));
}

// ---- Literal pools -------------------------------------------------------------------------------

// Literals tried where a kind is asked for, as written in an expression (no sign: a sign there is
// a prefix operator) and as a keyword's value.
constexpr std::array<std::string_view, 15> EXPRESSION_LITERALS = {
    "5", "1", "0", "2", "0.5", "2.5", "'-1'", "'gaussian'", "'mean'", "'0,1,0.1'", "'0.2,0.5'", "'1 2'", "'true'",
    "'nan'", "'abc'"};
constexpr std::array<std::string_view, 16> KEYWORD_LITERALS = {
    "5", "1", "0", "2", "0.5", "2.5", "-1", "1e300", "true", "'gaussian'", "'mean'", "'0,1,0.1'", "'0.2,0.5'",
    "'1 2'", "'nan'", "'abc'"};
// Bodies a quoted literal being written may end as.
constexpr std::array<std::string_view, 21> STRING_BODIES = {
    "5", "1", "0", "2", "0.5", "2.5", "-1", "true", "false", "nan", "gaussian", "uniform", "cauchy", "mean",
    "nearest_bound", "0,1,0.1", "0.2,0.5", "1 2", "nan nan", "inf", "abc"};
// Ways to go on from a body: as it is, or with a further element of an array, range or set.
constexpr std::array<std::string_view, 11> STRING_TAILS = {"", ",0.1", ",1,0.1", ", 0.1", ",2", " 2", "0", "1", "5", "9", "99"};

// The white space characters beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> FOREIGN_SPACES = {
    "\xC2\x85", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool fits(const ValueKind* kind, std::string_view literal) {
    return !kind || ValueKind::fit(*kind, ValueKind(Constant::from(literal)));
}

template <std::size_t N>
std::optional<std::string_view> literal_for(const ValueKind* kind, const std::array<std::string_view, N>& pool) {
    for (std::string_view literal : pool) {
        if (fits(kind, literal)) return literal;
    }
    return std::nullopt;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------------

void PrefixState::Prescan::feed(char c, bool& extra_close) {
    switch (mode) {
        case Mode::Slash:
            if (c == '/') {
                mode = Mode::Line;
                return;
            }
            if (c == '*') {
                mode = Mode::Region;
                return;
            }
            mode = Mode::Normal;
            [[fallthrough]];
        case Mode::Normal:
            if (c == '"' || c == '\'') {
                mode = Mode::String;
                quote = c;
            } else if (c == '(') {
                ++open;
            } else if (c == ')') {
                if (open == 0) extra_close = true;
                else --open;
            } else if (c == '/') {
                mode = Mode::Slash;
            }
            return;
        case Mode::String:
            if (c == '\\') mode = Mode::Escape;
            else if (c == quote) mode = Mode::Normal;
            return;
        case Mode::Escape: mode = Mode::String; return;
        case Mode::Line:
            if (c == '\n') mode = Mode::Normal;
            return;
        case Mode::Region:
            if (c == '*') mode = Mode::RegionStar;
            return;
        case Mode::RegionStar:
            if (c == '/') mode = Mode::Normal;
            else if (c != '*') mode = Mode::Region;
            return;
    }
}

struct Reader {
    using Lex = PrefixState::Lex;
    using Num = PrefixState::Num;
    using Place = Frame::Place;
    using Phase = Frame::Phase;
    using Shape = Frame::Shape;
    using CallPart = Frame::CallPart;

    PrefixState& s;

    bool fail() {
        s.dead_ = true;
        return false;
    }
    Frame& top() { return s.frames_.back(); }

    bool byte(char c) {
        bool extra_close = false;
        s.prescan_.feed(c, extra_close);
        if (extra_close) return fail();
        return lexical(c);
    }

    // ---- Tokens --------------------------------------------------------------------------------

    bool lexical(char c) {
        switch (s.lex_) {
            case Lex::None: return between(c);
            case Lex::Identifier:
                if (is_word(c)) {
                    s.token_ += c;
                    return true;
                }
                if (!end_identifier()) return false;
                return between(c);
            case Lex::Number: return number(c);
            case Lex::String:
                s.token_ += c;
                if (s.escaped_) s.escaped_ = false;
                else if (c == '\\') s.escaped_ = true;
                else if (c == s.quote_) return end_literal();
                return true;
            case Lex::Boolean: {
                std::string next = s.token_ + c;
                if (starts_word(next, "true") || starts_word(next, "false")) {
                    s.token_ = std::move(next);
                    return true;
                }
                if (!lexical::equals_ignoring_case(s.token_, "true") && !lexical::equals_ignoring_case(s.token_, "false")) {
                    return fail();
                }
                return end_literal() && between(c);
            }
            case Lex::Placeholder:
                if (s.placeholder_ == 1) {
                    if (!is_letter(c)) return fail();
                    s.placeholder_ = 2;
                } else if (s.placeholder_ == 2) {
                    if (c == '/') s.placeholder_ = 3;
                    else if (!is_word(c)) return fail();
                } else {
                    if (c != '>') return fail();
                    s.lex_ = Lex::None;
                    return operand(std::nullopt);
                }
                return true;
            case Lex::Operator: return operator_second(c);
            case Lex::Slash:
                s.lex_ = Lex::None;
                if (c == '/') {
                    s.lex_ = Lex::LineComment;
                    return true;
                }
                if (c == '*') {
                    s.lex_ = Lex::RegionComment;
                    s.escaped_ = false;
                    return true;
                }
                return significant('/') && lexical(c);  // a division
            case Lex::LineComment:
                if (c == '\n') s.lex_ = Lex::None;
                return true;
            case Lex::RegionComment:
                if (s.escaped_ && c == '/') s.lex_ = Lex::None;
                s.escaped_ = c == '*';
                return true;
            case Lex::ForeignSpace: return foreign_space(c);
        }
        return fail();
    }

    // Between tokens: white space and comments, or the first character of a token.
    bool between(char c) {
        if (is_grammar_space(c)) return true;
        if (c == '#') {
            s.lex_ = Lex::LineComment;
            return true;
        }
        if (c == '/') {
            s.lex_ = Lex::Slash;
            return true;
        }
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\v' || c == '\f') {
            // White space the grammar does not know can only be trailing white space, which parse
            // trims: the text must be an accepted alpha as it stands.
            if (!accepts_as_is()) return fail();
            s.lex_ = Lex::ForeignSpace;
            s.utf8_left_ = 0;
            return foreign_space(c);
        }
        return significant(c);
    }

    bool foreign_space(char c) {
        const auto b = static_cast<unsigned char>(c);
        if (s.utf8_left_ > 0) {
            if ((b & 0xC0) != 0x80) return fail();
            s.token_ += c;
            s.utf8_code_ = (s.utf8_code_ << 6) | (b & 0x3F);
            if (--s.utf8_left_ > 0) return true;
            return unicode::is_white_space(s.utf8_code_) || fail();
        }
        if (b < 0x80) return unicode::is_white_space(b) || fail();
        const std::size_t length = lexical::char_length(c);
        if (length < 2) return fail();
        s.utf8_left_ = static_cast<std::uint8_t>(length - 1);
        s.utf8_code_ = b & (0x7F >> length);
        s.token_.assign(1, c);
        return true;
    }

    bool number(char c) {
        const bool e = c == 'e' || c == 'E';
        switch (s.number_) {
            case Num::Sign:
                if (!is_digit(c)) return fail();
                s.number_ = Num::Int;
                break;
            case Num::Int:
                if (c == '.') s.number_ = Num::Frac;
                else if (e) s.number_ = Num::IntE;
                else if (!is_digit(c)) return end_literal() && between(c);
                break;
            case Num::Frac:
                if (e) s.number_ = Num::FracE;
                else if (!is_digit(c)) return end_literal() && between(c);
                break;
            case Num::IntE:
            case Num::FracE:
                if (c == '+' || c == '-') s.number_ = Num::ExpSign;
                else if (is_digit(c)) s.number_ = Num::Exp;
                else return fail();  // the "e" would be left over
                break;
            case Num::ExpSign:
                if (!is_digit(c)) return fail();
                s.number_ = Num::Exp;
                break;
            case Num::Exp:
                if (!is_digit(c)) return end_literal() && between(c);
                break;
        }
        s.token_ += c;
        return true;
    }

    static bool number_complete(Num n) { return n == Num::Int || n == Num::Frac || n == Num::Exp; }

    // The identifier token ended: a keyword's name, or an operand not yet known to be a name, a
    // call, an assignment's name or a keyword's name.
    bool end_identifier() {
        s.lex_ = Lex::None;
        Frame& f = top();
        if (f.type == Frame::Type::Call) return keyword_name(std::move(s.token_));
        f.phase = Phase::Identifier;
        f.name = std::move(s.token_);
        s.token_.clear();
        return true;
    }

    // A literal token ended: an operand, or a keyword's value.
    bool end_literal() {
        s.lex_ = Lex::None;
        Constant value = Constant::from(s.token_);
        s.token_.clear();
        Frame& f = top();
        if (f.type == Frame::Type::Call) {
            if (f.op) {
                const ParamSpec* param = f.op->kw_param(f.keyword);
                if (!ValueKind::fit(param->kind, ValueKind(value))) return fail();
            }
            f.kwargs.push_back({std::move(f.keyword), std::move(value)});
            f.keyword.clear();
            f.part = CallPart::AfterKeyword;
            return true;
        }
        return operand(ValueKind(std::move(value)));
    }

    bool start_token(Lex lex, char c) {
        s.lex_ = lex;
        s.token_.assign(1, c);
        return true;
    }

    // Starts a number at a digit or a string at a quote, where an expression or a keyword's value
    // may begin; false, with nothing started, for any other character.
    bool start_literal(char c) {
        if (is_digit(c)) {
            s.number_ = Num::Int;
            return start_token(Lex::Number, c);
        }
        if (c != '"' && c != '\'') return false;
        s.quote_ = c;
        s.escaped_ = false;
        return start_token(Lex::String, c);
    }

    // ---- Expressions ---------------------------------------------------------------------------

    bool push_expression(Place place, const ValueKind* slot, bool positional = true) {
        if (++s.depth_ > MAX_OPEN_EXPRESSIONS) return fail();
        Frame f;
        f.place = place;
        f.slot = slot;
        f.strict = strict_slot(slot);
        f.positional = positional;
        s.frames_.push_back(std::move(f));
        return true;
    }
    void pop_expression() {
        --s.depth_;
        s.frames_.pop_back();
    }

    bool significant(char c) {
        if (s.signal_closed_ || s.frames_.empty()) return fail();
        Frame& f = top();
        if (f.type == Frame::Type::Call) return call_part(c);
        switch (f.phase) {
            case Phase::Operand: return operand_start(c);
            case Phase::Identifier: return after_identifier(c);
            case Phase::AfterOperand: return after_operand(c);
            case Phase::Done: return end_expression(c);
        }
        return fail();
    }

    bool operand_start(char c) {
        Frame& f = top();
        if (!f.positional) return is_letter(c) ? start_token(Lex::Identifier, c) : fail();
        if (build::is_prefix(c)) return compound();
        if (c == '(') return push_expression(Place::Group, f.strict && f.shape == Shape::Empty ? f.slot : nullptr);
        if (is_letter(c)) return start_token(Lex::Identifier, c);
        if (start_literal(c)) return true;
        if (c == '<') {
            s.placeholder_ = 1;
            return start_token(Lex::Placeholder, c);
        }
        return fail();
    }

    // The expression gets an operator: it is a matrix from now on.
    bool compound() {
        Frame& f = top();
        if (f.strict) return fail();
        f.shape = Shape::Composite;
        return true;
    }

    // An operand was read, of kind `kind` when known.
    bool operand(std::optional<ValueKind> kind) {
        Frame& f = top();
        f.phase = Phase::AfterOperand;
        if (f.shape != Shape::Empty) return true;
        f.shape = Shape::Single;
        f.known = kind.has_value();
        if (kind) f.kind = std::move(*kind);
        return !(f.strict && f.known && !ValueKind::fit(*f.slot, f.kind)) || fail();
    }

    bool after_identifier(char c) {
        Frame& f = top();
        if (!f.positional) return c == '=' ? first_keyword() : fail();
        if (c == '(') return open_call();
        if (c == '=' && f.shape == Shape::Empty && f.place == Place::Statement) {
            // An assignment, unless a second "=" follows at once: then a comparison.
            return start_token(Lex::Operator, c);
        }
        if (c == '=' && f.shape == Shape::Empty && f.place == Place::Argument) return first_keyword();
        if (!operand(std::nullopt)) return false;
        return after_operand(c);
    }

    bool open_call() {
        Frame& f = top();
        const Operator* op = get_operator(f.name);
        f.name.clear();
        f.phase = Phase::Operand;
        if (op && f.strict && f.shape == Shape::Empty && !ValueKind::fit(*f.slot, op->result)) return fail();
        Frame call;
        call.type = Frame::Type::Call;
        call.op = op;
        s.frames_.push_back(std::move(call));
        return push_expression(Place::Argument, param_slot(op, 0));
    }

    // `name =` at the start of an argument: a keyword argument, which may not come first.
    bool first_keyword() {
        std::string keyword = std::move(top().name);
        pop_expression();
        Frame& call = top();
        if (call.args.empty()) return fail();
        if (!keyword_name(std::move(keyword))) return false;
        top().part = CallPart::KeywordValue;
        return true;
    }

    bool keyword_name(std::string keyword) {
        Frame& call = top();
        if (call.op && !call.op->kw_param(keyword)) return fail();
        for (const KwArg& given : call.kwargs) {
            if (given.name == keyword) return fail();
        }
        call.keyword = std::move(keyword);
        call.part = CallPart::KeywordEq;
        return true;
    }

    bool operator_second(char c) {
        const char first = s.token_[0];
        s.lex_ = Lex::None;
        s.token_.clear();
        Frame& f = top();
        if (first == '=' && f.phase == Phase::Identifier) {
            if (c == '=') return operand(std::nullopt) && infix();
            f.place = Place::Assignment;
            f.slot = nullptr;
            f.phase = Phase::Operand;
            f.name.clear();
            return between(c);
        }
        const bool second_equals = c == '=';
        switch (first) {
            case '|':
            case '&': return c == first ? infix() : fail();
            case '!':
            case '=': return second_equals ? infix() : fail();
            default:  // "<" or ">", alone or with "="
                if (second_equals) return infix();
                return infix() && between(c);
        }
    }

    bool infix() {
        if (!compound()) return false;
        top().phase = Phase::Operand;
        return true;
    }

    bool after_operand(char c) {
        switch (c) {
            case '|':
            case '&':
            case '!':
            case '=':
            case '<':
            case '>': return start_token(Lex::Operator, c);
            case '+':
            case '-':
            case '*':
            case '/': return infix();
            case '?':
                if (!compound()) return false;
                top().phase = Phase::Done;
                return push_expression(Place::Then, nullptr);
            default: return end_expression(c);
        }
    }

    // The kind the expression on top has as a whole, or nothing when unknown.
    std::optional<ValueKind> expression_kind() { return kind_of(top()); }

    bool end_expression(char c) {
        Frame& f = top();
        switch (f.place) {
            case Place::Statement: {
                if (c != ';') return fail();
                auto kind = expression_kind();
                if (kind && !ValueKind::fit(MATRIX, *kind)) return fail();
                pop_expression();
                s.signal_closed_ = true;
                return true;
            }
            case Place::Assignment:
                if (c != ';') return fail();
                pop_expression();
                return push_expression(Place::Statement, &MATRIX);
            case Place::Group: {
                if (c != ')') return fail();
                auto kind = expression_kind();
                pop_expression();
                return operand(std::move(kind));
            }
            case Place::Argument: {
                if (c != ',' && c != ')') return fail();
                auto kind = expression_kind();
                pop_expression();
                Frame& call = top();
                call.args.push_back(std::move(kind));
                if (c == ')') return close_call();
                const std::size_t i = call.args.size();
                const bool positional = !(call.op && call.op->arity > 0 && i >= static_cast<std::size_t>(call.op->arity));
                return push_expression(Place::Argument, param_slot(call.op, i), positional);
            }
            case Place::Then:
                if (c != ':') return fail();
                pop_expression();
                return push_expression(Place::Else, nullptr);
            case Place::Else:
                pop_expression();
                return significant(c);
        }
        return fail();
    }

    // ---- Calls ---------------------------------------------------------------------------------

    bool call_part(char c) {
        Frame& call = top();
        switch (call.part) {
            case CallPart::Positional: return fail();
            case CallPart::KeywordName: return is_letter(c) ? start_token(Lex::Identifier, c) : fail();
            case CallPart::KeywordEq:
                if (c != '=') return fail();
                call.part = CallPart::KeywordValue;
                return true;
            case CallPart::KeywordValue:
                if (c == '+' || c == '-') {
                    s.number_ = Num::Sign;
                    return start_token(Lex::Number, c);
                }
                if (start_literal(c)) return true;
                if (starts_word(std::string_view(&c, 1), "true") || starts_word(std::string_view(&c, 1), "false")) {
                    return start_token(Lex::Boolean, c);
                }
                return fail();
            case CallPart::AfterKeyword:
                if (c == ',') {
                    call.part = CallPart::KeywordName;
                    return true;
                }
                if (c == ')') return close_call();
                return fail();
        }
        return fail();
    }

    bool close_call() {
        Frame& call = top();
        std::optional<ValueKind> result;
        if (call.op) {
            if (!check(call, call.kwargs)) return fail();
            result = call.op->result;
        }
        s.frames_.pop_back();
        return operand(std::move(result));
    }

    // Whether the call passes the operator's check with these keyword arguments, its positional
    // arguments as read (a name standing in as the kind expected, as the checker does).
    static bool check(const Frame& call, std::span<const KwArg> kwargs) {
        const Operator& op = *call.op;
        std::vector<ValueKind> kinds;
        kinds.reserve(call.args.size());
        for (std::size_t i = 0; i < call.args.size(); ++i) {
            if (call.args[i]) {
                kinds.push_back(*call.args[i]);
            } else if (const ValueKind* slot = param_slot(&op, i)) {
                kinds.push_back(*slot);
            } else {
                kinds.push_back(op.params.empty() ? MATRIX : op.params[0]);
            }
        }
        return op.apply(std::span<const ValueKind>(kinds), kwargs).has_value();
    }

    // ---- The end of the text -------------------------------------------------------------------

    // The kind an expression frame has as a whole, or nothing when unknown.
    static std::optional<ValueKind> kind_of(const Frame& f) {
        if (f.phase == Phase::Identifier) return std::nullopt;
        if (f.shape == Shape::Single) return f.known ? std::optional(f.kind) : std::nullopt;
        return MATRIX;
    }

    // Whether the text read so far is an accepted alpha as it stands. Reads the state without
    // changing it, as if the text ended here.
    bool accepts_as_is() const {
        if (s.dead_ || !s.utf8_.whole()) return false;
        if (s.lex_ == Lex::ForeignSpace) return true;
        if (s.prescan_.open != 0) return false;
        if (s.signal_closed_) return s.lex_ == Lex::None || s.lex_ == Lex::LineComment;
        const Frame& head = s.frames_.back();
        // The token the text ends inside, ended: a name, or a number, as the top frame's operand.
        bool token_ended = false;
        std::optional<ValueKind> token_kind;
        switch (s.lex_) {
            case Lex::None:
            case Lex::LineComment: break;
            case Lex::Identifier:
                if (head.type != Frame::Type::Expression || !head.positional) return false;
                token_ended = true;
                break;
            case Lex::Number:
                if (!number_complete(s.number_) || head.type != Frame::Type::Expression) return false;
                token_ended = true;
                token_kind = ValueKind(Constant::from(s.token_));
                break;
            default: return false;
        }
        for (std::size_t at = s.frames_.size(); at-- > 0;) {
            const Frame& f = s.frames_[at];
            const bool is_head = at + 1 == s.frames_.size();
            if (f.type != Frame::Type::Expression) return false;
            if (f.phase == Phase::Operand && !(is_head && token_ended)) return false;
            if (f.place == Place::Else) continue;
            if (f.place != Place::Statement || at != 0) return false;
            std::optional<ValueKind> kind = is_head && token_ended ? (f.shape == Shape::Empty ? token_kind : MATRIX) : kind_of(f);
            return !kind || ValueKind::fit(MATRIX, *kind);
        }
        return false;
    }
};

PrefixState::PrefixState() {
    frames_.reserve(16);
    Reader r{*this};
    r.push_expression(Frame::Place::Statement, &MATRIX);
}

bool PrefixState::feed(std::string_view text) {
    Reader r{*this};
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The rest of a name at once: its characters change nothing else.
        if (lex_ == Lex::Identifier && prescan_.mode == Prescan::Mode::Normal && is_word(text[i])) {
            std::size_t end = i + 1;
            while (end < text.size() && is_word(text[end])) ++end;
            token_.append(text.substr(i, end - i));
            i = end - 1;
            continue;
        }
        // The byte is read before its place in a character is checked, so that the reader sees
        // the text before it as it was.
        if (dead_ || !r.byte(text[i])) return false;
        if (!utf8_.next(static_cast<unsigned char>(text[i]))) {
            dead_ = true;
            return false;
        }
    }
    return !dead_;
}

PrefixState read_prefix(std::string_view prefix) {
    PrefixState state;
    state.feed(prefix);
    return state;
}

// ---- Finishing ---------------------------------------------------------------------------------------

namespace {
std::optional<std::string> finish_in_place(PrefixState& state);
}

struct Finisher {
    using Lex = PrefixState::Lex;
    using Num = PrefixState::Num;
    using Place = Frame::Place;
    using Phase = Frame::Phase;
    using Shape = Frame::Shape;
    using CallPart = Frame::CallPart;
    using Mode = PrefixState::Prescan::Mode;

    const PrefixState& s;

    const Frame& top() const { return s.frames_.back(); }

    // The next piece of a continuation, or nothing when there is none.
    std::optional<std::string> next() const {
        if (!s.utf8_.whole()) {
            // The character begun must end first: any character will do in a comment or a string
            // (a literal that must reach a kind then has no way, as with any other character);
            // foreign white space must stay white space.
            if (s.lex_ == Lex::ForeignSpace) return white_space_rest();
            return s.utf8_.ending();
        }
        switch (s.lex_) {
            case Lex::LineComment: return "\n";
            case Lex::RegionComment: return s.escaped_ ? "/" : "*/";
            case Lex::Slash: return "**/";
            case Lex::ForeignSpace: return std::nullopt;
            case Lex::Operator: {
                const char first = s.token_[0];
                if (first == '|' || first == '&') return std::string(1, first);
                if (first == '!') return "=";
                if (first == '=') return top().phase == Phase::Identifier ? " " : "=";
                return " ";
            }
            case Lex::Placeholder: return s.placeholder_ == 1 ? "x/>" : s.placeholder_ == 2 ? "/>" : ">";
            case Lex::Identifier:
                if (top().type == Frame::Type::Call || !top().positional) return keyword_rest(s.token_);
                return " ";
            case Lex::Number:
            case Lex::String:
            case Lex::Boolean: return literal_rest();
            case Lex::None: break;
        }
        if (s.signal_closed_ || s.frames_.empty()) return prescan_close();
        const Frame& f = top();
        if (f.type == Frame::Type::Call) {
            switch (f.part) {
                case CallPart::Positional: return std::nullopt;
                case CallPart::KeywordName: return some_keyword(f);
                case CallPart::KeywordEq: return "=";
                case CallPart::KeywordValue: {
                    auto literal = literal_for(keyword_kind(f, f.keyword), KEYWORD_LITERALS);
                    if (!literal) return std::nullopt;
                    return std::string(*literal);
                }
                case CallPart::AfterKeyword: return call_rest(f, true);
            }
        }
        if (!f.positional && f.phase == Phase::Identifier) return "=";  // a keyword's name, checked when read
        if (f.phase == Phase::Operand) {
            if (!f.positional) return some_keyword(s.frames_[s.frames_.size() - 2]);
            if (f.strict && f.slot->is_constant() && f.shape == Shape::Empty) {
                auto literal = literal_for(f.slot, EXPRESSION_LITERALS);
                if (!literal) return std::nullopt;
                return std::string(*literal);
            }
            return "x";
        }
        // After an operand: end the expression, or first make it a matrix where one is asked for
        // and its single operand does not fit.
        const bool wants_matrix = f.slot && !f.strict;
        if (wants_matrix && f.phase == Phase::AfterOperand && f.shape == Shape::Single && f.known &&
            !ValueKind::fit(MATRIX, f.kind)) {
            return " + 1";
        }
        // A conditional's second branch ends where the frame below it ends.
        std::size_t at = s.frames_.size() - 1;
        while (s.frames_[at].place == Place::Else) --at;
        const Frame& ending = s.frames_[at];
        switch (ending.place) {
            case Place::Statement: return prescan_close();
            case Place::Assignment: return ";";
            case Place::Then: return " : ";
            case Place::Group: return close_paren();
            case Place::Argument: {
                const Frame& call = s.frames_[at - 1];
                return call_rest(call, false);
            }
            case Place::Else: break;
        }
        return std::nullopt;
    }

    // The rest of a white space character whose first bytes are `token_`.
    std::optional<std::string> white_space_rest() const {
        for (std::string_view space : FOREIGN_SPACES) {
            if (space.size() > s.token_.size() && space.starts_with(s.token_)) return std::string(space.substr(s.token_.size()));
        }
        return std::nullopt;
    }

    // ")" , preceded by a "(" in a comment where the bracket pre-scan would find it unopened (after
    // a quote it took to open a string inside a "#" comment).
    std::string close_paren() const {
        if (s.prescan_.mode == Mode::Normal && s.prescan_.open == 0) return " #(\n)";
        return ")";
    }

    // At the end: a "#" comment that closes what the pre-scan still holds open, when it does.
    std::optional<std::string> prescan_close() const {
        if (s.prescan_.open == 0) return std::nullopt;
        std::string piece = " #";
        switch (s.prescan_.mode) {
            case Mode::String: piece += s.prescan_.quote; break;
            case Mode::Escape: (piece += 'x') += s.prescan_.quote; break;
            case Mode::Region: piece += "*/"; break;
            case Mode::RegionStar: piece += "/"; break;
            default: break;
        }
        piece.append(s.prescan_.open, ')');
        return piece;
    }

    static const ValueKind* keyword_kind(const Frame& call, std::string_view keyword) {
        if (!call.op) return nullptr;
        const ParamSpec* param = call.op->kw_param(keyword);
        return param ? &param->kind : nullptr;
    }

    // The call whose keyword is being written: the frame on top, or below the argument on top.
    const Frame& keyword_call() const {
        return top().type == Frame::Type::Call ? top() : s.frames_[s.frames_.size() - 2];
    }

    // The rest of a keyword's name begun as `begun`, then "=".
    std::optional<std::string> keyword_rest(std::string_view begun) const {
        const Frame& call = keyword_call();
        if (!call.op) {
            // Any name not given yet will do for an operator the catalogue does not know: a name
            // given already is a repeat only once it is whole.
            std::string name(begun);
            while (given(call, name)) name += 'k';
            return name.substr(begun.size()) + "=";
        }
        for (const ParamSpec& param : call.op->kw_params) {
            if (!param.name.starts_with(begun) || given(call, param.name)) continue;
            return std::string(param.name.substr(begun.size())) + "=";
        }
        return std::nullopt;
    }

    static bool given(const Frame& call, std::string_view keyword) {
        return std::ranges::any_of(call.kwargs, [&](const KwArg& kw) { return kw.name == keyword; });
    }

    // A keyword argument that may be added to the call, required ones first, as "name=literal".
    std::optional<std::string> some_keyword(const Frame& call) const {
        if (call.op) return keyword_plan(call, true);
        // Any keyword not given yet will do for an operator the catalogue does not know.
        for (std::string name = "k";; name += 'k') {
            if (!given(call, name)) return name + "=1";
        }
    }

    // What ends a call's argument list from here: more positional arguments, the keyword
    // arguments it still needs, then ")".
    std::optional<std::string> call_rest(const Frame& call, bool after_keyword) const {
        if (!call.op) return close_paren();
        const std::size_t given_args = call.args.size() + (after_keyword ? 0 : 1);
        const Operator& op = *call.op;
        const std::size_t needed = op.arity > 0 ? static_cast<std::size_t>(op.arity) : 2;
        if (!after_keyword && given_args < needed) return ", ";
        if (given_args < needed) return std::nullopt;  // positional arguments cannot follow keywords
        Frame finished = call;
        if (!after_keyword) finished.args.push_back(current_argument_kind());
        if (Reader::check(finished, finished.kwargs)) return close_paren();
        auto plan = keyword_plan(finished, false);
        if (!plan) return std::nullopt;
        return ", " + *plan;
    }

    // The kind of the argument being ended, as the reader will record it.
    std::optional<ValueKind> current_argument_kind() const {
        std::size_t at = s.frames_.size() - 1;
        while (s.frames_[at].place == Place::Else) --at;
        return Reader::kind_of(s.frames_[at]);
    }

    // The first keyword argument (as "name=literal") that, added with the required ones still
    // missing, lets the call pass its check. With `any`, one must be added even when the call
    // would pass without.
    std::optional<std::string> keyword_plan(const Frame& call, bool any) const {
        const Operator& op = *call.op;
        std::vector<const ParamSpec*> missing;
        for (const ParamSpec& param : op.kw_params) {
            if (!given(call, param.name) && !param.default_value) missing.push_back(&param);
        }
        // Try each choice of literals for the missing required keywords, then with one optional
        // keyword more; the first passing choice gives the next keyword to write.
        std::vector<KwArg> kwargs = call.kwargs;
        const std::size_t base = kwargs.size();
        std::vector<std::string> literal_texts(base);
        std::optional<std::string> found;
        std::size_t budget = 4096;
        auto search = [&](auto& self, std::size_t i, const ParamSpec* extra) -> bool {
            if (budget-- == 0) return false;
            if (i == missing.size() + (extra ? 1 : 0)) {
                if (!Reader::check(call, kwargs)) return false;
                if (kwargs.size() == base) return false;
                found = kwargs[base].name + "=" + literal_texts[base];
                return true;
            }
            const ParamSpec& param = i < missing.size() ? *missing[i] : *extra;
            for (std::string_view literal : KEYWORD_LITERALS) {
                if (!fits(&param.kind, literal)) continue;
                kwargs.push_back({std::string(param.name), Constant::from(literal)});
                literal_texts.emplace_back(literal);
                const bool done = self(self, i + 1, extra);
                kwargs.pop_back();
                literal_texts.pop_back();
                if (done) return true;
            }
            return false;
        };
        if (!missing.empty() || !any) {
            if (search(search, 0, nullptr)) return found;
        }
        for (const ParamSpec& param : op.kw_params) {
            if (given(call, param.name) || !param.default_value) continue;
            if (search(search, 0, &param)) return found;
        }
        return std::nullopt;
    }

    // The rest of the literal token the text ends inside, followed by a space that ends it.
    std::optional<std::string> literal_rest() const {
        const ValueKind* kind = nullptr;
        const Frame& f = top();
        if (f.type == Frame::Type::Call) kind = keyword_kind(f, f.keyword);
        else if (f.strict && f.shape == Shape::Empty) kind = f.slot;
        for (std::string rest : literal_endings()) {
            if (!fits(kind, s.token_ + rest)) continue;
            if (s.lex_ != Lex::String) rest += ' ';
            // A keyword's value must also leave its call a way to pass the operator's own rules
            // (k at most the look-back, lower below upper).
            if (f.type == Frame::Type::Call && f.op) {
                PrefixState next = s;
                if (!next.feed(rest) || !finish_in_place(next)) continue;
            }
            return rest;
        }
        return std::nullopt;
    }

    // Ways to finish the literal token being read, in the order they are tried.
    std::vector<std::string> literal_endings() const {
        std::vector<std::string> endings;
        if (s.lex_ == Lex::Boolean) {
            for (std::string_view word : {std::string_view("true"), std::string_view("false")}) {
                if (starts_word(s.token_, word)) endings.emplace_back(word.substr(s.token_.size()));
            }
            return endings;
        }
        if (s.lex_ == Lex::String) {
            const std::string quote(1, s.quote_);
            if (s.escaped_) return {"x" + quote};
            std::string_view body = std::string_view(s.token_).substr(1);
            std::string lowered;
            for (char c : body) lowered += lexical::ascii_lower(c);
            const std::string_view begun = unicode::trim(lowered);  // as Constant::from reads it
            // Close it as it is, or finish the body as one of the pool's (with a further list
            // element or not), or append one of them.
            for (std::string_view tail : STRING_TAILS) endings.push_back(std::string(tail) + quote);
            for (std::string_view whole : STRING_BODIES) {
                if (!begun.empty() && whole.starts_with(begun)) {
                    const std::string rest(whole.substr(begun.size()));
                    endings.push_back(rest + quote);
                    for (std::string_view tail : STRING_TAILS) endings.push_back(rest + std::string(tail) + quote);
                }
                endings.push_back(std::string(whole) + quote);
            }
            return endings;
        }
        // A number: digits, a fraction, exponents up to one past the digits written.
        std::size_t digits = 0;
        for (char c : s.token_) digits += is_digit(c) ? 1 : 0;
        const std::string up = std::to_string(digits + 1);
        switch (s.number_) {
            case Num::Sign: return {"5", "1", "0", "2", "0.5", "2.5", "1e300", "1e-999"};
            case Num::Int:
                endings = {"", "1", "5", "0", ".5", "e1", "e-999"};
                for (std::size_t k = 1; k <= digits + 1; ++k) endings.push_back("e-" + std::to_string(k));
                return endings;
            case Num::Frac:
                endings = {"", "1", "5", "e-1", "e-999"};
                for (std::size_t k = 1; k <= digits + 2; ++k) {
                    for (std::string_view digit : {"", "1", "5"}) endings.push_back(std::string(digit) + "e" + std::to_string(k));
                }
                return endings;
            case Num::IntE:
            case Num::FracE:
                endings = {"0", "1", "-1", "-999", "+1"};
                for (std::size_t k = 2; k <= digits + 1; ++k) endings.push_back(std::to_string(k));
                return endings;
            case Num::ExpSign:
                endings = {"0", "1", "999"};
                for (std::size_t k = 2; k <= digits + 1; ++k) endings.push_back(std::to_string(k));
                return endings;
            case Num::Exp: return {"", "0", "1", "5", "9"};
        }
        return endings;
    }
};

namespace {

// Finishes the state in place: the continuation, or nothing when there is none.
std::optional<std::string> finish_in_place(PrefixState& state) {
    if (state.dead()) return std::nullopt;
    std::string continuation;
    // Every piece closes a token or a frame, or fills one with an operand or argument; a few per
    // open frame suffice.
    const std::size_t limit = 16 + 8 * state.open_frames();
    for (std::size_t i = 0; i < limit; ++i) {
        if (Reader{state}.accepts_as_is()) return continuation;
        auto piece = Finisher{state}.next();
        if (!piece || !state.feed(*piece)) return std::nullopt;
        continuation += *piece;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PrefixState::finish() const {
    if (dead_) return std::nullopt;
    PrefixState state = *this;
    return finish_in_place(state);
}

// ---- What may come next ------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 19> TOKENS = {"(", ")", ",", ";", "=", "?", ":", "!", "+", "-", "*", "/",
                                                     "==", "!=", "<", ">", "<=", ">=", "&&"};
constexpr std::string_view OR_TOKEN = "||";

bool viable_after(const PrefixState& state, std::string_view text) {
    PrefixState next = state;
    return next.feed(text) && finish_in_place(next).has_value();
}

}  // namespace

std::vector<Expected> expected_after(const PrefixState& state) {
    using Kind = Expected::Kind;
    std::vector<Expected> out;
    if (state.dead_) return out;
    auto probe = [&](Kind kind, std::string_view text, std::string_view shown) {
        if (!viable_after(state, text)) return false;
        out.push_back({kind, std::string(shown)});
        return true;
    };
    // A sign, division or comparison is probed with a space after it, so that it stands alone
    // rather than begin a comment or a longer operator.
    for (std::string_view token : TOKENS) {
        std::string probe_text(token);
        if (token == "/" || token == "<" || token == ">" || token == "=" || token == "!") probe_text += ' ';
        probe(Kind::Token, probe_text, token);
    }
    probe(Kind::Token, OR_TOKEN, OR_TOKEN);

    const bool in_identifier = state.lex_ == PrefixState::Lex::Identifier;
    const std::string_view begun = in_identifier ? std::string_view(state.token_) : std::string_view();
    const bool identifier = probe(Kind::Identifier, "x", "x");
    for (std::string_view number : {"1", "5", "0", "0.5", "2.5"}) {
        if (probe(Kind::Number, number, number)) break;
    }
    for (std::string_view text : {"'x'", "'5'", "'0,1,0.1'", "'0.2,0.5'", "'gaussian'", "'mean'", "'1 2'"}) {
        if (probe(Kind::String, text, text)) break;
    }
    probe(Kind::Placeholder, "<x/>", "<x/>");

    if (state.frames_.empty()) return out;
    const Frame& f = state.frames_.back();
    const bool operand_here = f.type == Frame::Type::Expression && f.positional &&
                              (f.phase == Frame::Phase::Operand && (state.lex_ == PrefixState::Lex::None || in_identifier));
    // Catalogue operators, where a call may start and its result may stand.
    if (operand_here && (identifier || in_identifier)) {
        for (const Operator* op : all_operators()) {
            if (!op->name.starts_with(begun) || op->name.size() == begun.size()) continue;
            if (f.strict && (f.shape != Frame::Shape::Empty || !ValueKind::fit(*f.slot, op->result))) continue;
            if (in_identifier && !viable_after(state, std::string(op->name.substr(begun.size())) + "(")) continue;
            out.push_back({Kind::Operator, std::string(op->name.substr(begun.size()))});
        }
    }
    // Keywords of the call being written, where a keyword argument may start.
    const Frame* call = nullptr;
    if (f.type == Frame::Type::Call && f.part == Frame::CallPart::KeywordName) {
        call = &f;
    } else if (f.type == Frame::Type::Expression && f.place == Frame::Place::Argument && f.shape == Frame::Shape::Empty &&
               (f.phase == Frame::Phase::Operand || f.phase == Frame::Phase::Identifier)) {
        const Frame& below = state.frames_[state.frames_.size() - 2];
        if (!below.args.empty()) call = &below;
    }
    if (call && call->op && (state.lex_ == PrefixState::Lex::None || in_identifier)) {
        for (const ParamSpec& param : call->op->kw_params) {
            if (!param.name.starts_with(begun) || Finisher::given(*call, param.name)) continue;
            const std::string rest(param.name.substr(begun.size()));
            if (!viable_after(state, rest + "=")) continue;
            out.push_back({Kind::Keyword, rest});
        }
    }
    // The kind of literal the current place takes.
    if (f.type == Frame::Type::Call && f.part == Frame::CallPart::KeywordValue && f.op) {
        out.push_back({Kind::Constant, plain_kind(*Finisher::keyword_kind(f, f.keyword))});
    } else if (f.type == Frame::Type::Expression && f.strict && f.slot->is_constant() && f.shape == Frame::Shape::Empty) {
        out.push_back({Kind::Constant, plain_kind(*f.slot)});
    }
    return out;
}

bool accepted(std::string_view prefix, std::string_view completion) {
    std::string text;
    text.reserve(prefix.size() + completion.size());
    text.append(prefix).append(completion);
    return ScratchParse(text).result.has_value();
}

std::optional<std::string> viable_completion(std::string_view prefix) {
    auto continuation = read_prefix(prefix).finish();
    if (!continuation || !accepted(prefix, *continuation)) return std::nullopt;
    return continuation;
}

std::vector<Expected> expected(std::string_view prefix) {
    if (!viable_completion(prefix)) return {};
    return expected_after(read_prefix(prefix));
}

Completion complete(std::string_view prefix) {
    Completion result;
    result.completion = viable_completion(prefix);
    result.viable = result.completion.has_value();
    if (result.viable) result.expected = expected_after(read_prefix(prefix));
    return result;
}

std::vector<bool> next_token_mask(std::string_view prefix, const std::vector<std::string_view>& vocabulary) {
    const PrefixState state = read_prefix(prefix);
    std::vector<bool> mask(vocabulary.size(), false);
    if (state.dead()) return mask;
    std::string text(prefix);
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        PrefixState next = state;
        if (!next.feed(vocabulary[i])) continue;
        auto continuation = finish_in_place(next);
        if (!continuation) continue;
        text.resize(prefix.size());
        text.append(vocabulary[i]).append(*continuation);
        mask[i] = ScratchParse(text).result.has_value();
    }
    return mask;
}

}  // namespace zephlar::complete
