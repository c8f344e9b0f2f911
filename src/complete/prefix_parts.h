// The parts of the prefix analyser that its files share: the reader, which reads text into a
// PrefixState (read.cpp), and the finisher, which builds a continuation from one (finish.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "complete/prefix.h"
#include "parser/parser.h"
#include "language/lexical.h"

namespace zephlar::complete {

using Frame = PrefixState::Frame;

inline const ValueKind MATRIX{ValueKind::Kind::Matrix};

// parse refuses expressions nested more than MAX_NESTING levels below the outermost one.
constexpr std::uint32_t MAX_OPEN_EXPRESSIONS = MAX_NESTING + 1;

// A place whose kind no compound expression (a matrix) fits.
inline bool strict_slot(const ValueKind* slot) { return slot && !ValueKind::fit(*slot, MATRIX); }

// The kind a call's positional argument `i` is checked against, as the checker picks it.
inline const ValueKind* param_slot(const Operator* op, std::size_t i) {
    return op ? op->expected_kind(i) : nullptr;
}

// Whether `text` is a start of `word` ignoring ASCII case.
inline bool starts_word(std::string_view text, std::string_view word) {
    return text.size() <= word.size() && lexical::equals_ignoring_case(text, word.substr(0, text.size()));
}

// Reads bytes into the state it holds; every step returns false once the prefix is dead.
struct Reader {
    using Lex = PrefixState::Lex;
    using Num = PrefixState::Num;
    using Place = Frame::Place;
    using Phase = Frame::Phase;
    using Shape = Frame::Shape;
    using CallPart = Frame::CallPart;

    PrefixState& s;

    bool fail();
    Frame& top();

    bool byte(char c);

    // ---- Tokens --------------------------------------------------------------------------------

    bool lexical(char c);

    // Between tokens: white space and comments, or the first character of a token.
    bool between(char c);

    bool foreign_space(char c);

    bool number(char c);

    static bool number_complete(Num n);

    // The identifier token ended: a keyword's name, or an operand not yet known to be a name, a
    // call, an assignment's name or a keyword's name.
    bool end_identifier();

    // A literal token ended: an operand, or a keyword's value.
    bool end_literal();

    bool start_token(Lex lex, char c);

    // Starts a number at a digit or a string at a quote, where an expression or a keyword's value
    // may begin; false, with nothing started, for any other character.
    bool start_literal(char c);

    // ---- Expressions ---------------------------------------------------------------------------

    bool push_expression(Place place, const ValueKind* slot, bool positional = true);
    void pop_expression();

    bool significant(char c);

    bool operand_start(char c);

    // The expression gets an operator: it is a matrix from now on.
    bool compound();

    // An operand was read, of kind `kind` when known.
    bool operand(std::optional<ValueKind> kind);

    bool after_identifier(char c);

    bool open_call();

    // `name =` at the start of an argument: a keyword argument, which may not come first.
    bool first_keyword();

    bool keyword_name(std::string keyword);

    bool operator_second(char c);

    bool infix();

    bool after_operand(char c);

    // The kind the expression on top has as a whole, or nothing when unknown.
    std::optional<ValueKind> expression_kind();

    bool end_expression(char c);

    // ---- Calls ---------------------------------------------------------------------------------

    bool call_part(char c);

    bool close_call();

    // Whether the call passes the operator's check with these keyword arguments, its positional
    // arguments as read (a name standing in as the kind expected, as the checker does).
    static bool check(const Frame& call, std::span<const KwArg> kwargs);

    // ---- The end of the text -------------------------------------------------------------------

    // The kind an expression frame has as a whole, or nothing when unknown.
    static std::optional<ValueKind> kind_of(const Frame& f);

    // Whether the text read so far is an accepted alpha as it stands. Reads the state without
    // changing it, as if the text ended here.
    bool accepts_as_is() const;
};

// Builds a continuation of the state it holds, a piece at a time.
struct Finisher {
    using Lex = PrefixState::Lex;
    using Num = PrefixState::Num;
    using Place = Frame::Place;
    using Phase = Frame::Phase;
    using Shape = Frame::Shape;
    using CallPart = Frame::CallPart;
    using Mode = PrefixState::Prescan::Mode;

    const PrefixState& s;

    const Frame& top() const;

    // The next piece of a continuation, or nothing when there is none.
    std::optional<std::string> next() const;

    // The rest of a white space character whose first bytes are `token_`.
    std::optional<std::string> white_space_rest() const;

    // ")" , preceded by a "(" in a comment where the bracket pre-scan would find it unopened (after
    // a quote it took to open a string inside a "#" comment).
    std::string close_paren() const;

    // At the end: a "#" comment that closes what the pre-scan still holds open, when it does.
    std::optional<std::string> prescan_close() const;

    static const ValueKind* keyword_kind(const Frame& call, std::string_view keyword);

    // The call whose keyword is being written: the frame on top, or below the argument on top.
    const Frame& keyword_call() const;

    // The rest of a keyword's name begun as `begun`, then "=".
    std::optional<std::string> keyword_rest(std::string_view begun) const;

    static bool given(const Frame& call, std::string_view keyword);

    // A keyword argument that may be added to the call, required ones first, as "name=literal".
    std::optional<std::string> some_keyword(const Frame& call) const;

    // What ends a call's argument list from here: more positional arguments, the keyword
    // arguments it still needs, then ")".
    std::optional<std::string> call_rest(const Frame& call, bool after_keyword) const;

    // The kind of the argument being ended, as the reader will record it.
    std::optional<ValueKind> current_argument_kind() const;

    // The first keyword argument (as "name=literal") that, added with the required ones still
    // missing, lets the call pass its check. With `any`, one must be added even when the call
    // would pass without.
    std::optional<std::string> keyword_plan(const Frame& call, bool any) const;

    // The rest of the literal token the text ends inside, followed by a space that ends it.
    std::optional<std::string> literal_rest() const;

    // Ways to finish the literal token being read, in the order they are tried.
    std::vector<std::string> literal_endings() const;
};

// Finishes the state in place: the continuation, or nothing when there is none.
std::optional<std::string> finish_in_place(PrefixState& state);

}  // namespace zephlar::complete
