/*
 * Exercises the linter from text to diagnostics. Each test lints or parses alpha texts and
 * compares rule codes, covered text, positions, messages, help and offered edits with written
 * expectations. The helpers reduce lint_text output to short strings such as "CODE `covered
 * text`", so each case states on one line what is found and where. Rules that look up fields get
 * the shared example catalogue through with_fields; tests using default Options have no catalogue,
 * and the field rules stay silent there. Measured rules only fire once Options::limits, indexed by
 * Measure, holds a limit for them.
 */
#include "analysis/analysis.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "analysis/source_map.h"
#include "parser/parser.h"

namespace zephlar::analysis {
namespace {

// The catalogue the rules' examples are written against (see rules.def).
const FieldCatalogue& example_fields() {
    // Built once by an immediately invoked lambda; the static lives for the whole run, which
    // matters because Options holds only a pointer to it.
    static const FieldCatalogue catalogue = [] {
        FieldCatalogue c;
        for (const char* name : {"close", "open", "volume", "returns", "vwap"}) c.add(name, ValueKind::Kind::Matrix);
        for (const char* name : {"sector", "industry", "subindustry"}) c.add(name, ValueKind::Kind::Group);
        for (const char* name : {"news_sentiment", "analyst_targets"}) c.add(name, ValueKind::Kind::Vector);
        return c;
    }();
    return catalogue;
}

Options with_fields() {
    Options options;
    options.fields = &example_fields();
    return options;
}

// "CODE `text`" for each diagnostic, the text being what its location covers.
std::vector<std::string> findings(std::string_view text, const Options& options) {
    std::vector<std::string> out;
    // A diagnostic with a location adds the bytes [start, end) it covers; a parse error placed at
    // a point therefore shows as "P001 ``".
    for (const Diagnostic& d : lint_text(text, options)) {
        std::string line(rule(d.rule).code);
        if (d.where) line += " `" + std::string(text.substr(d.where->start, d.where->end - d.where->start)) + "`";
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> codes(std::string_view text, const Options& options) {
    std::vector<std::string> out;
    // Codes only, in lint order, for tests that check whether a rule fires and not where.
    for (const Diagnostic& d : lint_text(text, options)) out.emplace_back(rule(d.rule).code);
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- The rules table ----------------------------------------------------------------------------

TEST(RulesTable, CodesAndNamesAreUniqueAndFindable) {
    // Both the code and the name must lead back to the rule's id, and rule(id) must return the
    // very table entry (its address), not a copy; a rule has an example limit exactly when it has
    // a measure.
    for (const Rule& r : all_rules()) {
        EXPECT_EQ(find_rule(r.code), r.id) << r.code;
        EXPECT_EQ(find_rule(r.name), r.id) << r.name;
        EXPECT_EQ(&rule(r.id), &r);
        EXPECT_FALSE(r.summary.empty() || r.reason.empty() || r.flagged.empty() || r.clean.empty()) << r.code;
        EXPECT_EQ(r.measure == Measure::NONE, r.example_limit == 0) << r.code;
    }
    EXPECT_EQ(find_rule("nonsense"), std::nullopt);
}

// Each rule flags its own flagged example and leaves its clean example alone.
TEST(RulesTable, ExamplesAreFlaggedAndClean) {
    for (const Rule& r : all_rules()) {
        Options options = with_fields();
        // A measured rule stays silent without a limit, so its examples are judged against the
        // limit they were written for.
        if (r.measure != Measure::NONE) options.limits[static_cast<std::size_t>(r.measure)] = r.example_limit;
        EXPECT_TRUE(contains(codes(r.flagged, options), r.code)) << r.code << " on " << r.flagged;
        EXPECT_FALSE(contains(codes(r.clean, options), r.code)) << r.code << " on " << r.clean;
    }
}

TEST(RulesTable, DisabledRulesAreSilent) {
    for (const Rule& r : all_rules()) {
        Options options = with_fields();
        if (r.measure != Measure::NONE) options.limits[static_cast<std::size_t>(r.measure)] = r.example_limit;
        // enabled is indexed by rule id; clearing the bit must silence the rule even on the
        // example made to trigger it.
        options.enabled.reset(static_cast<std::size_t>(r.id));
        EXPECT_FALSE(contains(codes(r.flagged, options), r.code)) << r.code;
    }
}

// ---- Each rule: flagged and clean cases, with the text each finding covers -----------------------

struct Case {
    std::string_view text;
    std::vector<std::string> expected;  // "CODE `covered text`", in the order of the text
};

void check_cases(const std::vector<Case>& cases, const Options& options) {
    // Whole vectors are compared, so extra, missing or reordered findings fail the case as well as
    // wrong covered text.
    for (const Case& c : cases) EXPECT_EQ(findings(c.text, options), c.expected) << c.text;
}

TEST(Rules, ParseError) {
    // Both malformed texts give one P001 at a point; "a + b" parses and, without a catalogue,
    // raises nothing.
    check_cases({{"ts_mean(close, 20", {"P001 ``"}}, {"a b", {"P001 ``"}}, {"a + b", {}}}, Options{});
    const auto d = lint_text("x = 1;\ny = ;", Options{});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].message, "expected pratt_expr");
    EXPECT_EQ(d[0].where->start_at, (peg::LineColumn{2, 5}));
    // Placed where parse places it: an error at a point ends where it starts.
    EXPECT_EQ(d[0].where->end_at, d[0].where->start_at);
}

TEST(Rules, UnknownOperator) {
    // Names are matched case-sensitively, so "Scale" is unknown; a space before the parenthesis
    // still marks a call, and an assigned name like x is not taken for an operator.
    check_cases(
        {
            {"ts_men(close, 5)", {"O001 `ts_men`"}},
            {"Scale(close)", {"O001 `Scale`"}},
            {"rank(ts_men (close, 5)) + foo(x)", {"O001 `ts_men`", "O001 `foo`"}},
            {"ts_mean(close, 5)", {}},
            {"x = rank(close); x", {}},
        },
        Options{});
    const auto d = lint_text("a + Scale(close)", Options{});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].help, "did you mean `scale`?");
    ASSERT_TRUE(d[0].fix);
    EXPECT_EQ(d[0].fix->replacement, "scale");
    // The edit replaces bytes [4, 9) of "a + Scale(close)", exactly the name "Scale", leaving the
    // arguments alone.
    EXPECT_EQ(d[0].fix->where.start, 4u);
    EXPECT_EQ(d[0].fix->where.end, 9u);
    // No single suggestion, no fix; a suggestion the checker would reject, no fix either.
    EXPECT_FALSE(lint_text("zzzzqq(close)", Options{})[0].fix);
    EXPECT_EQ(lint_text("zzzzqq(close)", Options{})[0].help, "");
    // ts_meen gets a named suggestion but no edit, because ts_mean is given one argument here.
    const auto wrong_arity = lint_text("ts_meen(close)", Options{});
    EXPECT_EQ(wrong_arity[0].help, "did you mean `ts_mean`?");
    EXPECT_FALSE(wrong_arity[0].fix);
}

TEST(Rules, UnknownField) {
    // Field names are case-sensitive ("Close"), placeholders such as <w/> and assigned variables
    // are not fields, and each case yields only the misspelt name.
    check_cases(
        {
            {"rank(clsoe)", {"F001 `clsoe`"}},
            {"Close - open", {"F001 `Close`"}},
            {"x = rank(close); x + volum", {"F001 `volum`"}},
            {"rank(close) + <w/>", {}},
            {"x = rank(close); x", {}},
        },
        with_fields());
    EXPECT_EQ(findings("rank(clsoe)", Options{}), std::vector<std::string>{});  // no catalogue, no rule
    const auto d = lint_text("rank(clsoe)", with_fields());
    EXPECT_EQ(d[0].help, "did you mean `close`?");
    ASSERT_TRUE(d[0].fix);
    EXPECT_EQ(d[0].fix->replacement, "close");
}

TEST(Rules, FieldKind) {
    // F002 covers the field name alone, without parentheses: a grouping slot needs a Group field,
    // a Vector field must pass through a vec_ operator and a vec_ operator needs a Vector field.
    check_cases(
        {
            {"group_rank(close, volume)", {"F002 `volume`"}},
            {"rank(news_sentiment)", {"F002 `news_sentiment`"}},
            {"news_sentiment + 1", {"F002 `news_sentiment`"}},
            {"vec_avg(close)", {"F002 `close`"}},
            {"vec_avg(sector)", {"F002 `sector`"}},
            {"group_rank(close, (volume))", {"F002 `volume`"}},
            {"group_rank(close, sector)", {}},
            {"rank(vec_avg(news_sentiment))", {}},
            {"x = news_sentiment; vec_avg(x)", {}},
            {"rank(sector)", {}},            // a grouping read as numbers is not plainly wrong
            {"foo(news_sentiment)", {"O001 `foo`"}},  // an unknown operator expects nothing known
        },
        with_fields());
}

TEST(Rules, ShadowedField) {
    // The shadowing is reported once, at the first assignment to the field name, however often it
    // is assigned again; the third case also reports B001 and B002 at that same place.
    check_cases(
        {
            {"close = rank(open); close - open", {"F003 `close`"}},
            {"close = rank(open); close = close + 1; close", {"F003 `close`"}},
            {"close = rank(open); close = rank(vwap); close", {"F003 `close`", "B001 `close`", "B002 `close`"}},
            {"c = rank(open); c - open", {}},
        },
        with_fields());
    // Without a catalogue no name is known to be a field, so nothing is shadowed.
    check_cases({{"close = rank(open); close - open", {}}}, Options{});
}

TEST(Rules, UnusedAssignment) {
    // In "x = 1; x = 2; x" the first value is never read (B001), x is overwritten (B002), and what
    // remains holds no data (D004).
    check_cases(
        {
            {"x = rank(close); y = rank(open); y", {"B001 `x`"}},
            {"x = 1; x = 2; x", {"B001 `x`", "B002 `x`", "D004 `x`"}},
            {"x = rank(close); x = x + 1; x", {}},
            {"x = rank(close); y = x; y", {}},
            {"x = rank(close); ts_mean(x, 5)", {}},
        },
        Options{});
}

TEST(Rules, ReassignedVariable) {
    // Overwriting after a read with a value not built from x is flagged; x = f(x) refines in place
    // and is not. In the last case the refined value is dropped unread, giving B001 and B002.
    check_cases(
        {
            {"x = a; y = x; x = b; x + y", {"B002 `x`"}},
            {"x = a; y = x; y + x", {}},
            {"x = rank(a); x = group_neutralize(x, sector); x = x * 2; x", {}},  // refined in place
            {"x = rank(a); x = x + 1; x = b; x", {"B001 `x`", "B002 `x`"}},
        },
        Options{});
}

TEST(Rules, UsedBeforeAssignment) {
    // B003 covers the read of x; in the first case the later assignment is then never read and
    // also gets B001.
    check_cases(
        {
            {"y = x * 2; x = rank(close); y", {"B003 `x`", "B001 `x`"}},
            {"x = x + 1; x", {"B003 `x`"}},
            {"x = rank(close); y = x * 2; y", {}},
        },
        Options{});
}

TEST(Rules, SameInputs) {
    // D001 covers the whole call; the two inputs match even through parentheses, and only
    // two-input operators such as correlation and covariance are checked, not add.
    check_cases(
        {
            {"ts_corr(close, close, 20)", {"D001 `ts_corr(close, close, 20)`"}},
            {"ts_covariance(rank(close), (rank(close)), 5)", {"D001 `ts_covariance(rank(close), (rank(close)), 5)`"}},
            {"ts_corr(close, open, 20)", {}},
            {"ts_corr(rank(close), rank(open), 20)", {}},
            {"add(close, close)", {}},
        },
        Options{});
}

TEST(Rules, SelfSubtractionAndDivision) {
    // The finding covers the binary expression itself; "a - b - a" groups as (a - b) - a, so its
    // operands differ.
    check_cases(
        {
            {"rank(close) - rank(close)", {"D002 `rank(close) - rank(close)`"}},
            {"a + (b - (b))", {"D002 `b - (b)`"}},
            {"x = rank(close); x / x", {"D003 `x / x`"}},
            {"ts_mean(close, 5) / ts_mean(close, 20)", {}},
            {"rank(close) - rank(open)", {}},
            {"close - -close", {}},
            {"a - b - a", {}},  // (a - b) - a
        },
        Options{});
}

TEST(Rules, NoData) {
    // A constant flows through assignment (x = 3), a placeholder counts as data, and in the last
    // case x is read as a data field before any assignment to it.
    check_cases(
        {
            {"rank(5)", {"D004 `rank(5)`"}},
            {"x = 3; x * 2", {"D004 `x * 2`"}},
            {"rank(close)", {}},
            {"rank(<field/>)", {}},
            {"y = x; x = 1; y", {"B003 `x`", "B001 `x`"}},  // reads the data field x
        },
        Options{});
}

TEST(Rules, ShortWindow) {
    // Only the window argument is covered; a window of 1 is flagged for dispersion and
    // correlation, while a delay or a mean over 1 day is left alone.
    check_cases(
        {
            {"ts_std_dev(close, 1)", {"D005 `1`"}},
            {"ts_corr(close, open, (1))", {"D005 `1`"}},
            {"ts_std_dev(close, 2)", {}},
            {"ts_delay(close, 1)", {}},  // a delay of one day is the usual delay
            {"ts_mean(close, 1)", {}},
        },
        Options{});
}

// With depth at most 2 and length at most 12, "rank(abs(close))" has depth 3 and 16 characters, so
// both limits fire; "  rank((close))  " has depth 2 but is too long, and the finding covers it
// without the outer spaces.
TEST(Rules, Limits) {
    Options options;
    options.limits[static_cast<std::size_t>(Measure::DEPTH)] = 2;
    options.limits[static_cast<std::size_t>(Measure::LENGTH)] = 12;
    check_cases(
        {
            {"rank(abs(close))", {"C001 `rank(abs(close))`", "C008 `rank(abs(close))`"}},
            {"  rank((close))  ", {"C008 `rank((close))`"}},
            {"rank(close)", {}},
        },
        options);
    const auto d = lint_text("rank(abs(close))", options);
    EXPECT_EQ(d[0].message, "depth 3 is over the limit 2 (max-depth)");
}

// ---- Measures -----------------------------------------------------------------------------------

TEST(Measures, OfTypicalAlphas) {
    struct Row {
        std::string_view text;
        std::array<double, MEASURE_COUNT> values;  // depth, nodes, calls, operators, fields, constants, share, length
    };
    // Share is constants over nodes (1/7, 2/8); parentheses add length but no node; fields and
    // operators count distinct names, so two <w/> make one field and two rank calls one operator;
    // length counts characters: 'é' adds 3 though it takes 4 bytes.
    const std::vector<Row> rows = {
        {"close", {1, 1, 0, 0, 1, 0, 0, 5}},
        {"((close))", {1, 1, 0, 0, 1, 0, 0, 9}},
        {"x = ts_mean(close, 5); group_neutralize(rank(x), sector)",
         {3, 7, 3, 3, 2, 1, 1.0 / 7, 56}},
        {"-close * 2 + ts_decay_linear(volume, 10, dense=true)", {4, 8, 1, 1, 2, 2, 2.0 / 8, 52}},
        {"a ? b : c", {2, 4, 0, 0, 3, 0, 0, 9}},
        {"rank(<w/>) + rank(<w/>) + 'é'", {4, 7, 2, 1, 1, 0, 0, 29}},
    };
    for (const Row& row : rows) {
        auto alpha = parse(row.text);
        ASSERT_TRUE(alpha) << row.text;
        const Measures m = measure(*alpha, row.text);
        for (std::size_t i = 0; i < MEASURE_COUNT; ++i) {
            // DOUBLE_EQ accepts the rounding of the share fractions.
            EXPECT_DOUBLE_EQ(m.values[i], row.values[i]) << row.text << ": " << name(static_cast<Measure>(i));
        }
    }
}

// ---- Where nodes were written ---------------------------------------------------------------------

// The text of every node, in postorder, joined by "|".
std::string node_texts(std::string_view text) {
    auto alpha = parse(text);
    // The sentinels keep a failed parse or map apart from any node text.
    if (!alpha) return "rejected";
    auto map = SourceMap::build(*alpha, text);
    if (!map) return "no map";
    std::string out;
    for (NodeId id = 0; id < alpha->tree().size(); ++id) {
        const Span s = map->node(id);
        if (id > 0) out += "|";
        out += text.substr(s.start, s.end - s.start);
    }
    return out;
}

TEST(SourceMap, NodesSpanWhatWasWritten) {
    struct Row {
        std::string_view text, expected;
    };
    // Spans cover what was written: a parenthesised operand is a node of its own, including its
    // parentheses; named arguments and assignment statements have no node; comments inside a span
    // stay, and leading or trailing comments and whitespace (including a non-breaking space) fall
    // outside.
    const std::vector<Row> rows = {
        {"a + b * c", "a|b|c|b * c|a + b * c"},
        {"-a + b", "a|b|a + b|-a + b"},
        {"(-a) + b", "a|-a|(-a)|b|(-a) + b"},
        {"- - a", "a|- a|- - a"},
        {"f(x, d=-1) < <p/>", "x|f(x, d=-1)|<p/>|f(x, d=-1) < <p/>"},
        {"a<b", "a|b|a<b"},
        {"c ? t : e", "c|t|e|c ? t : e"},
        {"x = rank(a);\n// note (\ny = x /* ( */ + 1.5e-3; y", "a|rank(a)|x|1.5e-3|x /* ( */ + 1.5e-3|y"},
        {"foo (close, 5, name = \"a)b\")", "close|5|foo (close, 5, name = \"a)b\")"},
        {"f(g(h(x)), 'q')", "x|h(x)|g(h(x))|'q'|f(g(h(x)), 'q')"},
        {"true && FALSE", "true|FALSE|true && FALSE"},
        {"a//b\n+ c  \u00a0", "a|c|a//b\n+ c"},
    };
    for (const Row& row : rows) EXPECT_EQ(node_texts(row.text), row.expected) << row.text;
}

TEST(SourceMap, LongChainsNeedNoDeepStack) {
    // 200000 chained additions must be linted without running out of stack.
    std::string text = "x = 1; ";
    for (int i = 0; i < 200000; ++i) text += "a + ";
    text += "foo(b)";
    const auto d = lint_text(text, Options{});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(rule(d[0].rule).code, "B001");
    EXPECT_EQ(rule(d[1].rule).code, "O001");
    // "x = 1; " is 7 characters and each "a + " adds 4, so foo starts at column 8 + 4 * 200000.
    EXPECT_EQ(d[1].where->start_at, (peg::LineColumn{1, 8 + 4 * 200000}));
}

// ---- Fixes, positions, suggestions ----------------------------------------------------------------

std::string apply(std::string_view text, const Diagnostic& d) {
    std::string out(text);
    // Applies the offered edit: replaces the bytes [start, end) with the replacement text.
    out.replace(d.fix->where.start, d.fix->where.end - d.fix->where.start, d.fix->replacement);
    return out;
}

TEST(Fixes, RemoveTheUnusedStatement) {
    struct Row {
        std::string_view text, fixed;
    };
    // Removing the unused statement also takes its separator, the whitespace after it or its
    // indentation and line break, but keeps a CRLF and a trailing comment on that line.
    const std::vector<Row> rows = {
        {"x = rank(a); y = b; y", "y = b; y"},
        {"y = b; x = rank(a);  y", "y = b; y"},
        {"y = b;\n  x = rank(a);\ny", "y = b;\ny"},
        {"y = b;\r\nx = a; // keep\r\ny", "y = b;\r\n// keep\r\ny"},
    };
    for (const Row& row : rows) {
        const auto d = lint_text(row.text, Options{});
        ASSERT_EQ(d.size(), 1u) << row.text;
        ASSERT_TRUE(d[0].fix) << row.text;
        EXPECT_EQ(apply(row.text, d[0]), row.fixed) << row.text;
    }
}

TEST(Positions, CountCharactersAndLines) {
    const std::string_view text = "é = 1;\r\n  ts_men(é)";
    // é is not an identifier: the text is rejected, and the parse error is reported.
    EXPECT_EQ(rule(lint_text(text, Options{})[0].rule).code, "P001");
    const std::string_view ok = "x = 'é' + close;\r\n  ts_men(x)";
    const auto d = lint_text(ok, Options{});
    ASSERT_EQ(d.size(), 1u);
    // After the CRLF, ts_men starts at column 3 and its end is column 9, one past its 6
    // characters.
    EXPECT_EQ(d[0].where->start_at, (peg::LineColumn{2, 3}));
    EXPECT_EQ(d[0].where->end_at, (peg::LineColumn{2, 9}));
    const std::string_view accented = "'é' + ts_men(x)";
    // ts_men is the 7th character but starts at byte 8, since é takes two bytes: columns count
    // characters.
    EXPECT_EQ(lint_text(accented, Options{})[0].where->start_at, (peg::LineColumn{1, 7}));
}

TEST(Suggestions, CaseFirstThenNearestNames) {
    // A match that differs only in case is the sole answer ("Scale", "RANK"); otherwise the
    // nearest names are returned, ties in table order ("ts_m" gives ts_max and ts_min); names too
    // far off give none.
    const std::vector<std::string_view> names = {"ts_mean", "ts_max", "ts_min", "scale", "rank", "ts_sum"};
    struct Row {
        std::string_view name;
        std::vector<std::string_view> expected;
    };
    const std::vector<Row> rows = {
        {"Scale", {"scale"}},
        {"RANK", {"rank"}},
        {"ts_men", {"ts_mean"}},
        {"ts_mnea", {"ts_mean"}},
        {"ts_mx", {"ts_max"}},
        {"ts_mi", {"ts_min"}},
        {"ts_m", {"ts_max", "ts_min"}},
        {"rnak", {"rank"}},
        {"volume", {}},
        {"x", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(suggestions(row.name, names), row.expected) << row.name;
}

TEST(Lint, AlphaWithoutTextHasNoLocations) {
    auto alpha = parse("ts_men(close, 5)");
    ASSERT_TRUE(alpha);
    // Without the text there is nothing to place or edit; the message still names the operator.
    const auto d = lint(*alpha, std::nullopt, Options{});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_FALSE(d[0].where);
    EXPECT_FALSE(d[0].fix);
    EXPECT_EQ(d[0].message, "unknown operator `ts_men`");
}

// The catalogue's names view its own keys: a copy would view the original's, so none is made; a
// moved catalogue keeps the keys its names view.
TEST(FieldCatalogue, MovesButDoesNotCopy) {
    // Copying is ruled out at compile time; the rest checks that moves keep the names valid.
    EXPECT_FALSE(std::is_copy_constructible_v<FieldCatalogue>);
    EXPECT_FALSE(std::is_copy_assignable_v<FieldCatalogue>);
    auto original = std::make_unique<FieldCatalogue>();
    for (const char* name : {"close", "sector", "news"}) {
        original->add(std::string(name) + "_with_a_long_name", ValueKind::Kind::Matrix);
    }
    FieldCatalogue moved(std::move(*original));
    FieldCatalogue assigned;
    assigned = std::move(moved);
    // The source is destroyed before use, so any name still viewing its storage would dangle.
    original.reset();
    ASSERT_EQ(assigned.names().size(), 3u);
    EXPECT_EQ(assigned.names()[1], "sector_with_a_long_name");
    EXPECT_NE(assigned.find(assigned.names()[2]), nullptr);
    Options options;
    options.fields = &assigned;
    // Lookup still works after two moves: the correct name passes and only the misspelt one is
    // reported.
    EXPECT_EQ(codes("rank(close_with_a_long_name) + clos_with_a_long_name", options), std::vector<std::string>{"F001"});
}

// A caller that keeps only codes, places and messages asks for no suggestions: the same findings
// in the same places, without the names near a misspelt one and without fixes.
TEST(Lint, WithoutSuggestionsTheSameFindingsCarryNoHelpNorFix) {
    Options asked = with_fields();
    Options not_asked = with_fields();
    // suggest = false must change only the help and the offered edits, never which findings there
    // are or where.
    not_asked.suggest = false;
    std::size_t fixes = 0, named = 0;
    for (std::string_view text : {"ts_men(clse, 5)", "x = rank(close);\nScale(volme)", "a + Scale(close)",
                                  "zzzzqq(close) + ts_meen(close)"}) {
        SCOPED_TRACE(text);
        const auto full = lint_text(text, asked);
        const auto plain = lint_text(text, not_asked);
        ASSERT_EQ(plain.size(), full.size());
        for (std::size_t k = 0; k < full.size(); ++k) {
            EXPECT_EQ(plain[k].rule, full[k].rule);
            ASSERT_TRUE(plain[k].where && full[k].where);
            EXPECT_EQ(plain[k].where->start, full[k].where->start);
            EXPECT_EQ(plain[k].where->end_at, full[k].where->end_at);
            EXPECT_EQ(plain[k].message, full[k].message);
            EXPECT_FALSE(plain[k].fix);
            fixes += full[k].fix ? 1 : 0;
            // Only unknown-name findings lose their help; every other rule's help must stay
            // identical.
            if (full[k].rule == RuleId::UNKNOWN_OPERATOR || full[k].rule == RuleId::UNKNOWN_FIELD) {
                EXPECT_EQ(plain[k].help, "");
                named += full[k].help.empty() ? 0 : 1;
            } else {
                EXPECT_EQ(plain[k].help, full[k].help);
            }
        }
    }
    EXPECT_GE(fixes, 4u);  // clse, volme, Scale twice, and the unused x
    // The six named suggestions: ts_men, clse, volme, Scale twice and ts_meen; zzzzqq has none.
    EXPECT_GE(named, 6u);
}

}  // namespace
}  // namespace zephlar::analysis
