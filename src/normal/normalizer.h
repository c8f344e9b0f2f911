// The normalizer: the canonical tree of one alpha at a time, built bottom-up from the parsed tree,
// printed with minimal parentheses, hashed node by node.
//
// The parsed tree is stored in postorder, so one loop over an expression's node range sees every
// child before its parent: the canonical tree is built in that loop, each node hashed as it is
// made, and nothing here recurses, however deep the alpha. The canonical tree is a DAG only where
// a kept assignment is read more than once; such reads are `ref` leaves naming the assignment.
//
// Its work is spread by step: bindings.cpp (which reads resolve to which assignment, naming),
// build.cpp (the canonical tree), fold.cpp (level 3), print.cpp (text and fingerprint),
// normal.cpp (the thread's tables and the entry points).
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "normal/hash.h"
#include "normal/normal.h"
#include "normal/text_writer.h"
#include "operator/operator.h"

namespace zephlar::normal_form {

// ---- rewrites ------------------------------------------------------------------------------------

enum Rewrite : std::uint8_t {
#define ZEPHLAR_REWRITE(MEMBER, NAME) MEMBER,
#include "normal/rewrites.def"
    REWRITE_COUNT,
};

inline constexpr std::array<std::string_view, REWRITE_COUNT> REWRITE_NAMES = {
#define ZEPHLAR_REWRITE(MEMBER, NAME) NAME,
#include "normal/rewrites.def"
};

// ---- operators ---------------------------------------------------------------------------------

// What ast/operators.def says, read where printing and sorting need it.
inline int power(BinaryOp op) { return binding_power(op); }

// An infix operator as printed, a space either side: made from the table once, so that printing
// copies one piece.
struct PaddedInfix {
    char text[5];
    std::uint8_t size;
};
inline constexpr auto PADDED_INFIXES = [] {
    std::array<PaddedInfix, std::size(BINARY_OPS)> padded{};
    for (std::size_t i = 0; i < padded.size(); ++i) {
        const std::string_view t = BINARY_OPS[i].text;
        padded[i].text[0] = ' ';
        for (std::size_t k = 0; k < t.size(); ++k) padded[i].text[1 + k] = t[k];
        padded[i].text[1 + t.size()] = ' ';
        padded[i].size = static_cast<std::uint8_t>(t.size() + 2);
    }
    return padded;
}();

inline std::string_view infix(BinaryOp op) {
    const PaddedInfix& p = PADDED_INFIXES[static_cast<std::size_t>(op)];
    return {p.text, p.size};
}

inline std::string_view prefix(UnaryOp op) { return spelling(op); }

// Associative and commutative: chains of these are flattened and their operands sorted.
inline bool chains(BinaryOp op) { return associative(op) && commutative(op); }

// Commutative but not associative: `(a == b) == c` is not `a == (b == c)`, so only the two
// operands are ordered.
inline bool symmetric(BinaryOp op) { return commutative(op) && !associative(op); }

// ---- the canonical tree ------------------------------------------------------------------------

inline constexpr std::uint32_t NONE = UINT32_MAX;
inline constexpr std::size_t SPELLED_KEY = 14;  // bytes of payload a leaf's key holds as they are
inline constexpr std::uint32_t ABSORBED = UINT32_MAX - 1;  // a parsed chain node folded into its parent chain

struct CanonicalNode {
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
inline constexpr Context FULL{0, Context::FULL_FLAG | Context::TAIL_FLAG};
inline Context operand(int min, bool tail) { return {static_cast<std::int8_t>(min), tail ? Context::TAIL_FLAG : std::uint8_t{0}}; }

// Kind order for sorting: leaves before calls before operator expressions.
inline int kind_rank(const CanonicalNode& n) {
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
    std::uint32_t same = NONE;  // kept: the kept assignment its reads stand for, itself or one of equal value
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
    bool grew_past_kept_nodes() const { return std::max(nodes_.capacity(), out_.capacity()) > KEPT_NODES; }

private:

    // bindings
    void analyse_bindings();
    // A read of a single-use assignment, inlined.
    bool inlined(NodeId input) const {
        if (!bound_) return false;
        const Expr e = (*tree_)[input].ungrouped();
        if (e.kind() != ExprKind::Variable || ref_of_[e.id()] < 0) return false;
        return !bindings_[static_cast<std::size_t>(ref_of_[e.id()])].kept;
    }
    std::uint32_t keep_binding(NodeId input);
    void merge_kept(std::uint32_t b);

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

    CanonicalNode& add(ExprKind kind, std::uint8_t op = 0);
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
    std::vector<CanonicalNode> nodes_;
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
    std::vector<std::pair<Hash128, std::uint32_t>> kept_values_;  // by key: the first kept one of each value
    // Working lists of the steps; no step runs inside another.
    std::vector<std::uint32_t> operands_, rest_, stack_;
    std::vector<NodeId> walk_;
    std::vector<std::string_view> names_;
    std::vector<std::uint32_t> latest_;
    std::vector<std::uint8_t> seen_;
    std::vector<PrintFrame> frames_;
};

}  // namespace zephlar::normal_form
