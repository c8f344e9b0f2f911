// A small PEG machinery: matching state, combinators, rules, the flat parse tree and the recording
// of failed attempts that syntax errors are built from.
//
// A grammar is a set of rule types built from the combinators below. Each combinator matches in a
// compile-time `Context`: the grammar's skip sequence, whether the context is atomic (no implicit
// skipping, no nodes, no recording inside atomic rules) and whether failed attempts are recorded.
// A parse first matches with recording off; only when that fails does it match again with
// recording on, so success never pays for error reporting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <string_view>
#include <vector>

#include "peg/text.h"
#include "peg/stack.h"

namespace zephlar::peg {

// ---- The parse tree -----------------------------------------------------------------------------

// One node of the flat parse tree. Nodes are stored in preorder: a node's children follow it, and
// `next` is the index just past its subtree, so children are found by hopping from `next` to `next`.
struct ParseNode {
    std::uint32_t start;  // byte offset of the first character matched
    std::uint32_t end;    // byte offset just past the last character matched
    std::uint32_t next;   // index of the node after this node's subtree
    std::uint8_t rule;    // the rule that made the node
};
static_assert(sizeof(ParseNode) == 16,
              "parse tree nodes are pushed and dropped on every rule attempt: keep them small");

// Growable storage of nodes. Nodes are pushed and dropped on every rule attempt, so both stay
// inline, and growing never initialises room that is not used yet.
class NodeBuffer {
public:
    NodeBuffer() = default;
    NodeBuffer(NodeBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
    NodeBuffer& operator=(NodeBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    ParseNode& operator[](std::size_t i) { return data_[i]; }
    const ParseNode& operator[](std::size_t i) const { return data_[i]; }
    const ParseNode* begin() const { return data_.get(); }
    const ParseNode* end() const { return data_.get() + size_; }

    void push(const ParseNode& node) {
        if (size_ == capacity_) reserve(capacity_ * 2 + 64);
        data_[size_++] = node;
    }
    void truncate(std::size_t size) { size_ = size; }
    void clear() { size_ = 0; }
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        std::unique_ptr<ParseNode[]> grown(new ParseNode[capacity]);
        std::copy(begin(), end(), grown.get());
        data_ = std::move(grown);
        capacity_ = capacity;
    }

private:
    std::unique_ptr<ParseNode[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class ParseTree;

// A read-only handle on one node of a parse tree.
class NodeRef {
public:
    NodeRef(const ParseTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

    std::uint8_t rule() const;
    std::uint32_t start() const;
    std::uint32_t end() const;
    std::string_view text() const;

    class Children;
    Children children() const;
    NodeRef first_child() const { return NodeRef(tree_, index_ + 1); }

private:
    friend class ParseTree;
    const ParseTree* tree_;
    std::uint32_t index_;
};

class ParseTree {
public:
    std::string_view text;
    NodeBuffer nodes;

    NodeRef root() const { return NodeRef(this, 0); }
};

inline std::uint8_t NodeRef::rule() const { return tree_->nodes[index_].rule; }
inline std::uint32_t NodeRef::start() const { return tree_->nodes[index_].start; }
inline std::uint32_t NodeRef::end() const { return tree_->nodes[index_].end; }
inline std::string_view NodeRef::text() const { return tree_->text.substr(start(), end() - start()); }

class NodeRef::Children {
public:
    class iterator {
    public:
        using value_type = NodeRef;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const ParseTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
        NodeRef operator*() const { return NodeRef(tree_, index_); }
        iterator& operator++() {
            index_ = tree_->nodes[index_].next;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        const ParseTree* tree_ = nullptr;
        std::uint32_t index_ = 0;
    };

    Children(const ParseTree* tree, std::uint32_t first, std::uint32_t end) : begin_(tree, first), end_(tree, end) {}
    iterator begin() const { return begin_; }
    iterator end() const { return end_; }

private:
    iterator begin_, end_;
};

inline NodeRef::Children NodeRef::children() const {
    return Children(tree_, index_ + 1, tree_->nodes[index_].next);
}

// ---- Matching state ------------------------------------------------------------------------------

// A list of rule values, appended to and cut back on every recorded rule attempt.
class RuleList {
public:
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> rules() const { return {data_.data(), size_}; }
    void push(std::uint8_t rule) {
        if (size_ == data_.size()) grow();
        data_[size_++] = rule;
    }
    void cut(std::size_t size) { size_ = size; }

private:
    [[gnu::noinline]] void grow() { data_.resize(2 * size_ + 16); }

    std::vector<std::uint8_t> data_;
    std::size_t size_ = 0;
};

struct State {
    std::string_view text;
    std::size_t pos = 0;
    NodeBuffer nodes;
    int lookahead = 0;  // number of negative lookaheads being matched

    // Nesting: rules that nest count their depth (0 for the outermost), and past `max_depth`, or
    // when the thread's stack runs low (below `stack_floor`), the parse stops with `too_deep` set
    // at the position where the limit was crossed.
    std::size_t depth = 0;
    std::size_t max_depth = 0;
    const char* stack_floor = nullptr;
    bool too_deep = false;
    std::size_t too_deep_at = 0;     // where the refused level began
    std::size_t too_deep_level = 0;  // the level refused

    // Attempt recording, kept for the whole parse and never undone by backtracking: the furthest
    // position at which rules were attempted, and the rules that failed there (positive) or that
    // matched inside a negative lookahead there (negative).
    std::size_t attempt_pos = 0;
    RuleList positive;
    RuleList negative;

    char peek() const { return pos < text.size() ? text[pos] : '\0'; }
    bool at_end() const { return pos >= text.size(); }
};

// ---- Matching context ---------------------------------------------------------------------------

// The compile-time context of a match: the grammar's skip sequence, whether the context is atomic
// (no implicit skipping, no nodes, no recording), whether failed attempts are recorded, and
// whether nodes are made at all (a match that only tells whether and where a text fails needs
// none).
template <class Skip, bool Atomic, bool Record, bool Nodes = true>
struct Context {
    static constexpr bool atomic = Atomic;
    static constexpr bool record = Record;
    static constexpr bool nodes = Nodes;
    using as_atomic = Context<Skip, true, Record, Nodes>;

    // The skip sequence, matched between sequence elements and before further iterations of a
    // repetition outside atomic context.
    static void skip(State& s) {
        if constexpr (!Atomic) Skip::template match<as_atomic>(s);
    }
};

// ---- Terminals ------------------------------------------------------------------------------------

template <std::size_t N>
struct Text {
    char chars[N]{};
    constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: used as a literal
    constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
};

// "..." : a literal, byte for byte.
template <Text S>
struct Lit {
    template <class C>
    static bool match(State& s) {
        constexpr std::string_view lit = S.view();
        if (s.text.size() - s.pos < lit.size()) return false;
        const char* at = s.text.data() + s.pos;
        for (std::size_t i = 0; i < lit.size(); ++i) {
            if (at[i] != lit[i]) return false;
        }
        s.pos += lit.size();
        return true;
    }
};

// ^"..." : a literal compared ignoring ASCII letter case only.
template <Text S>
struct ILit {
    template <class C>
    static bool match(State& s) {
        constexpr std::string_view lit = S.view();
        if (s.text.size() - s.pos < lit.size()) return false;
        for (std::size_t i = 0; i < lit.size(); ++i) {
            if (lexical::ascii_lower(s.text[s.pos + i]) != lexical::ascii_lower(lit[i])) return false;
        }
        s.pos += lit.size();
        return true;
    }
};

// [lo-hi] : one character in an inclusive ASCII range.
template <char Lo, char Hi>
struct Range {
    template <class C>
    static bool match(State& s) {
        if (s.at_end()) return false;
        const char c = s.text[s.pos];
        if (c < Lo || c > Hi) return false;
        ++s.pos;
        return true;
    }
};

// ANY : one Unicode scalar value (1 to 4 bytes of UTF-8); fails only at the end of input.
struct Any {
    template <class C>
    static bool match(State& s) {
        if (s.at_end()) return false;
        s.pos = lexical::step_char(s.text, s.pos);
        return true;
    }
};

// SOI : succeeds only at position 0 and consumes nothing.
struct Soi {
    template <class C>
    static bool match(State& s) {
        return s.pos == 0;
    }
};

// End of input, consuming nothing (the body of the EOI rule).
struct EndOfInput {
    template <class C>
    static bool match(State& s) {
        return s.at_end();
    }
};

// ---- Combinators ----------------------------------------------------------------------------------

// a ~ b ~ ... : in order, with the skip sequence between consecutive elements outside atomic
// context. A failure returns to where the sequence began and drops the nodes made inside it.
template <class First, class... Rest>
struct Seq {
    template <class C>
    static bool match(State& s) {
        const std::size_t pos = s.pos;
        const std::size_t nodes = s.nodes.size();
        if (!First::template match<C>(s)) return false;
        const bool ok = (... && (C::skip(s), Rest::template match<C>(s)));
        if (!ok) {
            s.pos = pos;
            s.nodes.truncate(nodes);
        }
        return ok;
    }
};

// a | b | ... : the first alternative that matches wins.
template <class... Alternatives>
struct Choice {
    template <class C>
    static bool match(State& s) {
        return (... || Alternatives::template match<C>(s));
    }
};

// Further iterations of a repetition: each preceded by the skip sequence outside atomic context;
// when an iteration fails, its skip is undone with it. Repetition never gives an iteration back.
template <class X, class C>
inline void repeat(State& s) {
    for (;;) {
        const std::size_t pos = s.pos;
        C::skip(s);
        if (!X::template match<C>(s)) {
            s.pos = pos;
            return;
        }
    }
}

// x* : as often as it matches, possibly never.
template <class X>
struct Star {
    template <class C>
    static bool match(State& s) {
        if (X::template match<C>(s)) repeat<X, C>(s);
        return true;
    }
};

// x+ : at least once.
template <class X>
struct Plus {
    template <class C>
    static bool match(State& s) {
        if (!X::template match<C>(s)) return false;
        repeat<X, C>(s);
        return true;
    }
};

// x? : at most once.
template <class X>
struct Opt {
    template <class C>
    static bool match(State& s) {
        X::template match<C>(s);
        return true;
    }
};

// !x : succeeds, consuming nothing, exactly when x does not match here. Nothing matched inside
// makes a node.
template <class X>
struct Not {
    template <class C>
    static bool match(State& s) {
        const std::size_t pos = s.pos;
        const std::size_t nodes = s.nodes.size();
        ++s.lookahead;
        const bool matched = X::template match<C>(s);
        --s.lookahead;
        s.pos = pos;
        s.nodes.truncate(nodes);
        return !matched;
    }
};

// Whether a body is built of terminals only, so that it can never make a node. Rules count as
// non-terminal without looking into them, so the trait never recurses through the grammar.
// The base of every rule type.
struct RuleTag {};

template <class T>
struct is_terminal : std::bool_constant<!std::is_base_of_v<RuleTag, T>> {};
template <class... Ts>
struct is_terminal<Seq<Ts...>> : std::bool_constant<(is_terminal<Ts>::value && ...)> {};
template <class... Ts>
struct is_terminal<Choice<Ts...>> : std::bool_constant<(is_terminal<Ts>::value && ...)> {};
template <class X>
struct is_terminal<Star<X>> : is_terminal<X> {};
template <class X>
struct is_terminal<Plus<X>> : is_terminal<X> {};
template <class X>
struct is_terminal<Opt<X>> : is_terminal<X> {};
template <class X>
struct is_terminal<Not<X>> : is_terminal<X> {};

// ---- Rules ---------------------------------------------------------------------------------------

enum class Kind : std::uint8_t {
    Normal,  // makes a node; implicit skipping inside
    Atomic,  // makes a leaf node; its body is matched in atomic context
    Silent,  // never makes a node and is never recorded
};

// Records the outcome of a normal or atomic rule for syntax errors. Only attempts at the furthest
// starting position survive; a rule whose sub-rules left exactly one attempt there keeps that one,
// otherwise the rule replaces them by itself.
class AttemptRecorder {
public:
    explicit AttemptRecorder(const State& s)
        : start_(s.pos),
          at_furthest_(s.attempt_pos == s.pos),
          positive_(s.positive.size()),
          negative_(s.negative.size()) {}

    [[gnu::always_inline]] void finish(State& s, std::uint8_t rule, bool matched) const {
        const bool positive = !matched && s.lookahead == 0;
        const bool negative = matched && s.lookahead > 0;
        if (!positive && !negative) return;

        const std::size_t before = at_furthest_ ? positive_ + negative_ : 0;
        const std::size_t now = s.attempt_pos == start_ ? s.positive.size() + s.negative.size() : 0;
        if (now - before == 1) return;

        if (start_ == s.attempt_pos) {
            s.positive.cut(at_furthest_ ? positive_ : 0);
            s.negative.cut(at_furthest_ ? negative_ : 0);
        } else if (start_ > s.attempt_pos) {
            s.positive.cut(0);
            s.negative.cut(0);
            s.attempt_pos = start_;
        }
        if (start_ == s.attempt_pos) (positive ? s.positive : s.negative).push(rule);
    }

private:
    std::size_t start_;
    bool at_furthest_;
    std::size_t positive_, negative_;
};

// A rule: an identity (its enumeration value), a kind and a body. A node is made only in
// non-atomic context outside any lookahead; a failure leaves the position where the rule began.
template <auto Id, Kind K, class Body>
struct Rule : RuleTag {
    static constexpr auto id = Id;

    template <class C>
    static bool match(State& s) {
        // An atomic rule's body, and everything a rule matches in atomic context, is atomic.
        using BodyContext = std::conditional_t<K == Kind::Atomic, typename C::as_atomic, C>;
        if constexpr (K == Kind::Silent) {
            return Body::template match<BodyContext>(s);
        } else if constexpr (C::atomic) {
            const std::size_t start = s.pos;
            if (Body::template match<BodyContext>(s)) return true;
            s.pos = start;
            return false;
        } else if constexpr (C::record) {
            const AttemptRecorder recorder(s);
            const bool ok = match_with_node<BodyContext>(s);
            recorder.finish(s, static_cast<std::uint8_t>(Id), ok);
            return ok;
        } else {
            return match_with_node<BodyContext>(s);
        }
    }

private:
    template <class BodyContext>
    static bool match_with_node(State& s) {
        const std::size_t start = s.pos;
        if constexpr (!BodyContext::nodes) {
            if (Body::template match<BodyContext>(s)) return true;
            s.pos = start;
            return false;
        }
        // A body that can make no node of its own is matched first, and its node pushed only when
        // it matched: most attempts of such rules (the operators after every operand) fail.
        if constexpr (K == Kind::Atomic || is_terminal<Body>::value) {
            if (!Body::template match<BodyContext>(s)) {
                s.pos = start;
                return false;
            }
            if (s.lookahead == 0) {
                const auto next = static_cast<std::uint32_t>(s.nodes.size() + 1);
                s.nodes.push(ParseNode{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(s.pos), next,
                                       static_cast<std::uint8_t>(Id)});
            }
            return true;
        }
        if (s.lookahead > 0) {
            if (Body::template match<BodyContext>(s)) return true;
            s.pos = start;
            return false;
        }
        const auto index = static_cast<std::uint32_t>(s.nodes.size());
        s.nodes.push(ParseNode{static_cast<std::uint32_t>(start), 0, 0, static_cast<std::uint8_t>(Id)});
        if (Body::template match<BodyContext>(s)) {
            ParseNode& node = s.nodes[index];
            node.end = static_cast<std::uint32_t>(s.pos);
            node.next = static_cast<std::uint32_t>(s.nodes.size());
            return true;
        }
        s.nodes.truncate(index);
        s.pos = start;
        return false;
    }
};

// Wraps a rule whose matching recurses into itself through the text's nesting (parentheses, calls,
// conditionals): counts the depth, and past the state's limit, or when the stack runs low, stops
// the whole parse, which then unwinds quickly since every nested rule fails at once. The
// outermost match is level 0, so `max_depth` levels of nesting are allowed.
template <class R>
struct Nesting : RuleTag {
    template <class C>
    static bool match(State& s) {
        if (s.too_deep) return false;
        if (s.depth > s.max_depth || below(s.stack_floor)) {
            s.too_deep = true;
            s.too_deep_at = s.pos;
            s.too_deep_level = s.depth;
            return false;
        }
        ++s.depth;
        const bool ok = R::template match<C>(s);
        --s.depth;
        return ok;
    }
};

}  // namespace zephlar::peg
