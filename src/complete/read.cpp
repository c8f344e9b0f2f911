// Reading a prefix: the beginning of an alpha, byte by byte, into a small pushdown state (the
// expressions and calls open at its end, the token it ends inside, the bracket pre-scan's state).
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
//  - more nesting than parse allows;
//  - a byte that no well-formed UTF-8 has there.
#include <algorithm>

#include "complete/prefix_parts.h"
#include "field/unicode.h"
#include "parser/build.h"

namespace zephlar::complete {
namespace {

using lexical::is_digit;
using lexical::is_letter;
using lexical::is_word;

// Only the grammar's own white space counts here; other white space (vertical tab, form feed, any
// non-ASCII byte) is sent by `between` to `foreign_space`, which allows it only as trailing space.
bool is_grammar_space(char c) { return lexical::is_white_space(c); }

}  // namespace

void PrefixState::Prescan::feed(char c, bool& extra_close) {
    switch (mode) {
        // A single "/" that starts no comment falls through, so the next character is still
        // counted: in "a/(b" the "(" raises `open` to 1.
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
            // A string ends only at the quote character that opened it; `Escape` skips the one
            // character after a backslash.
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
// Marks the state dead for good and returns false, so callers can write `return fail();`.
bool Reader::fail() {
    s.dead_ = true;
    return false;
}

Frame& Reader::top() { return s.frames_.back(); }

// Every byte goes through the pre-scan first, including bytes inside comments and strings, so an
// unopened ")" kills the prefix wherever the reader stands.
bool Reader::byte(char c) {
    bool extra_close = false;
    s.prescan_.feed(c, extra_close);
    if (extra_close) return fail();
    return lexical(c);
}

// Dispatches on the token the text ends inside. A character that cannot extend the current token
// ends it and is then read again between tokens.
bool Reader::lexical(char c) {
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
        // `token_` keeps the quotes and escapes. `escaped_` stops an escaped quote from ending the
        // string; the closing quote ends the literal.
        case Lex::String:
            s.token_ += c;
            if (s.escaped_) s.escaped_ = false;
            else if (c == '\\') s.escaped_ = true;
            else if (c == s.quote_) return end_literal();
            return true;
        // Letters extend the token while it is still a start of "true" or "false" in any case, so
        // "tR" followed by "u" gives "tRu". Any other character needs a whole word before it:
        // "tr," fails, "true," ends the literal and reads "," between tokens.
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
        // `placeholder_` goes from 1 (a letter is needed) to 2 (word characters up to "/") to 3
        // (only ">" is accepted). A finished placeholder is an operand of unknown kind.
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
        // A "/" that starts no comment was a division. It is given to `significant` as an
        // operator, then `c` is read as the next character.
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
    // Reached only for a `lex_` value outside the enumeration.
    return fail();
}

bool Reader::between(char c) {
    if (is_grammar_space(c)) return true;
    // The pre-scan does not know "#" comments, so it still counts brackets and quotes inside them.
    if (c == '#') {
        s.lex_ = Lex::LineComment;
        return true;
    }
    if (c == '/') {
        s.lex_ = Lex::Slash;
        return true;
    }
    // Entering foreign space means nothing significant may follow, so acceptance is checked once,
    // here.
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

// Decodes each character of foreign space itself: `utf8_code_` collects its bits and `token_` its
// bytes. Every finished character must be Unicode white space. The mask keeps the lead byte's
// payload bits: for a three-byte lead, 0x7F >> 3 is 0x0F, so 0xE2 gives 0x02, and each
// continuation byte shifts in 6 more bits. A stray continuation byte (length below 2) fails.
bool Reader::foreign_space(char c) {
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

// Worked through "1.5e-3": Int, then "." gives Frac, "e" FracE, "-" ExpSign, "3" Exp. In Int, Frac
// and Exp, a character that cannot continue the number ends the literal and is read between
// tokens. In Sign, IntE, FracE and ExpSign it fails, because the token cannot end there.
bool Reader::number(char c) {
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

// "1." is in Frac and so counts as complete; a lone sign, a trailing "e" or a sign after "e" does
// not.
bool Reader::number_complete(Num n) { return n == Num::Int || n == Num::Frac || n == Num::Exp; }

// Inside a call frame the name can only be a keyword's. In an expression, the name waits in
// Phase::Identifier until the next character decides whether it is a call, an assignment's name, a
// keyword or a plain operand. `token_` is cleared after the move so the next token starts empty.
bool Reader::end_identifier() {
    s.lex_ = Lex::None;
    Frame& f = top();
    if (f.type == Frame::Type::Call) return keyword_name(std::move(s.token_));
    f.phase = Phase::Identifier;
    f.name = std::move(s.token_);
    s.token_.clear();
    return true;
}

// In a call frame the literal is the value of `f.keyword`. When the operator is known,
// `keyword_name` has already refused unknown keywords, so `param` is non-null here. The value must
// fit the parameter's kind.
bool Reader::end_literal() {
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

bool Reader::start_token(Lex lex, char c) {
    s.lex_ = lex;
    s.token_.assign(1, c);
    return true;
}

// No sign is taken here: in an expression "+" and "-" are prefix operators, and only keyword
// values start a number at a sign.
bool Reader::start_literal(char c) {
    if (is_digit(c)) {
        s.number_ = Num::Int;
        return start_token(Lex::Number, c);
    }
    if (c != '"' && c != '\'') return false;
    s.quote_ = c;
    s.escaped_ = false;
    return start_token(Lex::String, c);
}

// `depth_` is raised before the check, so at most MAX_OPEN_EXPRESSIONS expression frames can be
// open. Call frames are not counted.
bool Reader::push_expression(Place place, const ValueKind* slot, bool positional) {
    if (++s.depth_ > MAX_OPEN_EXPRESSIONS) return fail();
    Frame f;
    f.place = place;
    f.slot = slot;
    f.strict = strict_slot(slot);
    f.positional = positional;
    s.frames_.push_back(std::move(f));
    return true;
}

// Pops only expression frames; `close_call` pops call frames without changing `depth_`.
void Reader::pop_expression() {
    --s.depth_;
    s.frames_.pop_back();
}

// After the signal's ";", or with no frame open, any significant character is dead.
bool Reader::significant(char c) {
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

// Past an operator's arity only a keyword name may begin. A "(" passes the strict slot inward only
// while nothing has been read, so "(x)" is held to the same kind as x would be.
bool Reader::operand_start(char c) {
    Frame& f = top();
    if (!f.positional) return is_letter(c) ? start_token(Lex::Identifier, c) : fail();
    if (parsing::is_prefix(c)) return compound();
    if (c == '(') return push_expression(Place::Group, f.strict && f.shape == Shape::Empty ? f.slot : nullptr);
    if (is_letter(c)) return start_token(Lex::Identifier, c);
    if (start_literal(c)) return true;
    if (c == '<') {
        s.placeholder_ = 1;
        return start_token(Lex::Placeholder, c);
    }
    return fail();
}

bool Reader::compound() {
    Frame& f = top();
    if (f.strict) return fail();
    f.shape = Shape::Composite;
    return true;
}

// Only the first operand of an empty frame sets its kind; later operands follow an operator, so
// the frame is already composite. An operand of unknown kind (a name, or a call to an unknown
// operator) never fails here.
bool Reader::operand(std::optional<ValueKind> kind) {
    Frame& f = top();
    f.phase = Phase::AfterOperand;
    if (f.shape != Shape::Empty) return true;
    f.shape = Shape::Single;
    f.known = kind.has_value();
    if (kind) f.kind = std::move(*kind);
    return !(f.strict && f.known && !ValueKind::fit(*f.slot, f.kind)) || fail();
}

// At a statement's start "=" opens an Operator token, because "==" would make the name a
// comparison operand; `operator_second` decides. At an argument's start "name=" is a keyword. Any
// other character makes the name an operand and is read after it.
bool Reader::after_identifier(char c) {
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

// A null `op` means an operator the catalogue does not know; the call's result is then unknown.
// The expression frame goes back to Operand under the call, and `close_call` later gives it the
// call's result as its operand.
bool Reader::open_call() {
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

// The name was read as the start of a positional argument, so that argument frame is popped and
// the keyword goes to the call beneath it. The "=" is already read, so the value comes next.
bool Reader::first_keyword() {
    std::string keyword = std::move(top().name);
    pop_expression();
    Frame& call = top();
    if (call.args.empty()) return fail();
    if (!keyword_name(std::move(keyword))) return false;
    top().part = CallPart::KeywordValue;
    return true;
}

// With a known operator, an unknown keyword fails; any keyword repeated in the same call fails,
// even when the operator is unknown.
bool Reader::keyword_name(std::string keyword) {
    Frame& call = top();
    if (call.op && !call.op->kw_param(keyword)) return fail();
    for (const KwArg& given : call.kwargs) {
        if (given.name == keyword) return fail();
    }
    call.keyword = std::move(keyword);
    call.part = CallPart::KeywordEq;
    return true;
}

// After "name=" at a statement's start, "==" turns the name into an operand and then a comparison.
// Anything else makes this an assignment, whose value takes any kind, and `c` is then read between
// tokens. "|" and "&" must be doubled; "!" and "=" need "=". A lone "<" or ">" is infix, and `c`
// is read afresh.
bool Reader::operator_second(char c) {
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

bool Reader::infix() {
    if (!compound()) return false;
    top().phase = Phase::Operand;
    return true;
}

// "?" makes the frame composite and Done, so once its branches close only the end may follow.
bool Reader::after_operand(char c) {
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

std::optional<ValueKind> Reader::expression_kind() { return kind_of(top()); }

// The frame ends at the character its place allows. When an Argument ends, its kind (unknown for a
// name) is recorded on the call. For an operator of arity 2, the second "," gives i = 2, so the
// next argument may be only a keyword. An Else frame pops and passes `c` to the conditional's Done
// frame below it.
bool Reader::end_expression(char c) {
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

// A call frame is met in Positional only if no argument frame is open above it, which the grammar
// does not allow. After ",", a letter starts a name that `end_identifier` sends to `keyword_name`.
bool Reader::call_part(char c) {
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

// Only known operators are checked and yield a result kind. The call frame is popped, and its
// result becomes the operand of the expression frame below.
bool Reader::close_call() {
    Frame& call = top();
    std::optional<ValueKind> result;
    if (call.op) {
        if (!check(call, call.kwargs)) return fail();
        result = call.op->result;
    }
    s.frames_.pop_back();
    return operand(std::move(result));
}

// An argument of unknown kind stands in as the parameter's expected kind, or as a matrix, so a
// name never fails a check on its kind alone.
bool Reader::check(const Frame& call, std::span<const KwArg> kwargs) {
    const Operator& op = *call.op;
    std::vector<ValueKind> kinds;
    kinds.reserve(call.args.size());
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (call.args[i]) {
            kinds.push_back(*call.args[i]);
        } else {
            const ValueKind* slot = op.expected_kind(i);
            kinds.push_back(slot ? *slot : MATRIX);
        }
    }
    return op.apply(std::span<const ValueKind>(kinds), kwargs).has_value();
}

// A frame still in Phase::Identifier holds a bare name, so its kind is unknown; every frame that
// is not Single counts as a matrix.
std::optional<ValueKind> Reader::kind_of(const Frame& f) {
    if (f.phase == Phase::Identifier) return std::nullopt;
    if (f.shape == Shape::Single) return f.known ? std::optional(f.kind) : std::nullopt;
    return MATRIX;
}

// ForeignSpace is accepted because entering it already required acceptance. After ";", an open
// region comment is not accepted. A trailing name or complete number counts as the head frame's
// operand. The loop walks down from the top frame: Else frames end where their conditional ends,
// and the first other frame must be the bottom Statement. For "1+2" the head is composite, so its
// kind is a matrix.
bool Reader::accepts_as_is() const {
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

// The bottom frame is the signal's Statement, whose slot is a matrix; at depth 1 the push cannot
// fail.
PrefixState::PrefixState() {
    frames_.reserve(16);
    Reader r{*this};
    r.push_expression(Frame::Place::Statement, &MATRIX);
}

// ASCII word characters inside a name neither move the pre-scan out of Normal mode nor leave a
// UTF-8 character unfinished, so a run of them is appended at once.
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
        // A byte not well-formed at its place in UTF-8 kills the prefix even when the grammar took
        // it.
        if (!utf8_.next(static_cast<unsigned char>(text[i]))) {
            dead_ = true;
            return false;
        }
    }
    return !dead_;
}

// `feed`'s result is dropped here; `dead()` on the returned state tells the same.
PrefixState read_prefix(std::string_view prefix) {
    PrefixState state;
    state.feed(prefix);
    return state;
}

}  // namespace zephlar::complete
