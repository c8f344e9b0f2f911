// The normal form: a canonical tree built bottom-up from the parsed tree, printed with minimal
// parentheses, hashed node by node.
//
// The parsed tree is stored in postorder, so one loop over an expression's node range sees every
// child before its parent: the canonical tree is built in that loop, each node hashed as it is
// made, and nothing here recurses, however deep the alpha. The canonical tree is a DAG only where
// a kept assignment is read more than once; such reads are `ref` leaves naming the assignment.
#include "normal/normal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "operator/operator.h"

namespace zephlar {

void Hash128::hex(char* out) const {
    // Two digits a byte, from a table of every byte's pair.
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> table{};
        for (std::size_t b = 0; b < 256; ++b) {
            table[2 * b] = digits[b >> 4];
            table[2 * b + 1] = digits[b & 15];
        }
        return table;
    }();
    for (int i = 0; i < 8; ++i) {
        std::memcpy(out + 14 - 2 * i, &pairs[2 * ((high >> (8 * i)) & 255)], 2);
        std::memcpy(out + 30 - 2 * i, &pairs[2 * ((low >> (8 * i)) & 255)], 2);
    }
}

std::string Hash128::hex() const {
    std::string out(HEX_DIGITS, '0');
    hex(out.data());
    return out;
}

namespace {

// ---- rewrites ------------------------------------------------------------------------------------

enum Rewrite : std::uint8_t {
    DropParentheses,
    KeywordOrder,
    DropDefaultKeyword,
    InlineSingleUse,
    DropUnusedAssignment,
    RenameVariables,
    Flatten,
    SortOperands,
    FlipComparison,
    FoldConstants,
    DropDoubleNegation,
    DropUnaryPlus,
    DropMultiplyByOne,
    DropAddZero,
    REWRITE_COUNT,
};

constexpr std::array<std::string_view, REWRITE_COUNT> REWRITE_NAMES = {
    "drop-parentheses",       "keyword-order",   "drop-default-keyword", "inline-single-use",
    "drop-unused-assignment", "rename-variables", "flatten",             "sort-operands",
    "flip-comparison",        "fold-constants",  "drop-double-negation", "drop-unary-plus",
    "drop-multiply-by-one",   "drop-add-zero",
};

// ---- operators ---------------------------------------------------------------------------------

// Binding powers as parse folds infix operators; every infix operator is left-associative.
int power(BinaryOp op) {
    switch (op) {
        case BinaryOp::Or: return 20;
        case BinaryOp::And: return 30;
        case BinaryOp::Add:
        case BinaryOp::Subtract: return 50;
        case BinaryOp::Multiply:
        case BinaryOp::Divide: return 60;
        default: return 40;  // the six comparisons
    }
}

std::string_view infix(BinaryOp op) {
    static constexpr std::array<std::string_view, 12> texts = {" != ", " == ", " >= ", " <= ", " > ",  " < ",
                                                               " + ",  " - ",  " * ",  " / ",  " || ", " && "};
    return texts[static_cast<std::size_t>(op)];
}

std::string_view prefix(UnaryOp op) {
    static constexpr std::array<std::string_view, 3> texts = {"+", "-", "!"};
    return texts[static_cast<std::size_t>(op)];
}

// Associative and commutative: chains of these are flattened and their operands sorted.
bool chains(BinaryOp op) {
    return op == BinaryOp::Add || op == BinaryOp::Multiply || op == BinaryOp::And || op == BinaryOp::Or;
}

// Commutative but not associative: `(a == b) == c` is not `a == (b == c)`, so only the two
// operands are ordered.
bool symmetric(BinaryOp op) { return op == BinaryOp::Equal || op == BinaryOp::NotEqual; }

// ---- constants ---------------------------------------------------------------------------------

// Whether `body` may stand between two `quote` characters: a backslash takes the next character
// with it, and an unescaped quote would end the literal early.
bool quotable(std::string_view body, char quote) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\') {
            if (++i == body.size()) return false;
        } else if (body[i] == quote) {
            return false;
        }
    }
    return true;
}

// A string constant holds its literal's text unquoted, trimmed and lower-cased, with backslashes
// kept; quoting it again gives it back. A body ending in a lone backslash (its escaped space was
// trimmed away) gets that space back, which the reading trims again.
void spell_string(std::string& out, std::string_view body) {
    for (char quote : {'\'', '"'}) {
        if (quotable(body, quote)) {
            out += quote;
            out += body;
            out += quote;
            return;
        }
    }
    for (char quote : {'\'', '"'}) {
        std::string padded(body);
        padded += ' ';
        if (quotable(padded, quote)) {
            out += quote;
            out += padded;
            out += quote;
            return;
        }
    }
    out += '\'';
    out += body;
    out += '\'';
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// What render_float writes, with a shortcut for the common constants (`20.0`, `0.05`): magnitudes
// in [1e-4, 1e6) with at most six decimals. For those, the first count of decimals k whose
// rounding m = round(v * 10^k) gives back v as m / 10^k (a correctly rounded division, so exactly
// when the decimal m * 10^-k reads as v) is the shortest form; below 1e6 two decimals of six places
// or fewer are far more than an ulp apart, so no other decimal of k places reads as v.
void append_float(std::string& out, double v) {
    static constexpr double POWERS[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    const double magnitude = std::fabs(v);
    if (magnitude >= 1e-4 && magnitude < 1e6) {
        for (int k = 0; k < 7; ++k) {
            const double scaled = std::nearbyint(magnitude * POWERS[k]);
            if (scaled / POWERS[k] != magnitude) continue;
            const auto m = static_cast<std::uint64_t>(scaled);
            const auto unit = static_cast<std::uint64_t>(POWERS[k]);
            if (v < 0) out += '-';
            append_integer(out, m / unit);
            out += '.';
            if (k == 0) {
                out += '0';
                return;
            }
            char digits[8];
            std::uint64_t fraction = m % unit;
            for (int i = k; i-- > 0; fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
            out.append(digits, static_cast<std::size_t>(k));
            return;
        }
    }
    render_float(out, v);
}

// The one spelling of a constant: what `Constant::from` reads back as the same kind and value.
// Where the grammar allows no unquoted form (a sign in an expression is a prefix operator, `true`
// there is a variable) the literal is quoted; in keyword arguments negative numbers and booleans
// are written bare. Appends the spelling to `out`.
void spell(std::string& out, const Constant& c, bool keyword) {
    using K = Constant::Kind;
    const auto quoted = [&](auto write) {
        out += '\'';
        write();
        out += '\'';
    };
    switch (c.kind()) {
        case K::Zero: out += "0"; break;
        case K::One: out += "1"; break;
        case K::PositiveInteger:
        case K::NonNegativeInteger: append_integer(out, c.as_uint()); break;
        case K::Integer:
            if (c.as_int() < 0 && !keyword) {
                quoted([&] { append_integer(out, c.as_int()); });
            } else {
                append_integer(out, c.as_int());
            }
            break;
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio:
            if (c.as_double() < 0 && !keyword) {
                quoted([&] { append_float(out, c.as_double()); });
            } else {
                append_float(out, c.as_double());
            }
            break;
        case K::EnumInteger: append_integer(out, c.as_enum().value); break;
        case K::Boolean:
            if (keyword) {
                out += c.as_bool() ? "true" : "false";
            } else {
                out += c.as_bool() ? "'true'" : "'false'";
            }
            break;
        case K::NaN: out += "'nan'"; break;
        case K::Mask: out += c.as_mask() == Mask::Mean ? "'mean'" : "'nearest_bound'"; break;
        case K::Driver:
            switch (c.as_driver()) {
                case Driver::Gaussian: out += "'gaussian'"; break;
                case Driver::Uniform: out += "'uniform'"; break;
                case Driver::Cauchy: out += "'cauchy'"; break;
            }
            break;
        case K::Range:
            quoted([&] {
                out += "0,1,";
                append_float(out, c.as_double());
            });
            break;
        case K::Array:
        case K::Set:
            // Elements carry their fraction (`0.0`), so an array never reads as a range `0,1,step`.
            quoted([&] {
                const char separator = c.kind() == K::Array ? ',' : ' ';
                bool first = true;
                for (double v : c.as_list()) {
                    if (!first) out += separator;
                    first = false;
                    append_float(out, v);
                }
            });
            break;
        case K::String: spell_string(out, c.as_string()); break;
    }
}

// The value of a numeric constant, as a long double, which holds every 64-bit integer and every
// double exactly.
std::optional<long double> exact_value(const Constant& c) {
    using K = Constant::Kind;
    switch (c.kind()) {
        case K::Float:
        case K::NonNegativeFloat:
        case K::PositiveFloat:
        case K::Ratio: return c.as_double();
        case K::Integer: return c.as_int();
        case K::NonNegativeInteger:
        case K::PositiveInteger: return c.as_uint();
        case K::Zero: return 0;
        case K::One: return 1;
        default: return std::nullopt;
    }
}

// Whether a keyword value given in a call says what the parameter's default says: numbers by
// value (`rate=2` for a default Integer(2)), NaN as NaN, everything else by kind and payload.
bool same_value(const Constant& given, const Constant& fallback) {
    const auto a = exact_value(given), b = exact_value(fallback);
    if (a && b) return *a == *b;
    if (given.kind() != fallback.kind()) return false;
    return given.kind() == Constant::Kind::NaN || given == fallback;
}

// ---- the canonical tree ------------------------------------------------------------------------

constexpr std::uint32_t NONE = UINT32_MAX;
constexpr std::size_t SPELLED_KEY = 14;  // bytes of payload a leaf's key holds as they are
constexpr std::uint32_t ABSORBED = UINT32_MAX - 1;  // a parsed chain node folded into its parent chain

struct Node {
    ExprKind kind = ExprKind::Variable;
    std::uint8_t op = 0;       // BinaryOp or UnaryOp
    bool ref = false;          // a Variable standing for the kept assignment `payload`
    std::uint32_t first = 0, count = 0;        // children, in kids_
    std::uint32_t kw_first = 0, kw_count = 0;  // keyword arguments, in kwargs_
    std::uint32_t payload = 0;  // Constant: index into constants_; ref: index of the assignment
    std::string_view name;      // Variable, Placeholder, Operation
    const Operator* callee = nullptr;  // Operation: its catalogue entry, when it has one
    std::uint32_t size = 1;     // nodes in the subtree, saturating
    Hash128 key;
};

// A constant's spelling, as a slice of the one text that holds every spelling of a call.
struct Spelling {
    std::uint32_t begin = 0, size = 0;
};

struct CanonicalConstant {
    const Constant* value;
    Spelling spelling;
};

struct CanonicalKeyword {
    std::string_view name;
    Spelling spelling;
};

// Where a node is printed: anywhere an expression may stand (`full`), or as an operand inside an
// operator expression, where a binary operator binds only from `min` power on and a prefix
// operator reaches to the end unless `tail` says nothing follows it.
struct Context {
    std::int8_t min;     // a binding power
    std::uint8_t flags;  // FULL_FLAG, TAIL_FLAG: two bytes, so that a print step fits a word

    static constexpr std::uint8_t FULL_FLAG = 1, TAIL_FLAG = 2;
    bool full() const { return flags & FULL_FLAG; }
    bool tail() const { return flags & TAIL_FLAG; }
};
constexpr Context FULL{0, Context::FULL_FLAG | Context::TAIL_FLAG};
Context operand(int min, bool tail) { return {static_cast<std::int8_t>(min), tail ? Context::TAIL_FLAG : std::uint8_t{0}}; }

// Written member by member, each half stored from its register: the compiler would otherwise join
// the two halves through memory and read them back as one piece, which the processor cannot
// forward from the two stores and waits for.
void hash_bytes(Hash128& out, const char* bytes, std::size_t size) {
    const XXH128_hash_t h = XXH3_128bits(bytes, size);
    out.high = h.high64;
    asm volatile("" ::: "memory");  // keeps the stores apart
    out.low = h.low64;
}

constexpr std::size_t words_of(std::size_t bytes) { return (bytes + 7) / 8; }

// The n bytes at p (at most 8) as a word, the rest zero, read without going past them.
std::uint64_t word_of(const char* p, std::size_t n) {
    if (n == 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    if (n >= 4) {  // two overlapping halves
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return head | std::uint64_t{tail} << (8 * (n - 4));
    }
    if (n == 0) return 0;
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
    return byte(0) | byte(n / 2) | byte(n - 1);
}

// The input of a node's hash, written as whole 8-byte words: the hash reads it a word at a time,
// and a word read back as it was stored is forwarded to the read at once, where one assembled
// from several smaller stores makes the processor wait for them to reach the cache.
class HashInput {
public:
    explicit HashInput(std::uint64_t* words) : begin_(words), at_(words) {}

    void word(std::uint64_t w) { std::memcpy(at_++, &w, sizeof w); }
    void header(unsigned kind, std::uint8_t op, std::size_t payload) {
        word(kind | std::uint64_t{op} << 8 | std::uint64_t{static_cast<std::uint32_t>(payload)} << 32);
    }
    void hash(const Hash128& h) {
        word(h.high);
        word(h.low);
    }
    // The bytes of `text`, the last word filled up with zero bytes.
    void text(std::string_view text) {
        const char* p = text.data();
        std::size_t n = text.size();
        for (; n >= 8; p += 8, n -= 8) word(word_of(p, 8));
        if (n > 0) word(word_of(p, n));
    }
    void hash_into(Hash128& out) const {
        hash_bytes(out, reinterpret_cast<const char*>(begin_), static_cast<std::size_t>(at_ - begin_) * 8);
    }

private:
    std::uint64_t* begin_;
    std::uint64_t* at_;
};

// Kind order for sorting: leaves before calls before operator expressions.
int kind_rank(const Node& n) {
    if (n.ref) return 1;
    switch (n.kind) {
        case ExprKind::Variable: return 0;
        case ExprKind::Placeholder: return 2;
        case ExprKind::Constant: return 3;
        case ExprKind::Operation: return 4;
        case ExprKind::Unary: return 5;
        case ExprKind::Binary: return 6;
        default: return 7;
    }
}

struct Binding {
    std::uint32_t uses = 0;  // reads from live code
    std::uint32_t root = NONE;
    bool kept = false;
    std::string name;        // the name printed
};

// A node being printed: its text so far ends with the child `next - 1`.
struct PrintFrame {
    std::uint32_t id;
    std::uint32_t next;
    std::uint32_t start;  // where its text begins, inside its parentheses
    Context context;      // where it is printed (FULL once in parentheses)
    bool enclosed;        // in parentheses
    bool argument;        // a positional argument, checked at its end for reading as a keyword
};

// Copies n bytes, one to two words long, as two words that overlap in the middle.
template <class Word>
void copy_ends(char* to, const char* from, std::size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies a short text with a few whole-word moves rather than a call: printing copies many names
// and separators of a few bytes each.
inline void copy_text(char* to, std::string_view text) {
    const char* from = text.data();
    const std::size_t n = text.size();
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        copy_ends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        copy_ends<std::uint32_t>(to, from, n);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Appends to a string through a pointer into its buffer, which grows seldom; `finish` sets the
// string's size to what was written.
class TextWriter {
public:
    explicit TextWriter(std::string& text) : text_(text) {
        extend(std::max<std::size_t>(text_.capacity(), 64));
        at_ = text_.data();
    }

    std::size_t size() const { return static_cast<std::size_t>(at_ - text_.data()); }
    std::string_view since(std::size_t start) const { return {text_.data() + start, size() - start}; }

    void put(char c) {
        room(1);
        *at_++ = c;
    }
    void put(std::string_view text) {
        room(text.size());
        copy_text(at_, text);
        at_ += text.size();
    }
    // Puts `text` between parentheses from `start` on.
    void enclose(std::size_t start) {
        room(2);
        char* const from = text_.data() + start;
        std::memmove(from + 1, from, static_cast<std::size_t>(at_ - from));
        *from = '(';
        at_[1] = ')';
        at_ += 2;
    }
    void finish() { text_.resize(size()); }

private:
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]] grow(n);
    }
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = size();
        extend(std::max(2 * text_.size(), used + n));
        at_ = text_.data() + used;
    }
    // Makes the string `size` long, its new bytes unwritten: what lies past the writer is never read.
    void extend(std::size_t size) {
        text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        end_ = text_.data() + text_.size();
    }

    std::string& text_;
    char* at_;
    char* end_;
};

// Normalizes one alpha at a time. Each thread keeps one, so that its tables, emptied (not freed)
// before each alpha, serve every call once they have grown to the alphas the thread sees.
class Normalizer {
public:
    // Readies the normalizer for `alpha`: its tables emptied, its settings those given.
    void start(const Alpha& alpha, int level, bool with_subtrees);
    void run(NormalForm& result);
    Hash128 fingerprint();

    // Tables grown past this many canonical nodes are given back, so that one huge alpha does not
    // keep its memory for the life of the thread.
    static constexpr std::size_t KEPT_NODES = std::size_t{1} << 14;
    bool holds_much() const { return std::max(nodes_.capacity(), out_.capacity()) > KEPT_NODES; }

private:

    // bindings
    void analyse_bindings();
    bool inlined(NodeId input) const;  // a read of a single-use assignment, inlined
    std::uint32_t keep_binding(NodeId input);

    // building
    std::uint32_t build(NodeId root);
    std::uint32_t build_node(Expr e);
    std::uint32_t build_binary(Expr e);
    std::uint32_t build_chain(Expr e);
    std::uint32_t build_operation(Expr e);
    std::uint32_t build_unary(Expr e);
    void add_keywords(std::span<const KwArg> given, const Operator* op);
    [[gnu::noinline]] std::uint32_t fold_pair(BinaryOp op, std::uint32_t left, std::uint32_t right);
    [[gnu::noinline]] void fold_chain(BinaryOp op, std::vector<std::uint32_t>& operands);
    void check_groups(Expr e);
    void check_group(Expr child, Context context);

    Node& add(ExprKind kind, std::uint8_t op = 0);
    std::uint32_t seal(std::string_view payload, std::span<const std::uint32_t> children = {},
                       std::span<const CanonicalKeyword> keywords = {});
    std::uint32_t seal_leaf(std::string_view payload);
    // A leaf's seal: the short ones here, without a call into the general one.
    std::uint32_t seal_any_leaf(std::string_view payload) {
        return payload.size() <= SPELLED_KEY ? seal_leaf(payload) : seal(payload);
    }
    // Room for a hash input of `words` words: `local` when they fit, else the normalizer's table.
    std::uint64_t* hash_room(std::size_t words, std::span<std::uint64_t> local) {
        if (words <= local.size()) return local.data();
        hash_words_.resize(words);
        return hash_words_.data();
    }
    std::uint32_t make_constant(const Constant* value);
    std::uint32_t make_ref(std::uint32_t binding);
    std::uint32_t make_number(double v);
    Spelling spelling(const Constant& c, bool keyword);
    std::string_view text_of(Spelling s) const { return std::string_view(spellings_.data() + s.begin, s.size); }
    void sort_operands(std::vector<std::uint32_t>& operands);
    void stable_sort(std::vector<std::uint32_t>& operands) const;
    bool less(std::uint32_t a, std::uint32_t b) const;

    std::optional<ValueKind> kind_of(std::uint32_t id) const;
    bool fits_matrix(std::uint32_t id) const;
    std::optional<double> number(std::uint32_t id) const;
    bool bare(std::uint32_t id, Context context) const;

    std::uint32_t build_alpha();
    Hash128 fingerprint(std::uint32_t signal);

    // printing
    void name_bindings();
    // Kept assignment `a`'s name and canonical value, as printed and hashed.
    std::string_view kept_name(std::uint32_t a) const {
        return bound_ ? std::string_view(bindings_[a].name) : std::string_view(alpha_->assignments()[a].variable);
    }
    std::uint32_t kept_root(std::uint32_t a) const { return bound_ ? bindings_[a].root : assignment_roots_[a]; }
    void print(NormalForm& result, std::uint32_t signal);
    void print_tree(NormalForm& result, TextWriter& out, std::uint32_t root);
    [[gnu::always_inline]] void open(NormalForm& result, TextWriter& out, std::uint32_t id, Context context, bool argument);
    void close(NormalForm& result, TextWriter& out, const PrintFrame& frame);

    // The alpha at hand and the settings of the call.
    const Alpha* alpha_ = nullptr;
    const Tree* tree_ = nullptr;
    int level_ = 0;
    bool with_subtrees_ = false;
    bool bound_ = false;  // level >= 1 and every read of an assigned name follows an assignment
    std::bitset<REWRITE_COUNT> applied_;

    // The tables, members of the normalizer itself so that each is one load away.
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> kids_;
    std::vector<CanonicalConstant> constants_;
    std::vector<std::unique_ptr<Constant>> made_;  // constants that folding made
    std::vector<CanonicalKeyword> kwargs_;
    std::vector<std::uint32_t> out_;  // parsed node -> canonical node, or ABSORBED
    std::vector<std::uint64_t> hash_words_;  // a hash input too long for the stack
    std::string spellings_;  // every constant's spelling, back to back
    std::vector<std::int32_t> ref_of_;  // parsed Variable -> the assignment it reads, or -1
    std::vector<Binding> bindings_;
    std::vector<std::uint32_t> assignment_roots_;  // level 0 or unbound: every assignment, as written
    std::vector<std::uint32_t> order_;  // the kept assignments, in printing order
    // Working lists of the steps; no step runs inside another.
    std::vector<std::uint32_t> operands_, rest_, stack_;
    std::vector<NodeId> walk_;
    std::vector<std::string_view> names_;
    std::vector<std::uint32_t> latest_;
    std::vector<std::uint8_t> seen_;
    std::vector<PrintFrame> frames_;
};

// ---- bindings ----------------------------------------------------------------------------------

// Reads resolve to the latest assignment of the name before them. A read of a name that the alpha
// assigns only later (or only in its own right-hand side) has no such assignment; the bindings of
// such an alpha are left as they are written.
void Normalizer::analyse_bindings() {
    const auto assignments = alpha_->assignments();
    if (level_ < 1 || assignments.empty()) return;
    // The assigned names, sorted, and for each the latest assignment of it read so far.
    std::vector<std::string_view>& assigned = names_;
    for (const Alpha::Assignment& a : assignments) assigned.push_back(a.variable);
    std::sort(assigned.begin(), assigned.end());
    assigned.erase(std::unique(assigned.begin(), assigned.end()), assigned.end());
    std::vector<std::uint32_t>& latest = latest_;
    latest.assign(assigned.size(), NONE);
    // A bit per (length, first letter) of the assigned names: most names read are data fields,
    // which it turns away without a search.
    const auto bit = [](std::string_view name) {
        return std::uint64_t{1} << ((name.size() * 7 + static_cast<unsigned char>(name[0])) & 63);
    };
    std::uint64_t filter = 0;
    for (std::string_view name : assigned) filter |= bit(name);
    const auto slot = [&](std::string_view name) -> std::uint32_t* {
        if (!(filter & bit(name))) return nullptr;
        const auto it = std::lower_bound(assigned.begin(), assigned.end(), name);
        return it != assigned.end() && *it == name ? &latest[static_cast<std::size_t>(it - assigned.begin())] : nullptr;
    };
    ref_of_.assign(tree_->size(), -1);

    const auto resolve = [&](NodeId root) {
        for (NodeId id = root + 1 - (*tree_)[root].subtree_size(); id <= root; ++id) {
            const Expr e = (*tree_)[id];
            if (e.kind() != ExprKind::Variable) continue;
            if (const std::uint32_t* assignment = slot(e.name())) {
                if (*assignment == NONE) return false;
                ref_of_[id] = static_cast<std::int32_t>(*assignment);
            }
        }
        return true;
    };
    for (std::uint32_t i = 0; i < assignments.size(); ++i) {
        if (!resolve(assignments[i].value)) return;
        *slot(assignments[i].variable) = i;
    }
    if (!resolve(alpha_->signal().id())) return;
    bound_ = true;

    // Reads count only from live code: the signal, and assignments something live reads.
    bindings_.resize(assignments.size());
    const auto count = [&](NodeId root) {
        for (NodeId id = root + 1 - (*tree_)[root].subtree_size(); id <= root; ++id) {
            if (ref_of_[id] >= 0) ++bindings_[static_cast<std::size_t>(ref_of_[id])].uses;
        }
    };
    count(alpha_->signal().id());
    for (std::size_t i = assignments.size(); i-- > 0;) {
        if (bindings_[i].uses > 0) count(assignments[i].value);
    }
    for (Binding& b : bindings_) {
        b.kept = b.uses >= 2;
        if (b.uses == 0) applied_.set(DropUnusedAssignment);
    }
}

bool Normalizer::inlined(NodeId input) const {
    if (!bound_) return false;
    const Expr e = (*tree_)[input].ungrouped();
    if (e.kind() != ExprKind::Variable || ref_of_[e.id()] < 0) return false;
    return !bindings_[static_cast<std::size_t>(ref_of_[e.id()])].kept;
}

// A single-use assignment whose value does not fit where it is read (a ts_mean window that was a
// variable, a grouping as the signal) stays an assignment, so the canonical alpha is accepted.
std::uint32_t Normalizer::keep_binding(NodeId input) {
    const auto b = static_cast<std::uint32_t>(ref_of_[(*tree_)[input].ungrouped().id()]);
    bindings_[b].kept = true;
    return make_ref(b);
}

// ---- building ----------------------------------------------------------------------------------

// A node is made in two steps, its fields written where it is kept: `add` appends it, the caller
// sets its payload, and `seal` gives it its children, size and hash. (A node built elsewhere and
// copied in would be read back in wider pieces than it was written, which stalls the processor.)
Node& Normalizer::add(ExprKind kind, std::uint8_t op) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.op = op;
    return node;
}

// A short leaf (no children, no keyword arguments, a payload of at most SPELLED_KEY bytes) is its
// own key: its payload, length and kind, with no hash to compute. No two leaves share one, and a
// hash meets one only by the chance of a collision.
std::uint32_t Normalizer::seal_leaf(std::string_view payload) {
    Node& node = nodes_.back();
    node.first = static_cast<std::uint32_t>(kids_.size());
    const std::size_t n = payload.size();
    node.key.low = word_of(payload.data(), std::min<std::size_t>(n, 8));
    node.key.high = n | std::uint64_t{static_cast<std::uint8_t>(node.kind)} << 8 |
                    (n > 8 ? word_of(payload.data() + 8, n - 8) << 16 : 0);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t Normalizer::seal(std::string_view payload, std::span<const std::uint32_t> children,
                               std::span<const CanonicalKeyword> keywords) {
    if (children.empty() && keywords.empty() && payload.size() <= SPELLED_KEY) return seal_leaf(payload);
    Node& node = nodes_.back();
    node.first = static_cast<std::uint32_t>(kids_.size());
    node.count = static_cast<std::uint32_t>(children.size());
    for (std::uint32_t child : children) kids_.push_back(child);  // a few: no call to copy them

    // The words hashed: a header (kind, operator, length of the payload), the payload, each
    // keyword argument (a word of the two lengths, its name, its value as printed), and the
    // children's hashes; counted first, then written in place.
    std::size_t words = 1 + words_of(payload.size()) + 2 * children.size();
    for (const CanonicalKeyword& k : keywords) words += 1 + words_of(k.name.size()) + words_of(k.spelling.size);
    std::uint64_t local[32];  // room for nearly every node's words
    HashInput in(hash_room(words, local));
    in.header(static_cast<unsigned>(node.kind), node.op, payload.size());
    in.text(payload);
    for (const CanonicalKeyword& k : keywords) {
        in.word(k.name.size() | std::uint64_t{k.spelling.size} << 32);
        in.text(k.name);
        in.text(text_of(k.spelling));
    }
    std::uint64_t size = 1;
    for (std::uint32_t child : children) {
        in.hash(nodes_[child].key);
        size += nodes_[child].size;
    }
    node.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
    in.hash_into(node.key);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

Spelling Normalizer::spelling(const Constant& c, bool keyword) {
    const std::size_t begin = spellings_.size();
    spell(spellings_, c, keyword);
    return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(spellings_.size() - begin)};
}

std::uint32_t Normalizer::make_constant(const Constant* value) {
    const CanonicalConstant& c = constants_.emplace_back(value, spelling(*value, false));
    add(ExprKind::Constant).payload = static_cast<std::uint32_t>(constants_.size() - 1);
    return seal_any_leaf(text_of(c.spelling));
}

std::uint32_t Normalizer::make_ref(std::uint32_t binding) {
    Node& node = add(ExprKind::Variable);
    node.ref = true;
    node.payload = binding;
    // Hashed as the value it stands for, under a kind of its own.
    std::uint64_t words[3];
    HashInput in(words);
    in.header(8, 0, 0);
    in.hash(nodes_[bindings_[binding].root].key);
    in.hash_into(node.key);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// A folded number: a constant, under a minus sign when negative, since in an expression a sign
// is a prefix operator. NONE when the literal would not read back as exactly `v`.
std::uint32_t Normalizer::make_number(double v) {
    if (!std::isfinite(v)) return NONE;
    const double magnitude = std::fabs(v);
    std::string text;
    if (magnitude == std::trunc(magnitude) && magnitude < 9007199254740992.0) {
        text = std::to_string(static_cast<std::uint64_t>(magnitude));
    } else {
        render_float(text, magnitude);
    }
    Constant c = Constant::from(text);
    const auto back = exact_value(c);
    if (!back || *back != static_cast<long double>(magnitude)) return NONE;
    made_.push_back(std::make_unique<Constant>(std::move(c)));
    const std::uint32_t constant = make_constant(made_.back().get());
    if (v >= 0 || magnitude == 0) return constant;
    add(ExprKind::Unary, static_cast<std::uint8_t>(UnaryOp::Negative));
    return seal({}, std::span(&constant, 1));
}

bool Normalizer::less(std::uint32_t a, std::uint32_t b) const {
    const Node &x = nodes_[a], &y = nodes_[b];
    if (x.size != y.size) return x.size < y.size;
    if (kind_rank(x) != kind_rank(y)) return kind_rank(x) < kind_rank(y);
    if (x.kind == ExprKind::Constant && !x.ref) {
        const int c = text_of(constants_[x.payload].spelling).compare(text_of(constants_[y.payload].spelling));
        if (c != 0) return c < 0;
    } else if (!x.ref && x.name != y.name) {
        return x.name < y.name;
    }
    if (x.op != y.op) return x.op < y.op;
    return x.key < y.key;
}

void Normalizer::sort_operands(std::vector<std::uint32_t>& operands) {
    const auto by_order = [this](std::uint32_t a, std::uint32_t b) { return less(a, b); };
    if (std::is_sorted(operands.begin(), operands.end(), by_order)) return;
    stable_sort(operands);
    applied_.set(SortOperands);
}

// A stable sort by `less`: insertion for the few operands of a typical call or chain, which
// std::stable_sort would give a buffer of their own.
void Normalizer::stable_sort(std::vector<std::uint32_t>& operands) const {
    const auto by_order = [this](std::uint32_t a, std::uint32_t b) { return less(a, b); };
    if (operands.size() > 16) {
        std::stable_sort(operands.begin(), operands.end(), by_order);
        return;
    }
    for (std::size_t i = 1; i < operands.size(); ++i) {
        const std::uint32_t item = operands[i];
        std::size_t j = i;
        for (; j > 0 && less(item, operands[j - 1]); --j) operands[j] = operands[j - 1];
        operands[j] = item;
    }
}

std::optional<ValueKind> Normalizer::kind_of(std::uint32_t id) const {
    const Node& n = nodes_[id];
    if (n.ref) return std::nullopt;
    switch (n.kind) {
        case ExprKind::Ternary:
        case ExprKind::Binary:
        case ExprKind::Unary: return ValueKind(ValueKind::Kind::Matrix);
        case ExprKind::Operation:
            if (n.callee) return n.callee->result;
            return std::nullopt;
        case ExprKind::Constant: return ValueKind(*constants_[n.payload].value);
        default: return std::nullopt;
    }
}

// Whether a node may replace an operator expression (whose kind is Matrix) wherever that stood.
bool Normalizer::fits_matrix(std::uint32_t id) const {
    const auto kind = kind_of(id);
    return !kind || ValueKind::fit(ValueKind::Kind::Matrix, *kind);
}

// The value of a numeric literal, or of one under a minus sign; small enough that double
// arithmetic on it is exact where it is integral.
std::optional<double> Normalizer::number(std::uint32_t id) const {
    const Node* n = &nodes_[id];
    double sign = 1;
    if (n->kind == ExprKind::Unary && static_cast<UnaryOp>(n->op) == UnaryOp::Negative) {
        n = &nodes_[kids_[n->first]];
        sign = -1;
    }
    if (n->kind != ExprKind::Constant || n->ref) return std::nullopt;
    const auto v = exact_value(*constants_[n->payload].value);
    if (!v || !std::isfinite(static_cast<double>(*v)) || std::fabs(*v) > 9007199254740992.0L) return std::nullopt;
    return sign * static_cast<double>(*v);
}

// Whether a node prints without parentheses in `context`.
bool Normalizer::bare(std::uint32_t id, Context context) const {
    const Node& n = nodes_[id];
    if (context.full() || n.ref) return true;
    switch (n.kind) {
        case ExprKind::Ternary: return false;
        case ExprKind::Binary: return power(static_cast<BinaryOp>(n.op)) >= context.min;
        case ExprKind::Unary: return context.tail();  // a prefix operator takes in every operator after it
        default: return true;
    }
}

// A group written in the alpha is redundant when what it holds would print bare in its place.
void Normalizer::check_group(Expr child, Context context) {
    if (child.kind() != ExprKind::Group) return;
    const Expr inner = child.expr();
    bool needed = false;
    if (out_[child.ungrouped().id()] == ABSORBED) {
        needed = false;  // a chain flattened into its parent
    } else if (!context.full()) {
        switch (inner.kind()) {
            case ExprKind::Ternary: needed = true; break;
            case ExprKind::Binary: needed = power(inner.binary_op()) < context.min; break;
            case ExprKind::Unary: needed = !context.tail(); break;
            default: break;
        }
    } else {
        // `f((a == b))`: an argument may not begin with a name and `=`.
        needed = inner.kind() == ExprKind::Binary && inner.binary_op() == BinaryOp::Equal;
    }
    if (!needed) applied_.set(DropParentheses);
}

void Normalizer::check_groups(Expr e) {
    switch (e.kind()) {
        case ExprKind::Ternary:
            check_group(e.cond(), operand(0, true));
            check_group(e.then_branch(), FULL);
            check_group(e.else_branch(), FULL);
            break;
        case ExprKind::Binary: {
            const int p = power(e.binary_op());
            check_group(e.left(), operand(p, false));
            check_group(e.right(), operand(p + 1, false));
            break;
        }
        case ExprKind::Unary: check_group(e.expr(), operand(0, true)); break;
        case ExprKind::Operation:
            for (std::size_t i = 0; i < e.arg_count(); ++i) check_group(e.arg(i), FULL);
            break;
        default: break;
    }
}

std::uint32_t Normalizer::build(NodeId root) {
    const NodeId first = root + 1 - (*tree_)[root].subtree_size();
    if (level_ >= 2) {
        // A chain node whose parent (through parentheses) is the same chain operator is gathered by
        // that parent, so a chain of any length is walked once.
        for (NodeId id = first; id <= root; ++id) {
            const Expr e = (*tree_)[id];
            if (e.kind() != ExprKind::Binary || !chains(e.binary_op())) continue;
            for (Expr side : {e.left().ungrouped(), e.right().ungrouped()}) {
                if (side.kind() == ExprKind::Binary && side.binary_op() == e.binary_op()) out_[side.id()] = ABSORBED;
            }
        }
    }
    // Groups come before their parents: until one is seen, no node has one to check.
    bool grouped = false;
    for (NodeId id = first; id <= root; ++id) {
        const Expr e = (*tree_)[id];
        grouped |= e.kind() == ExprKind::Group;
        if (out_[id] != ABSORBED) out_[id] = e.kind() == ExprKind::Group ? out_[e.expr().id()] : build_node(e);
        if (grouped && !applied_[DropParentheses]) check_groups(e);
    }
    if (grouped) check_group((*tree_)[root], FULL);
    return out_[root];
}

std::uint32_t Normalizer::build_node(Expr e) {
    switch (e.kind()) {
        case ExprKind::Variable:
            if (bound_ && ref_of_[e.id()] >= 0) {
                const auto b = static_cast<std::uint32_t>(ref_of_[e.id()]);
                return bindings_[b].kept ? make_ref(b) : bindings_[b].root;
            }
            [[fallthrough]];
        case ExprKind::Placeholder:
            add(e.kind()).name = e.name();
            return seal_any_leaf(e.name());
        case ExprKind::Constant: return make_constant(&e.constant());
        case ExprKind::Unary: return build_unary(e);
        case ExprKind::Binary: return build_binary(e);
        case ExprKind::Ternary: {
            const std::uint32_t children[] = {out_[e.cond().id()], out_[e.then_branch().id()],
                                              out_[e.else_branch().id()]};
            add(ExprKind::Ternary);
            return seal({}, children);
        }
        case ExprKind::Operation: return build_operation(e);
        case ExprKind::Group: break;
    }
    return out_[e.expr().id()];
}

std::uint32_t Normalizer::build_unary(Expr e) {
    const std::uint32_t operand_id = out_[e.expr().id()];
    const Node& inner = nodes_[operand_id];
    if (level_ >= 3) {
        if (e.unary_op() == UnaryOp::Positive && fits_matrix(operand_id)) {
            applied_.set(DropUnaryPlus);
            return operand_id;
        }
        if (e.unary_op() == UnaryOp::Negative && inner.kind == ExprKind::Unary && !inner.ref &&
            static_cast<UnaryOp>(inner.op) == UnaryOp::Negative && fits_matrix(kids_[inner.first])) {
            applied_.set(DropDoubleNegation);
            return kids_[inner.first];
        }
    }
    add(ExprKind::Unary, static_cast<std::uint8_t>(e.unary_op()));
    return seal({}, std::span(&operand_id, 1));
}

std::uint32_t Normalizer::build_binary(Expr e) {
    BinaryOp op = e.binary_op();
    if (level_ >= 2 && chains(op)) return build_chain(e);
    std::uint32_t left = out_[e.left().id()], right = out_[e.right().id()];
    if (level_ >= 2 && (op == BinaryOp::Greater || op == BinaryOp::GreaterEqual)) {
        op = op == BinaryOp::Greater ? BinaryOp::Less : BinaryOp::LessEqual;
        std::swap(left, right);
        applied_.set(FlipComparison);
    }
    if (level_ >= 2 && symmetric(op) && less(right, left)) {
        std::swap(left, right);
        applied_.set(SortOperands);
    }
    if (level_ >= 3 && (op == BinaryOp::Subtract || op == BinaryOp::Divide)) {
        if (const std::uint32_t folded = fold_pair(op, left, right); folded != NONE) return folded;
    }
    const std::uint32_t children[] = {left, right};
    add(ExprKind::Binary, static_cast<std::uint8_t>(op));
    return seal({}, children);
}

// One chain of `+`, `*`, `&&` or `||`: every operand, however the chain was bracketed, sorted.
std::uint32_t Normalizer::build_chain(Expr e) {
    const BinaryOp op = e.binary_op();
    std::vector<std::uint32_t>& operands = operands_;
    std::vector<NodeId>& stack = walk_;
    operands.clear();
    stack.assign(1, e.id());
    while (!stack.empty()) {
        const Expr x = (*tree_)[stack.back()];
        stack.pop_back();
        if (x.kind() == ExprKind::Group) {
            stack.push_back(x.expr().id());
        } else if (x.kind() == ExprKind::Binary && x.binary_op() == op && (x.id() == e.id() || out_[x.id()] == ABSORBED)) {
            const Expr right = x.right().ungrouped();
            if (right.kind() == ExprKind::Binary && right.binary_op() == op) applied_.set(Flatten);
            stack.push_back(x.right().id());
            stack.push_back(x.left().id());
        } else {
            const std::uint32_t o = out_[x.id()];
            const Node& n = nodes_[o];
            if (n.kind == ExprKind::Binary && !n.ref && static_cast<BinaryOp>(n.op) == op) {
                // An operand that became such a chain joins this one: an inlined assignment, or at
                // level 3 a chain that lost the `--` or `+` in front of it.
                operands.insert(operands.end(), kids_.begin() + n.first, kids_.begin() + n.first + n.count);
                applied_.set(Flatten);
            } else {
                operands.push_back(o);
            }
        }
    }
    sort_operands(operands);
    if (level_ >= 3 && (op == BinaryOp::Add || op == BinaryOp::Multiply)) {
        fold_chain(op, operands);
        if (operands.size() == 1) return operands[0];
    }
    add(ExprKind::Binary, static_cast<std::uint8_t>(op));
    return seal({}, operands);
}

// Level 3, apart from the common levels' code: `a - b` or `a / b` of two numbers, folded; NONE
// when they are not numbers or the result has no literal that reads back as it.
std::uint32_t Normalizer::fold_pair(BinaryOp op, std::uint32_t left, std::uint32_t right) {
    const auto a = number(left), b = number(right);
    if (!a || !b) return NONE;
    const std::uint32_t folded = make_number(op == BinaryOp::Subtract ? *a - *b : *a / *b);
    if (folded != NONE) applied_.set(FoldConstants);
    return folded;
}

// Level 3: the numbers among a sorted `+` or `*` chain's operands folded into one, and an
// identity left over (`x + 0`, `x * 1`) dropped.
void Normalizer::fold_chain(BinaryOp op, std::vector<std::uint32_t>& operands) {
    const double identity = op == BinaryOp::Add ? 0 : 1;
    std::vector<std::uint32_t>& rest = rest_;
    rest.clear();
    double value = identity;
    std::size_t numbers = 0;
    std::uint32_t single = NONE;
    for (std::uint32_t o : operands) {
        if (const auto v = number(o)) {
            value = op == BinaryOp::Add ? value + *v : value * *v;
            ++numbers;
            single = o;
        } else {
            rest.push_back(o);
        }
    }
    std::uint32_t folded = numbers == 1 ? single : numbers > 1 ? make_number(value) : NONE;
    if (numbers > 1 && folded != NONE) applied_.set(FoldConstants);
    if (numbers > 0 && folded != NONE) {
        if (value == identity && !rest.empty() && (rest.size() > 1 || fits_matrix(rest[0]))) {
            applied_.set(op == BinaryOp::Add ? DropAddZero : DropMultiplyByOne);
        } else {
            rest.push_back(folded);
        }
        operands.swap(rest);
        stable_sort(operands);
    }
}

std::uint32_t Normalizer::build_operation(Expr e) {
    const Operator* op = operator_of(e);
    std::vector<std::uint32_t>& args = operands_;
    args.resize(e.arg_count());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Expr arg = e.arg(i);
        args[i] = out_[arg.id()];
        const ValueKind* expected = op ? op->expected_kind(i) : nullptr;
        if (expected && inlined(arg.id())) {
            const auto kind = kind_of(args[i]);
            if (kind && !ValueKind::fit(*expected, *kind)) args[i] = keep_binding(arg.id());
        }
    }
    if (level_ >= 2 && op && op->commutative) sort_operands(args);

    const auto kw_first = static_cast<std::uint32_t>(kwargs_.size());
    if (const auto given = e.kw_args(); !given.empty()) add_keywords(given, op);
    Node& node = add(ExprKind::Operation);
    node.name = e.name();
    node.callee = op;
    node.kw_first = kw_first;
    node.kw_count = static_cast<std::uint32_t>(kwargs_.size() - kw_first);
    return seal(node.name, args, std::span(kwargs_).subspan(kw_first));
}

// The keyword arguments of a call as printed: in declaration order, those given their default
// left out; with no declaration to follow, in name order.
void Normalizer::add_keywords(std::span<const KwArg> given, const Operator* op) {
    const std::size_t first = kwargs_.size();
    if (op) {
        std::size_t last = 0;
        for (const ParamSpec& param : op->kw_params) {
            const auto it = std::find_if(given.begin(), given.end(), [&](const KwArg& k) { return k.name == param.name; });
            if (it == given.end()) continue;
            const auto at = static_cast<std::size_t>(it - given.begin());
            if (at < last) applied_.set(KeywordOrder);
            last = at;
            if (param.default_value && same_value(it->value, *param.default_value)) {
                applied_.set(DropDefaultKeyword);
                continue;
            }
            kwargs_.push_back({param.name, spelling(it->value, true)});
        }
    } else {
        for (const KwArg& k : given) kwargs_.push_back({k.name, spelling(k.value, true)});
        const auto begin = kwargs_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto by_name = [](const CanonicalKeyword& a, const CanonicalKeyword& b) { return a.name < b.name; };
        if (!std::is_sorted(begin, kwargs_.end(), by_name)) {
            std::sort(begin, kwargs_.end(), by_name);
            applied_.set(KeywordOrder);
        }
    }
}

// ---- naming and printing -----------------------------------------------------------------------

// Kept assignments are printed in the order a left-to-right reading of the signal first reaches
// them, each after the assignments its own value reads, and named v0, v1, ... in that order,
// skipping the names of the alpha's data fields.
void Normalizer::name_bindings() {
    const auto assignments = alpha_->assignments();
    bool any_inlined = false, any_kept = false;
    for (const Binding& b : bindings_) {
        any_inlined |= b.uses == 1 && !b.kept;
        any_kept |= b.kept;
    }
    if (any_inlined) applied_.set(InlineSingleUse);
    if (!any_kept) return;  // every assignment inlined or dropped: nothing to order or name

    std::vector<std::uint8_t>& seen = seen_;
    seen.assign(bindings_.size(), 0);
    constexpr std::uint32_t EMIT = 1u << 31;
    std::vector<std::uint32_t>& stack = stack_;
    stack.assign(1, out_[alpha_->signal().id()]);
    while (!stack.empty()) {
        const std::uint32_t item = stack.back();
        stack.pop_back();
        if (item & EMIT) {
            order_.push_back(item & ~EMIT);
            continue;
        }
        const Node& n = nodes_[item];
        if (n.ref) {
            if (!seen[n.payload]) {
                seen[n.payload] = 1;
                stack.push_back(n.payload | EMIT);
                stack.push_back(bindings_[n.payload].root);
            }
            continue;
        }
        for (std::uint32_t i = n.count; i-- > 0;) stack.push_back(kids_[n.first + i]);
    }

    // The data fields read by live code that a new name could meet: those spelled `v` and digits.
    std::vector<std::string_view>& fields = names_;
    fields.clear();
    for (std::size_t i = 0; i <= assignments.size(); ++i) {
        if (i < assignments.size() && bindings_[i].uses == 0) continue;
        const NodeId root = i < assignments.size() ? assignments[i].value : alpha_->signal().id();
        for (NodeId id = root + 1 - (*tree_)[root].subtree_size(); id <= root; ++id) {
            if ((*tree_)[id].kind() != ExprKind::Variable || ref_of_[id] >= 0) continue;
            const std::string_view name = (*tree_)[id].name();
            if (name.size() > 1 && name[0] == 'v' &&
                std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                fields.push_back(name);
            }
        }
    }
    std::sort(fields.begin(), fields.end());
    std::size_t next = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
        std::string name;
        do {
            name.assign(1, 'v');
            name += std::to_string(next++);
        } while (std::binary_search(fields.begin(), fields.end(), std::string_view(name)));
        if (name != assignments[order_[k]].variable || (k > 0 && order_[k] < order_[k - 1])) {
            applied_.set(RenameVariables);
        }
        bindings_[order_[k]].name = std::move(name);
    }
}

// Whether a positional argument's text begins with a name and `=`, which the grammar reads as a
// keyword argument: `f(a == b)` must be written `f((a == b))`.
bool reads_as_keyword(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    if (text.empty() || !letter(text[0])) return false;
    while (i < text.size() && (letter(text[i]) || digit(text[i]) || text[i] == '_')) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    return i < text.size() && text[i] == '=';
}

void Normalizer::print(NormalForm& result, std::uint32_t signal) {
    TextWriter out(result.text);
    for (std::uint32_t a : order_) {
        out.put(kept_name(a));
        out.put(" = ");
        print_tree(result, out, kept_root(a));
        out.put("; ");
    }
    print_tree(result, out, signal);
    out.finish();
}

// Prints a tree with an explicit stack of the nodes under way, however deep it is. A leaf is
// printed where it is met, without a frame.
void Normalizer::print_tree(NormalForm& result, TextWriter& out, std::uint32_t root) {
    std::vector<PrintFrame>& frames = frames_;
    frames.clear();
    open(result, out, root, FULL, false);
    while (!frames.empty()) {
        PrintFrame& f = frames.back();
        const Node& n = nodes_[f.id];
        if (f.next == n.count) {
            const PrintFrame done = f;
            frames.pop_back();
            close(result, out, done);
            continue;
        }
        const std::uint32_t i = f.next++;
        const std::uint32_t child = kids_[n.first + i];
        Context context = FULL;
        bool argument = false;
        switch (n.kind) {
            case ExprKind::Unary: context = operand(0, true); break;
            case ExprKind::Binary: {
                const auto op = static_cast<BinaryOp>(n.op);
                const int p = power(op);
                if (i == 0) {
                    context = operand(p, false);
                } else {
                    out.put(infix(op));
                    context = operand(p + 1, i + 1 == n.count && f.context.tail());
                }
                break;
            }
            case ExprKind::Ternary:
                if (i == 0) context = operand(0, true);
                if (i > 0) out.put(i == 1 ? " ? " : " : ");
                break;
            default: {  // a call
                if (i > 0) out.put(", ");
                // Only an operator expression can begin with a name and `=`.
                const Node& arg = nodes_[child];
                argument = !arg.ref && (arg.kind == ExprKind::Binary || arg.kind == ExprKind::Ternary);
                break;
            }
        }
        open(result, out, child, context, argument);  // may push a frame: `f` is not used after
    }
}

// Begins node `id`'s text: a leaf whole, any other node up to its first child, on a new frame.
inline void Normalizer::open(NormalForm& result, TextWriter& out, std::uint32_t id, Context context, bool argument) {
    const Node& n = nodes_[id];
    if (n.count == 0 && n.kind != ExprKind::Operation) {  // a leaf: printed bare, never read as a keyword
        const auto start = static_cast<std::uint32_t>(out.size());
        out.put(n.ref                            ? std::string_view(bindings_[n.payload].name)
                : n.kind == ExprKind::Constant ? text_of(constants_[n.payload].spelling)
                                               : n.name);
        if (with_subtrees_) result.subtrees.push_back({n.key, n.size, start, static_cast<std::uint32_t>(out.size())});
        return;
    }
    PrintFrame& f = frames_.emplace_back(id, 0, 0, context, false, argument);
    if (!bare(id, context)) {
        out.put('(');
        f.enclosed = true;
        f.context = FULL;
    }
    f.start = static_cast<std::uint32_t>(out.size());
    if (n.kind == ExprKind::Unary) {
        out.put(prefix(static_cast<UnaryOp>(n.op)));
    } else if (n.kind == ExprKind::Operation) {
        out.put(n.name);
        out.put('(');
    }
}

// Ends the text of a node that has a frame: a call's keyword arguments and parenthesis, the
// subtree's entry, the parentheses an argument or the context asks for.
void Normalizer::close(NormalForm& result, TextWriter& out, const PrintFrame& frame) {
    const Node& n = nodes_[frame.id];
    if (n.kind == ExprKind::Operation) {
        for (std::uint32_t i = 0; i < n.kw_count; ++i) {
            const CanonicalKeyword& k = kwargs_[n.kw_first + i];
            out.put(", ");
            out.put(k.name);
            out.put('=');
            out.put(text_of(k.spelling));
        }
        out.put(')');
    }
    if (with_subtrees_) result.subtrees.push_back({n.key, n.size, frame.start, static_cast<std::uint32_t>(out.size())});
    if (frame.argument && reads_as_keyword(out.since(frame.start))) {
        out.enclose(frame.start);
        for (CanonicalSubtree& s : result.subtrees) {
            if (s.begin >= frame.start) ++s.begin, ++s.end;
        }
    }
    if (frame.enclosed) out.put(')');
}

// Builds the canonical tree of the whole alpha. Returns the signal's node; `order_` lists the
// assignments kept, in printing order.
std::uint32_t Normalizer::build_alpha() {
    const auto assignments = alpha_->assignments();
    out_.assign(tree_->size(), NONE);
    nodes_.reserve(tree_->size());
    kids_.reserve(tree_->size());
    analyse_bindings();

    if (bound_) {
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            if (bindings_[i].uses > 0) bindings_[i].root = build(assignments[i].value);
        }
    } else {
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            assignment_roots_.push_back(build(assignments[i].value));
            order_.push_back(static_cast<std::uint32_t>(i));
        }
    }
    std::uint32_t signal = build(alpha_->signal().id());
    if (bound_) {
        // A grouping or a string read through a variable may be the signal; written in its place
        // it would not be accepted.
        if (inlined(alpha_->signal().id())) {
            const auto kind = kind_of(signal);
            if (kind && !ValueKind::fit(ValueKind::Kind::Matrix, *kind)) signal = keep_binding(alpha_->signal().id());
        }
        out_[alpha_->signal().id()] = signal;
        name_bindings();
    }
    return signal;
}

// The fingerprint: a hash of each kept assignment's name and value, then of the signal.
Hash128 Normalizer::fingerprint(std::uint32_t signal) {
    std::size_t words = 2;
    for (std::uint32_t a : order_) words += 3 + words_of(kept_name(a).size());
    std::uint64_t local[32];  // room for the words of most alphas
    HashInput in(hash_room(words, local));
    for (std::uint32_t a : order_) {
        in.word(kept_name(a).size());
        in.text(kept_name(a));
        in.hash(nodes_[kept_root(a)].key);
    }
    in.hash(nodes_[signal].key);
    Hash128 h;
    in.hash_into(h);
    return h;
}

void Normalizer::run(NormalForm& result) {
    const std::uint32_t signal = build_alpha();
    result.text.clear();
    result.rewrites.clear();
    result.subtrees.clear();
    print(result, signal);
    result.fingerprint = fingerprint(signal);
    for (unsigned long rest = applied_.to_ulong(); rest != 0; rest &= rest - 1) {
        result.rewrites.push_back(REWRITE_NAMES[static_cast<std::size_t>(std::countr_zero(rest))]);
    }
}

Hash128 Normalizer::fingerprint() {
    return fingerprint(build_alpha());
}

void Normalizer::start(const Alpha& alpha, int level, bool with_subtrees) {
    alpha_ = &alpha;
    tree_ = &alpha.tree();
    level_ = std::clamp(level, 0, MAX_NORMAL_LEVEL);
    with_subtrees_ = with_subtrees;
    bound_ = false;
    applied_.reset();
    nodes_.clear(), kids_.clear(), constants_.clear(), made_.clear(), kwargs_.clear(), out_.clear();
    spellings_.clear(), ref_of_.clear(), bindings_.clear(), assignment_roots_.clear(), order_.clear();
    operands_.clear(), rest_.clear(), stack_.clear(), walk_.clear(), names_.clear(), latest_.clear();
    seen_.clear(), frames_.clear();
}

// What a thread keeps between calls: its normalizer, and the form normalize_reusing fills. A
// huge alpha's tables are given back after it, and its text (which the caller reads until then)
// at the thread's next call.
struct ThreadTables {
    Normalizer normalizer;
    NormalForm form;

    static constexpr std::size_t KEPT_TEXT = std::size_t{1} << 16;  // bytes of canonical text

    Normalizer& start(const Alpha& alpha, int level, bool with_subtrees) {
        normalizer.start(alpha, level, with_subtrees);
        return normalizer;
    }
    void finish() {
        if (normalizer.holds_much()) normalizer = Normalizer();
    }
};

// The calling thread's tables. The thread keeps a plain pointer, found with one look-up of its
// thread-local storage; the tables themselves are made on the thread's first call and freed when
// it ends.
ThreadTables& thread_tables() {
    thread_local constinit ThreadTables* tables = nullptr;
    if (tables == nullptr) [[unlikely]] {
        thread_local std::unique_ptr<ThreadTables> owner = std::make_unique<ThreadTables>();
        tables = owner.get();
    }
    return *tables;
}

}  // namespace

NormalForm normalize(const Alpha& alpha, int level, bool with_subtrees) {
    NormalForm form;
    ThreadTables& tables = thread_tables();
    tables.start(alpha, level, with_subtrees).run(form);
    tables.finish();
    return form;
}

const NormalForm& normalize_reusing(const Alpha& alpha, int level) {
    ThreadTables& tables = thread_tables();
    if (tables.form.text.capacity() > ThreadTables::KEPT_TEXT) tables.form = NormalForm();
    tables.start(alpha, level, false).run(tables.form);
    tables.finish();
    return tables.form;
}

Hash128 fingerprint(const Alpha& alpha, int level) {
    ThreadTables& tables = thread_tables();
    const Hash128 h = tables.start(alpha, level, false).fingerprint();
    tables.finish();
    return h;
}

std::span<const std::string_view> rewrite_names() { return REWRITE_NAMES; }

SharedSubtree largest_shared_subtree(const Alpha& alpha, std::span<const Alpha* const> references, int level) {
    struct HashOf {
        std::size_t operator()(const Hash128& h) const { return static_cast<std::size_t>(h.low ^ h.high); }
    };
    std::unordered_map<Hash128, std::size_t, HashOf> known;
    for (std::size_t r = 0; r < references.size(); ++r) {
        for (const CanonicalSubtree& s : normalize(*references[r], level, true).subtrees) known.try_emplace(s.hash, r);
    }
    const NormalForm form = normalize(alpha, level, true);
    SharedSubtree best;
    for (const CanonicalSubtree& s : form.subtrees) {
        if (s.size <= best.size) continue;
        if (const auto it = known.find(s.hash); it != known.end()) {
            best.size = s.size;
            best.text = form.text.substr(s.begin, s.end - s.begin);
            best.reference = it->second;
        }
    }
    return best;
}

}  // namespace zephlar
