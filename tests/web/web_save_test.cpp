/*
 * Tests how a web page becomes an EPUB in the download folder, from single helpers up to whole
 * commands. The first tests call the pure steps directly: choosing, naming and placing pictures,
 * then the texts and the markup. Later ones mostly use a fixture that serves pages from a loopback
 * server, runs web_save and web_preview on them and reads back the archive or the web_saved table.
 * A global port number, set by a scope object and read by the function at the end, lets one test
 * treat its server as a public site.
 */
#include "web/web_save.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "core/core.h"
#include "core/db.h"
#include "core/settings.h"
#include "formats/epub_writer/epub_writer.h"
#include "support/commands.h"
#include "support/epubcheck.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "util/unicode.h"
#include "util/zip.h"
#include "web/article_epub.h"
#include "web/public_hosts.h"
#include "web/readability.h"
#include "web/web_preview.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- the pure steps

TEST(ArticlePictures, KeepsUnderTheTotalInSlotOrder) {
    auto pic = [](std::size_t size) {
        return std::optional<web::FetchedPicture>({std::string(size, 'x'), "image/png"});
    };
    std::vector<std::optional<web::FetchedPicture>> slots;
    // The total is 30 MiB, 31,457,280 bytes. Six pictures of 5,000,000 leave 1,457,280, so the
    // seventh is dropped, yet the pass goes on: the one of 1,000,000 fits and leaves 457,280. One
    // byte more than that is refused, exactly that much is taken.
    for (int i = 0; i < 7; ++i) slots.push_back(pic(5'000'000));
    slots.push_back(pic(1'000'000));
    slots.push_back(std::nullopt);
    slots.push_back(pic(457'281));  // one byte past what is left
    slots.push_back(pic(457'280));  // exactly what is left
    const auto kept = web::keep_pictures(std::move(slots));
    // A name carries the slot's position, not a running count of kept pictures, so a gap does not
    // shift later names: the eleventh slot is i011.png although it is the eighth picture kept.
    const std::vector<std::optional<std::string>> expected = {
        "i001.png", "i002.png", "i003.png", "i004.png", "i005.png", "i006.png", std::nullopt,
        "i008.png", std::nullopt, std::nullopt, "i011.png"};
    EXPECT_EQ(kept.names, expected);
    ASSERT_EQ(kept.images.size(), 8u);
    EXPECT_EQ(kept.images.back().data.size(), 457'280u);
}

TEST(ArticlePictures, NamesAndList) {
    EXPECT_EQ(web::picture_name(1, "image/jpeg"), "i001.jpg");
    EXPECT_EQ(web::picture_name(12, "image/png"), "i012.png");
    EXPECT_EQ(web::picture_name(1234, "image/webp"), "i1234.webp");

    // More pictures than the 60 an article may use. A lead already among those 60 adds nothing;
    // number 70 is past the cut, so it is appended as entry 61. content_slots stays at 60, which
    // tells the appended lead from the article's own pictures.
    std::vector<std::string> images;
    for (int i = 0; i < 75; ++i) images.push_back("http://x/" + std::to_string(i));
    struct Case {
        const char* what;
        std::optional<std::string> lead;
        std::size_t size;
        bool appended;
    } cases[] = {
        {"no lead", std::nullopt, 60, false},
        {"lead among the first 60", "http://x/3", 60, false},
        {"lead past the first 60 is appended", "http://x/70", 61, true},
        {"other lead appended", "http://y/lead", 61, true},
    };
    for (const auto& c : cases) {
        const auto list = web::picture_list(images, c.lead);
        EXPECT_EQ(list.urls.size(), c.size) << c.what;
        EXPECT_EQ(list.content_slots, 60u) << c.what;
        EXPECT_EQ(list.lead_appended, c.appended) << c.what;
        if (c.appended) EXPECT_EQ(list.urls.back(), *c.lead) << c.what;
    }
}

TEST(ArticlePictures, ReplacesPlaceholders) {
    // Entry n answers placeholder __IMGn__, counted from zero, while the file names count from
    // one. With three content slots the fourth entry stands for an appended lead: __IMG3__ is
    // removed from the text even though i004.png was kept.
    const std::vector<std::optional<std::string>> names = {"i001.jpg", std::nullopt, "i003.png", "i004.png"};
    struct Case {
        const char* what;
        std::string content;
        std::size_t content_slots;
        std::string expected;
    } cases[] = {
        {"kept keeps its alt", "<p>a<img src=\"__IMG0__\" alt=\"A &amp; B\"/>b</p>", 3,
         "<p>a<img src=\"img/i001.jpg\" alt=\"A &amp; B\"/>b</p>"},
        {"dropped is removed", "x<img src=\"__IMG1__\" alt=\"\"/>y", 3, "xy"},
        {"past the content pictures", "x<img src=\"__IMG3__\" alt=\"\"/>y", 3, "xy"},
        {"number too large to read", "x<img src=\"__IMG99999999999999999999999__\" alt=\"\"/>y", 3, "xy"},
        {"not self-closed stays", "x<img src=\"__IMG0__\" alt=\"\">y", 3, "x<img src=\"__IMG0__\" alt=\"\">y"},
        {"no digits stays", "<img src=\"__IMG__\"/>", 3, "<img src=\"__IMG__\"/>"},
        {"two in a row", "<img src=\"__IMG2__\"/><img src=\"__IMG0__\"/>", 3,
         "<img src=\"img/i003.png\"/><img src=\"img/i001.jpg\"/>"},
        {"text between unchanged", "<b>&lt;img</b>", 3, "<b>&lt;img</b>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::replace_image_placeholders(c.content, c.content_slots, names), c.expected) << c.what;
}

TEST(ArticlePictures, ChoosesTheCover) {
    auto kept_of = [](std::vector<std::optional<std::string>> names) {
        web::KeptPictures k;
        k.names = std::move(names);
        return k;
    };
    const std::vector<std::string> images = {"http://x/a", "http://x/b"};
    struct Case {
        const char* what;
        std::optional<std::string> lead;
        std::vector<std::optional<std::string>> names;
        std::optional<std::string> cover;
    } cases[] = {
        {"appended lead kept", "http://x/lead", {"i001.png", "i002.png", "i003.jpg"}, "i003.jpg"},
        {"appended lead failed", "http://x/lead", {std::nullopt, "i002.png", std::nullopt}, "i002.png"},
        {"lead is a content picture", "http://x/b", {"i001.png", "i002.png"}, "i002.png"},
        {"no lead", std::nullopt, {std::nullopt, "i002.png"}, "i002.png"},
        {"nothing kept", "http://x/lead", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto list = web::picture_list(images, c.lead);
        EXPECT_EQ(web::choose_cover(list, c.lead, kept_of(c.names)), c.cover) << c.what;
    }
}

TEST(ArticleText, BylineStemAndLanguage) {
    struct Byline {
        std::optional<std::string> author;
        std::string site;
        std::optional<std::string> published;
        std::string expected;
    } bylines[] = {
        {"Ann", "Site", "2024-05-06T10:00:00Z", "Ann \u00B7 Site \u00B7 2024-05-06"},
        {std::nullopt, "Site", "2024-05-06", "Site \u00B7 2024-05-06"},
        {"  ", "", std::nullopt, ""},
        {" Ann ", "Site", "  ", " Ann  \u00B7 Site"},
    };
    for (const auto& b : bylines) EXPECT_EQ(web::article_byline(b.author, b.site, b.published), b.expected);

    // A title of 79 letters, a space and a b is cut at 80 characters, which leaves a space at the
    // end; that goes too and 79 remain. Titles with nothing usable left become "web".
    struct Stem {
        std::string title;
        std::string stem;
    } stems[] = {
        {"A: B?", "A_ B_"}, {"   ", "web"}, {"...", "web"}, {std::string(100, 'a'), std::string(80, 'a')},
        {std::string(79, 'a') + " b", std::string(79, 'a')},
    };
    for (const auto& s : stems) EXPECT_EQ(web::book_file_stem(s.title), s.stem) << s.title;

    // An underscore becomes a hyphen and outer blanks go; a string that still does not have the
    // shape of a language tag gives nullopt. A first part of one letter or of seven, an empty part
    // and a stray sign are refused.
    struct Lang {
        std::string lang;
        std::optional<std::string> tag;
    } langs[] = {{"en_US", "en-US"}, {"de", "de"}, {" fr-CA ", "fr-CA"}, {"english", std::nullopt},
                 {"zh-Hant-TW", "zh-Hant-TW"}, {"", std::nullopt}, {"e", std::nullopt}, {"en--US", std::nullopt},
                 {"en-US!", std::nullopt}};
    for (const auto& l : langs) EXPECT_EQ(web::normalize_language(l.lang), l.tag) << l.lang;
}

TEST(ArticleText, TemporaryNamesNeverRepeat) {
    // Title and time are equal in both calls, so the part after the time must differ; otherwise
    // two saves of one title at the same moment would write to the same temporary file.
    const std::string a = web::temporary_book_name("A b", 1000);
    const std::string b = web::temporary_book_name("A b", 1000);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with(".A_b.1000.")) << a;
    EXPECT_TRUE(a.ends_with(".part")) << a;
}

TEST(ArticleText, RepairedMarkupIsWellNested) {
    // The checks look for fragments, so a case pins the nesting it is about and leaves the rest of
    // the markup open. A list item without a list gets a ul of its own, while one already inside
    // an ol must not be wrapped again.
    struct Case {
        const char* what;
        std::string html;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"nested links", "<p><a href=\"http://a/\">x<a href=\"http://b/\">y</a></a></p>", {"</a>"}, {"x<a"}},
        {"div inside p", "<p>a<div>b</div>c</p>", {"<div>b</div>"}, {"<p>a<div>"}},
        {"stray items", "<p>x</p><li>one</li><li>two</li>", {"<ul><li>one</li></ul>"}, {}},
        {"items in a list stay", "<ol><li>one</li></ol>", {"<ol><li>one</li></ol>"}, {"<ul>"}},
        {"stray cells lose their cell", "<td>cell</td>", {"cell"}, {"<td>"}},
        {"stray term", "<dt>t</dt><dd>d</dd>", {"<dl><dt>t</dt></dl>", "<dl><dd>d</dd></dl>"}, {}},
    };
    for (const auto& c : cases) {
        const std::string out = web::repair_article_markup(c.html);
        for (const auto& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << c.what << ": " << out;
        for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.what << ": " << out;
    }
}

// ---------------------------------------------------------------- a loopback site

std::atomic<long> g_public_loopback_port{0};

// Takes the loopback server on this port for a public site while it lives.
class PublicLoopbackPort {
public:
    explicit PublicLoopbackPort(long port) { g_public_loopback_port = port; }
    // Goes back to zero, which stands for no port at all, and not to an earlier value, so two of
    // these objects must not overlap.
    ~PublicLoopbackPort() { g_public_loopback_port = 0; }
};

// One answer of the test site. Tests fill it by position, so the order of the fields matters:
// {200, "", "", "/story"} is a redirect. When redirect is set, status, type and body are ignored.
struct Resource {
    int status = 200;
    std::string type;
    std::string body;
    std::string redirect;
    std::chrono::milliseconds delay{0};
};

// Grows a picture to an exact size by adding zero bytes behind it. The leading bytes stay those of
// a real picture, so a refusal can be put down to size. A size below the current one would cut the
// picture instead.
std::string padded(std::string bytes, std::size_t size) {
    bytes.resize(size, '\0');
    return bytes;
}

// A 2x2 24-bit BMP.
std::string bmp_picture() {
    std::string b = "BM";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](std::uint16_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>(v >> 8);
    };
    // The total size: 54 bytes come before the pixels and two rows of 8 follow, which makes 70.
    // The 54 and the 16 are written again below, so a picture of another size must change them
    // together.
    u32(70);
    u32(0);
    u32(54);
    u32(40);
    u32(2);
    u32(2);
    u16(1);
    u16(24);
    u32(0);
    u32(16);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    // The length is given because the data starts with a zero byte; built from the bare literal
    // the string would be empty. Two pixels take 6 bytes, and BMP rows are filled up to a multiple
    // of 4, hence 8.
    for (int row = 0; row < 2; ++row) b += std::string("\x00\x00\xff\xff\x00\x00\x00\x00", 8);
    return b;
}

// Enough prose for the extractor to take it as the article. The preview tests rely on its wording:
// an excerpt must begin with "This is paragraph 0" and the count must pass 100 words.
std::string paragraphs() {
    std::string out;
    for (int i = 0; i < 6; ++i)
        out += "<p>This is paragraph " + std::to_string(i) +
               " of the article, long enough to be read as content, with commas, clauses, and more words "
               "that carry the story forward for the reader.</p>\n";
    return out;
}

// The parts are pasted in without escaping, so callers pass text that is already valid markup. The
// title appears both as the title element and as og:title.
std::string article_page(const std::string& title, const std::string& body, const std::string& head = "",
                         const std::string& lang = "en") {
    return "<!DOCTYPE html><html lang=\"" + lang + "\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title><meta property=\"og:title\" content=\"" + title + "\">" + head +
           "</head><body><nav><a href=\"/\">Home</a></nav><article>" + body + "</article></body></html>";
}

// Each test gets its own folder, core and loopback site. put and page fill the site, save runs the
// command against it, and the static helpers read the written archive back for comparison.
class WebSave : public ::testing::Test {
protected:
    // Order matters from here on: members are built from top to bottom, so the folder is known
    // before HOME points into it, and the core starts with that HOME already set.
    test::TempDir dir;
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    test::TestCore tc;
    core::Core& core = *tc.core;
    fs::path downloads = dir / "downloads";
    test::LoopbackServer server;
    // Guards site and hits, which the test's thread and the server's handler threads both use.
    // Test bodies go through put, page and hit_count and do not touch the maps themselves.
    std::mutex mu;
    std::map<std::string, Resource> site;
    std::map<std::string, int> hits;

    void SetUp() override {
        core.with_db(
            [&](core::Database& db) { core::set_setting(db, "ui", json{{"downloadDir", downloads.string()}}.dump()); });
        // One route answers all GET requests. The hit is counted before the lookup, so unknown
        // paths count as well, and the resource is copied out so that the lock is free again
        // before the delay and the answer. Otherwise one slow resource would hold up the other
        // requests.
        server.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Resource r;
            {
                std::lock_guard lock(mu);
                ++hits[req.path];
                auto it = site.find(req.path);
                if (it == site.end()) {
                    res.status = 404;
                    return;
                }
                r = it->second;
            }
            if (r.delay.count()) std::this_thread::sleep_for(r.delay);
            if (!r.redirect.empty()) {
                res.set_redirect(r.redirect.starts_with("http") ? r.redirect : server.url(r.redirect));
                return;
            }
            res.status = r.status;
            res.set_content(r.body, r.type.c_str());
        });
        server.start();
    }

    void put(const std::string& path, Resource r) {
        std::lock_guard lock(mu);
        site[path] = std::move(r);
    }
    void page(const std::string& path, const std::string& html) { put(path, {200, "text/html; charset=utf-8", html}); }
    int hit_count(const std::string& path) {
        std::lock_guard lock(mu);
        return hits[path];
    }

    json save(const std::string& path, const json& series = nullptr) {
        json args{{"url", server.url(path)}};
        if (!series.is_null()) args["series"] = series;
        return test::call_json(core, "web_save", args);
    }
    std::vector<std::pair<std::string, std::string>> saved_rows() {
        return core.with_db([](core::Database& db) {
            std::vector<std::pair<std::string, std::string>> rows;
            core::Statement st(db, "SELECT url, book_id FROM web_saved ORDER BY url");
            while (st.step()) rows.emplace_back(st.text(0), st.text(1));
            return rows;
        });
    }
    // An archive that does not open and an entry that is missing both give an empty string, so a
    // check for some text in it fails as it should.
    static std::string entry(const fs::path& epub, const std::string& name) {
        auto zip = util::ZipArchive::open(epub);
        if (!zip) return "";
        auto bytes = util::read_zip_entry(*zip, name);
        return bytes ? *bytes : "";
    }
    static std::vector<std::string> images_of(const fs::path& epub) {
        std::vector<std::string> names;
        auto zip = util::ZipArchive::open(epub);
        if (!zip) return names;
        for (const auto& e : util::list_zip_files(*zip))
            if (e.stored_name.starts_with("OEBPS/img/")) names.push_back(e.stored_name.substr(10));
        return names;
    }
    // The image the package marks as its cover.
    static std::string cover_of(const fs::path& epub) {
        const std::string opf = entry(epub, "OEBPS/content.opf");
        const auto mark = opf.find("properties=\"cover-image\"");
        if (mark == std::string::npos) return "";
        // Searches backwards from the mark, so it needs href to stand before properties in the
        // same item; the nearest earlier picture is then the marked one. The 10 added below is the
        // length of href="img/, which leaves start on the file name.
        const auto href = opf.rfind("href=\"img/", mark);
        if (href == std::string::npos) return "";
        const auto start = href + 10;
        return opf.substr(start, opf.find('"', start) - start);
    }
    static std::string chapter(const fs::path& epub) { return entry(epub, "OEBPS/" + formats::chapter_file_name(1)); }
    static std::size_t count_of(std::string_view text, std::string_view piece) {
        std::size_t n = 0;
        for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }
    // Lists everything in the folder, not just .epub files, so a count of it also shows a
    // temporary file left behind.
    std::vector<fs::path> epubs() {
        std::vector<fs::path> out;
        if (!fs::exists(downloads)) return out;
        for (const auto& e : fs::directory_iterator(downloads)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(WebSave, SeventyFivePicturesKeepTheFirstSixtyThatWork) {
    const std::string png = test::make_picture(4, 4);
    std::string body = paragraphs();
    // Number i in the address becomes slot i + 1 in the book: /img/0 is i001.png. Addresses 1, 3,
    // 4 and 5 are replaced below by a missing file, an SVG, an AVIF and an oversized picture, so
    // slots 2, 4, 5 and 6 stay empty.
    for (int i = 0; i < 75; ++i) {
        const std::string path = "/img/" + std::to_string(i);
        body += "<figure><img src=\"" + path + "\" alt=\"picture " + std::to_string(i) + "\"></figure>\n";
        put(path, {200, "image/png", png});
    }
    put("/img/1", {404, "text/plain", "gone"});
    put("/img/3", {200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>"});
    // The literal is split after \x1c because the f that follows is a hex digit and would be read
    // as part of the escape. The length is spelled out because the bytes contain zeros.
    put("/img/4", {200, "image/avif", std::string("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28)});
    put("/img/5", {200, "image/png", padded(png, 6 * 1024 * 1024)});
    const std::string html = article_page("Many Pictures", body);
    page("/many", html);
    // Makes sure that the extractor itself hands over all 75, so the limit of 60 seen below comes
    // from the save.
    ASSERT_EQ(web::extract_readable(html, *util::Url::parse(server.url("/many"))).images.size(), 75u);

    test::EventCounter changed("library://changed");
    const json book = save("/many");
    EXPECT_EQ(changed.count(), 1);
    const fs::path epub = book["path"].get<std::string>();
    EXPECT_EQ(epub.filename(), "Many Pictures.epub");
    EXPECT_EQ(epub.parent_path(), downloads);

    std::vector<std::string> expected = {"i001.png", "i003.png"};
    for (int slot = 7; slot <= 60; ++slot) expected.push_back(web::picture_name(slot, "image/png"));
    auto names = images_of(epub);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    const std::string text = chapter(epub);
    // Of the 60 slots 4 failed, which leaves 56: i001, i003 and the 54 from i007 to i060. Failed
    // ones lose their whole img element, so no placeholder remains.
    EXPECT_EQ(count_of(text, "<img"), 56u);
    EXPECT_EQ(count_of(text, "__IMG"), 0u);
    EXPECT_NE(text.find("src=\"img/i003.png\""), std::string::npos);
    EXPECT_EQ(text.find("i002"), std::string::npos);
    // Pictures beyond the sixtieth are not even requested; they do not step in for the failed
    // ones.
    for (int i = 60; i < 75; ++i) EXPECT_EQ(hit_count("/img/" + std::to_string(i)), 0) << i;
    // No lead picture: the first kept one is the cover.
    EXPECT_EQ(cover_of(epub), "i001.png");
    test::expect_epubcheck(epub);
}

TEST_F(WebSave, PicturesShareThirtyMebibytes) {
    const std::string png = test::make_picture(4, 4);
    std::string body = paragraphs();
    for (int i = 0; i < 8; ++i) {
        const std::string path = "/big/" + std::to_string(i);
        body += "<figure><img src=\"" + path + "\" alt=\"\"></figure>\n";
        // Each picture is below the limit for a single one, 5,242,880 bytes, so only the shared
        // total can drop it. Six take 30,000,000 of 31,457,280; the seventh no longer fits, the
        // smaller eighth does.
        put(path, {200, "image/png", padded(png, i < 7 ? 5'000'000 : 1'000'000)});
    }
    page("/budget", article_page("Budget", body));
    const fs::path epub = save("/budget")["path"].get<std::string>();
    auto names = images_of(epub);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"i001.png", "i002.png", "i003.png", "i004.png", "i005.png", "i006.png",
                                               "i008.png"}));
}

TEST_F(WebSave, OnePictureOfExactlyTheLimitIsKept) {
    put("/edge.png", {200, "image/png", padded(test::make_picture(4, 4), 5'242'880)});
    put("/over.png", {200, "image/png", padded(test::make_picture(4, 4), 5'242'881)});
    // Calls the fetcher without a save, to see the slots themselves. The result has one slot for
    // each address, in order, even for one that cannot be parsed, because names and placeholders
    // are derived from the position.
    const auto slots =
        web::fetch_pictures({server.url("/edge.png"), server.url("/over.png"), "not a url"}, server.url("/"));
    ASSERT_EQ(slots.size(), 3u);
    ASSERT_TRUE(slots[0]);
    EXPECT_EQ(slots[0]->bytes.size(), 5'242'880u);
    EXPECT_FALSE(slots[1]);
    EXPECT_FALSE(slots[2]);
}

TEST_F(WebSave, LeadPictureBecomesTheCover) {
    const std::string png = test::make_picture(4, 4);
    const std::string jpg = test::make_picture(6, 6, 3, ".jpg");
    put("/c.png", {200, "image/png", png});
    put("/lead.jpg", {200, "image/jpeg", jpg});
    const std::string body = paragraphs() + "<figure><img src=\"/c.png\" alt=\"c\"></figure>";
    // The lead is not among the article's pictures, so it is appended as slot 2. It becomes the
    // cover as i002.jpg but must not turn up in the chapter. On the second page it answers 404,
    // and the cover falls back to the first kept picture.
    page("/lead", article_page("Lead", body, "<meta property=\"og:image\" content=\"/lead.jpg\">"));
    page("/lead-gone", article_page("Lead Gone", body, "<meta property=\"og:image\" content=\"/missing.jpg\">"));

    const fs::path with_lead = save("/lead")["path"].get<std::string>();
    auto names = images_of(with_lead);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"i001.png", "i002.jpg"}));
    EXPECT_EQ(chapter(with_lead).find("i002"), std::string::npos);
    EXPECT_EQ(cover_of(with_lead), "i002.jpg");
    test::expect_epubcheck(with_lead);

    const fs::path without = save("/lead-gone")["path"].get<std::string>();
    EXPECT_EQ(cover_of(without), "i001.png");
}

// However slowly its pictures arrive, a save ends within its time limit; the pictures that
// are not there by then are left out like failed ones.
TEST_F(WebSave, PicturesStillArrivingAtTheTimeLimitAreLeftOut) {
    const std::string png = test::make_picture(4, 4);
    std::atomic<bool> stop{false};
    test::LoopbackServer drip;
    drip.server.Get("/d/.*", [&](const httplib::Request&, httplib::Response& res) {
        // Sends one byte every 200 ms and starts over at the end of the picture, so the answer
        // does not finish by itself. Each response has its own position in sent. Returning false
        // ends it once stop is set.
        res.set_chunked_content_provider("image/png", [&, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (stop) return false;
            std::this_thread::sleep_for(200ms);
            const char byte = png[sent++ % png.size()];
            return sink.write(&byte, 1);
        });
    });
    drip.start();
    // Its destructor also runs when the test leaves early. Being declared after drip, it is
    // destroyed first, so the endless answers are told to stop before their server goes away. The
    // time limit is read here before it is shortened, and put back at the end.
    struct Ending {
        std::atomic<bool>& stop;
        std::chrono::milliseconds limit = web::web_save_time_limit();
        ~Ending() {
            stop = true;
            web::set_web_save_time_limit(limit);
        }
    } ending{stop};
    web::set_web_save_time_limit(6s);

    put("/fast.png", {200, "image/png", png});
    std::string body = paragraphs() + "<figure><img src=\"/fast.png\" alt=\"\"></figure>";
    for (int i = 0; i < 8; ++i)
        body += "<figure><img src=\"" + drip.url("/d/" + std::to_string(i)) + "\" alt=\"\"></figure>";
    page("/slow", article_page("Slow Pictures", body));

    const auto started = std::chrono::steady_clock::now();
    const fs::path epub = save("/slow")["path"].get<std::string>();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(images_of(epub), std::vector<std::string>{"i001.png"});
    EXPECT_EQ(count_of(chapter(epub), "<img"), 1u);
    // Without the limit the dripping pictures would hold the save for two rounds of the
    // client's 20 s time-out.
    EXPECT_LT(took, 20s);
    test::expect_epubcheck(epub);
}

TEST_F(WebSave, RedirectSecondSaveAndRows) {
    page("/story", article_page("Same Title", paragraphs()));
    put("/go", {200, "", "", "/story"});

    test::EventCounter changed("library://changed");
    const json first = save("/go");
    const std::string final_url = server.url("/story");
    EXPECT_EQ(saved_rows(), (std::vector<std::pair<std::string, std::string>>{
                                {server.url("/go"), first["id"]}, {final_url, first["id"]}}));
    const std::string chapter_text = chapter(first["path"].get<std::string>());
    EXPECT_NE(chapter_text.find("<h1>Same Title</h1>\n<p class=\"byline\"><small>127.0.0.1</small></p>\n"),
              std::string::npos)
        << chapter_text;
    EXPECT_NE(chapter_text.find("<p class=\"source\"><small>" + app::translate("web.source") + ": <a href=\"" +
                                final_url + "\">" + final_url + "</a></small></p>"),
              std::string::npos);

    // The same page again gives a second book with its own file, not an overwritten first one.
    // Only the row of the address used this time changes hands.
    const json second = save("/story");
    EXPECT_EQ(changed.count(), 2);
    EXPECT_NE(second["id"], first["id"]);
    EXPECT_EQ(fs::path(second["path"].get<std::string>()).filename(), "Same Title (2).epub");
    const auto rows = saved_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].second, first["id"]);   // the typed address keeps the first book
    EXPECT_EQ(rows[1].second, second["id"]);  // the final address moves to the second
    // Only the two books are left in the folder: no temporary file stays behind.
    EXPECT_EQ(epubs().size(), 2u);
}

TEST_F(WebSave, SeriesNumberFollowsTheHighest) {
    page("/s", article_page("Part", paragraphs()));
    const json a = save("/s", "  Saga ");
    EXPECT_EQ(a["series"], "Saga");
    EXPECT_EQ(a["volume"], 1.0);
    const json b = save("/s", "Saga");
    EXPECT_EQ(b["volume"], 2.0);
    const json c = save("/s", "Saga");
    core.with_db([&](core::Database& db) {
        core::Statement st(db, "UPDATE books SET volume = 7.5 WHERE id = ?1");
        st.bind(1, c["id"].get<std::string>());
        st.run();
    });
    // The next number is the next whole one above the highest in the series: 7.5 leads to 8.
    // Adding one would give 8.5, and counting the three books would lead to 4.
    EXPECT_EQ(save("/s", "Saga")["volume"], 8.0);
    const json blank = save("/s", "   ");
    EXPECT_TRUE(blank["series"].is_null()) << blank.dump();
    EXPECT_EQ(web::next_series_number(core, "No such"), 1.0);
}

TEST_F(WebSave, RefusesBookFilesAndThinPages) {
    put("/book.epub", {200, "application/epub+zip", "PK\x03\x04"});
    EXPECT_EQ(test::call_err(core, "web_save", {{"url", server.url("/book.epub")}}), app::translate("web.err.isBook"));

    // The extractor's text of these pages has exactly 39 and 40 characters.
    const std::string base = server.url("/");
    const std::string p39 = article_page("T", "<p>" + std::string(39, 'x') + "</p>");
    const std::string p40 = article_page("T", "<p>" + std::string(40, 'x') + "</p>");
    // Checks both sides of the limit on the extracted text itself; if the extractor also took in
    // the title or the navigation, the counts would be off and the cases below would not sit at
    // the limit.
    ASSERT_EQ(util::char_count(web::extract_readable(p39, *util::Url::parse(base)).text), 39u);
    ASSERT_EQ(util::char_count(web::extract_readable(p40, *util::Url::parse(base)).text), 40u);
    page("/39", p39);
    page("/40", p40);
    const std::string no_content = app::translate("web.err.noContent");
    EXPECT_EQ(test::call_err(core, "web_save", {{"url", server.url("/39")}}), no_content);
    EXPECT_EQ(test::call_err(core, "web_preview", {{"url", server.url("/39")}}), no_content);
    EXPECT_TRUE(epubs().empty());
    EXPECT_TRUE(saved_rows().empty());

    EXPECT_EQ(test::call_json(core, "web_preview", {{"url", server.url("/40")}})["kind"], "page");
    save("/40");
    EXPECT_EQ(epubs().size(), 1u);

    test::call_err(core, "web_save", {});
    test::call_err(core, "web_save", {{"url", server.url("/40")}, {"series", 3}});
}

TEST_F(WebSave, EveryBookPassesEpubcheck) {
    const std::string webp = test::make_picture(5, 5, 3, ".webp");
    put("/p.bmp", {200, "image/bmp", bmp_picture()});
    put("/p.webp", {200, "image/webp", webp});
    // The bodies start with paragraphs() so that each page still counts as an article. The
    // language "english" gives no tag, and the book must pass all the same.
    struct Case {
        const char* what;
        std::string body;
        std::string lang;
    } cases[] = {
        {"nested links",
         paragraphs() + "<p>See <a href=\"/a\">this <a href=\"/b\">and that</a> link</a> here, which is nested.</p>",
         "en"},
        {"stray list items and cells",
         paragraphs() + "<li>a stray item with words</li><li>another stray item</li><td>a cell alone</td>"
                        "<p>a paragraph <div>with a block inside it that goes on</div> and more</p>",
         "en"},
        {"BMP and WebP pictures",
         paragraphs() + "<figure><img src=\"/p.bmp\" alt=\"bmp\"></figure>"
                        "<figure><img src=\"/p.webp\" alt=\"webp\"></figure>",
         "en_US"},
        {"a language that is no tag", paragraphs(), "english"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/check" + std::to_string(n++);
        page(path, article_page(std::string("Check ") + c.what, c.body, "", c.lang));
        const fs::path epub = save(path)["path"].get<std::string>();
        SCOPED_TRACE(c.what);
        // This epubcheck predates WebP as a core media type.
        test::expect_epubcheck_allowing(epub, {"MED-003"});
        if (std::string_view(c.what).starts_with("BMP")) {
            auto names = images_of(epub);
            std::sort(names.begin(), names.end());
            // The BMP ends up as a PNG, while the WebP keeps its format.
            EXPECT_EQ(names, (std::vector<std::string>{"i001.png", "i002.webp"}));
            EXPECT_NE(entry(epub, "OEBPS/content.opf").find("<dc:language>en-US</dc:language>"), std::string::npos);
        }
    }
}

TEST_F(WebSave, RealArticlesSaveAndPassEpubcheck) {
    const fs::path corpus = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/web/readability";
    int saved = 0;
    for (const auto& e : fs::directory_iterator(corpus)) {
        if (!fs::exists(e.path() / "source.html")) continue;
        std::string html = test::read_file(e.path() / "source.html");
        // Keep every picture on this machine: other hosts become paths of the loopback site.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"https://", "/ext/s/"},
                                       {"http://", "/ext/p/"}, {"\"//", "\"/ext/r/"}, {"'//", "'/ext/r/"}}) {
            for (std::size_t at = html.find(from); at != std::string::npos; at = html.find(from, at + to.size()))
                html.replace(at, from.size(), to);
        }
        const std::string path = "/real/" + e.path().filename().string();
        const auto article = web::extract_readable(html, *util::Url::parse(server.url(path)));
        // Verifies the rewriting before anything is fetched: one address missed by it would make
        // the save call a real host, so the test stops here in that case.
        bool local = true;
        for (const auto& img : article.images) local = local && img.starts_with(server.url("/"));
        if (article.meta.image) local = local && article.meta.image->starts_with(server.url("/"));
        ASSERT_TRUE(local) << path;
        if (util::char_count(article.text) < web::k_min_article_chars) continue;
        page(path, html);
        SCOPED_TRACE(path);
        const fs::path epub = save(path)["path"].get<std::string>();
        test::expect_epubcheck(epub);
        ++saved;
    }
    // Without this the test would pass with an empty folder or with articles that all came out too
    // short.
    EXPECT_GE(saved, 5);
}

// ---------------------------------------------------------------- the preview

TEST_F(WebSave, PreviewCardAndSavedBook) {
    page("/story", article_page("Story", paragraphs(), "<meta name=\"author\" content=\"Ann\">"));
    put("/go", {200, "", "", "/story"});
    put("/b.epub", {200, "application/epub+zip", "PK\x03\x04"});

    // Both kinds of card must have the same keys; what does not apply to a book is empty, zero or
    // null instead of missing.
    const std::vector<std::string> keys = {"kind",  "url",     "fileName", "title", "site", "author", "published",
                                           "excerpt", "image", "words",    "minutes", "lang", "savedBookId"};
    const auto fresh = test::call_ok(core, "web_preview", {{"url", server.url("/go")}});
    EXPECT_EQ(test::keys_of(fresh), keys);
    EXPECT_EQ(fresh["kind"], "page");
    EXPECT_EQ(fresh["url"], server.url("/story"));
    EXPECT_EQ(fresh["title"], "Story");
    EXPECT_TRUE(fresh["savedBookId"].is_null());
    EXPECT_GE(fresh["minutes"].get<int>(), 1);
    EXPECT_GT(fresh["words"].get<int>(), 100);
    // At most 240 characters and the ellipsis that marks the cut.
    EXPECT_LE(util::char_count(fresh["excerpt"].get<std::string>()), 241u);

    const auto book = test::call_ok(core, "web_preview", {{"url", server.url("/b.epub")}});
    EXPECT_EQ(test::keys_of(book), keys);
    EXPECT_EQ(book["kind"], "book");
    EXPECT_EQ(book["fileName"], "b.epub");
    EXPECT_EQ(book["title"], "");
    EXPECT_EQ(book["words"], 0);
    EXPECT_EQ(book["minutes"], 0);
    EXPECT_TRUE(book["excerpt"].is_null());

    // Saved under its final address, found through the redirecting one.
    const json saved = save("/story");
    EXPECT_EQ(test::call_ok(core, "web_preview", {{"url", server.url("/go")}})["savedBookId"], saved["id"]);
    core.with_db([&](core::Database& db) {
        core::Statement st(db, "DELETE FROM books WHERE id = ?1");
        st.bind(1, saved["id"].get<std::string>());
        st.run();
    });
    // Deleting the book leaves its row in web_saved, so the preview has to find out whether the
    // book still exists before it gives out the id.
    EXPECT_EQ(saved_rows().size(), 1u);
    EXPECT_TRUE(test::call_ok(core, "web_preview", {{"url", server.url("/go")}})["savedBookId"].is_null());
}

TEST_F(WebSave, PreviewExcerptAndTitleFallbacks) {
    const std::string body = paragraphs();
    // The limit lies between 19 and 20 characters: a shorter description is passed over and the
    // excerpt comes from the article's text instead.
    struct Case {
        const char* what;
        std::string head;
        bool meta_excerpt;
    } cases[] = {
        {"19 characters replaced", "<meta name=\"description\" content=\"" + std::string(19, 'd') + "\">", false},
        {"20 characters used", "<meta name=\"description\" content=\"" + std::string(20, 'd') + "\">", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/ex" + std::to_string(n++);
        page(path, article_page("E", body, c.head));
        const auto card = test::call_ok(core, "web_preview", {{"url", server.url(path)}});
        EXPECT_EQ(card["excerpt"] == std::string(20, 'd'), c.meta_excerpt) << c.what << card.dump();
        if (!c.meta_excerpt)
            EXPECT_TRUE(card["excerpt"].get<std::string>().starts_with("This is paragraph 0")) << c.what;
    }
    // Without any title the host is the title, in the card and the book's file name.
    page("/untitled", "<html><body><article>" + body + "</article></body></html>");
    const auto card = test::call_ok(core, "web_preview", {{"url", server.url("/untitled")}});
    EXPECT_EQ(card["title"], "127.0.0.1");
    EXPECT_EQ(fs::path(save("/untitled")["path"].get<std::string>()).filename(), "127.0.0.1.epub");
}

// A public page cannot make the program call this machine or the local network: its pictures,
// its lead picture and their redirects are fetched only from public hosts. The test server
// stands in for the public site; a second loopback server is the local service.
TEST_F(WebSave, PicturesOfAPublicPageComeOnlyFromPublicHosts) {
    const std::string png = test::make_picture(4, 4);
    test::LoopbackServer local;
    std::atomic<int> local_hits{0};
    local.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++local_hits;
        res.set_content(png, "image/png");
    });
    local.start();
    const std::string local_port = local.url("").substr(std::string("http://127.0.0.1:").size());
    put("/ok.png", {200, "image/png", png});
    put("/hop.png", {200, "", "", local.url("/hop.png")});
    auto img = [](const std::string& src) { return "<figure><img src=\"" + src + "\" alt=\"\"></figure>"; };
    const std::string local_pictures =
        img(local.url("/a.png")) + img("http://localhost:" + local_port + "/b.png") + img("/hop.png");
    const std::string lead = "<meta property=\"og:image\" content=\"" + local.url("/lead.png") + "\">";
    // Seven pictures and a lead, of which just /ok.png may end up in the book. The others reach
    // for the local network by address, by name, through a redirect, as IPv4 written in IPv6 form
    // and through private and link-local ranges.
    page("/public", article_page("Public", paragraphs() + img("/ok.png") + local_pictures +
                                               img("http://[::ffff:127.0.0.1]:" + local_port + "/c.png") +
                                               img("http://192.168.1.20/router.png") + img("http://169.254.169.254/m.png"),
                                 lead));
    page("/private", article_page("Private", paragraphs() + img("/ok.png") + local_pictures, lead));

    {
        const long port = std::stol(server.url("").substr(std::string("http://127.0.0.1:").size()));
        // Only the main server's port is taken as public; the second server stays local on its own
        // port. The inner block ends this before the private page is saved.
        PublicLoopbackPort scope(port);
        const fs::path epub = save("/public")["path"].get<std::string>();
        EXPECT_EQ(images_of(epub), (std::vector<std::string>{"i001.png"}));
        EXPECT_EQ(hit_count("/hop.png"), 1);  // asked, and its redirect to this machine refused
        EXPECT_EQ(local_hits.load(), 0);
    }
    // A page of this machine may use its own network.
    const fs::path epub = save("/private")["path"].get<std::string>();
    auto names = images_of(epub);
    std::sort(names.begin(), names.end());
    // Slots 2 to 4 are the two direct addresses and the redirected one, slot 5 is the lead. That
    // makes four requests to the local server.
    EXPECT_EQ(names, (std::vector<std::string>{"i001.png", "i002.png", "i003.png", "i004.png", "i005.png"}));
    EXPECT_EQ(local_hits.load(), 4);
}

TEST(PublicHosts, AddressesAndNames) {
    const std::pair<const char*, bool> addresses[] = {
        {"93.184.216.34", true},  {"8.8.8.8", true},        {"127.0.0.1", false},     {"127.255.0.9", false},
        {"10.1.2.3", false},      {"172.16.0.1", false},    {"172.32.0.1", true},     {"192.168.1.20", false},
        {"169.254.169.254", false}, {"100.64.0.1", false},  {"0.0.0.0", false},       {"224.0.0.1", false},
        {"255.255.255.255", false}, {"::1", false},         {"[::1]", false},         {"::", false},
        {"fe80::1", false},       {"fd00::5", false},       {"::ffff:192.168.0.1", false}, {"::ffff:8.8.8.8", true},
        {"2606:4700::1111", true}, {"64:ff9b::7f00:1", false}, {"example.org", false}, {"", false},
    };
    for (const auto& [ip, public_ip] : addresses) EXPECT_EQ(web::is_public_address(ip), public_ip) << ip;
    // Here a host name such as example.org is allowed, unlike above. Other spellings of this
    // machine are refused: a name below localhost with a dot at its end, and 0x7f.1, where hex 7f
    // is 127 and the 1 fills the remaining parts.
    const std::pair<const char*, bool> urls[] = {
        {"https://example.org/a.png", true},   {"http://localhost/a.png", false}, {"http://a.localhost./x", false},
        {"http://127.0.0.1/a.png", false},     {"http://0x7f.1/a.png", false},    {"http://[::1]/a.png", false},
        {"http://192.168.0.1/a.png", false},   {"http://8.8.8.8/a.png", true},
    };
    for (const auto& [url, allowed] : urls) EXPECT_EQ(web::may_fetch_for_public_page(*util::Url::parse(url)), allowed) << url;
}

}  // namespace

// The test binary's own answer: one loopback port taken as a public site while a test says so.
long orvel::web::public_loopback_port_for_tests() { return g_public_loopback_port.load(); }
