/*
 * Pins down how markup is split into tokens and how text is taken out of it, above all for broken
 * input, which must give a defined result rather than an error. next_markup_token returns the
 * whole token list of its input, and most tokenizer cases compare that list after render has
 * flattened it to a string. The later tests cover character references, whose rules differ between
 * text and attribute values, then the conversions from HTML to plain text.
 */
#include <gtest/gtest.h>

#include "util/entities.h"
#include "util/markup.h"

using namespace orvel::util;
using Kind = MarkupToken::Kind;

namespace {

// A compact rendering of a token list: <name a=v ...> or <name/> for start tags, </name>, "text".
std::string render(const std::vector<MarkupToken>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (t.kind == Kind::Text) {
            // The quotes show where a text token ends: two neighbours print as "a""b", one merged
            // token as "ab".
            out += "\"" + t.text + "\"";
        } else if (t.kind == Kind::EndTag) {
            out += "</" + t.name + ">";
        } else {
            out += "<" + t.name;
            // Values print without quotes, so x=1' y='2 is one attribute whose value holds a space
            // and quotes.
            for (const auto& a : t.attributes) out += " " + a.name + "=" + a.value;
            out += t.self_closing ? "/>" : ">";
        }
    }
    return out;
}

}  // namespace

TEST(MarkupTokenizer, CasesIncludingBrokenMarkup) {
    struct Case { const char* in; const char* out; };
    // Names lose their prefix and become lower case, so DC:Title is title. Attributes without a
    // quoted value are dropped, as is one whose quote never closes: in <a x='1 y="2"> the scan
    // goes on after x and still finds y. A character that cannot begin a name is skipped, so 9x is
    // read as x. CDATA keeps its references undecoded and forms its own token. A comment yields no
    // token yet still separates the texts around it.
    for (auto [in, out] : std::initializer_list<Case>{
             {"", ""},
             {"plain text", "\"plain text\""},
             {"<br />", "<br/>"},
             {"<a href=\"x/\">", "<a href=x/>"},
             {"<img src='a.png' alt=\"x &amp; y\">", "<img src=a.png alt=x & y>"},
             {"<a title=\"1 > 0\" id='q'>t</a>", "<a title=1 > 0 id=q>\"t\"</a>"},
             {"<DC:Title>T</DC:Title   >", "<title>\"T\"</title>"},
             {"<item xlink:href=\"u\" epub:type='t' href=\"v\"/>", "<item href=u type=t href=v/>"},
             {"a < b", "\"a < b\""},
             {"1<2", "\"1<2\""},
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
             {"<1a>", "\"<1a>\""},
             {"< p>", "\"< p>\""},
             {"<>", "\"<>\""},
             {"x<", "\"x<\""},
             {"<p\tid='a'\n/>", "<p id=a/>"},
             {"<p>&lt;tag&gt; &#x41;&#66;</p>", "<p>\"<tag> AB\"</p>"},
             {"<a x=\"1\" x='2'>", "<a x=1 x=2>"},
             {"<a/ >", "<a/>"},
             {"<a//>", "<a/>"},
             {"<a 9x=\"1\" y = '2'z=\"3\">", "<a x=1 y=2 z=3>"},
             {"<a w x='1' y= z=\"2\">", "<a x=1 z=2>"},
             {"<a x='1 y=\"2\">", "<a y=2>"},
             {"<a x=\"1' y='2\" z='3'>", "<a x=1' y='2 z=3>"},
             {"<a data-k.v:w=\"1\" -b=\"2\">", "<a w=1 b=2>"},
             {"<a été=\"1\" xé=\"2\">", "<a té=1 xé=2>"},
             {"a <<< b&amp;<1<p>c", "\"a <<< b&<1\"<p>\"c\""},
             {"<< <!-- x --><<", "\"<< \"\"<<\""},
             {"1 < 2 </p>3 <<![CDATA[<]]>", "\"1 < 2 \"</p>\"3 <\"\"<\""},
         }) {
        EXPECT_EQ(render(next_markup_token(in)), out) << in;
    }
}

TEST(MarkupTokenizer, DeepNestingAndLongInputsStayIterative) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<div>";
    // The list is flat: each unclosed tag gives one start token, and no end tags are made up for
    // them.
    EXPECT_EQ(next_markup_token(deep).size(), 200000u);
}

TEST(MarkupTokenizer, StrayLessThanSignsMergeIntoOneText) {
    // A run of "<" that begins no tag is one text token, however long.
    std::string strays(1'000'000, '<');
    // Were each sign its own token, this input would give a million of them.
    auto tokens = next_markup_token(strays);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].is_text());
    EXPECT_EQ(tokens[0].text, strays);

    std::string mixed = "<p>";
    for (int i = 0; i < 100000; ++i) mixed += "< 1<&lt;";
    mixed += "</p>";
    tokens = next_markup_token(mixed);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_TRUE(tokens[0].is_start("p"));
    // Each round adds five bytes: "< 1<" stays as it is and "&lt;" becomes a single "<".
    EXPECT_EQ(tokens[1].text.size(), 100000u * 5);
    EXPECT_EQ(tokens[1].text.substr(0, 10), "< 1<<< 1<<");
    EXPECT_TRUE(tokens[2].is_end("p"));
}

TEST(MarkupTokenizer, TokenLimit) {
    // The limit is inclusive: <a>, <b>, "c" and </b> are four tokens and fit a limit of 4. Going
    // over gives no list at all, not a shortened one. Stray signs count after merging, so 100000
    // of them fit a limit of 1.
    struct Case { std::string in; std::size_t limit; std::optional<std::size_t> tokens; };
    for (const auto& [in, limit, tokens] : std::initializer_list<Case>{
             {"<a><b>c</b>", 4, 4},
             {"<a><b>c</b>", 3, std::nullopt},
             {"<a><b>c</b><!-- x --><?pi?><!DOCTYPE d>", 4, 4},  // markup that makes no token
             {"<a><b>c</b><![CDATA[x]]>", 4, std::nullopt},
             {"<a><b>c</b>< <", 4, std::nullopt},
             {std::string(100000, '<'), 1, 1},
             {"", 0, 0},
         }) {
        auto got = markup_tokens_within(in, limit);
        // The prefix keeps a failure message readable for the case of 100000 characters.
        ASSERT_EQ(got.has_value(), tokens.has_value()) << in.substr(0, 40) << " " << limit;
        if (got) {
            EXPECT_EQ(got->size(), *tokens) << in.substr(0, 40);
        }
    }
    EXPECT_EQ(too_complex_error("OEBPS/content.opf"), "document too complex: OEBPS/content.opf (over 2 million tags and texts)");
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
    // The fields are std::string because one expected result holds a NUL byte, where a C string
    // would end. A reference that is malformed or out of range stays as written, such as a
    // surrogate (D800) or a number above 10FFFF. Names are case-sensitive: AMP is known, amP is
    // not. Decoding is a single pass, so "&amp;lt;" gives "&lt;" and not "<".
    struct Case { std::string in, out; };
    for (const auto& [in, out] : std::initializer_list<Case>{
             {"no refs", "no refs"},
             {"&copy;", "\u00A9"},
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
             {"&AMP;&Lt;&amP;", "&\u226A&amP;"},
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

TEST(DecodeEntities, NamedReferencesOfHtml) {
    // One reference can give more than one code point: NotEqualTilde gives U+2242 and then the
    // combining U+0338, and fjlig gives two plain letters. Without a semicolon the longest known
    // legacy name is taken and the rest stays, so "&notit;" becomes the not sign followed by
    // "it;".
    struct Case { const char* in; const char* out; };
    for (auto [in, out] : std::initializer_list<Case>{
             {"Caf&eacute; &mdash; &hellip;", "Caf\u00E9 \u2014 \u2026"},
             {"&lsquo;&rsquo;&ldquo;&rdquo;&laquo;&raquo;", "\u2018\u2019\u201C\u201D\u00AB\u00BB"},
             {"&copy;&reg;&trade;&euro;&pound;&yen;&cent;&sect;&para;&deg;", "\u00A9\u00AE\u2122\u20AC\u00A3\u00A5\u00A2\u00A7\u00B6\u00B0"},
             {"&nbsp;&ensp;&emsp;&thinsp;&zwnj;&zwj;&shy;", "\u00A0\u2002\u2003\u2009\u200C\u200D\u00AD"},
             {"&Agrave;&Aacute;&Acirc;&Atilde;&Auml;&Aring;&AElig;&Ccedil;", "\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u00C6\u00C7"},
             {"&eth;&ntilde;&ograve;&oslash;&uuml;&yacute;&thorn;&yuml;&szlig;", "\u00F0\u00F1\u00F2\u00F8\u00FC\u00FD\u00FE\u00FF\u00DF"},
             {"&iexcl;&iquest;&times;&divide;&frac12;&frac14;&frac34;&sup2;&micro;&middot;", "\u00A1\u00BF\u00D7\u00F7\u00BD\u00BC\u00BE\u00B2\u00B5\u00B7"},
             {"&Alpha;&Beta;&Gamma;&Delta;&Omega;&alpha;&beta;&pi;&sigma;&sigmaf;&omega;&thetasym;", "\u0391\u0392\u0393\u0394\u03A9\u03B1\u03B2\u03C0\u03C3\u03C2\u03C9\u03D1"},
             {"&larr;&uarr;&rarr;&darr;&harr;&lArr;&rArr;&hArr;", "\u2190\u2191\u2192\u2193\u2194\u21D0\u21D2\u21D4"},
             {"&forall;&part;&exist;&empty;&nabla;&isin;&notin;&sum;&minus;&radic;&infin;&ne;&le;&ge;&asymp;", "\u2200\u2202\u2203\u2205\u2207\u2208\u2209\u2211\u2212\u221A\u221E\u2260\u2264\u2265\u2248"},
             {"&ndash;&bull;&prime;&Prime;&dagger;&Dagger;&permil;&lsaquo;&rsaquo;&oline;", "\u2013\u2022\u2032\u2033\u2020\u2021\u2030\u2039\u203A\u203E"},
             {"&CounterClockwiseContourIntegral;", "\u2233"},
             {"&NotEqualTilde;", "\u2242\u0338"},
             {"&fjlig;", "fj"},
             // Legacy names without ";": the longest that fits, in text.
             {"&copy 2020 &eacuteb &notit; &amp", "\u00A9 2020 \u00E9b \u00ACit; &"},
             {"&Eacute;&Eacute", "\u00C9\u00C9"},
             // Names outside the list, or only known with ";", stay.
             {"&bogus; &hellip &mdash &e;", "&bogus; &hellip &mdash &e;"},
         }) {
        EXPECT_EQ(decode_entities(in), out) << in;
    }
}

TEST(DecodeEntities, LegacyNamesInAttributeValues) {
    // In an attribute value, a legacy name without its semicolon stays as written when "=" or a
    // letter follows; otherwise the query "?x=1&copy=2" would be damaged. Before a space it is
    // decoded as in text, and with a semicolon it is decoded whatever follows.
    struct Case { const char* in; const char* value; };
    for (auto [in, value] : std::initializer_list<Case>{
             {"<a href=\"?x=1&copy=2\">", "?x=1&copy=2"},
             {"<a href=\"?a&notx\">", "?a&notx"},
             {"<a title=\"&copy 2020\">", "\u00A9 2020"},
             {"<a title=\"&copy;x &eacute;t&eacute;\">", "\u00A9x \u00E9t\u00E9"},
         }) {
        auto tokens = next_markup_token(in);
        ASSERT_EQ(tokens.size(), 1u) << in;
        ASSERT_EQ(tokens[0].attributes.size(), 1u) << in;
        EXPECT_EQ(tokens[0].attributes[0].value, value) << in;
    }
}

TEST(DecodeEntities, TableIsSortedAndComplete) {
    // HTML's list has 2231 names, 106 of them also valid without the semicolon. The totals catch
    // an entry lost or added when the table is edited.
    EXPECT_EQ(k_named_reference_count, 2231u);
    std::size_t legacy = 0;
    for (std::size_t i = 0; i < k_named_reference_count; ++i) {
        const auto& r = k_named_references[i];
        // Strictly ascending order also rules out duplicate names.
        if (i) EXPECT_LT(k_named_references[i - 1].name, r.name);
        EXPECT_LE(r.name.size(), k_longest_reference_name);
        if (!r.name.ends_with(';')) {
            ++legacy;
            // Legacy names have a smaller bound of their own, so both length constants must be
            // kept in step with the table.
            EXPECT_LE(r.name.size(), k_longest_legacy_reference_name);
        }
        EXPECT_EQ(find_named_reference(r.name), r.text);
    }
    EXPECT_EQ(legacy, 106u);
}

TEST(EscapeHtml, EscapesFourCharacters) {
    // The apostrophes come through unchanged.
    EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;'&amp;'&lt;/a&gt;");
}

TEST(HtmlToText, RemovesBlocksAndTags) {
    // head, script and style go together with their content, but only up to an end tag of exactly
    // that name: </scriptx> does not close a script, and <headline> is not a head. If the end tag
    // is missing, just the start tag goes and the content stays. Blocks do not nest: with a head
    // inside a head, the first </head> ends the removal, so the "c" after it survives. Any other
    // tag runs from its "<" to the next ">", and a "<" with no ">" after it is kept as text.
    struct Case { const char* in; const char* out; };
    for (auto [in, out] : std::initializer_list<Case>{
             {"<html><HEAD><title>t</title></head ><body><p>a</p><p>b</p></body></html>", "ab"},
             {"x<SCRIPT type=\"t\">\nvar a = '<p>';\n</SCRIPT>y", "xy"},
             {"x<script>never closed<p>y", "xnever closedy"},
             {"<style>p{}</style>a &amp; b\n", "a & b\n"},
             {"<scripts>k</scripts>", "k"},
             {"a<b", "a<b"},
             {"<head>a<head>b</head>c</HEAD\n>d", "cd"},
             {"<head>open<style>s</style>x", "openx"},
             {"<headline>h</headline>", "h"},
             {"<script>a</script><script>b</scriptx>c", "bc"},
             {"x<a<b>y<z", "xy<z"},
         }) {
        EXPECT_EQ(html_to_text(in), out) << in;
    }
}

TEST(HtmlBlockText, EndsEachBlockWithALine) {
    // The line break comes from the end tag of a block, or from br in any of its forms. Inline
    // tags such as b and span add none, so the trailing "z" has no newline. A cell and its row
    // together end just one line: "d</td></tr>" gives "d\n".
    struct Case { const char* in; const char* out; };
    for (auto [in, out] : std::initializer_list<Case>{
             {"<h1>One</h1><p>The keeper.</p><p>Waves</p>", "One\nThe keeper.\nWaves\n"},
             {"<DIV>a</DIV ><li>b</LI><blockquote>c</blockquote><tr><td>d</td></tr>", "a\nb\nc\nd\n"},
             {"a<br>b<br/>c<BR />d", "a\nb\nc\nd"},
             {"<p>x <b>bold</b> y</p><span>z</span>", "x bold y\nz"},
         }) {
        EXPECT_EQ(html_block_text(in), out) << in;
    }
}

TEST(CollapseWhitespace, JoinsWords) {
    // The no-break space U+00A0 and the ideographic space U+3000 count as whitespace too. A run
    // becomes one space, and runs at either end vanish, so a string of nothing but whitespace
    // comes back empty.
    EXPECT_EQ(collapse_whitespace("  a\t\tb\n\u00A0c\u3000 "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \t\n\u00A0"), "");
    EXPECT_EQ(collapse_whitespace("one"), "one");
}
