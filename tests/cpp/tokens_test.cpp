// The language's one scanner: what each token is and where it is, including texts parse refuses,
// which an editor shows while they are typed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/tokens.h"

namespace zephlar::tokens {
namespace {

// Tokens as "kind:text" words, the kind as one letter (n name, 0 number, s string, p placeholder,
// c comment, . punctuation).
std::string shown(std::string_view text) {
    std::string out;
    for (const Token& token : scan(text)) {
        if (!out.empty()) out.push_back(' ');
        out.push_back("n0spc."[static_cast<int>(token.kind)]);
        out.push_back(':');
        out.append(token.text(text));
    }
    return out;
}

TEST(Tokens, KindsAndPlaces) {
    const struct {
        std::string text, tokens;
    } cases[] = {
        {"rank(close)", "n:rank .:( n:close .:)"},
        {"a = ts_mean(x, 20); -a", "n:a .:= n:ts_mean .:( n:x .:, 0:20 .:) .:; .:- n:a"},
        {"x>=1&&y!=2||z==3", "n:x .:>= 0:1 .:&& n:y .:!= 0:2 .:|| n:z .:== 0:3"},
        {"1.5e-3 + 2. + 3e + 4E+2", "0:1.5e-3 .:+ 0:2. .:+ 0:3 n:e .:+ 0:4E+2"},
        {"f(x, mode=\"a\\\"b\", k='r')", "n:f .:( n:x .:, n:mode .:= s:\"a\\\"b\" .:, n:k .:= s:'r' .:)"},
        {"<w/> + < w/> + <1/>", "p:<w/> .:+ .:< n:w .:/ .:> .:+ .:< 0:1 .:/ .:>"},
        {"a # one\nb // two\nc /* three */ d", "n:a c:# one n:b c:// two n:c c:/* three */ n:d"},
        {"a\f\v\r\n\tb", "n:a n:b"},
        // Left open: a string or region comment runs to the end.
        {"f(\"abc", "n:f .:( s:\"abc"},
        {"a /* b", "n:a c:/* b"},
        {"f(\"a\\", "n:f .:( s:\"a\\"},
        // A character the language has no token for is punctuation of its own, whole.
        {"é+\xe4\xb8\xad", ".:é .:+ .:\xe4\xb8\xad"},
        {"a\xe4", "n:a .:\xe4"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.tokens) << c.text;
}

// Tokens follow one another without overlap and leave out only white space.
TEST(Tokens, CoverTheTextButSpace) {
    const std::string text = "a = 1; # c\n b = rank(a) * -2.5e3 /* r */ + \"s\" \xce\xb1 <p/>";
    std::size_t at = 0;
    for (const Token& token : scan(text)) {
        ASSERT_LE(at, token.start);
        for (; at < token.start; ++at) EXPECT_NE(std::string(" \t\n\r\f\v").find(text[at]), std::string::npos);
        ASSERT_LT(token.start, token.end);
        at = token.end;
    }
    for (; at < text.size(); ++at) EXPECT_NE(std::string(" \t\n\r\f\v").find(text[at]), std::string::npos);
}

}  // namespace
}  // namespace zephlar::tokens
