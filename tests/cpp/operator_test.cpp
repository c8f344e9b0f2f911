// The operator registry, the catalogue's invariants and the checking of calls.
#include <gtest/gtest.h>

#include <stdexcept>

#include <cctype>
#include <cmath>
#include <latch>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "field/field.h"
#include "operator/catalogue.h"
#include "operator/index.h"
#include "operator/operator.h"

namespace zephlar {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Strips only the space character, not tabs or newlines, and returns a view into the caller's
// buffer, so the text must outlive the result. For example, "  rate = 1 " becomes "rate = 1".
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool is_identifier(std::string_view text) {
    // The digit check casts to unsigned char because passing a negative char to std::isdigit or
    // std::isalnum is undefined. "true" and "false" pass here, so argument_kind handles them
    // separately. "x + 1" and "-5" fail on the space and the minus.
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// One call as the parser hands it to the check: the argument texts and the keyword arguments.
struct Call {
    // The text before the opening parenthesis, untrimmed, looked up exactly as written.
    std::string name;
    // Trimmed positional texts, still unparsed; argument_kind turns each into a kind once the
    // operator is known.
    std::vector<std::string> args;
    // Keyword arguments whose values are already converted by Constant::from from their raw text,
    // quotes included.
    std::vector<KwArg> kwargs;
};

// Splits "name(a, b, k=v)" at the commas outside quotes. A piece `identifier=literal` is a keyword
// argument.
Call split_call(std::string_view text) {
    Call call;
    // Assumes the text holds a '(' and ends in ')', because the substring below drops exactly the
    // last character.
    std::size_t open = text.find('(');
    call.name = std::string(text.substr(0, open));
    // Worked example: for "ts_mean(x, 5)" (13 characters) open is 7, so inside is substr(8, 4),
    // which is "x, 5".
    std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    std::vector<std::string_view> pieces;
    char quote = 0;
    std::size_t start = 0;
    // Runs one step past the end and treats that step as a comma. The last piece is then flushed
    // by the same branch, with no separate step after the loop.
    for (std::size_t i = 0; i <= inside.size(); ++i) {
        char c = i < inside.size() ? inside[i] : ',';
        if (quote) {
            // Only the matching quote character closes a quote, so a '"' inside single quotes is
            // plain text. Commas inside either kind stay in the piece, as in h='0.5,0.3'.
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ',') {
            // Empty pieces are dropped, so "ts_step()" yields zero arguments and the check reports
            // actual: 0 rather than one empty argument.
            if (std::string_view piece = trim(inside.substr(start, i - start)); !piece.empty()) pieces.push_back(piece);
            start = i + 1;
        }
    }
    for (std::string_view piece : pieces) {
        // Only the first '=' splits, and only when the trimmed left side is an identifier.
        // Otherwise the whole piece stays positional. For example, "rate=1" becomes the keyword
        // rate with Constant::from("1").
        std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && is_identifier(trim(piece.substr(0, eq)))) {
            call.kwargs.push_back(
                KwArg{std::string(trim(piece.substr(0, eq))), Constant::from(trim(piece.substr(eq + 1)))});
        } else {
            // Keeps the text as written; its kind is decided in check against the kind expected at
            // its position.
            call.args.emplace_back(piece);
        }
    }
    return call;
}

// The kind the parser works out for an argument written `text`: a plain name is a variable, whose
// kind is unknown, so it stands as the parameter kind; a quoted text, a number or a boolean is a
// literal; anything else (`x + 1`, `-5`) is an arithmetic expression.
ValueKind argument_kind(std::string_view text, const ValueKind& param) {
    bool boolean = text == "true" || text == "false";
    // A variable takes the expected kind itself, so it always fits. This is why ts_mean(x, d)
    // checks as Matrix and kth_element(x, n, k=2) compares k against the lookback's own
    // PositiveInteger(1).
    if (is_identifier(text) && !boolean) return param;
    // A piece with no space and no leading minus counts as a literal. So "2.5", "1e20" and
    // "18446744073709551616" go to Constant::from, while "-5", "x + 1" and "y * 2" become Matrix.
    // That is why ts_mean(x, -5) reports actual: Matrix.
    bool literal = boolean || text.starts_with('\'') || text.starts_with('"') ||
                   (text.find(' ') == std::string_view::npos && !text.starts_with('-'));
    return literal ? ValueKind(Constant::from(text)) : ValueKind(ValueKind::Kind::Matrix);
}

// The result kind of a call, or its error, rendered.
std::string outcome(const Operator& op, std::span<const ValueKind> args, std::span<const KwArg> kwargs) {
    // apply returns either a result kind or an error, and both are rendered to text so the tables
    // can compare plain strings, such as "Matrix" or MissingKeyword("k").
    auto checked = op.apply(args, kwargs);
    return checked ? to_string(*checked) : to_string(checked.error());
}

std::string check(std::string_view text) {
    Call call = split_call(text);
    // An unknown name returns before any argument is examined, so no kinds are built for it.
    const Operator* op = get_operator(call.name);
    if (!op) return "no operator " + call.name;
    std::vector<ValueKind> kinds;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        // Past the last fixed parameter expected_kind gives null, and the first parameter's kind
        // is used instead. Surplus arguments, as in ts_mean(x, 5, 6), still get a kind, and apply
        // reports the count error.
        const ValueKind* expected = op->expected_kind(i);
        kinds.push_back(argument_kind(call.args[i], expected != nullptr ? *expected : op->params[0]));
    }
    return outcome(*op, kinds, call.kwargs);
}

// Stand-in arguments for a call of `op`: each argument and each required keyword takes the
// parameter's own kind.
std::string check_with_stand_ins(const Operator& op) {
    // One argument per declared parameter. An n-ary operator declares a single parameter, so a
    // second copy is pushed below to reach the two positionals such operators need; otherwise it
    // would fail with NaryPosArgsLessThanTwo.
    std::vector<ValueKind> args(op.params.begin(), op.params.end());
    if (op.arity < 0) args.push_back(op.params[0]);
    std::vector<KwArg> kwargs;
    for (const ParamSpec& param : op.kw_params) {
        // Keywords with a default are left out so the operator falls back to it. Each required one
        // is given its kind's own constant.
        if (!param.default_value && param.kind.is_constant()) {
            kwargs.push_back(KwArg{std::string(param.name), param.kind.constant});
        }
    }
    return outcome(op, args, kwargs);
}

// Runs first in its own process under ctest, so this is the registry's first use there.
TEST(OperatorRegistry, ConcurrentFirstUseBuildsOneRegistry) {
    // The latch releases all eight threads at once, so their first get_operator and all_operators
    // calls race on the registry's construction.
    constexpr int threads = 8;
    std::latch start(threads);
    std::vector<std::vector<const Operator*>> seen(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            // Odd threads start with group_rank and even ones with ts_mean, so two different first
            // lookups contend. Every thread then looks up each name in registration order.
            seen[t].push_back(get_operator(t % 2 ? "group_rank" : "ts_mean"));
            for (const Operator* op : all_operators()) seen[t].push_back(get_operator(op->name));
        });
    }
    for (std::thread& thread : pool) thread.join();

    std::span<const Operator* const> all = all_operators();
    // Each thread records one first lookup plus one per registered operator. This size check on
    // thread 0 guards the iterator arithmetic below.
    ASSERT_EQ(seen[0].size(), all.size() + 1);
    for (int t = 0; t < threads; ++t) {
        // A later lookup must return the same pointer the racing thread got. Two separately built
        // registries would hold different objects.
        EXPECT_EQ(seen[t][0], get_operator(t % 2 ? "group_rank" : "ts_mean")) << "thread " << t;
        EXPECT_NE(seen[t][0], nullptr) << "thread " << t;
        // The remaining pointers must equal all_operators element by element, so every thread saw
        // the same objects in the same order.
        EXPECT_TRUE(std::equal(all.begin(), all.end(), seen[t].begin() + 1)) << "thread " << t;
    }
}

TEST(OperatorRegistry, HoldsTheCatalogueInRegistrationOrder) {
    std::span<const Operator* const> all = all_operators();
    // The count and the first and last names pin the registration order that OperatorId indices
    // depend on.
    ASSERT_EQ(all.size(), 108u);
    EXPECT_EQ(all.front()->name, "abs");
    EXPECT_EQ(all.back()->name, "group_zscore");

    std::set<std::string_view> names;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Operator* op = all[i];
        // insert's second member is false when the name was already present, which flags a repeat.
        EXPECT_TRUE(names.insert(op->name).second) << "repeated " << op->name;
        EXPECT_EQ(get_operator(op->name), op) << op->name;
        // The position in registration order, converted to OperatorId, must reach the same object
        // as lookup by name.
        EXPECT_EQ(&operator_definition(static_cast<OperatorId>(i)), op) << op->name;
        EXPECT_FALSE(op->description.empty()) << op->name;
        // Names use only lowercase letters and underscores; a digit would fail this check. This is
        // why the upper-case lookups elsewhere find nothing.
        for (char c : op->name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_') << op->name;
    }
    // The named accessors return references to the registered objects themselves, not to copies.
    EXPECT_EQ(&TS_MEAN(), get_operator("ts_mean"));
    EXPECT_EQ(&GROUP_RANK(), get_operator("group_rank"));
    EXPECT_EQ(&AND(), get_operator("and"));
}

TEST(OperatorRegistry, SignaturesKeepTheirInvariants) {
    int nary = 0;
    for (const Operator* op : all_operators()) {
        SCOPED_TRACE(op->name);
        // An arity of -1 marks an n-ary operator, whose single parameter describes every
        // positional argument.
        if (op->arity == -1) {
            ++nary;
            EXPECT_EQ(op->params.size(), 1u);
        } else {
            ASSERT_GT(op->arity, 0);
            EXPECT_EQ(op->params.size(), static_cast<std::size_t>(op->arity));
        }
        // Every operator yields either a Matrix or a Group, never a constant or a vector.
        EXPECT_TRUE(op->result == ValueKind(ValueKind::Kind::Matrix) || op->result == ValueKind(ValueKind::Kind::Group));

        // A positional argument of unknown kind stands as a copy of its parameter, and must pass.
        for (const ValueKind& param : op->params) {
            EXPECT_NE(param.kind, ValueKind::Kind::Symbol);
            EXPECT_NE(param.kind, ValueKind::Kind::Universe);
            // Because a variable argument takes its parameter's kind, each parameter kind must fit
            // itself, or a plain name could never be passed.
            EXPECT_TRUE(ValueKind::fit(param, param)) << to_string(param);
        }

        std::set<std::string_view> keywords;
        for (const ParamSpec& param : op->kw_params) {
            EXPECT_TRUE(keywords.insert(param.name).second) << "repeated keyword " << param.name;
            // kw_param must return the address of the entry inside kw_params, not an equal copy.
            EXPECT_EQ(op->kw_param(param.name), &param) << param.name;
            // Keyword kinds are all constants, so param.kind.constant can serve as a value for the
            // keyword in the calls built from these kinds.
            EXPECT_TRUE(param.kind.is_constant()) << param.name;
            EXPECT_TRUE(ValueKind::fit(param.kind, param.kind)) << param.name;
            // A default is a value the keyword could have been given, or NaN for "unset".
            if (param.default_value && param.default_value->kind() != Constant::Kind::NaN) {
                EXPECT_TRUE(ValueKind::fit(param.kind, *param.default_value)) << param.name;
            }
        }
        EXPECT_EQ(op->kw_param("no_such_keyword"), nullptr);

        // Only an operator's own rule can reject a call built of its parameters' kinds.
        std::string stand_in = check_with_stand_ins(*op);
        // The call built from the parameters' own kinds must either yield the declared result or
        // fail only in an operator's own rule, shown as InvalidExpression.
        EXPECT_TRUE(stand_in == to_string(op->result) || stand_in.starts_with("InvalidExpression(")) << stand_in;
    }
    // Exactly five operators in the catalogue are n-ary.
    EXPECT_EQ(nary, 5);
}

// The kind expected of a positional argument is the one the check holds that argument to: any
// kind that does not fit it, put in its place among fitting ones, fails the check naming it.
TEST(OperatorApply, ExpectedKindIsTheKindTheCheckHolds) {
    // Three shape kinds and three literal kinds (a string, a boolean and the float 2.5). Each is
    // tried at every position where it does not fit.
    const std::vector<ValueKind> candidates = {
        ValueKind(ValueKind::Kind::Matrix), ValueKind(ValueKind::Kind::Vector), ValueKind(ValueKind::Kind::Group),
        ValueKind(Constant::from("'text'")), ValueKind(Constant::from("true")), ValueKind(Constant::from("2.5")),
    };
    std::size_t refused = 0;
    for (const Operator* op : all_operators()) {
        SCOPED_TRACE(op->name);
        // N-ary operators are exercised with three arguments, one more than their minimum of two.
        const std::size_t count = op->arity < 0 ? 3 : static_cast<std::size_t>(op->arity);
        // Past the last parameter: none, except for an operator of two or more, whose every
        // argument is held to its one parameter.
        EXPECT_EQ(op->expected_kind(count), op->arity < 0 ? &op->params[0] : nullptr);
        EXPECT_EQ(op->expected_kind(1000), op->arity < 0 ? &op->params[0] : nullptr);
        std::vector<ValueKind> args;
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_NE(op->expected_kind(i), nullptr) << i;
            args.push_back(*op->expected_kind(i));
        }
        std::vector<KwArg> kwargs;
        for (const ParamSpec& param : op->kw_params) {
            // Only keywords without a default are given, each as its own kind's constant, so
            // keywords cannot be the reason a call is refused.
            if (!param.default_value) kwargs.push_back(KwArg{std::string(param.name), param.kind.constant});
        }
        for (std::size_t i = 0; i < count; ++i) {
            for (const ValueKind& wrong : candidates) {
                // Candidates that fit are skipped. For instance, 2.5 may fit a float parameter,
                // and then it is not expected to fail.
                if (ValueKind::fit(*op->expected_kind(i), wrong)) continue;
                std::vector<ValueKind> call = args;
                // Only position i is replaced, so any refusal can only come from that argument.
                call[i] = wrong;
                const auto checked = op->apply(call, kwargs);
                ASSERT_FALSE(checked) << i << " " << to_string(wrong);
                // The error must be InvalidArgumentType. Its expected member is held by pointer
                // and compared by value against the kind expected_kind reports.
                const auto* error = std::get_if<OperatorCheckError::InvalidArgumentType>(&checked.error().error);
                ASSERT_NE(error, nullptr) << to_string(checked.error());
                EXPECT_EQ(*error->expected, *op->expected_kind(i)) << i;
                ++refused;
            }
        }
    }
    // More refusals than operators shows the loops actually tested mismatches, rather than
    // skipping every candidate as fitting.
    EXPECT_GT(refused, all_operators().size());
}

TEST(OperatorRegistry, LookupIsExactAndCaseSensitive) {
    // Taking the first seven characters gives "ts_mean" as a view that does not end at the
    // string's terminator, so lookup must respect the view's length.
    constexpr std::string_view longer = "ts_mean_of";
    struct Row {
        std::string_view name;
        bool found;
    } rows[] = {
        {"ts_mean", true},   {"group_rank", true}, {longer.substr(0, 7), true}, {"TS_MEAN", false},
        {"Ts_mean", false},  {"ts_mean ", false},  {" ts_mean", false},         {"", false},
        {"ts_mea", false},   {"ts_mean_of", false},
    };
    for (const Row& row : rows) {
        const Operator* op = get_operator(row.name);
        EXPECT_EQ(op != nullptr, row.found) << '"' << row.name << '"';
        if (op) {
            // A hit must carry exactly the queried name, not a near match.
            EXPECT_EQ(op->name, row.name);
        }
    }
}

TEST(OperatorRegistry, DuplicateNameIsRefused) {
    // abs appears at positions 0 and 2 with another operator between them, so the repeat is not
    // adjacent.
    std::vector<Operator> broken{ABS(), DIVIDE(), ABS()};
    try {
        // Indexing must throw std::logic_error naming the first repeated name; reaching the next
        // line means nothing was thrown.
        index_operators(broken);
        ADD_FAILURE() << "a repeated name was indexed";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "duplicate operator name: abs");
    }
}

// Calls as written in an alpha, with what the check makes of them: the result kind or the error.
TEST(OperatorApply, ChecksCalls) {
    const std::string count_2_1 = "InvalidPositionalArgumentCount { expected: 2, actual: 1 }";
    const std::string count_2_3 = "InvalidPositionalArgumentCount { expected: 2, actual: 3 }";
    // The expected kind lists the rate values allowed, 0 and 2, with 2 as its value. The literal 1
    // reads as One, so rate=1 is refused while 0 and 2 pass.
    const std::string rate_1 =
        R"(InvalidKeywordType { name: "rate", expected: Constant(EnumInteger { range: {0, 2}, value: 2 }), actual: Constant(One) })";
    const std::string bucket_exactly_one =
        R"(InvalidExpression("bucket requires exactly one of range and buckets to be valid"))";
    const std::string bucket_increasing = R"(InvalidExpression("bucket requires buckets to be strictly increasing"))";
    const std::string bucket_not_range =
        R"(InvalidExpression("bucket requires buckets to be an Array, not a Range, consider use the range param"))";
    const std::string clamp_order = R"(InvalidExpression("clamp requires upper > lower"))";
    const std::string kth = R"(InvalidExpression("kth_element requires k <= d"))";
    const std::string backfill = R"(InvalidExpression("ts_backfill requires k <= d"))";

    // Each row pairs a call as text with its rendered outcome. ts_mean(x, 2.5, 'abc') reports the
    // count even though both extra arguments are also of the wrong kind. max(x, 'nan') and clamp
    // with lower='nan' pass, so the text 'nan' reads as a number rather than a string. rank(x,
    // foo=1, rate=1) reports foo, while rank(x, rate=1, foo=1) reports rate.
    struct Row {
        std::string_view call;
        std::string expected;
    } rows[] = {
        // The count comes first, whatever the kinds.
        {"ts_mean(x)", count_2_1},
        {"ts_mean(x, 5, 6)", count_2_3},
        {"ts_mean(x, 2.5, 'abc')", count_2_3},
        {"subtract(x, y, z)", count_2_3},
        {"ts_step()", "InvalidPositionalArgumentCount { expected: 1, actual: 0 }"},
        {"add()", "NaryPosArgsLessThanTwo"},
        {"add(x)", "NaryPosArgsLessThanTwo"},
        {"add(x, y)", "Matrix"},
        {"add(x, y, z)", "Matrix"},
        {"ts_rank_gmean_amean_diff(x, lookback=5)", "NaryPosArgsLessThanTwo"},
        {"ts_rank_gmean_amean_diff(x, y, lookback=5)", "Matrix"},

        // Positional kinds, left to right; every argument of an n-ary operator against its one kind.
        {"max(x, 'a')", R"(InvalidArgumentType { expected: Matrix, actual: Constant(String("a")) })"},
        {"max(x, y, 'b', true)", R"(InvalidArgumentType { expected: Matrix, actual: Constant(String("b")) })"},
        {"max(x, 'nan')", "Matrix"},
        {"ts_mean('abc', 2.5)", R"(InvalidArgumentType { expected: Matrix, actual: Constant(String("abc")) })"},
        {"ts_mean(true, 5)", "InvalidArgumentType { expected: Matrix, actual: Constant(Boolean(true)) }"},
        {"ts_mean(x, 2.5)",
         "InvalidArgumentType { expected: Constant(PositiveInteger(1)), actual: Constant(PositiveFloat(2.5)) }"},
        {"ts_mean(x, 0)", "InvalidArgumentType { expected: Constant(PositiveInteger(1)), actual: Constant(Zero) }"},
        {"ts_mean(x, -5)", "InvalidArgumentType { expected: Constant(PositiveInteger(1)), actual: Matrix }"},
        {"ts_mean(x, 1)", "Matrix"},
        {"ts_mean(x, 5.0)", "Matrix"},
        {"ts_mean(x, d)", "Matrix"},
        {"vec_sum(x)", "Matrix"},
        {"vec_sum(x + 1)", "InvalidArgumentType { expected: Vector, actual: Matrix }"},
        {"group_rank(x, g)", "Matrix"},
        {"group_rank(x, y * 2)", "InvalidArgumentType { expected: Group, actual: Matrix }"},
        {"group_cartesian_product(g, h)", "Group"},
        {"ts_step(1)", "Matrix"},
        {"ts_step(1.5)", "InvalidArgumentType { expected: Constant(Integer(0)), actual: Constant(PositiveFloat(1.5)) }"},

        // Given keywords in the order written, before missing ones in declaration order.
        {"abs(x, filter=true)", R"(UnknownKeyword("filter"))"},
        {"add(x, y, Filter=true)", R"(UnknownKeyword("Filter"))"},
        {"add(x, y, filter=true)", "Matrix"},
        {"add(x, y, filter=1)",
         R"(InvalidKeywordType { name: "filter", expected: Constant(Boolean(false)), actual: Constant(One) })"},
        {"normalize(x, usestd=true)", R"(UnknownKeyword("usestd"))"},
        {"normalize(x, useStd=true)", "Matrix"},
        {"rank(x, foo=1, rate=1)", R"(UnknownKeyword("foo"))"},
        {"rank(x, rate=1, foo=1)", rate_1},
        {"rank(x, rate=1)", rate_1},
        {"rank(x, rate=0)", "Matrix"},
        {"rank(x, rate=2)", "Matrix"},
        {"clamp(x, foo=1)", R"(UnknownKeyword("foo"))"},
        {"kth_element(x, 5)", R"(MissingKeyword("k"))"},
        {"jump_decay(x, 10)", R"(MissingKeyword("sensitivity"))"},
        {"jump_decay(x, 10, sensitivity=0.5)", R"(MissingKeyword("force"))"},
        {"jump_decay(x, 10, force=0.5, sensitivity=0.5)", "Matrix"},
        {"ts_rank_gmean_amean_diff(x, y)", R"(MissingKeyword("lookback"))"},
        {"ts_regression(y, x, 20, rettype=9)", "Matrix"},
        {"ts_regression(y, x, 20, rettype=10)",
         R"(InvalidKeywordType { name: "rettype", expected: Constant(EnumInteger { range: {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, value: 0 }), actual: Constant(PositiveInteger(10)) })"},
        {"ts_regression(y, x, 20, lag=0)", "Matrix"},
        {"ts_target_tvr_decay(x, target_tvr=0.2)", "Matrix"},
        {"ts_target_tvr_decay(x, target_tvr=1)", "Matrix"},
        {"ts_target_tvr_decay(x, target_tvr=1.5)",
         R"(InvalidKeywordType { name: "target_tvr", expected: Constant(Ratio(0.1)), actual: Constant(PositiveFloat(1.5)) })"},
        {"ts_target_tvr_decay(x)", R"(MissingKeyword("target_tvr"))"},
        {"kth_element(x, 20, k=2, ignore='0 1')", "Matrix"},
        {"kth_element(x, 20, k=2, ignore='0')",
         R"(InvalidKeywordType { name: "ignore", expected: Constant(Set([])), actual: Constant(Zero) })"},
        {"filter(x, h='0.5,0.3', t='0.1')", "Matrix"},
        {"quantile(x, driver='cauchy')", "Matrix"},
        {"quantile(x, driver='normal')",
         R"(InvalidKeywordType { name: "driver", expected: Constant(Driver(Gaussian)), actual: Constant(String("normal")) })"},
        {"scale(x, scale=0)",
         R"(InvalidKeywordType { name: "scale", expected: Constant(PositiveFloat(0.1)), actual: Constant(Zero) })"},
        {"scale(x, scale=2)", "Matrix"},
        {"clamp(x, lower=0, upper=1, mask='mean')", "Matrix"},
        {"clamp(x, lower=0, upper=1, mask=0.5)", "Matrix"},
        {"clamp(x, lower=0, upper=1, mask='zero')",
         R"(InvalidKeywordType { name: "mask", expected: Constant(Mask(NearestBound)), actual: Constant(String("zero")) })"},
        {"bucket(x, range='0,1,0.1', skipBegin=true)", R"(UnknownKeyword("skipBegin"))"},
        {"bucket(x, range='0.2,0.8,0.1')",
         R"(InvalidKeywordType { name: "range", expected: Constant(Range(0.1)), actual: Constant(Array([0.2, 0.8, 0.1])) })"},

        // bucket
        {"bucket(x)", bucket_exactly_one},
        {"bucket(x, range='0,1,0.1')", "Group"},
        {"bucket(x, buckets='0.2,0.5,0.8')", "Group"},
        {"bucket(x, buckets=0.5)", "Group"},
        {"bucket(x, range='0,1,0.1', skipBoth=true, NaNGroup=true)", "Group"},
        {"bucket(x, range='0,1,0.1', buckets='0.2,0.5')", bucket_exactly_one},
        {"bucket(x, range='0,1,0.1', buckets=3)", bucket_exactly_one},
        {"bucket(x, buckets='0.5,0.2')", bucket_increasing},
        {"bucket(x, buckets='0.2,0.2')", bucket_increasing},
        {"bucket(x, buckets='0.2,inf')", bucket_increasing},
        {"bucket(x, buckets='nan,0.2')", bucket_increasing},
        {"bucket(x, range='0,1,0.1', buckets='0.5,0.2')", bucket_increasing},
        {"bucket(x, buckets='0,1,0.25')", bucket_not_range},
        {"bucket(x, range='0,1,0.1', buckets='0,1,0.25')", bucket_not_range},

        // clamp
        {"clamp(x, lower=0, upper=1)", "Matrix"},
        {"clamp(x, lower=0.999, upper=1)", "Matrix"},
        {"clamp(x, lower=1, upper=1)", clamp_order},
        {"clamp(x, lower=1, upper=0.999)", clamp_order},
        {"clamp(x, upper=-1, lower=2)", clamp_order},
        {"clamp(x, lower='nan', upper=1)", "Matrix"},
        {"clamp(x, lower=1, upper='nan')", "Matrix"},
        {"clamp(x, lower=1)", R"(MissingKeyword("upper"))"},
        {"clamp(x, upper=1)", R"(MissingKeyword("lower"))"},

        // kth_element and ts_backfill; a variable lookback stands as PositiveInteger(1)
        {"kth_element(x, 5, k=5)", "Matrix"},
        {"kth_element(x, 5, k=6)", kth},
        {"kth_element(x, n, k=1)", "Matrix"},
        {"kth_element(x, n, k=2)", kth},
        {"ts_backfill(x, 3)", "Matrix"},
        {"ts_backfill(x, 3, k=3)", "Matrix"},
        {"ts_backfill(x, 3, k=4)", backfill},
        {"ts_backfill(x, n)", "Matrix"},
        {"ts_backfill(x, n, k=2)", backfill},
        // Counts up to 2^64 saturate to 2^64 - 1; larger integral floats are no counts at all.
        {"kth_element(x, 5, k=18446744073709551616)", kth},
        {"kth_element(x, 1e19, k=18446744073709551616)", kth},
        {"kth_element(x, 18446744073709551615, k=18446744073709551616)", "Matrix"},
        {"kth_element(x, 5, k=1e20)", "Matrix"},
        {"kth_element(x, 1e20, k=2)", "Matrix"},
        {"ts_backfill(x, 1e20, k=2e20)", "Matrix"},
        // Counts compare as unsigned 64-bit integers, bounds exactly: no rounding through a double.
        {"kth_element(x, 9007199254740992, k=9007199254740993)", kth},
        {"kth_element(x, 9007199254740993, k=9007199254740993)", "Matrix"},
        {"ts_backfill(x, 9223372036854775807, k=9223372036854775808)", backfill},
        {"ts_backfill(x, 9223372036854775808, k=9223372036854775807)", "Matrix"},
        {"kth_element(x, 18446744073709551615, k=18446744073709551614)", "Matrix"},
        {"clamp(x, lower=9223372036854775806, upper=9223372036854775807)", "Matrix"},
        {"clamp(x, lower=9223372036854775807, upper=9223372036854775806)", clamp_order},
        {"clamp(x, lower=-9223372036854775807, upper=-9223372036854775806)", "Matrix"},
        {"clamp(x, lower=-9223372036854775806, upper=-9223372036854775807)", clamp_order},
        {"clamp(x, lower=9007199254740992, upper=9007199254740993)", "Matrix"},
        {"clamp(x, lower=0.5, upper=1)", "Matrix"},
        {"clamp(x, lower=1, upper=1.5)", "Matrix"},
        {"clamp(x, lower=2, upper=1.5)", clamp_order},
    };
    // 9007199254740992 is 2^53, and 9007199254740993 is one more and has no exact double. Compared
    // through doubles, both would be equal and k <= d would pass; exact comparison refuses it.
    for (const Row& row : rows) EXPECT_EQ(check(row.call), row.expected) << row.call;
}

// What no literal can spell: unset values other than NaN, and kinds without a numeric value.
TEST(OperatorApply, ReadsConstantsByTheirKind) {
    // These helpers build constants directly, skipping Constant::from, to reach values no call
    // text produces. For example, array({NaN}) is a one-element Array holding NaN.
    auto kw = [](std::string name, Constant value) { return KwArg{std::move(name), std::move(value)}; };
    auto array = [](std::vector<double> values) { return Constant::list(Constant::Kind::Array, std::move(values)); };
    auto range = [](double step) { return Constant::number(Constant::Kind::Range, step); };
    auto positive = [](std::uint64_t n) { return Constant::natural(Constant::Kind::PositiveInteger, n); };
    // A ValueKind built from Kind::Matrix, used as the first argument in every row.
    const ValueKind matrix = ValueKind::Kind::Matrix;
    const std::string exactly_one =
        R"(InvalidExpression("bucket requires exactly one of range and buckets to be valid"))";

    // Each row is checked through outcome with no parser. Rows that differ only in one value show
    // the contrast: a single-NaN buckets array beside a set range checks as Group, but alone it
    // fails the exactly-one rule. A NonNegativeInteger lookback of 3 with k=4 passes, yet an
    // EnumInteger of value 3 with k=4 fails the k <= d rule.
    struct Row {
        std::string_view label;
        const Operator& op;
        std::vector<ValueKind> args;
        std::vector<KwArg> kwargs;
        std::string expected;
    } rows[] = {
        {"buckets [NaN] is unset", BUCKET(), {matrix}, {kw("range", range(0.1)), kw("buckets", array({NaN}))}, "Group"},
        {"buckets [NaN] alone", BUCKET(), {matrix}, {kw("buckets", array({NaN}))}, exactly_one},
        {"range of NaN step alone", BUCKET(), {matrix}, {kw("range", range(NaN))}, exactly_one},
        {"range of NaN step is unset", BUCKET(), {matrix}, {kw("range", range(NaN)), kw("buckets", array({0.2}))},
         "Group"},
        {"buckets Range(NaN) is no Range", BUCKET(), {matrix}, {kw("buckets", range(NaN)), kw("range", range(0.1))},
         "Group"},
        {"empty buckets are set", BUCKET(), {matrix}, {kw("buckets", array({}))}, "Group"},
        {"buckets [NaN, NaN]", BUCKET(), {matrix}, {kw("buckets", array({NaN, NaN}))},
         R"(InvalidExpression("bucket requires buckets to be strictly increasing"))"},
        {"NonNegativeInteger has no numeric value", KTH_ELEMENT(),
         {matrix, Constant::natural(Constant::Kind::NonNegativeInteger, 3)}, {kw("k", positive(4))}, "Matrix"},
        {"NonNegativeFloat has no numeric value", KTH_ELEMENT(),
         {matrix, Constant::number(Constant::Kind::NonNegativeFloat, 3.0)}, {kw("k", positive(4))}, "Matrix"},
        {"EnumInteger counts by its value", KTH_ELEMENT(), {matrix, Constant::enum_integer({3, 9}, 3)},
         {kw("k", positive(4))}, R"(InvalidExpression("kth_element requires k <= d"))"},
        {"a NaN bound never orders", CLAMP(), {matrix},
         {kw("lower", Constant::number(Constant::Kind::Float, NaN)), kw("upper", Constant::valueless(Constant::Kind::One))},
         "Matrix"},
    };
    for (const Row& row : rows) EXPECT_EQ(outcome(row.op, row.args, row.kwargs), row.expected) << row.label;
}

TEST(OperatorRegistry, PropertiesFollowTheOperatorsMeaning) {
    // window_arg is the index of the day-count parameter, or -1 when there is none. min_window is
    // the smallest window the operator accepts.
    struct Row {
        std::string_view name;
        bool commutative;
        int window_arg;
        int min_window;
        CheckRule rule;
    };
    const Row rows[] = {
        {"add", true, -1, 1, CheckRule::None},
        {"max", true, -1, 1, CheckRule::None},
        {"equal", true, -1, 1, CheckRule::None},
        {"ts_rank_gmean_amean_diff", true, -1, 1, CheckRule::None},  // its look-back is a keyword
        {"subtract", false, -1, 1, CheckRule::None},
        {"group_cartesian_product", false, -1, 1, CheckRule::None},
        {"ts_mean", false, 1, 1, CheckRule::None},
        {"ts_delay", false, 1, 1, CheckRule::None},
        {"ts_std_dev", false, 1, 2, CheckRule::None},
        {"ts_corr", false, 2, 2, CheckRule::None},  // x and y commute, d does not
        {"ts_triple_corr", false, 3, 2, CheckRule::None},
        {"ts_zscore", false, 1, 2, CheckRule::None},
        {"group_backfill", false, 2, 1, CheckRule::None},
        {"ts_step", false, -1, 1, CheckRule::None},  // a day counter, no window
        {"kth_element", false, 1, 1, CheckRule::KWithinLookback},
        {"ts_backfill", false, 1, 1, CheckRule::KWithinLookback},
        {"bucket", false, -1, 1, CheckRule::BucketOptions},
        {"clamp", false, -1, 1, CheckRule::ClampBounds},
    };
    for (const Row& row : rows) {
        const Operator* op = get_operator(row.name);
        // ASSERT stops the test before a null operator would be dereferenced below.
        ASSERT_NE(op, nullptr) << row.name;
        EXPECT_EQ(op->commutative, row.commutative) << row.name;
        EXPECT_EQ(op->window_arg, row.window_arg) << row.name;
        EXPECT_EQ(op->min_window, row.min_window) << row.name;
        EXPECT_EQ(op->rule, row.rule) << row.name;
    }
}

// Operators that compare their first two inputs with each other, so that the same series twice makes
// a constant; a lint rule reads this column.
TEST(OperatorRegistry, DistinctInputsMarkTheComparingOperators) {
    // The nine operators expected to carry the flag.
    const std::set<std::string_view> comparing = {"divide",         "subtract",       "ts_corr",
                                                  "ts_covariance",  "ts_regression",  "ts_vector_proj",
                                                  "ts_vector_neut", "vector_neut",    "group_vector_neut"};
    for (const Operator* op : all_operators()) {
        // The flag must be set on exactly these names: missing from any of them, or present on any
        // other operator, fails.
        EXPECT_EQ(op->distinct_inputs, comparing.contains(op->name)) << op->name;
        // Comparing two inputs needs at least two positional parameters.
        if (op->distinct_inputs) EXPECT_GE(op->params.size(), 2u) << op->name;
    }
}

// A window is a positive day count, and only operators whose arguments all share one kind commute.
TEST(OperatorRegistry, PropertiesAgreeWithSignatures) {
    // PositiveInteger with value 1, the kind a lookback such as ts_mean's is declared with.
    const ValueKind days = Constant::natural(Constant::Kind::PositiveInteger, 1);
    for (const Operator* op : all_operators()) {
        if (op->window_arg >= 0) {
            // at() throws if window_arg points past the parameters, which fails the test instead
            // of reading out of bounds.
            EXPECT_EQ(op->params.at(static_cast<std::size_t>(op->window_arg)), days) << op->name;
        } else {
            // An operator without a window keeps the minimum of 1.
            EXPECT_EQ(op->min_window, 1) << op->name;
        }
        if (op->commutative) {
            // For an n-ary operator this holds trivially, since it declares one parameter.
            for (const ValueKind& param : op->params) EXPECT_EQ(param, op->params[0]) << op->name;
        }
    }
}

TEST(OperatorCheckError, RendersTextsQuotedWithEscapes) {
    struct Row {
        OperatorCheckError error;
        std::string expected;
    };
    // The rows check that quotes and backslashes are escaped, that newline and tab print as \n and
    // \t, and that an empty text prints as "". InvalidKeywordType owns its kinds through
    // unique_ptr, so these rows can only be moved, not copied.
    Row rows[] = {
        {{OperatorCheckError::UnknownKeyword{"a\"b\\c"}}, R"(UnknownKeyword("a\"b\\c"))"},
        {{OperatorCheckError::MissingKeyword{"k\n"}}, R"(MissingKeyword("k\n"))"},
        {{OperatorCheckError::InvalidKeywordType{"r\t", std::make_unique<ValueKind>(ValueKind::Kind::Vector),
                                                 std::make_unique<ValueKind>(ValueKind::Kind::Group)}},
         R"(InvalidKeywordType { name: "r\t", expected: Vector, actual: Group })"},
        {{OperatorCheckError::InvalidExpression{""}}, R"(InvalidExpression(""))"},
    };
    // The rendered text doubles as the failure label, so a mismatch shows which row it came from.
    for (const Row& row : rows) EXPECT_EQ(to_string(row.error), row.expected) << row.expected;
}

}  // namespace
}  // namespace zephlar
