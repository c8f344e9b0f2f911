// The expression tree: building, reading, deep copies and trees of any depth.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ast/expression.h"

namespace zephlar {
namespace {

// Each enumerator's integer code is checked, so reordering or inserting an enumerator ahead of
// these would change the code and fail this test.
TEST(Expression, OperatorCodes) {
    EXPECT_EQ(static_cast<int>(BinaryOp::NotEqual), 0);
    EXPECT_EQ(static_cast<int>(BinaryOp::Or), 10);
    EXPECT_EQ(static_cast<int>(BinaryOp::And), 11);
    EXPECT_EQ(static_cast<int>(UnaryOp::Not), 2);
    EXPECT_EQ(static_cast<int>(ExprKind::Group), 7);
}

// ternary(a < 1, f(x, g(y); k=Boolean(true)), -(z))
Tree sample(NodeId& root) {
    // Children are added before their parents because each add_* call takes the NodeIds of nodes
    // already in the tree. The tree ends up with 11 nodes, and the ternary is the last one added,
    // handed back through root.
    Tree tree;
    NodeId a = tree.add_variable("a");
    NodeId one = tree.add_constant(Constant::valueless(Constant::Kind::One));
    NodeId cond = tree.add_binary(BinaryOp::Less, a, one);
    NodeId x = tree.add_variable("x");
    NodeId y = tree.add_placeholder("<y/>");
    std::vector<NodeId> g_args{y};
    NodeId g = tree.add_operation("g", g_args, {});
    std::vector<NodeId> f_args{x, g};
    std::vector<KwArg> kw{{"k", Constant::boolean(true)}, {"j", Constant::string("usa")}};
    NodeId f = tree.add_operation("f", f_args, kw);
    NodeId z = tree.add_variable("z");
    NodeId group = tree.add_group(z);
    NodeId negative = tree.add_unary(UnaryOp::Negative, group);
    root = tree.add_ternary(cond, f, negative);
    return tree;
}

void expect_sample(Expr e) {
    ASSERT_EQ(e.kind(), ExprKind::Ternary);
    // The 11 covers every node sample adds, so subtree_size counts the node itself and all of its
    // descendants.
    EXPECT_EQ(e.subtree_size(), 11u);
    Expr cond = e.cond();
    ASSERT_EQ(cond.kind(), ExprKind::Binary);
    EXPECT_EQ(cond.binary_op(), BinaryOp::Less);
    EXPECT_EQ(cond.left().name(), "a");
    EXPECT_EQ(cond.right().constant().kind(), Constant::Kind::One);

    Expr f = e.then_branch();
    ASSERT_EQ(f.kind(), ExprKind::Operation);
    EXPECT_EQ(f.name(), "f");
    ASSERT_EQ(f.arg_count(), 2u);
    EXPECT_EQ(f.arg(0).name(), "x");
    Expr g = f.arg(1);
    EXPECT_EQ(g.name(), "g");
    ASSERT_EQ(g.arg_count(), 1u);
    EXPECT_EQ(g.arg(0).kind(), ExprKind::Placeholder);
    EXPECT_EQ(g.arg(0).name(), "<y/>");
    EXPECT_TRUE(g.kw_args().empty());
    ASSERT_EQ(f.kw_args().size(), 2u);
    EXPECT_EQ(f.kw_args()[0], (KwArg{"k", Constant::boolean(true)}));
    EXPECT_EQ(f.kw_args()[1], (KwArg{"j", Constant::string("usa")}));

    Expr negative = e.else_branch();
    EXPECT_EQ(negative.unary_op(), UnaryOp::Negative);
    EXPECT_EQ(negative.expr().kind(), ExprKind::Group);
    EXPECT_EQ(negative.expr().expr().name(), "z");
    // ungrouped() steps through the Group wrapper and reaches the same variable as expr().expr().
    EXPECT_EQ(negative.expr().ungrouped().name(), "z");
}

TEST(Expression, ReadsBackWhatWasBuilt) {
    NodeId root;
    Tree tree = sample(root);
    expect_sample(tree[root]);
}

TEST(Expression, CopiesAreIndependentOfTheirSource) {
    NodeId root;
    auto source = std::make_unique<Tree>(sample(root));
    Expression whole = Expression::copy_of((*source)[root]);
    // Only the f call and its descendants are copied here, and the copy stays readable down to g's
    // placeholder and f's keyword arguments.
    Expression call = Expression::copy_of((*source)[root].then_branch());
    // The source tree is destroyed before either copy is read, so both copies must hold their own
    // nodes rather than views into it.
    source.reset();
    expect_sample(whole.view());
    EXPECT_EQ(call.view().name(), "f");
    EXPECT_EQ(call.view().arg(1).arg(0).name(), "<y/>");
    EXPECT_EQ(call.view().kw_args()[1].value, Constant::string("usa"));

    // Copying an alpha copies its tree: the copy outlives the original.
    auto alpha = std::make_unique<Alpha>(sample(root), std::vector<Alpha::Assignment>{{"v", 0}}, root);
    Alpha copy = *alpha;
    alpha.reset();
    expect_sample(copy.signal());
    EXPECT_EQ(copy.assignments()[0].variable, "v");
    // The test expects assignment index 0 to resolve to the variable a, the first node that sample
    // adds, and to read it in the copy after the source alpha is gone.
    EXPECT_EQ(copy.value(copy.assignments()[0]).name(), "a");
}

TEST(Expression, MillionLevelTreesAreCopiedAndReleasedWithoutRecursion) {
    Tree tree;
    NodeId node = tree.add_variable("x");
    // A chain of one million Not nodes over x gives 1,000,001 nodes, so the copy and its release
    // must cope with that depth.
    for (int i = 0; i < 1'000'000; ++i) node = tree.add_unary(UnaryOp::Not, node);
    Expression copy = Expression::copy_of(tree[node]);
    EXPECT_EQ(copy.view().subtree_size(), 1'000'001u);
    Expr inner = copy.view().expr();
    EXPECT_EQ(inner.subtree_size(), 1'000'000u);
}

}  // namespace
}  // namespace zephlar
