/*
 * Checks what a reader gets when opening a book, fetching a chapter and searching, for EPUB, plain
 * text, comic and PDF. Books reach the commands in two ways: text, comic and PDF books are put
 * into the core's cache ready loaded, while EPUBs are written to disk and loaded by the first
 * command that needs them. open_book stamps the opening time unless incognito is on, and starts
 * preparing the chapter of the saved position in the background; get_chapter may then answer from
 * that preparation. Tests that depend on the preparation being done wait for it with
 * shutdown_runtime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "app/runtime.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "core/core.h"
#include "library/privacy/incognito.h"
#include "reader/opening_chapter.h"
#include "formats/comic/comic.h"
#include "support/epub_fixture.h"
#include "formats/loaded_book.h"
#include "support/test_support.h"
#include "util/paths.h"

using namespace orvel;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An empty result means the column is NULL, so the book was never stamped. A missing row fails the
// expectation instead, which keeps a mistyped id from looking like an unopened book.
std::optional<std::int64_t> last_opened(core::Core& core, const std::string& id) {
    return core.with_db([&](core::Database& db) {
        auto st = db.prepare("SELECT last_opened FROM books WHERE id = ?1");
        st.bind(1, id);
        EXPECT_TRUE(st.step());
        return st.opt_int64(0);
    });
}

// An EPUB whose spine lists `spine` (archive paths below OEBPS/); `files` are the entries present.
void write_spine_epub(const std::filesystem::path& path, const std::vector<std::string>& spine,
                      const std::vector<test::ZipEntry>& files) {
    // The generated ids i0, i1 and so on tie each manifest item to its itemref. Spine paths go
    // into href unchanged, so callers do the percent-encoding, while the names in `files` are the
    // literal archive names. A spine path with no matching file gives a chapter that is listed but
    // can't be read.
    std::string manifest, itemrefs;
    for (std::size_t i = 0; i < spine.size(); ++i) {
        const std::string id = "i" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"" + spine[i] + "\" media-type=\"application/xhtml+xml\"/>";
        itemrefs += "<itemref idref=\"" + id + "\"/>";
    }
    // EPUB wants mimetype as the first entry of the archive, so keep it at the head of the list.
    std::vector<test::ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                           {"META-INF/container.xml", test::container_xml("OEBPS/content.opf")},
                                           {"OEBPS/content.opf", test::opf_xml("<dc:title>B</dc:title>", manifest, "", itemrefs)}};
    for (const auto& f : files) entries.push_back({"OEBPS/" + f.name, f.data});
    test::write_zip(path, entries);
}

// `core` refers into `tc` and must stay declared after it. The locale is fixed to English because
// the tests compare whole error messages.
struct Reading : ::testing::Test {
    test::TestCore tc;
    core::Core& core = *tc.core;
    test::LocaleScope locale{"en"};
    // The incognito flag is set without naming a core, so it outlives the fixture's core and would
    // stop the opening stamps of later tests.
    void TearDown() override { library::set_incognito_flag(false); }

    // A catalogued book whose loaded form is already in the cache, so no file is read.
    void cached(const std::string& id, formats::LoadedBook book, const std::string& kind = "text") {
        test::insert_book(core, {.id = id, .path = "/lib/" + id, .kind = kind, .format = "txt"});
        core.cache_book(id, std::make_shared<formats::LoadedBook>(std::move(book)));
    }
    void text_book(const std::string& id, std::vector<formats::TextChapter> chapters) {
        cached(id, formats::LoadedBook{formats::TextBook{nullptr, std::move(chapters)}});
    }
    // Writes and catalogues the book but does not cache it, so the first command reads the file.
    // The path is returned for tests that overwrite the file later.
    std::string epub_file(const std::string& id, const test::EpubSpec& spec) {
        const auto path = tc.dir / (id + ".epub");
        test::write_epub(path, spec);
        test::insert_book(core, {.id = id, .path = path.string()});
        return path.string();
    }
    void comic_and_pdf() {
        auto comic = std::make_shared<formats::comic::Comic>();
        // The names are not in plain string order, as "sub/002.png" would sort after "010.jpg". An
        // answer that sorted the pages again would therefore differ from this list.
        comic->pages = {"001.jpg", "sub/002.png", "010.jpg"};
        cached("comic", formats::LoadedBook{formats::ComicBook{comic}}, "comic");
        cached("pdf", formats::LoadedBook{formats::PdfBook{}}, "pdf");
    }
};

}  // namespace

TEST_F(Reading, OpenEpubAnswersItsLayoutAndStampsTheOpening) {
    test::EpubSpec spec;
    spec.chapter_bodies = {"<p>One</p>", "<p>Two</p>", "<p>Three, the longest chapter of the three.</p>"};
    spec.itemref_props = {"page-spread-left", "", "page-spread-right"};
    epub_file("e", spec);

    // The two clock readings enclose the command, so the stamp can be checked as a range without
    // knowing its exact value.
    const auto before = static_cast<std::int64_t>(util::now_ms());
    const auto r = test::call_ok(core, "open_book", {{"id", "e"}});
    const auto after = static_cast<std::int64_t>(util::now_ms());
    EXPECT_EQ(test::keys_of(r),
              (std::vector<std::string>{"book", "chapterCount", "chapterSizes", "toc", "pageCount", "pageNames", "layout"}));
    EXPECT_EQ(r["chapterCount"], 3);
    // Each chapter's size is its file's in the archive: the longer body makes the larger file.
    ASSERT_EQ(r["chapterSizes"].size(), 3u);
    EXPECT_GT(r["chapterSizes"][0].get<std::uint64_t>(), 0u);
    EXPECT_GT(r["chapterSizes"][2], r["chapterSizes"][0]);
    EXPECT_TRUE(r["toc"].is_array());
    EXPECT_EQ(r["pageCount"], 0);
    EXPECT_EQ(r["pageNames"], ordered_json::array());
    const auto& layout = r["layout"];
    EXPECT_EQ(test::keys_of(layout),
              (std::vector<std::string>{"fixed", "rtl", "spread", "pageSpreads", "vertical", "language", "imageOnly"}));
    EXPECT_EQ(layout["spread"], "auto");
    // Only the side is answered: "page-spread-left" becomes "left", and a spine entry without the
    // property keeps an empty string so that positions still match chapter numbers.
    EXPECT_EQ(layout["pageSpreads"], (json{"left", "", "right"}));
    EXPECT_EQ(layout["fixed"], false);

    // The answer's record is read after the stamp.
    const auto stamped = last_opened(core, "e");
    ASSERT_TRUE(stamped);
    EXPECT_GE(*stamped, before);
    EXPECT_LE(*stamped, after);
    EXPECT_EQ(r["book"]["id"], "e");
    EXPECT_EQ(r["book"]["lastOpened"], *stamped);

    // A second opening finds the book in the cache, even with its file spoilt, and stamps again.
    test::write_file(tc.dir / "e.epub", "not a zip any more");
    // Setting the stamp back to 1 makes the second one visible; two openings within the same
    // millisecond would otherwise leave equal values.
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET last_opened = 1 WHERE id = 'e'"); });
    const auto again = test::call_ok(core, "open_book", {{"id", "e"}});
    EXPECT_EQ(again["chapterCount"], 3);
    EXPECT_GE(*last_opened(core, "e"), before);
}

TEST_F(Reading, OpenAnswersEachKindOfBook) {
    // The second chapter has no title. It still gets a contents entry, with an empty title, so
    // entry n keeps pointing at chapter n.
    text_book("t", {{"Preface", "a"}, {"", "b"}, {"3", "c"}});
    comic_and_pdf();

    const auto text = test::call_ok(core, "open_book", {{"id", "t"}});
    EXPECT_EQ(text["chapterCount"], 3);
    // Each body is one character long, hence a size of 1 for each chapter.
    EXPECT_EQ(text["chapterSizes"], (json{1, 1, 1}));
    EXPECT_EQ(text["toc"], (ordered_json{{{"title", "Preface"}, {"chapter", 0}, {"anchor", nullptr}, {"level", 0}},
                                 {{"title", ""}, {"chapter", 1}, {"anchor", nullptr}, {"level", 0}},
                                 {{"title", "3"}, {"chapter", 2}, {"anchor", nullptr}, {"level", 0}}}));
    EXPECT_EQ(test::keys_of(text["toc"][0]), (std::vector<std::string>{"title", "chapter", "anchor", "level"}));
    EXPECT_EQ(text["pageCount"], 0);
    EXPECT_EQ(text["pageNames"], json::array());
    EXPECT_TRUE(text["layout"].is_null());

    const auto comic = test::call_ok(core, "open_book", {{"id", "comic"}});
    EXPECT_EQ(comic["chapterCount"], 0);
    EXPECT_EQ(comic["chapterSizes"], json::array());
    EXPECT_EQ(comic["toc"], json::array());
    // Comics count pages instead of chapters: the three names give pageCount 3, while chapterCount
    // stays 0 and the contents list is empty.
    EXPECT_EQ(comic["pageCount"], 3);
    EXPECT_EQ(comic["pageNames"], (json{"001.jpg", "sub/002.png", "010.jpg"}));
    EXPECT_TRUE(comic["layout"].is_null());

    const auto pdf = test::call_ok(core, "open_book", {{"id", "pdf"}});
    EXPECT_EQ(pdf["chapterCount"], 0);
    EXPECT_EQ(pdf["toc"], json::array());
    EXPECT_EQ(pdf["pageCount"], 0);
    EXPECT_EQ(pdf["pageNames"], json::array());
    EXPECT_TRUE(pdf["layout"].is_null());
    EXPECT_EQ(pdf["book"]["kind"], "pdf");
}

TEST_F(Reading, OpenWhileIncognitoLeavesTheOpeningTime) {
    text_book("t", {{"1", "text"}});
    library::set_incognito_flag(true);
    auto r = test::call_ok(core, "open_book", {{"id", "t"}});
    EXPECT_FALSE(last_opened(core, "t"));
    EXPECT_TRUE(r["book"]["lastOpened"].is_null());

    // The first opening only showed that NULL stays NULL. With a time already stored, this one
    // shows that incognito neither replaces nor clears it, and that the answer still carries the
    // old value.
    core.with_db([](core::Database& db) { db.exec("UPDATE books SET last_opened = 1234 WHERE id = 't'"); });
    r = test::call_ok(core, "open_book", {{"id", "t"}});
    EXPECT_EQ(last_opened(core, "t"), 1234);
    EXPECT_EQ(r["book"]["lastOpened"], 1234);

    // With the flag off the same call stamps again, so it was the flag that held the stamp back.
    library::set_incognito_flag(false);
    test::call_ok(core, "open_book", {{"id", "t"}});
    EXPECT_GT(*last_opened(core, "t"), 1234);
}

TEST_F(Reading, FailuresOfEveryCommand) {
    const auto missing = (tc.dir / "gone.epub").string();
    // This row is in the catalogue but its file is not on disk. That must be told apart from an
    // unknown id, so its error has to contain the path.
    test::insert_book(core, {.id = "gone", .path = missing});
    test::write_file(tc.dir / "bad.epub", "not a zip");
    test::insert_book(core, {.id = "bad", .path = (tc.dir / "bad.epub").string()});

    for (const char* command : {"open_book", "get_chapter", "search_book"}) {
        // One set of arguments serves all three commands; keys a command has no use for, such as
        // `query` for open_book, do not make it fail.
        const json nobody = {{"id", "nobody"}, {"index", 0}, {"query", "x"}};
        EXPECT_EQ(test::call_err(core, command, nobody), "Can’t find the book in your library") << command;
        const std::string gone = test::call_err(core, command, {{"id", "gone"}, {"index", 0}, {"query", "x"}});
        EXPECT_NE(gone.find(missing), std::string::npos) << command << ": " << gone;
        EXPECT_FALSE(test::call_err(core, command, {{"id", "bad"}, {"index", 0}, {"query", "x"}}).empty()) << command;
        // A missing id is refused while the arguments are read, before any lookup, and the message
        // names both the key and the command.
        EXPECT_EQ(test::call_err(core, command, {{"index", 0}, {"query", "x"}}),
                  std::string("invalid args `id` for command `") + command + "`: command " + command +
                      " missing required key id");
    }
    // A failed opening writes nothing and caches nothing.
    EXPECT_FALSE(last_opened(core, "gone"));
    EXPECT_FALSE(last_opened(core, "bad"));
    EXPECT_TRUE(core.cached_book_ids().empty());
}

TEST_F(Reading, EpubChaptersComeBackAsStored) {
    const std::string plain = test::xhtml("<p>One</p>");
    // The last href tests that percent-decoding happens exactly once. "c%25205" decodes to
    // "c%205", which is the literal entry name; decoding again would look for "c 5" and fail.
    // "ghost.xhtml" has no entry on purpose.
    write_spine_epub(tc.dir / "e.epub", {"c1.xhtml", "c2.xhtml", "c3.xhtml", "ghost.xhtml", "sub/c%25205.xhtml"},
                     {{"c1.xhtml", plain},
                      {"c2.xhtml", "\xEF\xBB\xBF\xEF\xBB\xBF<p>marks</p>"},
                      {"c3.xhtml", "<p>bad \xC3( byte</p>"},
                      {"sub/c%205.xhtml", "<p>five</p>"}});
    test::insert_book(core, {.id = "e", .path = (tc.dir / "e.epub").string()});

    struct Case {
        int index;
        std::string html, base;
    };
    // Chapter bytes are changed only where needed for valid text. In chapter 2 the byte C3 opens a
    // two-byte UTF-8 sequence that "(" can't complete, so C3 alone becomes U+FFFD and the bracket
    // stays. Index 3, the missing entry, is left for the check below.
    for (const Case& c : {Case{0, plain, "OEBPS/c1.xhtml"},
                          Case{1, "\xEF\xBB\xBF<p>marks</p>", "OEBPS/c2.xhtml"},  // one mark is dropped
                          Case{2, "<p>bad \uFFFD( byte</p>", "OEBPS/c3.xhtml"},
                          Case{4, "<p>five</p>", "OEBPS/sub/c%205.xhtml"}}) {
        const auto r = test::call_ok(core, "get_chapter", {{"id", "e"}, {"index", c.index}});
        EXPECT_EQ(test::keys_of(r), (std::vector<std::string>{"index", "html", "base"}));
        EXPECT_EQ(r["index"], c.index);
        EXPECT_EQ(r["html"], c.html) << c.index;
        EXPECT_EQ(r["base"], c.base);
    }
    // The spine entry the archive lacks fails with the archive reader's error.
    const std::string ghost = test::call_err(core, "get_chapter", {{"id", "e"}, {"index", 3}});
    EXPECT_FALSE(ghost.empty());
    // Index 3 lies within the spine, so it must not be reported as a chapter number out of range.
    EXPECT_NE(ghost, "Can’t find that chapter");
    // Five spine entries make 0 to 4 valid, whether or not their files exist; 5 is the first
    // number past the end.
    for (int index : {5, 500})
        EXPECT_EQ(test::call_err(core, "get_chapter", {{"id", "e"}, {"index", index}}), "Can’t find that chapter");
}

TEST(OpeningChapter, IsTheChapterOfTheSavedPosition) {
    struct Case {
        std::optional<std::string> position;
        std::size_t count, chapter;
    };
    // The chapter is the number after the first colon of a "c", "a" or "o" position. A number past
    // the end is held to the last chapter: 40 of 5 gives 4. Text that doesn't parse gives 0, and
    // so do a negative number, "c:1" without its third part, and 99999999999, which is not held to
    // 4 like 40. A book with no chapters also gives 0, so the result is not always a valid index.
    for (const Case& c : {Case{"c:3:0.25000", 10, 3}, Case{"a:4:note:12", 10, 4}, Case{"o:1:120", 10, 1},
                          Case{"c:40:0.5", 5, 4}, Case{"c:x:y", 5, 0}, Case{"c:-2:0.5", 5, 0}, Case{"c:1", 5, 0},
                          Case{"page:3", 5, 0}, Case{"", 5, 0}, Case{std::nullopt, 5, 0}, Case{"c:2:0", 0, 0},
                          Case{"c:99999999999:0", 5, 0}})
        EXPECT_EQ(reader::opening_chapter_index(c.position, c.count), c.chapter) << c.position.value_or("(none)");
}

// The opening chapter is written while open_book answers; get_chapter then answers those bytes,
// the same as it writes for any chapter, and reports a failure as it always has.
TEST_F(Reading, OpeningChapterAnswersAsAnyChapter) {
    test::EpubSpec spec;
    spec.chapter_bodies = {"<p>One</p>", "<p>Two \"quoted\" \\ and \u00e9</p>", "<p>Three</p>"};
    epub_file("e", spec);
    text_book("t", {{"1", "first"}, {"2", "second"}});
    write_spine_epub(tc.dir / "g.epub", {"c1.xhtml", "ghost.xhtml"}, {{"c1.xhtml", test::xhtml("<p>one</p>")}});
    test::insert_book(core, {.id = "g", .path = (tc.dir / "g.epub").string()});

    // Compares the answer as text rather than as parsed JSON, so that a prepared chapter must
    // equal a freshly written one byte for byte. Failures become text too and go through the same
    // comparison.
    const auto chapter_text = [&](const std::string& id, int index) {
        auto r = app::call_command(core, "get_chapter", {{"id", id}, {"index", index}});
        return r ? app::answer_text(*r) : "error: " + r.error();
    };
    struct Case {
        std::string id;
        std::optional<std::string> position;
        int index;
        std::string html;  // a part of the chapter's markup; empty for a failure
        bool wait;         // whether the preparation is done before the chapter is asked for
    };
    // The same chapter is asked for with and without waiting, because the answer must not depend
    // on whether the preparation won the race. "c:9:0" is past the end of a three-chapter book and
    // so prepares chapter 2, while no position prepares chapter 0.
    for (const Case& c : {Case{"e", "c:1:0.50000", 1, "<p>Two \"quoted\" \\ and \u00e9</p>", true},
                          Case{"e", "c:1:0.50000", 1, "<p>Two \"quoted\" \\ and \u00e9</p>", false},
                          Case{"e", "a:2:note", 2, "<p>Three</p>", true}, Case{"e", "c:9:0", 2, "<p>Three</p>", true},
                          Case{"e", std::nullopt, 0, "<p>One</p>", false}, Case{"t", "c:1:0", 1, "<p>second</p>", true},
                          Case{"g", "c:1:0", 1, "", true}}) {
        SCOPED_TRACE(c.id + " " + c.position.value_or("(none)") + (c.wait ? " waited" : ""));
        // The position has to be stored before open_book, which picks the chapter to prepare from
        // it.
        test::exec(core, "UPDATE books SET position = ?1 WHERE id = ?2", c.position, c.id);
        test::call_ok(core, "open_book", {{"id", c.id}});
        // Waits for the background work, so the request below comes after the preparation has
        // ended. Later cases open books again after this call.
        if (c.wait) app::shutdown_runtime();
        const std::string opening = chapter_text(c.id, c.index);
        // Asked for again, the chapter is written afresh.
        EXPECT_EQ(opening, chapter_text(c.id, c.index));
        // Chapter 1 of "g" is in the spine but not in the archive. Its failure must come through
        // as the reading error, not as a missing chapter number, and there is no JSON left to
        // parse.
        if (c.html.empty()) {
            EXPECT_TRUE(opening.starts_with("error: ")) << opening;
            EXPECT_NE(opening, "error: Can’t find that chapter");
            continue;
        }
        // Parsed as ordered_json because the plain json type sorts its keys, which would hide a
        // change in their order.
        const auto value = ordered_json::parse(opening);
        EXPECT_EQ(test::keys_of(value), (std::vector<std::string>{"index", "html", "base"}));
        EXPECT_EQ(value["index"], c.index);
        EXPECT_NE(value["html"].get<std::string>().find(c.html), std::string::npos) << value["html"];
    }
}

TEST_F(Reading, OpeningChapterOfABookLoadedAnewIsReadAnew) {
    test::EpubSpec spec;
    spec.chapter_bodies = {"<p>Before</p>"};
    const auto path = epub_file("e", spec);
    test::call_ok(core, "open_book", {{"id", "e"}});
    // Lets the preparation from the old file finish first, so that an outdated chapter exists when
    // the book is dropped. Otherwise the test could pass merely because nothing had been prepared
    // yet.
    app::shutdown_runtime();
    // The file changes and its loaded form is dropped, as a rename or a clean-up does.
    spec.chapter_bodies = {"<p>After</p>"};
    test::write_epub(path, spec);
    // Dropping the loaded book must also make its prepared chapter unusable: get_chapter has to
    // load the new file and answer "After".
    core::evict_cached_book(core, "e");
    const auto r = test::call_ok(core, "get_chapter", {{"id", "e"}, {"index", 0}});
    EXPECT_NE(r["html"].get<std::string>().find("<p>After</p>"), std::string::npos) << r["html"];
}

TEST_F(Reading, TextChaptersAndBooksWithoutChapters) {
    // The first line equals the title once both are trimmed, the no-break space included, so it is
    // dropped instead of repeating the heading. Blank lines give no paragraph. The later "Chapter
    // 1" is kept, as only the opening line is compared with the title.
    text_book("t", {{" Chapter 1 ", "  Chapter 1\u00A0\r\n\r\n\t \nA <b> & \"c\"\r\nChapter 1\n"}, {"Empty", " \n\u3000\n"}});
    comic_and_pdf();

    auto r = test::call_ok(core, "get_chapter", {{"id", "t"}, {"index", 0}});
    EXPECT_EQ(r["index"], 0);
    EXPECT_EQ(r["html"], "<h2>Chapter 1</h2>\n<p>A &lt;b&gt; &amp; &quot;c&quot;</p>\n<p>Chapter 1</p>\n");
    EXPECT_TRUE(r["base"].is_null());
    r = test::call_ok(core, "get_chapter", {{"id", "t"}, {"index", 1}});
    // A body of nothing but white space, the wide U+3000 included, gives empty markup without even
    // the heading.
    EXPECT_EQ(r["html"], "");

    EXPECT_EQ(test::call_err(core, "get_chapter", {{"id", "t"}, {"index", 2}}), "Can’t find that chapter");
    // The kind of book is checked before the index, so 0 and 99 give the same error.
    for (const char* id : {"comic", "pdf"})
        for (int index : {0, 99})
            EXPECT_EQ(test::call_err(core, "get_chapter", {{"id", id}, {"index", index}}), "This isn’t a text book");
    // A negative index is refused when the arguments are read; it never becomes a huge unsigned
    // number that would be reported as a missing chapter.
    EXPECT_NE(test::call_err(core, "get_chapter", {{"id", "t"}, {"index", -1}}).find("expected u64"), std::string::npos);
}

TEST_F(Reading, SearchGoesThroughTheChaptersInOrder) {
    text_book("t", {{"1", "Alpha beta\n   GAMMA\tBeta  \n"}, {"2", "nothing"}, {"3", "\n\nbeta"}});
    // The query is trimmed to "BETA" and matched without regard to case. Chapter 0 matches twice,
    // and both hits show the same snippet with its runs of white space reduced to single spaces.
    // `occurrence` counts from 0 again in each chapter, so the hit in chapter 2 is number 0.
    auto r = test::call_ok(core, "search_book", {{"id", "t"}, {"query", " \u3000BETA \n"}});
    EXPECT_EQ(r, (ordered_json{{{"chapter", 0}, {"snippet", "Alpha beta GAMMA Beta"}, {"occurrence", 0}},
                       {{"chapter", 0}, {"snippet", "Alpha beta GAMMA Beta"}, {"occurrence", 1}},
                       {{"chapter", 2}, {"snippet", "beta"}, {"occurrence", 0}}}));
    EXPECT_EQ(test::keys_of(r[0]), (std::vector<std::string>{"chapter", "snippet", "occurrence"}));
    // Lines are joined by line feeds, never by spaces.
    EXPECT_EQ(test::call_ok(core, "search_book", {{"id", "t"}, {"query", "beta gamma"}}), json::array());

    // An empty query is answered before the book is looked up.
    for (const char* q : {"", "  \t\u00A0"})
        EXPECT_EQ(test::call_ok(core, "search_book", {{"id", "nobody"}, {"query", q}}), json::array());
    comic_and_pdf();
    // Books without text answer an empty list here, whereas get_chapter reports an error for them.
    for (const char* id : {"comic", "pdf"})
        EXPECT_EQ(test::call_ok(core, "search_book", {{"id", id}, {"query", "a"}}), json::array());
}

TEST_F(Reading, EpubSearchSkipsMissingChaptersAndStopsAtTheLimit) {
    // Two chapters of 200 matches each, plus one in the first and one in the last, make 402, so
    // the limit of 300 falls inside the second long chapter.
    std::string many;
    for (int i = 0; i < 200; ++i) many += "<p>word</p>\n";
    const std::string context(50, 'x');
    write_spine_epub(tc.dir / "e.epub", {"a.xhtml", "ghost.xhtml", "b.xhtml", "c.xhtml", "d.xhtml"},
                     {{"a.xhtml", test::xhtml("<p>last</p><p>first</p><p>" + context + " Word" + context + "</p>")},
                      {"b.xhtml", test::xhtml(many)},
                      {"c.xhtml", test::xhtml(many)},
                      {"d.xhtml", test::xhtml("<p>word</p>")}});
    test::insert_book(core, {.id = "e", .path = (tc.dir / "e.epub").string()});

    // Markup with no white space between two paragraphs runs their words together.
    auto r = test::call_ok(core, "search_book", {{"id", "e"}, {"query", "lastfirst"}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["chapter"], 0);

    r = test::call_ok(core, "search_book", {{"id", "e"}, {"query", "word"}});
    ASSERT_EQ(r.size(), 300u);
    // The unreadable spine entry is skipped and keeps its number.
    EXPECT_EQ(r[0]["chapter"], 0);
    // The snippet keeps 40 characters on each side of the match. Before it these are 39 x and the
    // space, after it 40 x, and an ellipsis marks each side where text was cut off.
    EXPECT_EQ(r[0]["snippet"], "\u2026" + std::string(39, 'x') + " Word" + std::string(40, 'x') + "\u2026");
    EXPECT_EQ(r[1]["chapter"], 2);
    EXPECT_EQ(r[1]["occurrence"], 0);
    // Result 0 is from chapter 0, and 1 to 200 are the 200 matches of chapter 2. Chapter 3 starts
    // at 201 and gets the 99 places left, so its last occurrence is 98.
    EXPECT_EQ(r[200]["chapter"], 2);
    EXPECT_EQ(r[201]["chapter"], 3);
    EXPECT_EQ(r[299]["chapter"], 3);
    EXPECT_EQ(r[299]["occurrence"], 98);
}
