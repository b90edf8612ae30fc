#include <gtest/gtest.h>

#include "util/markup.h"

using namespace orvel::util;
using Kind = MarkupToken::Kind;

namespace {

// A compact rendering of a token list: <name a=v ...> or <name/> for start tags, </name>, "text".
std::string render(const std::vector<MarkupToken>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (t.kind == Kind::Text) {
            out += "\"" + t.text + "\"";
        } else if (t.kind == Kind::EndTag) {
            out += "</" + t.name + ">";
        } else {
            out += "<" + t.name;
            for (const auto& a : t.attributes) out += " " + a.name + "=" + a.value;
            out += t.self_closing ? "/>" : ">";
        }
    }
    return out;
}

}  // namespace

TEST(MarkupTokenizer, CasesIncludingBrokenMarkup) {
    struct Case { const char* in; const char* out; };
    for (auto [in, out] : std::initializer_list<Case>{
             {"", ""},
             {"plain text", "\"plain text\""},
             {"<br />", "<br/>"},
             {"<a href=\"x/\">", "<a href=x/>"},
             {"<img src='a.png' alt=\"x &amp; y\">", "<img src=a.png alt=x & y>"},
             {"<a title=\"1 > 0\" id='q'>t</a>", "<a title=1 > 0 id=q>\"t\"</a>"},
             {"<DC:Title>T</DC:Title   >", "<title>\"T\"</title>"},
             {"<item xlink:href=\"u\" epub:type='t' href=\"v\"/>", "<item href=u type=t href=v/>"},
             {"a < b", "\"a \"\"<\"\" b\""},
             {"1<2", "\"1\"\"<\"\"2\""},
             {"<!-->x", "\"x\""},
             {"<?>x", "\"x\""},
             {"a<!-- unclosed <b>", "\"a\""},
             {"<![CDATA[a<b&amp;]]>c", "\"a<b&amp;\"\"c\""},
             {"<![CDATA[open", "\"open\""},
             {"<!DOCTYPE html><p>", "<p>"},
             {"<?xml version=\"1.0\"?>\n<r/>", "\"\n\"<r/>"},
             {"</ x:P ", "</p>"},
             {"<p width=100 checked class=\"c\">", "<p class=c>"},
             {"<p a=\"unterminated>x", "<p>"},
             {"<가 속성=\"v\">", "<가>"},
             {"<1a>", "\"<\"\"1a>\""},
             {"< p>", "\"<\"\" p>\""},
             {"<>", "\"<\"\">\""},
             {"x<", "\"x\"\"<\""},
             {"<p\tid='a'\n/>", "<p id=a/>"},
             {"<p>&lt;tag&gt; &#x41;&#66;</p>", "<p>\"<tag> AB\"</p>"},
             {"<a x=\"1\" x='2'>", "<a x=1 x=2>"},
             {"<a/ >", "<a/>"},
             {"<a//>", "<a/>"},
         }) {
        EXPECT_EQ(render(next_markup_token(in)), out) << in;
    }
}

TEST(MarkupTokenizer, DeepNestingAndLongInputsStayIterative) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<div>";
    EXPECT_EQ(next_markup_token(deep).size(), 200000u);
    std::string strays(100000, '<');
    EXPECT_EQ(next_markup_token(strays).size(), 100000u);
}

TEST(MarkupTokenizer, AttributeLookup) {
    auto tokens = next_markup_token("<meta name=\"a\" content='b'/>");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].is_start("meta"));
    EXPECT_EQ(tokens[0].attribute("content"), "b");
    EXPECT_FALSE(tokens[0].attribute("nope"));
}

TEST(DecodeEntities, References) {
    using namespace std::string_literals;
    struct Case { std::string in, out; };
    for (const auto& [in, out] : std::initializer_list<Case>{
             {"no refs", "no refs"},
             {"&copy;", "&copy;"},
             {"&#65;&#x41;&#X41;&#+65;", "AAAA"},
             {"&#-65;", "&#-65;"},
             {"&#;&#x;", "&#;&#x;"},
             {"&#xD800;", "&#xD800;"},
             {"&#x110000;", "&#x110000;"},
             {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
             {"&#0000000065;", "&#0000000065;"},  // an 11-byte body
             {"&#000000065;", "A"},               // a 10-byte body
             {"&&amp;", "&&"},
             {"& no semicolon here", "& no semicolon here"},
             {"&AMP;&Lt;", "&AMP;&Lt;"},
             {"&amp;lt;", "&lt;"},
             {"&nbsp;&apos;&quot;&gt;", "\xC2\xA0'\">"},
             {"a&#0;b", "a\0b"s},
             {"&#x+41;&#x4G;", "A&#x4G;"},
             {"&#99999999999;", "&#99999999999;"},
             {"tail&", "tail&"},
         }) {
        EXPECT_EQ(decode_entities(in), out) << in;
    }
}

TEST(EscapeHtml, EscapesFourCharacters) {
    EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;'&amp;'&lt;/a&gt;");
}

TEST(HtmlToText, RemovesBlocksAndTags) {
    struct Case { const char* in; const char* out; };
    for (auto [in, out] : std::initializer_list<Case>{
             {"<html><HEAD><title>t</title></head ><body><p>a</p><p>b</p></body></html>", "ab"},
             {"x<SCRIPT type=\"t\">\nvar a = '<p>';\n</SCRIPT>y", "xy"},
             {"x<script>never closed<p>y", "xnever closedy"},
             {"<style>p{}</style>a &amp; b\n", "a & b\n"},
             {"<scripts>k</scripts>", "k"},
             {"a<b", "a<b"},
         }) {
        EXPECT_EQ(html_to_text(in), out) << in;
    }
}

TEST(CollapseWhitespace, JoinsWords) {
    EXPECT_EQ(collapse_whitespace("  a\t\tb\n\u00A0c\u3000 "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \t\n\u00A0"), "");
    EXPECT_EQ(collapse_whitespace("one"), "one");
}
