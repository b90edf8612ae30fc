#include "util/xhtml.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(Xhtml, DeepNestingIsWalkedWithoutRecursion) {
    std::string html;
    // Deep enough that a recursive walk or clean-up of the tree would overflow the stack.
    constexpr std::size_t depth = 200000;
    for (std::size_t i = 0; i < depth; ++i) html += "<span>";
    html += "x";
    const std::string out = html_fragment_to_xhtml(html);
    EXPECT_EQ(out.size(), depth * 13 + 1);
}

}  // namespace
}  // namespace orvel::util
