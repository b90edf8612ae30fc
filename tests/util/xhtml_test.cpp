#include "util/html_nesting.h"
#include "util/xhtml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::util {
namespace {

TEST(Xhtml, OldBookMarkupBecomesWellFormed) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // unclosed elements, bare ampersands, unquoted values, void elements
        {"<p>One<p>Two & three<br>", "<p>One</p><p>Two &amp; three<br/></p>"},
        {"<a href=x.html title=A&B>l</a>", "<a href=\"x.html\" title=\"A&amp;B\">l</a>"},
        {"<img src=\"img/a.jpg\">", "<img src=\"img/a.jpg\" alt=\"\"/>"},
        {"<img recindex=\"1\">x", "x"},
        // presentational markup
        {"<p align=\"CENTER\" width=\"0\" height=\"3pt\">c</p>", "<p style=\"text-align: center\">c</p>"},
        {"<p align=\"center\" style=\"color: red\">c</p>", "<p style=\"text-align: center; color: red\">c</p>"},
        {"<center>t</center>", "<div style=\"text-align: center\">t</div>"},
        {"<font size=\"+1\" color=red><big>B</big></font>", "<span><span>B</span></span>"},
        {"<span align=\"left\">s</span>", "<span>s</span>"},
        {"<td colspan=2 bgcolor=red>x</td>", "x"},  // a cell outside a table is not a cell
        {"<table border=1><tr><td colspan=2 valign=top>x</td></tr></table>",
         "<table><tbody><tr><td colspan=\"2\">x</td></tr></tbody></table>"},
        // unknown elements are unwrapped, scripts and head leftovers dropped
        {"<o:p>kept</o:p><script>x()</script><style>p{}</style>", "kept"},
        {"<a filepos=0000000400 >One</a>", "<a>One</a>"},
        // comments stay, made safe for XML
        {"<!--orvel-pagebreak--><p>a</p>", "<!--orvel-pagebreak--><p>a</p>"},
        {"<!-- a -- b -->", "<!-- a - - b -->"},
        // characters XML does not allow are replaced or left out
        {std::string("a\x01" "b\x0C" "c"), "a\xEF\xBF\xBD" "bc"},
        // inline SVG keeps its names and gets its namespaces
        {"<svg viewBox=\"0 0 4 4\"><image xlink:href=\"img/m.png\" width=\"4\"/><linearGradient/></svg>",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 4 4\">"
         "<image xlink:href=\"img/m.png\" width=\"4\"></image><linearGradient></linearGradient></svg>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html_fragment_to_xhtml(c.in), c.out) << c.in;
}

// The deepest element nesting of well-formed output, and its text (tags taken out).
std::pair<std::size_t, std::string> depth_and_text(std::string_view xhtml) {
    std::size_t depth = 0, deepest = 0;
    std::string text;
    for (std::size_t i = 0; i < xhtml.size();) {
        if (xhtml[i] != '<') {
            text += xhtml[i++];
            continue;
        }
        const std::size_t gt = xhtml.find('>', i);
        if (xhtml[i + 1] == '/')
            --depth;
        else if (xhtml[gt - 1] != '/')
            deepest = std::max(deepest, ++depth);
        i = gt + 1;
    }
    EXPECT_EQ(depth, 0u);
    return {deepest, text};
}

std::string repeated(std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Nesting past the limit would cost the parser minutes (its work grows with depth times
// length) and a recursive walk would overflow the stack: it is flattened before parsing, in
// every shape the parser nests (open tags, formatting it opens again, misnested blocks, tables),
// and the text stays.
TEST(Xhtml, DeepNestingIsFlattenedAndKeepsItsText) {
    const struct {
        const char* name;
        std::string html;
        std::size_t text_bytes;
    } cases[] = {
        {"spans", repeated("<span>", 60000) + "x", 1},
        {"divs closed", repeated("<div>", 20000) + "x" + repeated("</div>", 20000), 1},
        {"unclosed fonts", repeated("<font size=2>x", 20000), 20000},
        {"formatting opened again after each block", repeated("<div><b></div>x", 10000), 10000},
        {"misnested formatting and blocks", repeated("<b><div></b>y", 10000), 10000},
        {"tables in cells", repeated("<table><tr><td>z", 5000), 5000},
        {"svg groups", "<svg>" + repeated("<g>", 20000) + "</svg>", 0},
        // The parser keeps HTML names inside SVG as SVG elements, nested like any other.
        {"HTML names inside svg", "<svg>" + repeated("<g><b>", 10000) + "</svg>", 0},
    };
    for (const auto& c : cases) {
        const auto [depth, text] = depth_and_text(html_fragment_to_xhtml(c.html));
        EXPECT_LE(depth, 2 * k_html_nesting_limit) << c.name;
        EXPECT_GE(depth, k_html_nesting_limit / 2) << c.name;
        EXPECT_EQ(text.size(), c.text_bytes) << c.name;
    }

    // Below the limit nothing changes, however sloppy the markup.
    const struct {
        const char* name;
        std::string html;
        std::size_t depth;
    } kept[] = {
        {"200 divs", repeated("<div>", 200) + "x", 200},
        {"unclosed paragraphs and list items", repeated("<p>a", 5000) + "<ul>" + repeated("<li>b", 5000), 2},
        {"formatting across paragraphs", repeated("<i><p>x</i></p>", 5000), 2},
        {"self-closed svg shapes", "<svg>" + repeated("<path d=\"M0 0\"/>", 5000) + "</svg>", 2},
        {"markup in a script", "<div>" + repeated("<script><div></script>", 5000) + "</div>", 1},
    };
    for (const auto& c : kept) {
        std::vector<std::size_t> cuts;
        EXPECT_FALSE(flatten_deep_html(c.html, cuts)) << c.name;
        EXPECT_EQ(depth_and_text(html_fragment_to_xhtml(c.html)).first, c.depth) << c.name;
    }
}

// Cuts keep their place in flattened markup: what follows a cut starts its part.
TEST(Xhtml, CutsFollowFlattenedMarkup) {
    const std::string deep = repeated("<div>", 1000) + "a" + repeated("</div>", 1000);
    const std::string html = "<h1>One</h1>" + deep + "<h1>Two</h1>" + deep + "<h1>Three</h1>";
    const std::size_t cuts[] = {html.find("<h1>Two"), html.find("<h1>Three")};
    const auto parts = html_fragment_to_xhtml_parts(html, cuts);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(depth_and_text(parts[0]).second, "Onea");
    EXPECT_EQ(depth_and_text(parts[1]).second, "Twoa");
    EXPECT_EQ(depth_and_text(parts[2]).second, "Three");
}

}  // namespace
}  // namespace orvel::util
