#include "ast/inspect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/parser.h"

namespace zephlar {
namespace {

using Names = std::vector<std::string>;

// Builds trees from a compact prefix notation, so that a test reads like the alpha it stands for:
//   name        Variable            <w/>        Placeholder        #5     Constant of the literal "5"
//   [e]         Group               (+ a b)     Binary Add         (- a)  Unary Negative
//   (? c t e)   Ternary             (f a b ...) Operation f with positional arguments
// Nodes are appended in postorder, children first, as the tree requires.
class Sexpr {
public:
    explicit Sexpr(Tree& tree) : tree_(tree) {}

    NodeId build(std::string_view text) {
        text_ = text;
        pos_ = 0;
        return node();
    }

private:
    void skip() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }

    std::string_view atom() {
        skip();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != '(' && text_[pos_] != ')' &&
               text_[pos_] != '[' && text_[pos_] != ']') {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    NodeId node() {
        skip();
        if (text_[pos_] == '[') {
            ++pos_;
            const NodeId inner = node();
            skip();
            ++pos_;  // ']'
            return tree_.add_group(inner);
        }
        if (text_[pos_] == '(') {
            ++pos_;
            const std::string head(atom());
            std::vector<NodeId> args;
            for (skip(); text_[pos_] != ')'; skip()) args.push_back(node());
            ++pos_;  // ')'
            if (head == "+") return tree_.add_binary(BinaryOp::Add, args.at(0), args.at(1));
            if (head == "-") return tree_.add_unary(UnaryOp::Negative, args.at(0));
            if (head == "?") return tree_.add_ternary(args.at(0), args.at(1), args.at(2));
            return tree_.add_operation(head, args, {});
        }
        const std::string_view word = atom();
        if (word.front() == '#') return tree_.add_constant(Constant::from(word.substr(1)));
        if (word.front() == '<') return tree_.add_placeholder(word);
        return tree_.add_variable(word);
    }

    Tree& tree_;
    std::string_view text_;
    std::size_t pos_ = 0;
};

// An alpha of assignments (name, value) and a signal, all in prefix notation.
Alpha make_alpha(const std::vector<std::pair<std::string, std::string>>& assignments, std::string_view signal) {
    Tree tree;
    Sexpr builder(tree);
    std::vector<Alpha::Assignment> built;
    for (const auto& [name, value] : assignments) built.push_back({name, builder.build(value)});
    const NodeId root = builder.build(signal);
    return Alpha(std::move(tree), std::move(built), root);
}

std::string describe(const std::vector<std::pair<std::string, std::string>>& assignments, std::string_view signal) {
    std::string out;
    for (const auto& [name, value] : assignments) out += name + " = " + value + "; ";
    out += signal;
    return out;
}

TEST(AlphaFields, FreeNamesByExpectedKind) {
    struct Row {
        std::vector<std::pair<std::string, std::string>> assignments;
        std::string signal;
        AlphaFields fields;
    };
    const Row rows[] = {
        {{}, "close", {{"close"}, {}, {}}},
        {{{"x", "close"}}, "x", {{"close"}, {}, {}}},
        // Every assignment counts, wherever it stands, even around its own use.
        {{{"y", "x"}, {"x", "close"}}, "y", {{"close"}, {}, {}}},
        {{{"x", "(+ x #1)"}}, "x", {{}, {}, {}}},
        {{{"X", "close"}}, "x", {{"close", "x"}, {}, {}}},
        // First use decides the place in a list; a name can sit in several lists.
        {{}, "(+ (+ b a) (+ a b))", {{"b", "a"}, {}, {}}},
        {{}, "(+ (group_neutralize close sector) sector)", {{"close", "sector"}, {}, {"sector"}}},
        {{}, "(+ (group_rank x g) (vec_avg g))", {{"x"}, {"g"}, {"g"}}},
        {{}, "(group_cartesian_product a [b])", {{}, {}, {"a", "b"}}},
        // A constant-kind parameter files its argument under matrix.
        {{}, "(ts_mean close d)", {{"close", "d"}, {}, {}}},
        {{}, "(ts_step n)", {{"n"}, {}, {}}},
        // Groups pass the expected kind through; operands of operators reset it to matrix.
        {{}, "(vec_avg [v])", {{}, {"v"}, {}}},
        {{}, "(vec_avg [[v]])", {{}, {"v"}, {}}},
        {{}, "(vec_avg (+ a b))", {{"a", "b"}, {}, {}}},
        {{}, "(vec_sum [(+ a b)])", {{"a", "b"}, {}, {}}},
        {{}, "(densify (- g))", {{"g"}, {}, {}}},
        {{}, "(densify (? c a b))", {{"c", "a", "b"}, {}, {}}},
        {{}, "(densify (densify g))", {{}, {}, {"g"}}},
        // An unknown operator expects matrices; a surplus argument of a known one too.
        {{}, "(my_op g (densify h))", {{"g"}, {}, {"h"}}},
        {{}, "(densify g h)", {{"h"}, {}, {"g"}}},
        {{}, "(add a b c)", {{"a", "b", "c"}, {}, {}}},
        // Placeholders keep their delimiters and are never taken for assigned names.
        {{}, "<w/>", {{"<w/>"}, {}, {}}},
        {{{"w", "#1"}}, "(+ <w/> w)", {{"<w/>"}, {}, {}}},
        {{}, "(group_rank <x/> <g/>)", {{"<x/>"}, {}, {"<g/>"}}},
        // Constants are no names.
        {{{"a", "#'usa'"}}, "(ts_mean #3 #5)", {{}, {}, {}}},
        // Assignments come before the signal, in order.
        {{{"p", "(vec_avg u)"}, {"q", "(group_rank s k)"}}, "(+ (+ q p) k)", {{"s", "k"}, {"u"}, {"k"}}},
    };
    for (const Row& row : rows) {
        const Alpha alpha = make_alpha(row.assignments, row.signal);
        const AlphaFields fields = alpha.fields();
        const std::string input = describe(row.assignments, row.signal);
        EXPECT_EQ(fields.matrix, row.fields.matrix) << input;
        EXPECT_EQ(fields.vector, row.fields.vector) << input;
        EXPECT_EQ(fields.group, row.fields.group) << input;
    }
}

TEST(AlphaOperators, EveryCallOnceInOrderOfFirstCall) {
    struct Row {
        std::vector<std::pair<std::string, std::string>> assignments;
        std::string signal;
        Names operators;
    };
    const Row rows[] = {
        {{}, "close", {}},
        {{}, "(f (g x))", {"f", "g"}},
        {{}, "(+ (- (a x)) [(b (c y) (d z))])", {"a", "b", "c", "d"}},
        {{}, "(? (c x) (t x) (e x))", {"c", "t", "e"}},
        {{{"a", "(rank x)"}, {"b", "(ts_mean (rank a) #5)"}}, "(+ (f (g b)) (rank b))", {"rank", "ts_mean", "f", "g"}},
        {{{"x", "(unknown_one y)"}}, "(Rank (rank x))", {"unknown_one", "Rank", "rank"}},
    };
    for (const Row& row : rows) {
        const Alpha alpha = make_alpha(row.assignments, row.signal);
        EXPECT_EQ(alpha.operators(), row.operators) << describe(row.assignments, row.signal);
    }
}

// The same behaviour end to end, from the text of an alpha.
TEST(AlphaInspection, ParsedAlphas) {
    struct Row {
        std::string_view text;
        AlphaFields fields;
        Names operators;
    };
    const Row rows[] = {
        {"close", {{"close"}, {}, {}}, {}},
        {"x = close; x", {{"close"}, {}, {}}, {}},
        {"y = x; x = close; y", {{"close"}, {}, {}}, {}},
        {"x = x + 1; x", {{}, {}, {}}, {}},
        {"group_neutralize(close, sector) + sector", {{"close", "sector"}, {}, {"sector"}}, {"group_neutralize"}},
        {"ts_mean(close, d)", {{"close", "d"}, {}, {}}, {"ts_mean"}},
        {"vec_avg(v) + vec_sum(((w))) + v", {{"v"}, {"v", "w"}, {}}, {"vec_avg", "vec_sum"}},
        {"my_op(g, densify(h))", {{"g"}, {}, {"h"}}, {"my_op", "densify"}},
        {"<w/>", {{"<w/>"}, {}, {}}, {}},
        {"a = rank(x); b = ts_mean(rank(a), 5); f(g(b)) + rank(b)", {{"x"}, {}, {}}, {"rank", "ts_mean", "f", "g"}},
        {"c ? -p : q * bucket(rank(r), range='0,1,0.1')", {{"c", "p", "q", "r"}, {}, {}}, {"bucket", "rank"}},
    };
    for (const Row& row : rows) {
        const auto alpha = parse(row.text);
        ASSERT_TRUE(alpha.has_value()) << row.text << "\n" << alpha.error().display();
        EXPECT_EQ(alpha->fields(), row.fields) << row.text;
        EXPECT_EQ(alpha->operators(), row.operators) << row.text;
        const Alpha::Inventory both = alpha->inventory();
        EXPECT_EQ(both.fields, row.fields) << row.text;
        EXPECT_EQ(both.operators, row.operators) << row.text;
    }
}

TEST(CollectFields, AddsToExistingListsAndOperators) {
    Tree tree;
    const NodeId root = Sexpr(tree).build("(group_rank (+ a (f b)) [g])");
    AlphaFields fields{{"b", "z"}, {"v"}, {}};
    Names operators{"f"};
    collect_fields(tree[root], ValueKind::Kind::Matrix, AssignedNames({"z"}), fields, operators);
    EXPECT_EQ(fields.matrix, (Names{"b", "z", "a"}));
    EXPECT_EQ(fields.vector, (Names{"v"}));
    EXPECT_EQ(fields.group, (Names{"g"}));
    EXPECT_EQ(operators, (Names{"f", "group_rank"}));
}

TEST(CollectFields, ExpectedKindOfTheRootSelectsTheList) {
    struct Row {
        ValueKind::Kind expected;
        AlphaFields fields;
    };
    const Row rows[] = {
        {ValueKind::Kind::Matrix, {{"x", "<p/>"}, {}, {}}},
        {ValueKind::Kind::Vector, {{}, {"x", "<p/>"}, {}}},
        {ValueKind::Kind::Group, {{}, {}, {"x", "<p/>"}}},
        {ValueKind::Kind::Symbol, {{"x", "<p/>"}, {}, {}}},
        {ValueKind::Kind::Universe, {{"x", "<p/>"}, {}, {}}},
        {ValueKind::Kind::Constant, {{"x", "<p/>"}, {}, {}}},
    };
    Tree tree;
    Sexpr builder(tree);
    const NodeId x = builder.build("[x]");
    const NodeId p = builder.build("<p/>");
    for (const Row& row : rows) {
        AlphaFields fields;
        Names operators;
        // A placeholder is listed even when its text is among the assigned names.
        const AssignedNames assigned({"y", "<p/>"});
        collect_fields(tree[x], row.expected, assigned, fields, operators);
        collect_fields(tree[p], row.expected, assigned, fields, operators);
        EXPECT_EQ(fields, row.fields) << "expected kind " << static_cast<int>(row.expected);
        EXPECT_TRUE(operators.empty());
    }
}

TEST(CollectOperators, ListsUnknownNamesAndSkipsKnownOnes) {
    Tree tree;
    const NodeId root = Sexpr(tree).build("(+ (ts_mean (nope x) #3) (f (ts_mean y #2)))");
    Names operators{"f"};
    collect_operators(tree[root], operators);
    EXPECT_EQ(operators, (Names{"f", "ts_mean", "nope"}));
}

TEST(AddField, SelectsListAndSkipsDuplicates) {
    AlphaFields fields;
    const std::pair<ValueKind::Kind, std::string_view> adds[] = {
        {ValueKind::Kind::Matrix, "a"},  {ValueKind::Kind::Symbol, "b"},   {ValueKind::Kind::Universe, "c"},
        {ValueKind::Kind::Constant, "a"}, {ValueKind::Kind::Vector, "a"}, {ValueKind::Kind::Group, "a"},
        {ValueKind::Kind::Group, "g"},   {ValueKind::Kind::Group, "a"},   {ValueKind::Kind::Vector, "A"},
    };
    for (const auto& [kind, name] : adds) add_field(fields, kind, name);
    EXPECT_EQ(fields, (AlphaFields{{"a", "b", "c"}, {"a", "A"}, {"a", "g"}}));

    Names operators;
    for (std::string_view name : {"f", "g", "f", "F", "g"}) add_operator(operators, name);
    EXPECT_EQ(operators, (Names{"f", "g", "F"}));
}

// Many distinct names: the lists stay in first-use order without repeats however long they grow.
TEST(AlphaFields, ManyDistinctNames) {
    constexpr int count = 200;
    Tree tree;
    std::vector<NodeId> args;
    Names expected_matrix;
    Names expected_operators;
    NodeId sum = tree.add_variable("n0");
    expected_matrix.push_back("n0");
    for (int i = 1; i < 3 * count; ++i) {
        std::string name = "n";
        name += std::to_string(i % count);
        std::string op = "op";
        op += std::to_string((i * 7) % count);
        if (i < count) expected_matrix.push_back(name);
        if (std::find(expected_operators.begin(), expected_operators.end(), op) == expected_operators.end()) {
            expected_operators.push_back(op);
        }
        const NodeId var = tree.add_variable(name);
        const NodeId call = tree.add_operation(op, std::vector<NodeId>{var}, {});
        sum = tree.add_binary(BinaryOp::Add, sum, call);
    }
    const Alpha alpha(std::move(tree), {}, sum);
    // Operators come out in order of first call: the walk meets the calls of the chain from the
    // innermost (first written) outwards.
    EXPECT_EQ(alpha.fields().matrix, expected_matrix);
    EXPECT_EQ(alpha.operators(), expected_operators);

    // Appending to lists that already hold some of the names keeps them once, earlier ones first.
    AlphaFields fields{{"n150", "zz"}, {}, {}};
    Names operators;
    collect_fields(alpha.signal(), ValueKind::Kind::Matrix, AssignedNames(), fields, operators);
    ASSERT_EQ(fields.matrix.size(), static_cast<std::size_t>(count + 1));
    EXPECT_EQ(fields.matrix[0], "n150");
    EXPECT_EQ(fields.matrix[1], "zz");
    EXPECT_EQ(fields.matrix[2], "n0");
    EXPECT_EQ(std::count(fields.matrix.begin(), fields.matrix.end(), "n150"), 1);
    EXPECT_EQ(operators, expected_operators);
}

// Chains a million levels deep: every walk must be independent of the call stack.
TEST(AlphaFields, MillionLevelTrees) {
    constexpr int depth = 1'000'000;
    Tree tree;
    // a0 + a1 + a2 + ... folded to the left, every name used many times.
    NodeId chain = tree.add_variable("a0");
    for (int i = 1; i < depth; ++i) {
        const NodeId operand = tree.add_variable(i % 3 == 0 ? "a0" : i % 3 == 1 ? "a1" : "a2");
        chain = tree.add_binary(BinaryOp::Add, chain, operand);
    }
    // vec_avg(((...(v)...))): the groups pass Vector down all the way.
    NodeId grouped = tree.add_variable("v");
    for (int i = 0; i < depth; ++i) grouped = tree.add_group(grouped);
    grouped = tree.add_operation("vec_avg", std::vector<NodeId>{grouped}, {});
    // f(g(f(g(...densify(h)...)))) nested calls.
    NodeId calls = tree.add_variable("h");
    calls = tree.add_operation("densify", std::vector<NodeId>{calls}, {});
    for (int i = 0; i < depth; ++i) calls = tree.add_operation(i % 2 == 0 ? "g" : "f", std::vector<NodeId>{calls}, {});
    // -(-(...-(x)...)) with the signal on top.
    NodeId negated = tree.add_variable("x");
    for (int i = 0; i < depth; ++i) negated = tree.add_unary(UnaryOp::Negative, negated);

    const std::vector<Alpha::Assignment> assignments{{"s", chain}, {"t", grouped}, {"u", calls}};
    const Alpha alpha(std::move(tree), assignments, negated);
    EXPECT_EQ(alpha.fields(), (AlphaFields{{"a0", "a1", "a2", "x"}, {"v"}, {"h"}}));
    EXPECT_EQ(alpha.operators(), (Names{"vec_avg", "f", "g", "densify"}));
}

}  // namespace
}  // namespace zephlar
