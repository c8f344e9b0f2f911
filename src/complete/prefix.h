// What may come next after the beginning of an alpha: whether the text so far can still become an
// alpha that `parse` accepts, a short continuation with which it does, and the tokens that may
// follow. For editors and for programs that write alphas token by token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field/field.h"
#include "field/unicode.h"
#include "operator/operator.h"

namespace zephlar::complete {

// One thing that may come next. `text` is what to append to the prefix, except for a Constant,
// whose text names the kind of literal the current place takes ("positive integer").
struct Upcoming {
    enum class Kind : std::uint8_t {
        Token,        // punctuation or an operator sign: "(", ",", "+", "==", ...
        Identifier,   // a name (of a data field or variable); text is one that fits
        Number,       // a number; text is one that fits
        String,       // a quoted literal; text is one that fits
        Placeholder,  // <name/>; text is one that fits
        Operator,     // the name of a catalogue operator that may be called here
        Keyword,      // the name of a keyword parameter of the call being written, not yet given
        Constant,     // the kind of literal the current argument takes, in plain words
    };
    Kind kind;
    std::string text;

    friend bool operator==(const Upcoming&, const Upcoming&) = default;
};

std::string_view name(Upcoming::Kind kind);

// The state of a prefix read so far: the nesting of expressions and calls open at its end, the
// token it ends inside, and the bracket pre-scan's own state. A value: copy it to try several
// continuations from one prefix.
class PrefixState {
public:
    PrefixState();

    // Reads more text. Returns false once the text can no longer become an accepted alpha for a
    // reason found while reading; `dead()` stays true from then on.
    bool feed(std::string_view text);
    bool dead() const { return dead_; }
    std::size_t open_frames() const;

    // A continuation with which the text read so far becomes an alpha that `parse` accepts, or
    // nothing when there is none. Built from the state alone; `complete` confirms it with parse.
    std::optional<std::string> finish() const;

    struct Frame;  // one open expression or call

private:
    friend struct Reader;
    friend struct Finisher;
    friend std::vector<Upcoming> expected_after(const PrefixState&);

    // The token the text ends inside, if any.
    enum class Lex : std::uint8_t {
        None,            // between tokens
        Identifier,      // [a-zA-Z][a-zA-Z0-9_]*
        Number,          // a number; `number_` says where in it
        String,          // inside quotes; `quote_`, `escaped_`
        Boolean,         // a keyword argument's true or false, in any case
        Placeholder,     // "<" name "/>"; `placeholder_` says where in it
        Operator,        // the first character of a two-character operator, in `token_`
        Slash,           // "/": division, or the start of a comment
        LineComment,     // "//" or "#" up to the line's end
        RegionComment,   // "/*" up to "*/"; `escaped_` when the last character was "*"
        ForeignSpace,    // white space the grammar does not know, which parse trims at the end
    };
    enum class Num : std::uint8_t { Sign, Int, IntE, Frac, FracE, ExpSign, Exp };

    // The bracket pre-scan, which counts parentheses outside strings and "//" and "/* */" comments
    // but knows no "#" comments.
    struct Prescan {
        enum class Mode : std::uint8_t { Normal, Slash, String, Escape, Line, Region, RegionStar };
        Mode mode = Mode::Normal;
        char quote = 0;
        std::uint32_t open = 0;
        void feed(char c, bool& extra_close);
    };

    std::vector<Frame> frames_;
    std::string token_;  // the text of the token being read
    Lex lex_ = Lex::None;
    Num number_ = Num::Int;
    std::uint8_t placeholder_ = 0;  // 1 after "<", 2 in the name, 3 after "/"
    char quote_ = 0;
    bool escaped_ = false;
    std::uint8_t utf8_left_ = 0;  // continuation bytes still to come of a character outside a token
    std::uint32_t utf8_code_ = 0;
    unicode::Utf8Check utf8_;  // parse takes only well-formed UTF-8
    std::uint32_t depth_ = 0;  // expressions open, as the grammar counts nesting
    bool signal_closed_ = false;  // the signal was ended by ";": only white space and comments follow
    bool dead_ = false;
    Prescan prescan_;
};

// A frame of the state: an open expression, or a call whose arguments are being written.
struct PrefixState::Frame {
    enum class Type : std::uint8_t { Expression, Call };
    // Where an expression stands, which decides what may end it.
    enum class Place : std::uint8_t {
        Statement,   // an assignment's name or the signal: not yet known which
        Assignment,  // an assignment's value, ended by ";"
        Group,       // inside "(" ")"
        Argument,    // a call's argument, ended by "," or ")"
        Then,        // a conditional's first branch, ended by ":"
        Else,        // a conditional's second branch, ended where its conditional ends
    };
    enum class Phase : std::uint8_t {
        Operand,       // before an operand (after prefixes and infix operators)
        Identifier,    // after an identifier that a "(" would make a call, or an "=" a keyword or assignment name
        AfterOperand,  // after an operand: an infix operator, "?" or the end may follow
        Done,          // after a conditional: only the end may follow
    };
    enum class Shape : std::uint8_t {
        Empty,     // nothing read yet
        Single,    // one operand, as written or in parentheses: its kind is the operand's
        Composite, // prefix, infix or conditional: a matrix
    };
    // The parts of a call being written.
    enum class CallPart : std::uint8_t {
        Positional,  // an argument expression is open above this frame
        KeywordName, // before or inside a keyword's name
        KeywordEq,   // after the name, before "="
        KeywordValue,// after "=", before or inside the literal
        AfterKeyword,// after a keyword's literal: "," or ")"
    };

    Type type = Type::Expression;
    // Expression
    Place place = Place::Statement;
    Phase phase = Phase::Operand;
    Shape shape = Shape::Empty;
    bool known = false;        // the single operand's kind is known (not a name or unknown call)
    bool strict = false;       // `slot` is a kind that a composite expression does not fit
    bool positional = true;    // an argument here may be positional (else only a keyword may come)
    ValueKind kind;            // the single operand's kind, when known
    const ValueKind* slot = nullptr;  // the kind expected here, or null for any
    std::string name;          // the identifier of Phase::Identifier
    // Call
    const Operator* op = nullptr;  // null for an operator the catalogue does not know
    CallPart part = CallPart::Positional;
    std::vector<std::optional<ValueKind>> args;  // kinds of the finished positional arguments
    std::vector<KwArg> kwargs;                   // keyword arguments given
    std::string keyword;                         // the keyword whose value is being written
};

// Defined where Frame is complete: libc++'s vector needs it for size().
inline std::size_t PrefixState::open_frames() const { return frames_.size(); }

// The state after `prefix`.
PrefixState read_prefix(std::string_view prefix);

// What may come next after the state, as tokens, classes with a fitting example, catalogue
// operators, keywords of the call being written and the constant kind of the current argument.
std::vector<Upcoming> expected_after(const PrefixState& state);

struct Completion {
    bool viable = false;
    std::vector<Upcoming> expected;
    std::optional<std::string> completion;  // parse(prefix + completion) accepts; none when not viable
};

Completion complete(std::string_view prefix);

// The two halves of `complete`: the completion of a viable prefix (nothing when dead), and what
// may come next (empty when dead).
std::optional<std::string> viable_completion(std::string_view prefix);
std::vector<Upcoming> expected(std::string_view prefix);
// The same for a prefix already found viable (a Completion asks after `complete`): it is not
// confirmed again.
std::vector<Upcoming> expected_of_viable(std::string_view prefix);

// Whether `prefix + completion` is accepted by parse.
bool accepted(std::string_view prefix, std::string_view completion);

// For each token, whether prefix + token can still become an accepted alpha (with a witness parse
// confirms), from one reading of the prefix.
std::vector<bool> next_token_mask(std::string_view prefix, const std::vector<std::string_view>& vocabulary);

}  // namespace zephlar::complete
