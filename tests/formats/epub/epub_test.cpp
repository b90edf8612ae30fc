/*
 * Checks how EPUB books are opened and parsed, by building small zip archives in temporary
 * directories and comparing the parsed result with expected values. Two helpers carry the common
 * path: one opens an archive and parses it, the other first writes a book from a spec and then
 * does the same. Two more turn a table of contents into plain text for comparison and re-encode
 * UTF-8 as UTF-16. Several tests are tables of cases whose name is streamed into the failure
 * message. The later tests load a whole book and read chapter text from it, or feed damaged
 * archives and check how they fail.
 */
#include <gtest/gtest.h>

#include "support/epub_fixture.h"
#include "formats/epub/container.h"
#include "formats/epub/package.h"
#include "formats/loaded_book.h"
#include "formats/loader.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace {

using test::EpubSpec;
using test::ZipEntry;  // NOLINT(misc-unused-using-decls)

// A failure to open is passed on as the same string error that parse_epub gives, so a test can
// check either stage through one result.
std::expected<EpubPackage, std::string> parse_file(const std::filesystem::path& path) {
    auto archive = open_epub_zip(path);
    if (!archive) return std::unexpected(archive.error());
    return parse_epub(*archive);
}

// The temporary directory lives only for this call, so the package handed back has to stand on its
// own, without the file behind it.
EpubPackage parse_spec(const EpubSpec& spec) {
    test::TempDir dir;
    test::write_epub(dir / "b.epub", spec);
    auto package = parse_file(dir / "b.epub");
    // EXPECT is needed here because the ASSERT macros return without a value, which a function
    // returning EpubPackage can't do. The streamed error() is evaluated only on failure, so it
    // isn't called on a good result.
    EXPECT_TRUE(package) << package.error();
    // After a failure the caller gets an empty package, and its own checks run on and fail too
    // instead of the test stopping here.
    return package ? std::move(*package) : EpubPackage{};
}

// Writes one line per entry, so that order, depth, target and anchor are compared in a single
// string. An entry "Section A" at level 1 for chapter 1 with anchor s1 becomes "  Section A ->
// 1#s1"; without an anchor the "#" part is left out.
std::string toc_text(const std::vector<TocEntry>& toc) {
    std::string out;
    for (const auto& e : toc)
        out += std::string(e.level * 2, ' ') + e.title + " -> " + std::to_string(e.chapter) +
               (e.anchor ? "#" + *e.anchor : "") + "\n";
    return out;
}

// UTF-8 text as UTF-16 code units, little- or big-endian, with or without a byte-order mark.
std::string utf16(std::string_view utf8, bool big_endian, bool bom) {
    std::string out;
    auto unit = [&](char16_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        // The braces make a two-character string. With parentheses the first char would be taken
        // as a repeat count.
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    };
    // U+FEFF goes through the same byte order as the text, so it comes out as FF FE for
    // little-endian and FE FF for big-endian.
    if (bom) unit(0xFEFF);
    // The loop has no step of its own: it relies on decode_utf8 moving pos past the character it
    // has read.
    for (std::size_t pos = 0; pos < utf8.size();) {
        char32_t c = util::decode_utf8(utf8, pos);
        // Characters above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
        // ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (c >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The expected paths show the rules: query and fragment are cut off, percent escapes are decoded,
// "." and empty segments vanish, a leading slash means the archive root, and ".." steps beyond the
// root are dropped. A decoded byte that isn't valid UTF-8, such as FF, turns into U+FFFD (EF BF
// BD).
TEST(EpubHref, ResolvesAgainstTheDocument) {
    struct Case {
        const char *base, *href, *path;
    } cases[] = {
        {"OEBPS/content.opf", "Text/ch1.xhtml#p3", "OEBPS/Text/ch1.xhtml"},
        {"OEBPS/content.opf", "../Images/a%20b.jpg", "Images/a b.jpg"},
        {"OEBPS/content.opf", "/cover.jpg", "cover.jpg"},
        {"content.opf", "ch1.xhtml", "ch1.xhtml"},
        {"OEBPS/content.opf", "./a/./b//c.xhtml?x=1", "OEBPS/a/b/c.xhtml"},
        {"OEBPS/content.opf", "../../../../etc/passwd", "etc/passwd"},
        {"a/b.opf", "%FF.xhtml", "a/\xEF\xBF\xBD.xhtml"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_href(c.base, c.href), c.path) << c.href;

    // The keys are decoded archive paths, so the href must be resolved against the document and
    // unescaped before the lookup: "chapter%201.xhtml" beside nav.xhtml finds "OEBPS/chapter
    // 1.xhtml".
    const ChapterIndexMap map = {{"OEBPS/chapter 1.xhtml", 4}};
    auto t = toc_target("OEBPS/nav.xhtml", "chapter%201.xhtml#sec%202", map);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->first, 4u);
    // The anchor keeps its percent escape although the path was decoded. Code that matches anchors
    // against ids has to allow for that.
    EXPECT_EQ(t->second, "sec%202");
    // A bare "#" counts as no anchor, not as an empty one, yet the link still has its chapter.
    EXPECT_EQ(toc_target("OEBPS/nav.xhtml", "chapter%201.xhtml#", map)->second, std::nullopt);
    EXPECT_FALSE(toc_target("OEBPS/nav.xhtml", "other.xhtml", map));
}

TEST(EpubMetadataTest, ReadsScanMetadata) {
    // The values follow from the order of declarations. Titles take the first non-empty one,
    // creators are joined up to three with blanks skipped, and for series and index the later
    // declaration replaces the earlier. An unreadable later index also replaces: 2.5 followed by
    // "x" leaves no index at all.
    struct Case {
        std::string name, metadata;
        std::optional<std::string> title, author, series;
        std::optional<double> index;
    } cases[] = {
        {"four creators, one empty", "<dc:creator>A</dc:creator><dc:creator> </dc:creator><dc:creator>B</dc:creator>"
                                     "<dc:creator>C</dc:creator><dc:creator>D</dc:creator>",
         std::nullopt, "A, B, C", std::nullopt, std::nullopt},
        {"calibre index then unreadable group-position",
         "<meta name=\"calibre:series_index\" content=\"2.5\"/><meta property=\"group-position\">x</meta>",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"calibre index", "<meta name=\"calibre:series_index\" content=\" 2.5 \"/>", std::nullopt, std::nullopt,
         std::nullopt, 2.5},
        {"capitalised calibre name ignored", "<meta name=\"Calibre:Series\" content=\"S\"/>", std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
        {"later series wins",
         "<meta name=\"calibre:series\" content=\"First\"/><meta property=\"belongs-to-collection\"> Second </meta>",
         std::nullopt, std::nullopt, "Second", std::nullopt},
        {"empty first title", "<dc:title></dc:title><dc:title> Real &amp; True </dc:title>", "Real & True",
         std::nullopt, std::nullopt, std::nullopt},
        {"group position with sign and exponent", "<meta property=\"group-position\">+1e1</meta>", std::nullopt,
         std::nullopt, std::nullopt, 10.0},
    };
    for (const auto& c : cases) {
        // The extra title after the closing metadata tag must not be picked up; if reading ran on
        // past that tag, the cases without a title would report "After". The markup is a temporary
        // that dies at the end of this statement, so meta must not keep views into it.
        auto meta = read_epub_metadata(util::next_markup_token(
            "<package><metadata xmlns:dc=\"x\">" + c.metadata + "</metadata><dc:title>After</dc:title></package>"));
        EXPECT_EQ(meta.title, c.title) << c.name;
        EXPECT_EQ(meta.author, c.author) << c.name;
        EXPECT_EQ(meta.series, c.series) << c.name;
        EXPECT_EQ(meta.series_index, c.index) << c.name;
    }
    // A title that isn't inside a metadata element is ignored.
    EXPECT_FALSE(read_epub_metadata(util::next_markup_token("<dc:title>T</dc:title>")).title);
}

TEST(EpubContainer, FindsThePackageAndReadsScanMetadata) {
    test::TempDir dir;
    // The package starts with a UTF-8 byte-order mark, which must not keep the markup after it
    // from being read.
    const std::string opf = "\xEF\xBB\xBF" + test::opf_xml("<dc:title>Bom Book</dc:title><dc:creator>Kim</dc:creator>"
                                                          "<meta name=\"calibre:series\" content=\"Saga\"/>"
                                                          "<meta name=\"calibre:series_index\" content=\"3\"/>",
                                                          "<item id=\"a\" href=\"a.xhtml\"/>", "", "<itemref idref=\"a\"/>");
    // The container gives the path with a leading slash while the zip entry has none, so the slash
    // must be removed before the entry can be found. The manifest's a.xhtml isn't in the archive,
    // and reading the scan metadata succeeds without it.
    test::write_zip(dir / "slash.epub", {{"META-INF/container.xml", test::container_xml("/OEBPS/content.opf")},
                                         {"OEBPS/content.opf", opf}});
    auto archive = open_epub_zip(dir / "slash.epub");
    ASSERT_TRUE(archive);
    EXPECT_EQ(find_opf_path(*archive), "OEBPS/content.opf");
    auto meta = read_epub_meta(dir / "slash.epub");
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->title, "Bom Book");
    EXPECT_EQ(meta->author, "Kim");
    EXPECT_EQ(meta->series, "Saga");
    EXPECT_EQ(meta->series_index, 3.0);

    // Without a container.xml the package is found by its .opf extension, ignoring case. The path
    // returned keeps the spelling of the entry, since later reads use it.
    test::write_zip(dir / "fallback.epub", {{"x/readme.txt", "hi"}, {"x/Content.OPF", opf}});
    auto fallback = open_epub_zip(dir / "fallback.epub");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(find_opf_path(*fallback), "x/Content.OPF");
}

TEST(EpubPackageTest, Epub2WithNcx) {
    EpubSpec spec;
    // The bodies become c1.xhtml, c2.xhtml and c3.xhtml under OEBPS, in spine order; the links in
    // the table of contents below depend on those names.
    spec.chapter_bodies = {"<p>One</p>", "<p>Two</p>", "<p>Three</p>"};
    spec.spine_attrs = "toc=\"ncx\"";
    spec.extra_manifest = "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    // Of the four navPoints two give entries. The third has its label after its content element
    // and yields nothing, and the fourth points at a file outside the spine. The page list lies
    // outside navMap and adds nothing. Runs of whitespace in a label, a line break included,
    // become one space.
    spec.extra_entries = {{"OEBPS/toc.ncx",
                           "<ncx><navMap>"
                           "<navPoint id=\"n1\"><navLabel><text>Part  One</text></navLabel><content src=\"c1.xhtml\"/>"
                           "<navPoint id=\"n2\"><navLabel><text>Section\n A</text></navLabel><content src=\"c2.xhtml#s1\"/></navPoint>"
                           "</navPoint>"
                           "<navPoint id=\"n3\"><content src=\"c3.xhtml\"/><navLabel><text>Late label</text></navLabel></navPoint>"
                           "<navPoint id=\"n4\"><navLabel><text>Outside</text></navLabel><content src=\"missing.xhtml\"/></navPoint>"
                           "</navMap><pageList><pageTarget><navLabel><text>1</text></navLabel><content src=\"c1.xhtml\"/></pageTarget></pageList></ncx>"}};
    auto p = parse_spec(spec);
    EXPECT_EQ(p.chapters, (std::vector<std::string>{"OEBPS/c1.xhtml", "OEBPS/c2.xhtml", "OEBPS/c3.xhtml"}));
    EXPECT_EQ(toc_text(p.toc), "Part One -> 0\n  Section A -> 1#s1\n");
    EXPECT_EQ(p.metadata.title, "Book");
    // There is one spread per chapter even when none is declared, with an empty string for "not
    // declared", so the two lists can be indexed together.
    EXPECT_EQ(p.page_spreads, (std::vector<std::string>{"", "", ""}));
    EXPECT_FALSE(p.cover);
    EXPECT_EQ(p.spread, "auto");
    EXPECT_FALSE(p.fixed || p.rtl || p.vertical || p.image_only);
}

TEST(EpubPackageTest, Epub3WithNav) {
    const std::string manifest =
        "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"c2\" href=\"c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"sp\" href=\"chapter%201.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"cov\" href=\"images/front.png\" properties=\"cover-image\" media-type=\"image/png\"/>"
        "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    // c1 stands twice in the spine (entries point at the later one); "gone" is no manifest item.
    const std::string spine = "<itemref idref=\"c1\"/><itemref idref=\"c2\"/><itemref idref=\"gone\"/>"
                              "<itemref idref=\"sp\"/><itemref idref=\"c1\"/>";
    // The toc nav stands between a page list and landmarks, whose links must not appear. "Heading"
    // has no link and gives no entry, but its child C keeps level 1 and is therefore printed
    // indented. The link with a blank title and the one to a file outside the spine are dropped.
    const std::string nav =
        "<nav epub:type=\"page-list\"><ol><li><a href=\"c1.xhtml\">page 1</a></li></ol></nav>"
        "<nav epub:type=\"toc\"><h1>Contents</h1><ol>"
        "<li><a href=\"c1.xhtml\">A <em>first</em></a><ol><li><a href=\"c2.xhtml#b\">B</a></li></ol></li>"
        "<li><span>Heading</span><ol><li><a href=\"chapter%201.xhtml#sec%202\">C</a></li></ol></li>"
        "<li><a href=\"c2.xhtml\">   </a></li><li><a href=\"elsewhere.xhtml\">D</a></li>"
        "</ol></nav><nav epub:type=\"landmarks\"><ol><li><a href=\"c2.xhtml\">E</a></li></ol></nav>";
    test::TempDir dir;
    // The archive holds both a navigation document and an NCX. "From NCX" is absent from the
    // expected entries, so the navigation document takes precedence.
    test::write_zip(dir / "b.epub",
                    {{"META-INF/container.xml", test::container_xml("OEBPS/content.opf")},
                     {"OEBPS/content.opf", test::opf_xml("<dc:title>Nav</dc:title>", manifest, "", spine)},
                     {"OEBPS/c1.xhtml", test::xhtml("<p>One</p>")},
                     {"OEBPS/c2.xhtml", test::xhtml("<p>Two</p>")},
                     {"OEBPS/chapter 1.xhtml", test::xhtml("<p>Spaced</p>")},
                     {"OEBPS/nav.xhtml", test::xhtml(nav)},
                     {"OEBPS/toc.ncx", "<ncx><navMap><navPoint><navLabel><text>From NCX</text></navLabel>"
                                       "<content src=\"c1.xhtml\"/></navPoint></navMap></ncx>"},
                     {"OEBPS/images/front.png", "png"}});
    auto p = parse_file(dir / "b.epub");
    ASSERT_TRUE(p) << p.error();
    // Dropping "gone" closes the gap, which sets the chapter numbers used below: c1 is 0, c2 is 1,
    // "chapter 1" is 2 and the second c1 is 3. That is why "A first" points at 3.
    EXPECT_EQ(p->chapters, (std::vector<std::string>{"OEBPS/c1.xhtml", "OEBPS/c2.xhtml", "OEBPS/chapter 1.xhtml",
                                                     "OEBPS/c1.xhtml"}));
    EXPECT_EQ(p->page_spreads.size(), p->chapters.size());
    EXPECT_EQ(toc_text(p->toc), "A first -> 3\n  B -> 1#b\n  C -> 2#sec%202\n");
    EXPECT_EQ(p->cover, "OEBPS/images/front.png");
}

TEST(EpubPackageTest, NavWithoutTypesTakesTheFirstNavThatGivesEntries) {
    EpubSpec spec;
    spec.extra_manifest = "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\"/>";
    // The first nav links only outside the spine and gives no entry, so the search moves on to the
    // second, where a ul serves as well as an ol. It stops there, and "Never" isn't added.
    spec.extra_entries = {{"OEBPS/nav.xhtml", test::xhtml("<nav><ol><li><a href=\"x.xhtml\">Out</a></li></ol></nav>"
                                                          "<nav><ul><li><a href=\"c2.xhtml\">Two</a></li></ul></nav>"
                                                          "<nav><ol><li><a href=\"c1.xhtml\">Never</a></li></ol></nav>")}};
    EXPECT_EQ(toc_text(parse_spec(spec).toc), "Two -> 1\n");

    EpubSpec none;  // no navigation document and no NCX
    // A book without a table of contents still parses; the list is simply empty.
    EXPECT_TRUE(parse_spec(none).toc.empty());
}

TEST(EpubPackageTest, ChoosesTheCover) {
    // The cases cover the sources of a cover: the id in the cover metadata, the cover-image
    // property, an image with "cover" in its file name, and the first image in the manifest. A
    // page or SVG chosen as cover is opened and searched for its picture, skipping an img without
    // src. The picture path is resolved and unescaped like other links, so "img/front%20page.jpg"
    // becomes "OEBPS/img/front page.jpg".
    struct Case {
        std::string name, metadata, manifest;
        std::vector<ZipEntry> entries;
        std::vector<std::string> bodies;
        std::optional<std::string> cover;
    } cases[] = {
        {"cover id naming a page leads to its first img", "<meta name=\"cover\" content=\"cp\"/>",
         "<item id=\"cp\" href=\"cover.xhtml\" media-type=\"application/xhtml+xml\"/>"
         "<item id=\"i1\" href=\"img/other.jpg\" media-type=\"image/jpeg\"/>",
         {{"OEBPS/cover.xhtml", test::xhtml("<img alt=\"x\"/><img src=\"img/front%20page.jpg\"/>")}},
         {"<p>a</p>"},
         "OEBPS/img/front page.jpg"},
        {"missing cover id falls through to cover-image", "<meta name=\"COVER\" content=\"nothing\"/>",
         "<item id=\"i1\" href=\"a.jpg\" media-type=\"image/jpeg\"/>"
         "<item id=\"i2\" href=\"b.gif\" properties=\"cover-image\" media-type=\"image/gif\"/>",
         {},
         {"<p>a</p>"},
         "OEBPS/b.gif"},
        {"first manifest image when nothing else", "",
         "<item id=\"i1\" href=\"pics/one.png\" media-type=\"image/png\"/>"
         "<item id=\"i2\" href=\"pics/two.png\" media-type=\"image/png\"/>",
         {},
         {"<p>no picture</p>"},
         "OEBPS/pics/one.png"},
        {"svg cover searched for its image element", "",
         "<item id=\"s\" href=\"cover.svg\" properties=\"cover-image\" media-type=\"image/svg+xml\"/>",
         {{"OEBPS/cover.svg", "<svg><image xlink:href=\"art.jpeg\"/></svg>"}},
         {"<p>a</p>"},
         "OEBPS/art.jpeg"},
        {"image named cover", "", "<item id=\"x\" href=\"a.png\" media-type=\"image/png\"/>"
                                  "<item id=\"y\" href=\"MyCover.png\" media-type=\"image/png\"/>",
         {}, {"<p>a</p>"}, "OEBPS/MyCover.png"},
        {"no images at all", "", "", {}, {"<p>a</p>"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EpubSpec spec;
        spec.metadata = c.metadata;
        spec.extra_manifest = c.manifest;
        spec.extra_entries = c.entries;
        spec.chapter_bodies = c.bodies;
        EXPECT_EQ(parse_spec(spec).cover, c.cover) << c.name;
    }
}

TEST(EpubLayout, Declarations) {
    // A later layout declaration overrides an earlier one, in both directions: pre-paginated
    // followed by reflowable isn't fixed, while reflowable followed by a comic book-type is.
    // Spread, direction and language are compared in lower case, and a blank spread or language
    // counts as not given.
    struct Case {
        std::string name, metadata, spine_attrs;
        bool fixed, rtl;
        std::string spread;
        std::optional<std::string> language;
    } cases[] = {
        {"pre-paginated then reflowable",
         "<meta property=\"rendition:layout\">pre-paginated</meta><meta property=\"rendition:layout\">reflowable</meta>",
         "", false, false, "auto", std::nullopt},
        {"comic book-type after reflowable",
         "<meta property=\"rendition:layout\">reflowable</meta><meta name=\"book-type\" content=\"comic\"/>", "", true,
         false, "auto", std::nullopt},
        {"fixed-layout true", "<meta name=\"fixed-layout\" content=\"true\"/>", "", true, false, "auto", std::nullopt},
        {"spread value trimmed and lower-cased", "<meta property=\"rendition:spread\"> Landscape </meta>", "", false,
         false, "landscape", std::nullopt},
        {"empty spread keeps auto", "<meta property=\"rendition:spread\"></meta>", "", false, false, "auto",
         std::nullopt},
        {"rtl in capitals", "", "page-progression-direction=\"RTL\"", false, true, "auto", std::nullopt},
        {"right-to-left is not rtl", "", "page-progression-direction=\"right-to-left\"", false, false, "auto",
         std::nullopt},
        {"first non-empty language", "<dc:language> </dc:language><dc:language>JA</dc:language>", "", false, false,
         "auto", "ja"},
    };
    for (const auto& c : cases) {
        EpubSpec spec;
        spec.metadata = "<dc:title>T</dc:title>" + c.metadata;
        spec.spine_attrs = c.spine_attrs;
        auto p = parse_spec(spec);
        EXPECT_EQ(p.fixed, c.fixed) << c.name;
        EXPECT_EQ(p.rtl, c.rtl) << c.name;
        EXPECT_EQ(p.spread, c.spread) << c.name;
        EXPECT_EQ(p.language, c.language) << c.name;
    }

    EpubSpec spreads;
    spreads.chapter_bodies = {"<p>1</p>", "<p>2</p>", "<p>3</p>", "<p>4</p>"};
    // The first spread token in the properties wins, with or without the rendition prefix, so the
    // second chapter is "left" although "right" is named too. "rendition:spread-none" maps to
    // "center", and a property that isn't about spreads leaves the string empty.
    spreads.itemref_props = {"rendition:page-spread-right", "page-spread-left rendition:page-spread-right",
                             "rendition:spread-none", "linear"};
    EXPECT_EQ(parse_spec(spreads).page_spreads, (std::vector<std::string>{"right", "left", "center", ""}));

    // The option's name must match in case, but its value is trimmed and compared without regard
    // to case, so " TRUE " still counts.
    for (auto [name, fixed] : {std::pair{"fixed-layout", true}, std::pair{"Fixed-Layout", false}}) {
        EpubSpec options;
        // The first literal is wrapped in std::string because name is a plain char pointer, and
        // two pointers can't be joined with +.
        options.extra_entries = {{"META-INF/com.apple.ibooks.display-options.xml",
                                  std::string("<display_options><platform name=\"*\"><option name=\"") + name +
                                      "\"> TRUE </option></platform></display_options>"}};
        EXPECT_EQ(parse_spec(options).fixed, fixed) << name;
    }
}

// With no layout declared, the book is judged by its pages. Nine picture pages out of ten still
// make it fixed and image-only; eight out of ten don't. The short caption in each picture page
// isn't enough to make it a text page, whereas 200 letters are.
TEST(EpubLayout, ImageOnlySampling) {
    const std::string picture = "<div><img src=\"p.jpg\"/><p>Page caption</p></div>";
    const std::string words = "<p>" + std::string(200, 'w') + "</p>";
    for (auto [text_pages, fixed] : {std::pair{1, true}, std::pair{2, false}}) {
        EpubSpec spec;
        spec.chapter_bodies.assign(10, picture);
        // The text pages replace chapters 3 and, in the second round, 4. Moving them could change
        // the result if they are no longer among the chapters looked at.
        for (int i = 0; i < text_pages; ++i) spec.chapter_bodies[static_cast<std::size_t>(3 + i)] = words;
        auto p = parse_spec(spec);
        EXPECT_EQ(p.fixed, fixed) << text_pages;
        EXPECT_EQ(p.image_only, fixed) << text_pages;
    }
    // Two chapters are too few to draw the conclusion, even though both are pictures.
    EpubSpec two;
    two.chapter_bodies = {picture, picture};
    EXPECT_FALSE(parse_spec(two).fixed);
}

TEST(EpubLayout, VerticalWriting) {
    // The declaration counts when its selector is for the whole page (html, body, :root) or the
    // class .vrtl, also within a selector list. The same declaration on .note doesn't, nor does
    // one outside a rule. The older value tb-rl is accepted, and case is ignored. A long comment
    // between property and value hides the value.
    struct Case {
        const char* css;
        bool vertical;
    } css_cases[] = {
        {"html { writing-mode: vertical-rl }", true},
        {".note { writing-mode: vertical-rl }", false},
        {".vrtl { -epub-writing-mode: vertical-rl }", true},
        {"p{color:red} body, .x {\n  writing-mode: tb-rl; }", true},
        {":root{writing-mode:vertical-rl}", true},
        {"html { writing-mode: /* a long comment that goes on */ vertical-rl }", false},
        {"writing-mode: vertical-rl", false},
        {"BODY { WRITING-MODE: VERTICAL-RL }", true},
    };
    for (const auto& c : css_cases) EXPECT_EQ(declares_vertical_writing(c.css), c.vertical) << c.css;

    EpubSpec sheet;
    // The media type says plain text, so the sheet is recognised by its extension, ignoring case.
    sheet.extra_manifest = "<item id=\"css\" href=\"style/main.CSS\" media-type=\"text/plain\"/>";
    sheet.extra_entries = {{"OEBPS/style/main.CSS", "html { writing-mode: vertical-rl }"}};
    EXPECT_TRUE(parse_spec(sheet).vertical);

    EpubSpec big_sheet;
    big_sheet.extra_manifest = "<item id=\"css\" href=\"big.css\" media-type=\"text/css\"/>";
    // The rule stands at the very start and the padding alone is longer than 1 MiB (1,048,576
    // bytes). The false result therefore means that a sheet of this size is passed over as a
    // whole, not read up to a limit.
    big_sheet.extra_entries = {{"OEBPS/big.css", "html { writing-mode: vertical-rl }" + std::string(1'048'600, ' ')}};
    EXPECT_FALSE(parse_spec(big_sheet).vertical);

    EpubSpec body;
    body.chapter_bodies = {"<p>a</p>"};
    // This entry has the same name as the generated first chapter and has to take its place,
    // because the style attribute sits on the body tag itself.
    body.extra_entries = {{"OEBPS/c1.xhtml", "<html><body style=\"writing-mode: tb-rl\"><p>a</p></body></html>"}};
    EXPECT_TRUE(parse_spec(body).vertical);
    // The chapter is unchanged and still asks for vertical text; declaring a fixed layout is
    // enough to turn the flag off.
    body.metadata += "<meta property=\"rendition:layout\">pre-paginated</meta>";
    EXPECT_FALSE(parse_spec(body).vertical);

    EpubSpec inline_style;
    inline_style.chapter_bodies = {"<p>a</p>"};
    inline_style.extra_entries = {{"OEBPS/c1.xhtml", test::xhtml("<p>a</p>", "<style>.x{} body{writing-mode:vertical-rl}</style>")}};
    EXPECT_TRUE(parse_spec(inline_style).vertical);
}

TEST(EpubPackageTest, DecodesDeclaredEncodingsAndCharacterReferences) {
    const std::string manifest =
        "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    // The encoding argument only fills in the declaration. The caller must supply the title, or
    // the finished string, in matching bytes. The creator uses &eacute;, which XML itself doesn't
    // define, so each case also checks that HTML entity names are resolved.
    auto package = [&](std::string_view encoding, std::string_view title) {
        return "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) +
               "\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\"><metadata "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
               std::string(title) + "</dc:title><dc:creator>Ren&eacute;e</dc:creator></metadata><manifest>" + manifest +
               "</manifest><spine toc=\"ncx\"><itemref idref=\"c1\"/></spine></package>";
    };
    auto ncx = [](std::string_view encoding, std::string_view label) {
        return "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?><ncx><navMap><navPoint><navLabel><text>" +
               std::string(label) + "</text></navLabel><content src=\"c1.xhtml\"/></navPoint></navMap></ncx>";
    };
    // The expected text is held as UTF-8 and is also the source for the UTF-16 cases, which go
    // through utf16().
    const std::string title = "Caf\u00E9 \u2014 \u201Cq\u201D";
    // The byte escapes are the same text in each legacy encoding: in windows-1252 E9 is the
    // accented e, 97 the dash, and 93 and 94 the quotes. In Shift_JIS the second character is 96
    // 7B, whose last byte is an ordinary "{". A hex escape swallows following hex digits, so the
    // character after one must not be a digit or a to f. One case pairs a UTF-16 package with a
    // UTF-8 NCX, as each file is decoded by itself.
    struct Case {
        std::string name, opf, ncx, title;
    } cases[] = {
        {"UTF-16LE with mark", utf16(package("UTF-16", title), false, true), utf16(ncx("UTF-16", title), false, true), title},
        {"UTF-16BE with mark", utf16(package("UTF-16", title), true, true), utf16(ncx("utf-16", title), true, true), title},
        {"UTF-16LE without mark", utf16(package("UTF-16", title), false, false), utf16(ncx("UTF-16", title), false, false), title},
        {"UTF-16BE without mark", utf16(package("UTF-16BE", title), true, false), ncx("UTF-8", title), title},
        {"windows-1252", package("windows-1252", "Caf\xE9 \x97 \x93q\x94"), ncx("Windows-1252", "Caf\xE9 \x97 \x93q\x94"), title},
        {"iso-8859-1", package("ISO-8859-1", "Caf\xE9"), ncx("iso-8859-1", "Caf\xE9"), "Caf\u00E9"},
        {"shift_jis", package("Shift_JIS", "\x93\xFA\x96{"), ncx("shift_jis", "\x93\xFA\x96{"), "\u65E5\u672C"},
        {"references", package("UTF-8", "Caf&eacute; &mdash; &ldquo;q&rdquo;"), ncx("UTF-8", "Caf&eacute &#8212; &#x201C;q&rdquo;"), title},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_zip(dir / "b.epub", {{"META-INF/container.xml", test::container_xml("OEBPS/content.opf")},
                                         {"OEBPS/content.opf", c.opf},
                                         {"OEBPS/toc.ncx", c.ncx},
                                         {"OEBPS/c1.xhtml", test::xhtml("<p>One</p>")}});
        auto p = parse_file(dir / "b.epub");
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        EXPECT_EQ(p->metadata.title, c.title) << c.name;
        EXPECT_EQ(p->metadata.author, "Ren\u00E9e") << c.name;
        EXPECT_EQ(toc_text(p->toc), c.title + " -> 0\n") << c.name;
        // The metadata scan has its own entry point, so its decoding is checked separately from
        // the full parse.
        auto meta = read_epub_meta(dir / "b.epub");
        ASSERT_TRUE(meta) << c.name;
        EXPECT_EQ(meta->title, c.title) << c.name;
    }

    // A navigation document in a legacy encoding.
    test::TempDir dir;
    // The navigation document mixes a raw windows-1252 byte with entities. The bytes have to be
    // decoded and the references resolved for both accented letters to come out as UTF-8.
    const std::string nav = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><html><body><nav epub:type=\"toc\"><ol>"
                            "<li><a href=\"c1.xhtml\">Caf\xE9 &amp; cr&egrave;me</a></li></ol></nav></body></html>";
    test::write_zip(dir / "nav.epub",
                    {{"META-INF/container.xml", test::container_xml("OEBPS/content.opf")},
                     {"OEBPS/content.opf",
                      test::opf_xml("<dc:title>N</dc:title>",
                                    "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                                    "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" media-type=\"application/xhtml+xml\"/>",
                                    "", "<itemref idref=\"c1\"/>")},
                     {"OEBPS/nav.xhtml", nav},
                     {"OEBPS/c1.xhtml", test::xhtml("<p>One</p>")}});
    auto p = parse_file(dir / "nav.epub");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(toc_text(p->toc), "Caf\u00E9 & cr\u00E8me -> 0\n");
}

TEST(EpubPackageTest, SpineItemsFollowTheirFallbackChain) {
    // An empty fallback leaves the attribute out altogether, which marks the end of a chain.
    auto item = [](std::string id, std::string href, std::string type, std::string fallback = "") {
        return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\"" +
               (fallback.empty() ? "" : " fallback=\"" + fallback + "\"") + "/>";
    };
    // An item that isn't a readable document is replaced by the first one along its fallback
    // chain: "two" goes through the image two-b to two.xhtml. "missing" names an XHTML file that
    // isn't in the archive, so its fallback is used too. "cyc" leads back to itself and "dangling"
    // to an unknown id; both walks must end.
    std::string manifest = item("plain", "plain.xhtml", "application/xhtml+xml") +
                           item("img", "pic.png", "image/png", "forimg") +
                           item("forimg", "forimg.xhtml", "application/xhtml+xml") +
                           item("missing", "missing.xhtml", "application/xhtml+xml", "formissing") +
                           item("formissing", "Formissing.XHTML", "application/xhtml+xml") +
                           item("two", "data.bin", "application/x-foreign", "two-b") +
                           item("two-b", "pic.png", "image/png", "two-c") +
                           item("two-c", "two.xhtml", "application/xhtml+xml") +
                           item("cyc", "pic.png", "image/png", "cyc2") + item("cyc2", "data.bin", "application/x-foreign", "cyc") +
                           item("dangling", "pic.png", "image/png", "nothing");
    // A chain longer than the walk goes: long0 -> long1 -> ... -> long19 (the only document).
    for (int i = 0; i < 20; ++i)
        manifest += item("long" + std::to_string(i), i == 19 ? "plain.xhtml" : "pic.png", i == 19 ? "application/xhtml+xml" : "image/png",
                         i == 19 ? "" : "long" + std::to_string(i + 1));
    std::string spine;
    for (const char* id : {"plain", "img", "missing", "two", "cyc", "dangling", "long0"})
        spine += "<itemref idref=\"" + std::string(id) + "\"/>";
    test::TempDir dir;
    test::write_zip(dir / "b.epub", {{"META-INF/container.xml", test::container_xml("OEBPS/content.opf")},
                                     {"OEBPS/content.opf", test::opf_xml("<dc:title>F</dc:title>", manifest, "", spine)},
                                     {"OEBPS/plain.xhtml", test::xhtml("<p>plain</p>")},
                                     {"OEBPS/pic.png", "png"},
                                     {"OEBPS/data.bin", "data"},
                                     {"OEBPS/forimg.xhtml", test::xhtml("<p>for image</p>")},
                                     {"OEBPS/formissing.xhtml", test::xhtml("<p>for missing</p>")},
                                     {"OEBPS/two.xhtml", test::xhtml("<p>two steps</p>")}});
    auto p = parse_file(dir / "b.epub");
    ASSERT_TRUE(p) << p.error();
    // The last three chapters are "cyc", "dangling" and "long0". Where the walk finds no document
    // the item keeps its own path, so it stays in the list and later chapters don't shift.
    EXPECT_EQ(p->chapters, (std::vector<std::string>{"OEBPS/plain.xhtml", "OEBPS/forimg.xhtml", "OEBPS/Formissing.XHTML",
                                                     "OEBPS/two.xhtml", "OEBPS/pic.png", "OEBPS/pic.png",
                                                     "OEBPS/pic.png"}));
    auto book = load_epub_file(dir / "b.epub");
    ASSERT_TRUE(book) << book.error();
    // The manifest writes Formissing.XHTML while the entry is formissing.xhtml. Loading the
    // chapter shows that the text is found despite the different case.
    auto c = chapter_content(**book, 2);
    ASSERT_TRUE(c) << c.error();
    EXPECT_NE(c->html.find("for missing"), std::string::npos);
}

TEST(EpubBroken, FailsWithClearErrors) {
    test::TempDir dir;
    auto opf = test::opf_xml("", "<item id=\"a\" href=\"a.xhtml\"/>", "", "<itemref idref=\"a\"/>");
    // The last field is compared as a prefix. A spine that names just unknown items ends up empty
    // and is an error, unlike a single unknown item among good ones. Markup that can't be read
    // isn't reported as such: it yields no spine and so the same message.
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::string error_start;
    } cases[] = {
        {"no package", {{"mimetype", "application/epub+zip"}, {"a.xhtml", "x"}}, "not an EPUB (no OPF)"},
        {"container names a missing package", {{"META-INF/container.xml", test::container_xml("OPS/book.opf")}},
         "entry not found: OPS/book.opf"},
        {"spine of a missing item",
         {{"content.opf", test::opf_xml("", "<item id=\"a\" href=\"a.xhtml\"/>", "", "<itemref idref=\"b\"/>")}},
         "EPUB has an empty spine"},
        {"unreadable package markup", {{"book.opf", "<<<>>>&&&\x01\x02 not xml at all"}}, "EPUB has an empty spine"},
    };
    for (const auto& c : cases) {
        test::write_zip(dir / "b.epub", c.entries);
        auto r = parse_file(dir / "b.epub");
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    }

    test::write_file(dir / "plain.epub", "this is not a zip archive");
    EXPECT_FALSE(open_epub_zip(dir / "plain.epub"));
    auto missing = open_epub_zip(dir / "missing.epub");
    ASSERT_FALSE(missing);
    // Error number 2 is "file not found" on both Linux and Windows, so the system's code has to be
    // carried through into the message.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

    // A package whose declared size is huge is refused before anything is read.
    test::write_zip(dir / "huge.epub", {{"content.opf", opf}, {"a.xhtml", "x"}});
    std::string bytes = test::read_file(dir / "huge.epub");
    // "PK\x01\x02" begins a header in the zip's central directory. The search resumes four bytes
    // on, past the signature just found, so it can't find the same one again.
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        // The file name follows the 46 fixed bytes of the header, and "content.opf" is 11
        // characters long.
        if (bytes.compare(at + 46, 11, "content.opf") != 0) continue;
        // The four bytes are little-endian and read 0xFFFFFFF0, about 4.29 billion, just below
        // 0xFFFFFFFF, which zip reserves to mark a ZIP64 size. Overwriting in place keeps the
        // other offsets valid.
        bytes.replace(at + 24, 4, "\xF0\xFF\xFF\xFF");  // uncompressed size in the central directory
    }
    test::write_file(dir / "huge.epub", bytes);
    auto huge = parse_file(dir / "huge.epub");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "entry too large: content.opf");

    // Truncated and scrambled archives fail without crashing.
    test::write_epub(dir / "good.epub", EpubSpec{});
    const std::string good = test::read_file(dir / "good.epub");
    // The zip's closing record is at least 22 bytes long and stands at the end, so even losing 10
    // bytes damages it. The 30 is written as size_t because the elements of the list must share
    // one type.
    for (std::size_t cut : {good.size() / 2, good.size() - 10, std::size_t{30}}) {
        test::write_file(dir / "cut.epub", good.substr(0, cut));
        EXPECT_FALSE(parse_file(dir / "cut.epub")) << cut;
    }
    std::string scrambled = good;
    // Every seventh byte from 40 up to the middle is changed; XOR with a non-zero value guarantees
    // a different byte. The outcome of the parse isn't checked, since a damaged archive may or may
    // not still be readable. The point is that the call returns.
    for (std::size_t i = 40; i < scrambled.size() / 2; i += 7) scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5A);
    test::write_file(dir / "scrambled.epub", scrambled);
    (void)parse_file(dir / "scrambled.epub");
}

TEST(EpubBroken, EntryNamesWithDotsStayInsideTheArchive) {
    test::TempDir dir;
    // The container and the zip entry both use the name "../content.opf" as it stands. The chapter
    // link "../../a.xhtml" climbs above the root and comes out as "a.xhtml", which is then read
    // from the archive.
    test::write_zip(dir / "dots.epub",
                    {{"META-INF/container.xml", test::container_xml("../content.opf")},
                     {"../content.opf", test::opf_xml("", "<item id=\"a\" href=\"../../a.xhtml\"/>", "", "<itemref idref=\"a\"/>")},
                     {"a.xhtml", test::xhtml("<p>inside</p>")}});
    auto book = load_epub_file(dir / "dots.epub");
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ((*book)->epub()->package.chapters, std::vector<std::string>{"a.xhtml"});
    auto content = chapter_content(**book, 0);
    ASSERT_TRUE(content);
    EXPECT_NE(content->html.find("inside"), std::string::npos);
    // Looks beside the temporary directory to confirm that loading hasn't written a file outside
    // it.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "a.xhtml"));
}

TEST(EpubChapters, ReadsChaptersByOddlyWrittenNames) {
    test::TempDir dir;
    // The hrefs differ from the entry names in case and escaping. The item for "c" stands inside
    // the spine, after the itemref that uses it, and is still found, so ids can't be resolved
    // until the items have been gathered.
    test::write_zip(dir / "odd.epub",
                    {{"META-INF/container.xml", test::container_xml("OEBPS/content.opf")},
                     {"OEBPS/content.opf",
                      test::opf_xml("", "<item id=\"a\" href=\"Text/Chapter%20One.xhtml\"/><item id=\"b\" href=\"TEXT/two.XHTML\"/>",
                                    "", "<itemref idref=\"a\"/><itemref idref=\"b\"/><itemref idref=\"c\"/>"
                                        "<item id=\"c\" href=\"gone.xhtml\"/>")},
                     {"OEBPS/text/chapter one.xhtml", "\xEF\xBB\xBF<p>one \xFF</p>"},
                     {"OEBPS/Text/two.xhtml", "<p>two</p>"}});
    auto book = load_epub_file(dir / "odd.epub");
    ASSERT_TRUE(book) << book.error();
    // The chapter whose file is absent is still counted; the error comes when its content is asked
    // for.
    ASSERT_EQ(chapter_count(**book), 3u);
    auto one = chapter_content(**book, 0);
    ASSERT_TRUE(one) << one.error();
    // The byte-order mark is removed and the invalid byte FF becomes U+FFFD.
    EXPECT_EQ(one->html, "<p>one \xEF\xBF\xBD</p>");
    // The base is the path from the manifest, unescaped but with its own capitals, not the
    // lower-case entry name that supplied the text.
    EXPECT_EQ(one->base, "OEBPS/Text/Chapter One.xhtml");
    auto two = chapter_content(**book, 1);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->html, "<p>two</p>");
    auto gone = chapter_content(**book, 2);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "entry not found: OEBPS/gone.xhtml");
    // Valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(chapter_content(**book, 3).error(), "chapter out of range");
}

}  // namespace
}  // namespace orvel::formats
