/*
 * Checks the answers of the content scheme for book files, resources inside books, comic pages,
 * enlarged pages and covers. Most tests put real files in a temporary folder, enter them as books
 * and send a request through the handler, then compare status, headers and body. The cover tests
 * also call load_cover directly and look at what it leaves in the covers folder, a thumbnail or a
 * no-cover marker, because the next lookup depends on it. The last test sends many requests at
 * once through the blocking pool and counts the threads that served them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/runtime.h"
#include "library/cover_cache.h"
#include "library/covers.h"
#include "core/book.h"
#include "core/core.h"
#include "support/catalogue.h"
#include "support/content.h"
#include "support/epub_fixture.h"
#include "util/failure.h"
#include "protocol/content.h"
#include "protocol/cover.h"
#include "support/test_support.h"

namespace orvel::protocol {
namespace {

namespace fs = std::filesystem;

// A grey picture of the given width (its width tells the tests which picture became a cover).
std::string picture(int w, const char* suffix = ".png") { return test::make_picture(w, 20, 3, suffix); }

// Anything that is not a JPEG gives -1, so a PNG handed on unconverted cannot pass for a cover of
// the right width.
int jpeg_width(const std::string& bytes) { return test::is_jpeg(bytes) ? test::picture_info(bytes).width : -1; }

// Holds a fresh core with its own folders and a default book id. A test writes the file first,
// enters it with add_book and then asks for it with get; the id can be changed between books, as
// the cover tests do.
struct ContentFixture : ::testing::Test {
    test::TestCore tc;
    std::string id = "0123abcd";

    void add_book(const std::string& book_id, const std::filesystem::path& path, const std::string& format,
                  const std::string& kind) {
        // The size is entered as 0 whatever the file holds. The lengths expected by the file route
        // therefore have to come from the file on disk and not from this row.
        test::insert_book(*tc.core, {.id = book_id, .path = path.string(), .title = "t", .kind = kind, .added_at = 0,
                                     .format = format, .size = 0});
    }
    ContentResponse get(const std::string& path, Headers headers = {}, std::string method = "GET") {
        return test::get_content(*tc.core, path, std::move(headers), std::move(method));
    }
};

// The shape of the path is judged before the route name: other/xyz is a bad route because xyz is
// no hex id, while other/abc123 is well formed and only then found to be unknown. Route names are
// case-sensitive. Leading slashes, an encoded slash and a query do not keep the book from being
// looked up, and a POST is answered like a GET.
TEST_F(ContentFixture, RouteGrammarAndForms) {
    struct Case {
        std::string path;
        std::string method;
        int status;
        std::string body;
    } cases[] = {
        {"cover", "GET", 400, "bad route"},
        {"cover/", "GET", 400, "bad route"},
        {"cover/12x4", "GET", 400, "bad route"},
        {"other/xyz", "GET", 400, "bad route"},
        {"other/abc123", "GET", 404, "unknown route"},
        {"Cover/abc123", "GET", 404, "unknown route"},
        {"file/abc123", "GET", 404, "book not found"},
        {"file/0123ABCD", "GET", 404, "book not found"},
        {"file/abc123?v=3", "POST", 404, "book not found"},
        {"//file/abc123", "GET", 404, "book not found"},
        {"file%2Fabc123", "GET", 404, "book not found"},
        {"anything", "OPTIONS", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.method);
        auto r = get(c.path, {}, c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        ASSERT_GE(r.headers.size(), 2u);
        // The two cross-origin headers are checked by position, so they have to come first in
        // every answer, errors and the empty 204 included.
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        EXPECT_EQ(r.headers[1].first, "Access-Control-Expose-Headers");
        if (c.status >= 400) {
            EXPECT_EQ(test::header_of(r, "Content-Type"), "text/plain; charset=utf-8");
        }
    }
    auto pre = get("x", {}, "OPTIONS");
    EXPECT_EQ(test::header_of(pre, "Access-Control-Allow-Headers"), "Range");
    EXPECT_EQ(test::header_of(pre, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
}

// Both ends of the result count from 0 and are inclusive, so the last byte of 1000 is 999. A
// suffix counts from the end: -100 gives 900 to 999, and -5000 is cut to the whole file. An end
// past the file is cut to 999, but a start at 1000 or later gives no range. Only the first range
// of a list counts.
TEST(ParseRange, FirstRangeOfAThousandBytes) {
    using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // Spaces are accepted around a whole range but not next to its dash, and a plus sign before a
    // number is accepted. The twenty-digit start does not fit in 64 bits and gives no range
    // instead of wrapping round.
    struct Case {
        std::string value;
        R want;
    } cases[] = {
        {"bytes=0-99", std::pair<std::uint64_t, std::uint64_t>{0, 99}},
        {"bytes=900-", std::pair<std::uint64_t, std::uint64_t>{900, 999}},
        {"bytes=-100", std::pair<std::uint64_t, std::uint64_t>{900, 999}},
        {"bytes=-5000", std::pair<std::uint64_t, std::uint64_t>{0, 999}},
        {"bytes=500-5000", std::pair<std::uint64_t, std::uint64_t>{500, 999}},
        {"bytes=0-99,200-299", std::pair<std::uint64_t, std::uint64_t>{0, 99}},
        {"  bytes= 0-99 ,x", std::pair<std::uint64_t, std::uint64_t>{0, 99}},
        {"bytes=+5-+9", std::pair<std::uint64_t, std::uint64_t>{5, 9}},
        {"bytes=1000-", std::nullopt},
        {"bytes=1000-1200", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=50-10", std::nullopt},
        {"Bytes=0-99", std::nullopt},
        {"bytes=0 -99", std::nullopt},
        {"bytes=0- 99", std::nullopt},
        {"bytes=0-99\x7f", std::nullopt},
        {"bytes=99", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_range(c.value, 1000), c.want);
    }
    // An empty file has no byte 0, so no range can fit it.
    EXPECT_EQ(parse_range("bytes=0-9", 0), std::nullopt);
}

// A range that cannot be used is ignored: the whole file is sent with 200 and no Content-Range,
// never a 416.
TEST_F(ContentFixture, FileRoute) {
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    auto pdf = tc.dir / "book.pdf";
    test::write_file(pdf, bytes);
    add_book(id, pdf, "pdf", "pdf");

    auto whole = get("file/" + id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(test::header_of(whole, "Content-Type"), "application/pdf");
    EXPECT_EQ(test::header_of(whole, "Accept-Ranges"), "bytes");
    EXPECT_EQ(test::header_of(whole, "Content-Length"), "1000");
    EXPECT_EQ(test::header_of(whole, "Cache-Control"), "<none>");
    // The bytes are not in the answer's body; it names a slice of the file by offset and length.
    ASSERT_TRUE(whole.file);
    EXPECT_EQ(whole.file->offset, 0u);
    EXPECT_EQ(whole.file->length, 1000u);

    // The length follows from the inclusive ends: 500-5000 is cut to 500-999, which is 999 - 500 +
    // 1 = 500 bytes.
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::uint64_t offset, length;
    } cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 100},
        {" bytes=10-19 ", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=1000-", 200, "<none>", 0, 1000},
        {"bytes=1000-1200", 200, "<none>", 0, 1000},
        {"bytes=-0", 200, "<none>", 0, 1000},
        {"Bytes=0-99", 200, "<none>", 0, 1000},
        {"bytes=50-10", 200, "<none>", 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // The header name is in lower case here and capitalised further down, and both have to be
        // found; the unit "bytes" in the value is case-sensitive.
        auto r = get("file/" + id, {{"range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(test::header_of(r, "Content-Range"), c.content_range);
        EXPECT_EQ(test::header_of(r, "Content-Length"), std::to_string(c.length));
        ASSERT_TRUE(r.file);
        EXPECT_EQ(r.file->offset, c.offset);
        EXPECT_EQ(r.file->length, c.length);
    }

    // HEAD ignores the range and reports the full length, with neither a body nor a file slice.
    auto head = get("file/" + id, {{"Range", "bytes=0-9"}}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(test::header_of(head, "Content-Length"), "1000");
    EXPECT_FALSE(head.file);
    EXPECT_TRUE(head.body.empty());

    // The book stays entered while its file goes, so this 404 carries the system's error and not
    // "book not found".
    std::filesystem::remove(pdf);
    auto gone = get("file/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_NE(gone.body.find("os error 2"), std::string::npos) << gone.body;
}

// At 100 MiB a plain GET is refused with 413, but HEAD still tells the length, so a reader can
// learn the size and go on with ranges.
TEST_F(ContentFixture, FileRouteLimitsOnALargeFile) {
    auto big = tc.dir / "big.epub";
    {
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_TRUE(f);
        // ftruncate stretches the empty file to its full length without writing any data.
        ASSERT_EQ(::ftruncate(fileno(f), 104857600), 0);  // sparse: no real disk use
        std::fclose(f);
    }
    add_book(id, big, "epub", "text");
    auto plain = get("file/" + id);
    EXPECT_EQ(plain.status, 413);
    EXPECT_EQ(plain.body, "file too large: use Range requests");
    auto head = get("file/" + id, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(test::header_of(head, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(test::header_of(head, "Content-Length"), "104857600");
    // An open range is cut to 8 MiB per answer: 8388608 bytes from 0 end at 8388607. The reader
    // has to go by Content-Range and ask again for the rest.
    auto slice = get("file/" + id, {{"Range", "bytes=0-"}});
    EXPECT_EQ(slice.status, 206);
    EXPECT_EQ(test::header_of(slice, "Content-Range"), "bytes 0-8388607/104857600");
    EXPECT_EQ(test::header_of(slice, "Content-Length"), "8388608");
}

// No range fits an empty file, so the request falls back to a whole answer with 200 and length 0
// instead of failing.
TEST_F(ContentFixture, ZeroByteFileIsWholeWhateverTheRange) {
    auto empty = tc.dir / "empty.pdf";
    test::write_file(empty, "");
    add_book(id, empty, "pdf", "pdf");
    auto r = get("file/" + id, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(test::header_of(r, "Content-Length"), "0");
}

// Resources, comic pages and enlarged pages, on an EPUB and a plain-text book.
TEST_F(ContentFixture, BookRoutes) {
    const std::string epub_id = "00000000000000e1", txt_id = "00000000000000a1", unknown = "00000000000000ff";
    const std::string png = picture(30);
    test::EpubSpec spec;
    // video.mp4 is one byte over the resource limit and fits.bin exactly at it, which pins the
    // limit as inclusive. The entry ../outside.txt is put into the book itself, so the 404 for
    // that name cannot be blamed on a missing entry.
    spec.extra_entries = {{"OEBPS/img/a b.png", png},
                          {"OEBPS/style.css", "p{}"},
                          {"OEBPS/font.woff2", "wOF2"},
                          {"OEBPS/video.mp4", std::string(protocol::k_resource_limit + 1, '\0')},
                          {"OEBPS/fits.bin", std::string(protocol::k_resource_limit, 'x')},
                          {"secret.txt", "inside"},
                          {"../outside.txt", "escaped"}};
    test::write_epub(tc.dir / "book.epub", spec);
    add_book(epub_id, tc.dir / "book.epub", "epub", "text");
    test::write_file(tc.dir / "book.txt", "Plain text.\n");
    add_book(txt_id, tc.dir / "book.txt", "txt", "text");

    // A name encoded twice still finds its entry: a%2520b.png becomes a%20b.png and then "a
    // b.png". The error for %252e%252e shows the name decoded only once. The number after the book
    // id is parsed before the kind of book is judged, so a bad one is reported even for an EPUB.
    // The same "not a comic" is a 400 from the page route and a 404 from the hq route.
    struct Case {
        std::string path;
        int status;
        std::string type;  // of a success; errors are plain text
        std::string body;  // checked when not empty
    } cases[] = {
        {"res/" + epub_id + "/OEBPS/c1.xhtml", 200, "application/xhtml+xml", ""},
        {"res/" + epub_id + "/OEBPS/img/a%20b.png", 200, "image/png", png},
        {"res/" + epub_id + "/OEBPS/img/a%2520b.png", 200, "image/png", png},
        {"res/" + epub_id + "/OEBPS/style.css?v=2", 200, "text/css; charset=utf-8", "p{}"},
        {"res/" + epub_id + "/OEBPS/font.woff2", 200, "font/woff2", "wOF2"},
        {"res/" + epub_id + "/OEBPS/missing.png", 404, "", "entry not found: OEBPS/missing.png"},
        {"res/" + epub_id + "/OEBPS/video.mp4", 413, "", "resource too large: OEBPS/video.mp4 (over 16 MiB)"},
        {"res/" + epub_id + "/OEBPS/fits.bin", 200, "application/octet-stream", ""},
        {"res/" + epub_id + "/", 404, "", "entry not found: "},
        {"res/" + unknown + "/OEBPS/c1.xhtml", 404, "", "book not found"},
        {"res/" + txt_id + "/x.png", 400, "", "not an epub"},
        // Nothing outside the book's own names, however the name is spelled.
        {"res/" + epub_id + "/../outside.txt", 404, "", "entry not found: ../outside.txt"},
        {"res/" + epub_id + "/OEBPS/../../outside.txt", 404, "", "entry not found: OEBPS/../../outside.txt"},
        {"res/" + epub_id + "/%2e%2e/outside.txt", 404, "", "entry not found: ../outside.txt"},
        {"res/" + epub_id + "/%252e%252e/outside.txt", 404, "", "entry not found: %2e%2e/outside.txt"},
        {"res/" + epub_id + "/..\\outside.txt", 404, "", "entry not found: ..\\outside.txt"},
        {"res/" + epub_id + "//secret.txt", 200, "text/plain; charset=utf-8", "inside"},
        {"res/" + epub_id + "/C:/secret.txt", 404, "", "entry not found: C:/secret.txt"},
        {"res/" + epub_id + "/secret.txt", 200, "text/plain; charset=utf-8", "inside"},
        {"page/" + epub_id + "/7", 400, "", "not a comic"},
        {"page/" + epub_id + "/+7", 400, "", "not a comic"},
        {"page/" + epub_id + "//7/", 400, "", "not a comic"},
        {"page/" + epub_id + "/", 400, "", "bad index"},
        {"page/" + epub_id + "/-7", 400, "", "bad index"},
        {"page/" + epub_id + "/7x", 400, "", "bad index"},
        {"page/" + epub_id + "/99999999999999999999", 400, "", "bad index"},
        {"page/" + unknown + "/1", 404, "", "book not found"},
        {"hq/" + epub_id + "/3/10", 404, "", "not a comic"},
        {"hq/" + txt_id + "/3/2000", 404, "", "not a comic"},
        {"hq/" + epub_id + "/3", 404, "", "cannot parse integer from empty string"},
        {"hq/" + epub_id + "/3/abc", 404, "", "invalid digit found in string"},
        {"hq/" + epub_id + "/3/99999999999", 404, "", "number too large to fit in target type"},
        {"hq/" + unknown + "/3/100", 404, "", "book not found"},
        {"cover/" + unknown, 404, "", "book not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << r.body;
        // An empty body in the table means "not compared" for a success only; the text of an error
        // is compared each time.
        if (!c.body.empty() || c.status != 200) {
            EXPECT_EQ(r.body, c.body);
        }
        ASSERT_GE(r.headers.size(), 2u);
        EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
        if (c.status == 200) {
            EXPECT_EQ(test::header_of(r, "Content-Type"), c.type);
            EXPECT_EQ(test::header_of(r, "Cache-Control"), "max-age=31536000, immutable");
        } else {
            EXPECT_EQ(test::header_of(r, "Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(test::header_of(r, "Cache-Control"), "<none>");
        }
    }

    // An enlarged page already computed is answered from the cache before the book is opened,
    // under its clamped width.
    test::write_file(tc.core->folders().local / "hq" / epub_id / "3_64.jpg", "jpeg bytes");
    // Neither file is a picture and the book is no comic, so only an answer straight from the
    // cache can succeed. The names hold the clamped widths: a request for 10 looks for 3_64.jpg,
    // and one for 99999 looks for 3_4096.jpg.
    test::write_file(tc.core->folders().local / "hq" / epub_id / "3_4096.jpg", "wide jpeg");
    auto narrow = get("hq/" + epub_id + "/3/10");
    EXPECT_EQ(narrow.status, 200);
    EXPECT_EQ(narrow.body, "jpeg bytes");
    EXPECT_EQ(test::header_of(narrow, "Content-Type"), "image/jpeg");
    // Doubled and trailing slashes around the page and width do not change which cache file is
    // meant.
    EXPECT_EQ(get("hq/" + epub_id + "//3/99999/").body, "wide jpeg");
}

struct CoverFixture : ContentFixture {
    fs::path covers() const { return tc.core->folders().covers; }
    fs::path thumb() const { return covers() / (id + ".jpg"); }
    fs::path marker() const { return covers() / (id + ".none"); }
    // Creates the folder on the way, so a book can be written into it at once; asking for an
    // existing one does no harm.
    fs::path folder(const std::string& name) const {
        fs::create_directories(tc.dir / name);
        return tc.dir / name;
    }
    // An EPUB whose package names `cover` (png bytes) as its cover image, or has none.
    static void epub(const fs::path& path, const std::optional<std::string>& cover) {
        // A cover needs both parts: the manifest item marked cover-image and the entry it points
        // to. Its href counts from the package's folder, so cov.png is stored as OEBPS/cov.png.
        test::EpubSpec spec;
        if (cover) {
            spec.extra_manifest =
                "<item id=\"cov\" href=\"cov.png\" media-type=\"image/png\" properties=\"cover-image\"/>";
            spec.extra_entries = {{"OEBPS/cov.png", *cover}};
        }
        test::write_epub(path, spec);
    }
    // The width of the served cover, -1 when it is not a JPEG, 0 for no cover.
    int served_width() {
        // The lookup is not a plain read: it can write the thumbnail or the marker, so checks on
        // those files have to come after it.
        auto p = load_cover(*tc.core, id);
        if (!p) return 0;
        return jpeg_width(test::read_file(*p));
    }
};

// Each picture has its own width, so the width of the served cover tells which one was chosen. The
// book's own cover comes first, then a picture beside it named after the book, then the known
// names in their order, and last a lone picture of any name, though not for a PDF. In "folder
// before front", folder.png wins with 49 over front.jpg with 48.
TEST_F(CoverFixture, LookupOrder) {
    struct Case {
        std::string name;
        std::string book;    // file name in the case's folder
        std::string format, kind;
        // Without a value the EPUB names no cover; -1 gives it a cover entry that holds text
        // instead of a picture.
        std::optional<int> embedded;            // width of the EPUB's own cover
        std::vector<std::pair<std::string, int>> beside;  // pictures in the folder
        int want;                               // width of the thumbnail; 0 for none
        // Not simply the opposite of a found cover: a PDF without a usable picture ends with
        // neither a thumbnail nor a marker.
        bool marker;                            // a no-cover marker is left
    } cases[] = {
        {"embedded wins over pictures", "mybook.epub", "epub", "text", 41, {{"cover.jpg", 42}}, 41, false},
        {"Cover.PNG beside", "b.epub", "epub", "text", std::nullopt, {{"Cover.PNG", 43}, {"x.jpg", 44}}, 43, false},
        {"book name first", "mybook.epub", "epub", "text", std::nullopt,
         {{"cover.jpg", 45}, {"front.jpg", 46}, {"mybook.jpg", 47}}, 47, false},
        {"folder before front", "b.epub", "epub", "text", std::nullopt, {{"front.jpg", 48}, {"folder.png", 49}}, 49,
         false},
        {"Korean name", "b.epub", "epub", "text", std::nullopt, {{"표지.jpg", 50}, {"a.jpg", 51}}, 50, false},
        {"cover.jpg sorts first", "b.epub", "epub", "text", std::nullopt, {{"cover.png", 52}, {"cover.jpg", 53}},
         53, false},
        {"undecodable cover inside", "b.epub", "epub", "text", -1, {{"cover.png", 54}}, 54, false},
        {"lone picture of a text book", "b.txt", "txt", "text", std::nullopt, {{"unrelated.png", 55}}, 55, false},
        {"two unrelated pictures", "b.txt", "txt", "text", std::nullopt, {{"x.png", 56}, {"y.png", 57}}, 0, true},
        {"hidden and unreadable pictures", "b.txt", "txt", "text", std::nullopt,
         {{".cover.png", 58}, {"cover.jpg", -1}}, 0, true},
        {"lone picture of a PDF", "b.pdf", "pdf", "pdf", std::nullopt, {{"unrelated.png", 59}}, 0, false},
        {"named picture of a PDF", "b.pdf", "pdf", "pdf", std::nullopt, {{"cover.png", 60}}, 60, false},
        {"nothing at all", "b.epub", "epub", "text", std::nullopt, {}, 0, true},
        {"comic never looks beside", "b.cbz", "cbz", "comic", std::nullopt, {{"cover.jpg", 61}}, 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new id and a new folder, so no thumbnail, marker or picture of an
        // earlier case can be found. The tenth case has an id ending in 0a.
        id = fmt::format("{:016x}", ++n);
        const fs::path dir = folder("case" + std::to_string(n));
        const fs::path book = dir / c.book;
        if (c.format == "epub")
            epub(book, c.embedded ? std::optional(*c.embedded < 0 ? std::string("not a picture") : picture(*c.embedded))
                                  : std::nullopt);
        else
            test::write_file(book, "content\n");
        // A negative width writes text under a picture's name, which the lookup has to pass over.
        for (const auto& [name, w] : c.beside) test::write_file(dir / name, w < 0 ? "broken" : picture(w));
        add_book(id, book, c.format, c.kind);

        // This has to run first, as the lookup writes the files the next two checks look for.
        EXPECT_EQ(served_width(), c.want);
        EXPECT_EQ(fs::exists(thumb()), c.want != 0);
        EXPECT_EQ(fs::exists(marker()), c.marker);
        if (c.marker) {
            // The marker holds a stamp of the state in which nothing was found. Working it out
            // again for the unchanged book has to give the same text, or the verdict would never
            // be reused.
            EXPECT_EQ(test::read_file(marker()), no_cover_stamp(core::book_by_id(*tc.core, id)));
        }
        // Looking for a cover does not enter the book into the cache of loaded books.
        EXPECT_TRUE(tc.core->cached_book_ids().empty());
    }
}

TEST_F(CoverFixture, CustomAndCachedCoversComeFirst) {
    const fs::path dir = folder("books");
    epub(dir / "b.epub", picture(70));
    add_book(id, dir / "b.epub", "epub", "text");
    EXPECT_EQ(served_width(), 70);
    ASSERT_TRUE(fs::exists(thumb()));

    // The cached thumbnail is served as it is, without looking at the book again.
    test::write_file(thumb(), "cached");
    EXPECT_EQ(*load_cover(*tc.core, id), thumb());

    const fs::path custom = library::custom_cover_path(tc.core->folders().data, id);
    test::write_file(custom, picture(71, ".jpg"));
    // The thumbnail is still there at this point, so this shows that the custom cover goes before
    // it.
    EXPECT_EQ(*load_cover(*tc.core, id), custom);
    auto r = get("cover/" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(test::header_of(r, "Content-Type"), "image/jpeg");
    // With no-cache a stored copy has to be checked before reuse, so a changed cover is not hidden
    // behind an old one at the same address. Resources inside a book are marked immutable instead.
    EXPECT_EQ(test::header_of(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(jpeg_width(r.body), 71);

    // A folder under the custom cover's name does not count.
    fs::remove(custom);
    // The thumbnail holds the text "cached" and would be answered as it is; only without it is the
    // book's own cover, 70 wide, read again.
    fs::remove(thumb());
    fs::create_directories(custom);
    EXPECT_EQ(served_width(), 70);

    // A path, an overlong name, a dot and an empty id are no book ids. They throw instead of
    // giving back "no cover", with the same text as an unknown book.
    for (std::string bad : {std::string("../x"), std::string(65, 'a'), std::string("a.b"), std::string()}) {
        SCOPED_TRACE(bad);
        try {
            load_cover(*tc.core, bad);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& f) {
            EXPECT_STREQ(f.what(), "book not found");
        }
    }
}

// A marker saves looking again only while the book and its folder are as they were. Three books
// cover the three cases: a file rewritten in place, a picture added beside it, and a marker
// without a usable stamp.
TEST_F(CoverFixture, NoCoverMarkerIsRetriedWhenTheBookOrItsFolderChanges) {
    const fs::path dir = folder("books");
    const fs::path book = dir / "b.epub";
    epub(book, std::string("not a picture"));  // a cover entry that cannot be read as a picture
    add_book(id, book, "epub", "text");

    auto none = get("cover/" + id);
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(test::header_of(none, "Cache-Control"), "no-cache");
    EXPECT_TRUE(none.body.empty());
    ASSERT_TRUE(fs::exists(marker()));
    // The second answer is given with the marker already in place and has to be the same as the
    // first.
    EXPECT_EQ(get("cover/" + id).status, 204);

    // The book is rewritten in place: its folder keeps its time, the file does not.
    const std::string folder_tag = library::file_mtime_tag(book);
    const auto folder_time = fs::last_write_time(dir);
    // The repaired book is built outside the book's folder, so that nothing new appears beside the
    // old one.
    const fs::path fixed = tc.dir / "fixed.epub";
    epub(fixed, picture(80));
    test::write_file(book, test::read_file(fixed));
    // Puts back the folder's time in case the write moved it. With the tag below unchanged, only
    // the book file itself can cause the new lookup.
    fs::last_write_time(dir, folder_time);
    ASSERT_EQ(library::file_mtime_tag(book), folder_tag);
    EXPECT_EQ(served_width(), 80);
    // A cover that is found also takes the old marker away, so the two do not stand side by side.
    EXPECT_FALSE(fs::exists(marker()));

    // A picture added to the folder of a book without a cover is found on the next request.
    const std::string id2 = "00000000000000b2";
    const fs::path dir2 = folder("plain");
    epub(dir2 / "c.epub", std::nullopt);
    add_book(id2, dir2 / "c.epub", "epub", "text");
    // This first lookup has to come before the picture is added: it leaves the marker that the
    // second one must overrule.
    EXPECT_FALSE(load_cover(*tc.core, id2));
    EXPECT_TRUE(fs::exists(covers() / (id2 + ".none")));
    test::write_file(dir2 / "cover.jpg", picture(81, ".jpg"));
    auto found = load_cover(*tc.core, id2);
    ASSERT_TRUE(found);
    EXPECT_EQ(jpeg_width(test::read_file(*found)), 81);
    EXPECT_FALSE(fs::exists(covers() / (id2 + ".none")));

    // An empty or foreign marker is no verdict.
    const std::string id3 = "00000000000000b3";
    const fs::path dir3 = folder("third");
    epub(dir3 / "d.epub", std::nullopt);
    add_book(id3, dir3 / "d.epub", "epub", "text");
    // The empty marker is there before any lookup of this book. Were it taken as a verdict,
    // cover.png beside the book would not be found.
    test::write_file(covers() / (id3 + ".none"), "");
    test::write_file(dir3 / "cover.png", picture(82));
    auto third = load_cover(*tc.core, id3);
    ASSERT_TRUE(third);
    EXPECT_EQ(jpeg_width(test::read_file(*third)), 82);
}

// For a comic only the file itself counts: a picture added beside it leaves the marker as it was,
// whereas for other books it leads to a new lookup.
TEST_F(CoverFixture, ComicMarkerFollowsTheComicFile) {
    const fs::path dir = folder("comics");
    const fs::path book = dir / "c.cbz";
    // The text is no archive, so no page can be read from it and the lookup ends with a marker.
    test::write_file(book, "unreadable");
    add_book(id, book, "cbz", "comic");
    EXPECT_FALSE(load_cover(*tc.core, id));
    ASSERT_TRUE(fs::exists(marker()));
    const std::string first = test::read_file(marker());

    // Pictures beside a comic are no reason to look again.
    test::write_file(dir / "cover.jpg", picture(90, ".jpg"));
    EXPECT_FALSE(load_cover(*tc.core, id));
    EXPECT_EQ(test::read_file(marker()), first);

    // A changed comic file is looked at again, and its verdict records the new file.
    test::write_file(book, "still unreadable, but longer");
    // There is still no cover, so the marker stays but has to be written anew; with the old stamp
    // the comic would be looked at again on every request.
    EXPECT_FALSE(load_cover(*tc.core, id));
    ASSERT_TRUE(fs::exists(marker()));
    EXPECT_NE(test::read_file(marker()), first);
    EXPECT_EQ(test::read_file(marker()), no_cover_stamp(core::book_by_id(*tc.core, id)));
}

// The desktop shell answers scheme requests on the blocking pool: a burst is queued, not
// given a thread each, and every request gets its answer. No request runs before the whole
// burst is queued, so a thread per request would show as one thread per request. (How fast a
// burst of thousands is answered is measured in bench/content.cpp.)
TEST_F(ContentFixture, BurstIsAnsweredByABoundedPool) {
    // Far more requests than the 32 threads allowed below, so one thread for each would stand out
    // clearly.
    constexpr int n = 200;
    // Guards the flag, both counters and the set of threads, which the tasks and the test share.
    std::mutex mu;
    std::condition_variable cv;
    bool queued = false;
    int answered = 0, on_caller = 0;
    std::set<std::thread::id> threads;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < n; ++i) {
        // The loop variable is copied, since the task runs after the loop has moved on; the rest
        // is shared by reference and has to outlive the tasks.
        app::spawn_blocking([&, i] {
            {
                std::unique_lock lock(mu);
                // Work run by the caller itself would wait for the rest of the burst forever.
                if (std::this_thread::get_id() == caller) ++on_caller;
                else cv.wait(lock, [&] { return queued; });
            }
            // Runs without the lock, so that requests can overlap. The numbers 0 to 199 all read
            // as hex ids and no book is entered, so each expected answer is 404.
            auto r = handle_content(*tc.core, ContentRequest{"GET", "file/" + std::to_string(i), {}});
            std::lock_guard lock(mu);
            // Only the expected status is counted, so a wrong answer keeps the total below 200 and
            // the wait runs out.
            if (r.status == 404) ++answered;
            threads.insert(std::this_thread::get_id());
            // Notified while the lock is held, so the test cannot wake, return and destroy the
            // condition variable before this call is done.
            cv.notify_all();
        });
    }
    // Set only after the last task is queued, which releases the waiting ones together. The lock
    // is given up during the wait below and held again for the final checks.
    std::unique_lock lock(mu);
    queued = true;
    cv.notify_all();
    // Only a guard against a hang: the burst is answered in well under a second.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == n; }));
    EXPECT_EQ(on_caller, 0);
    // The set has one entry per thread that served a request, so 200 requests on 32 threads or
    // fewer show that threads were reused.
    EXPECT_LE(threads.size(), 32u);
}

}  // namespace
}  // namespace orvel::protocol
