// Finishing a prefix: from the state the reader left, a continuation with which the text becomes
// an alpha that `parse` accepts.
//
// What the reader cannot decide is decided by building a continuation: close the token, then each
// open frame with the least text that satisfies it, choosing literals of the kinds the checker
// asks for and keyword arguments that pass the operator's own rules. Where a literal the text is
// in the middle of must reach a kind (`ts_mean(x, 0.5`), the ways to finish it are tried from a
// small pool that covers each kind of the catalogue: digits, a fraction, positive and negative
// exponents (an exponent of -999 reaches zero), and quoted keywords, ranges, arrays and sets.
#include <algorithm>
#include <array>

#include "complete/prefix_parts.h"
#include "field/unicode.h"

namespace zephlar::complete {
namespace {

using lexical::is_digit;
using namespace std::literals;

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
constexpr std::array STRING_BODIES = {
    "5"sv, "1"sv, "0"sv, "2"sv, "0.5"sv, "2.5"sv, "-1"sv, "true"sv, "false"sv, "nan"sv,
#define ZEPHLAR_DRIVER(MEMBER, WORD) std::string_view(WORD),
#define ZEPHLAR_MASK(MEMBER, WORD) std::string_view(WORD),
#include "field/kinds.def"
    "0,1,0.1"sv, "0.2,0.5"sv, "1 2"sv, "nan nan"sv, "inf"sv, "abc"sv};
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

const Frame& Finisher::top() const { return s.frames_.back(); }

std::optional<std::string> Finisher::next() const {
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

std::optional<std::string> Finisher::white_space_rest() const {
    for (std::string_view space : FOREIGN_SPACES) {
        if (space.size() > s.token_.size() && space.starts_with(s.token_)) return std::string(space.substr(s.token_.size()));
    }
    return std::nullopt;
}

std::string Finisher::close_paren() const {
    if (s.prescan_.mode == Mode::Normal && s.prescan_.open == 0) return " #(\n)";
    return ")";
}

std::optional<std::string> Finisher::prescan_close() const {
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

const ValueKind* Finisher::keyword_kind(const Frame& call, std::string_view keyword) {
    if (!call.op) return nullptr;
    const ParamSpec* param = call.op->kw_param(keyword);
    return param ? &param->kind : nullptr;
}

const Frame& Finisher::keyword_call() const {
    return top().type == Frame::Type::Call ? top() : s.frames_[s.frames_.size() - 2];
}

std::optional<std::string> Finisher::keyword_rest(std::string_view begun) const {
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

bool Finisher::given(const Frame& call, std::string_view keyword) {
    return std::ranges::any_of(call.kwargs, [&](const KwArg& kw) { return kw.name == keyword; });
}

std::optional<std::string> Finisher::some_keyword(const Frame& call) const {
    if (call.op) return keyword_plan(call, true);
    // Any keyword not given yet will do for an operator the catalogue does not know.
    for (std::string name = "k";; name += 'k') {
        if (!given(call, name)) return name + "=1";
    }
}

std::optional<std::string> Finisher::call_rest(const Frame& call, bool after_keyword) const {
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

std::optional<ValueKind> Finisher::current_argument_kind() const {
    std::size_t at = s.frames_.size() - 1;
    while (s.frames_[at].place == Place::Else) --at;
    return Reader::kind_of(s.frames_[at]);
}

std::optional<std::string> Finisher::keyword_plan(const Frame& call, bool any) const {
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

std::optional<std::string> Finisher::literal_rest() const {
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

std::vector<std::string> Finisher::literal_endings() const {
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

std::optional<std::string> PrefixState::finish() const {
    if (dead_) return std::nullopt;
    PrefixState state = *this;
    return finish_in_place(state);
}

}  // namespace zephlar::complete
