/*
 * Runs a wiki book download end to end against two loopback servers, one standing in for the
 * wiki's page API and one for the export service. A test sets the servers' answers and the clocks,
 * calls the download directly, then looks at the resulting book, the log and the requests the
 * servers recorded. When the export fails, stalls or is refused, the book is built from wiki
 * pages; when it succeeds, the EPUB is cleaned. The time of the last export failure and the clocks
 * are process-wide, so the fixture sets them before each test and restores them after. The closing
 * tests feed HTML straight to the page helpers.
 */
#include "web/wiki_download.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "core/settings.h"
#include "formats/epub_writer/epub_writer.h"
#include "net/download_file.h"
#include "support/epubcheck.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "util/zip.h"
#include "web/export_clean.h"
#include "web/origins.h"
#include "web/wiki_page.h"
#include "web/wiki_search.h"

using namespace orvel;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path k_fixtures = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/discover";
// Wall-clock start in milliseconds. Being far from zero, it leaves a last-failure time of 0 well
// in the past, so a fresh test does ask the export service.
constexpr std::uint64_t k_start_ms = 1'800'000'000'000;
const std::string k_work = "진달래꽃_(시집)";

std::string fixture(const std::string& name) { return test::read_file(k_fixtures / name); }

struct Entry {
    std::string name, data;
    bool stored = false;
};

// Entries go in the order given, which matters for an EPUB: mimetype has to come first and
// uncompressed. The ASSERT macros return from this helper alone, so a caller carries on after a
// failure here.
void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& e : entries) {
        // The last argument 0 leaves the buffer owned by the caller. libzip reads it in zip_close,
        // so the entries must stay alive and unchanged until then.
        zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(i, 0);
        zip_set_file_compression(z, i, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// An entry as stored: method, sizes, checksum and the compressed bytes.
struct RawEntry {
    std::uint16_t method = 0;
    std::uint64_t size = 0, comp_size = 0;
    std::uint32_t crc = 0;
    std::string compressed;
    // Comparing the compressed bytes as well as size and checksum tells a copied entry from one
    // that was unpacked and packed again with the same content.
    bool operator==(const RawEntry&) const = default;
};

// Keyed by name, so archive order is lost and iteration runs in byte order, capitals first. An
// archive that can't be opened gives an empty map.
std::map<std::string, RawEntry> raw_entries(const fs::path& path) {
    std::map<std::string, RawEntry> out;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        RawEntry e{st.comp_method, st.size, st.comp_size, st.crc, std::string(st.comp_size, '\0')};
        // ZIP_FL_COMPRESSED hands back the bytes as they lie in the archive, without inflating
        // them; that is why the buffer is sized by comp_size and not by size.
        zip_file_t* f = zip_fopen_index(z, i, ZIP_FL_COMPRESSED);
        if (f) {
            zip_fread(f, e.compressed.data(), e.compressed.size());
            zip_fclose(f);
        }
        out[st.name] = e;
    }
    // Nothing was changed, so the handle is dropped without writing.
    zip_discard(z);
    return out;
}

// Failures come back as text in parentheses, so a test that looks for content shows which step
// went wrong: opening the archive or finding the entry.
std::string entry_text(const fs::path& path, const std::string& name) {
    auto a = util::ZipArchive::open(path);
    if (!a) return "(no archive)";
    auto t = util::read_zip_entry(*a, name);
    return t ? *t : "(no entry)";
}

// An EPUB as the export service sends it: fonts, the wiki logo, a licence box.
std::vector<Entry> export_entries() {
    // Twelve entries in total. The two fonts, the logo and the GIF are there to be removed; the
    // JPEG is a picture that has to survive. The font bodies are filler bytes, as the tests look
    // at their names and not their contents.
    std::vector<Entry> e = {
        {"mimetype", "application/epub+zip", true},
        {"META-INF/container.xml",
         R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)"},
    };
    for (const char* name : {"content.opf", "main.css", "title.xhtml", "c1.xhtml", "nav.xhtml"})
        e.push_back({std::string("OEBPS/") + name, fixture(std::string("export/") + name)});
    e.push_back({"OEBPS/fonts/LinuxLibertine.otf", std::string(5000, '\x01')});
    e.push_back({"OEBPS/fonts/Body.woff2", std::string(3000, '\x02')});
    e.push_back({"OEBPS/images/Wikisource-logo.png", test::make_picture(8, 8)});
    e.push_back({"OEBPS/images/Azalea.jpg", test::make_picture(16, 16, 3, ".jpg")});
    e.push_back({"OEBPS/images/Unused.gif", "GIF89a"});
    return e;
}

// The wiki's rendered pages and the export service, both on loopback.
struct Services {
    test::LoopbackServer wiki, exporter;
    // Guards the request records and the answer settings below, which the server threads and the
    // test thread both touch.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> wiki_asked;
    std::map<std::string, std::string> pages;  // "_" titles
    int export_asked = 0;
    // Failing is the default answer, so a test that wants a good export has to set status, body
    // and type itself.
    int export_status = 500;
    std::string export_body = "<html><body>Internal error</body></html>";
    std::string export_type = "text/html";
    // With hold set, the export handler sits on its answer until released is set or 60 s have gone
    // by.
    bool hold = false, released = false;

    Services() {
        pages[k_work] = fixture("work.html");
        pages[k_work + "/먼_후일"] = fixture("part1.html");
        pages[k_work + "/초혼"] = fixture("part2.html");
        // A page whose whole content is a licence box: it is found, yet has no text left to make a
        // chapter of.
        pages["빈_문서"] = "<html><body><div class=\"licenseContainer\">퍼블릭 도메인</div></body></html>";
        wiki.server.Get(R"(/api/rest_v1/page/html/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // Recorded before the lookup, so requests that end in 404 are listed too.
            wiki_asked.push_back(req.target);
            // Titles are matched by building the address each would have with an empty origin and
            // comparing it with the raw request target. A wrongly escaped request therefore gets a
            // 404 and not the page.
            for (const auto& [title, body] : pages)
                if (web::wiki_html_address("", title) == req.target) {
                    res.set_content(body, "text/html; charset=utf-8");
                    return;
                }
            res.status = 404;
        });
        exporter.server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mu);
            ++export_asked;
            // The wait gives up mu while it sleeps. Without that, the wiki handler and the test
            // would block on the mutex during the very period in which the book is built from wiki
            // pages.
            if (hold) cv.wait_for(lock, 60s, [&] { return released; });
            res.status = export_status;
            res.set_content(export_body, export_type);
        });
        wiki.start();
        exporter.start();
    }
    // This body runs before any member is destroyed, so a held export handler is woken and need
    // not sit out its 60 s. The flag changes under mu so that the waiter can't miss it between
    // testing the condition and going to sleep.
    ~Services() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
    // Writes both loopback addresses into the settings, replacing the origins the download would
    // otherwise use. The servers must have been started, since their addresses are read here.
    void point(core::Core& core) {
        core.with_db([&](core::Database& db) {
            core::set_setting(db, web::k_wiki_origin_key, wiki.url(""));
            core::set_setting(db, web::k_wiki_export_origin_key, exporter.url(""));
        });
    }
    std::string export_url(const std::string& title) { return web::wiki_export_url(exporter.url(""), title); }
};

class WikiDownload : public ::testing::Test {
protected:
    // Declaration order counts here: dir exists before home takes a path from it, and HOME is
    // already changed when TestCore is built.
    test::TempDir dir;
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::TestCore tc;
    core::Core& core = *tc.core;
    fs::path downloads = dir / "downloads";
    Services services;
    // Read by the clock callbacks, possibly on another thread than the test's, hence the atomics.
    // Time stands still unless a test sets it.
    std::atomic<std::uint64_t> now{k_start_ms};
    std::atomic<int> monotonic_calls{0};
    std::atomic<bool> head_never_comes{false};

    void SetUp() override {
        core.with_db([&](core::Database& db) {
            core::set_setting(db, "ui", json{{"downloadDir", downloads.string()}}.dump());
        });
        services.point(core);
        // Clears a failure time left in the process by an earlier test, which could otherwise have
        // the export refused without a request.
        web::set_last_export_failure(0);
        web::set_export_clocks({[this] { return now.load(); },
                                [this] {
                                    // After the first reading the deadline has passed, without waiting 40 s.
                                    const bool late = head_never_comes && monotonic_calls++ > 0;
                                    return std::chrono::steady_clock::now() + (late ? 41s : 0s);
                                }});
    }
    // The installed clocks capture this fixture, so they have to be replaced before it is
    // destroyed.
    void TearDown() override {
        web::set_export_clocks(web::system_export_clocks());
        web::set_last_export_failure(0);
    }
    // Calls the download function itself, not a command, and takes the id from the test's wall
    // clock. Without a name, the book's file name is left to the download.
    std::expected<core::Book, std::string> download(const std::string& url,
                                                    std::optional<std::string> name = std::nullopt) {
        net::DownloadProgress record;
        record.id = web::next_download_id(now.load());
        return web::run_download(core, {url, std::move(name)}, record, web::DownloadEnv::system());
    }
    // Names starting with a dot in the download folder, taken as the traces of unfinished work. A
    // folder that was not created counts as having none.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        if (fs::exists(downloads))
            for (const auto& e : fs::directory_iterator(downloads))
                if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(WikiDownload, AFailureClosesTheWindowAndEveryRefusalMovesIt) {
    struct Case {
        std::uint64_t minutes;
        // Running total of requests to the export service, not the number for this step.
        int asked_after;
        const char* export_error;
    };
    // The 35 minute step is 15 minutes after the refusal at 20, and the service is asked again.
    // The refusals at 10 and 20 each come 10 minutes after the previous failure or refusal, so
    // they send nothing and the total stays at 1.
    const Case cases[] = {
        {0, 1, "HTTP status server error (500 Internal Server Error)"},
        {10, 1, "ws-export failed a moment ago"},
        {20, 1, "ws-export failed a moment ago"},  // 20 minutes after the failure, 10 after the refusal
        {35, 2, "HTTP status server error (500 Internal Server Error)"},
    };
    for (const auto& c : cases) {
        now = k_start_ms + c.minutes * 60'000;
        std::expected<core::Book, std::string> book;
        const std::string log = test::log_during([&] { book = download(services.export_url("진달래꽃 (시집)")); });
        // Each step still yields a book, because a failed or refused export falls back to the wiki
        // pages.
        ASSERT_TRUE(book) << book.error();
        EXPECT_EQ(book->title, "진달래꽃 (시집)");
        EXPECT_NE(log.find(std::string("ws-export: ") + c.export_error), std::string::npos) << log;
        EXPECT_NE(log.find("; building the EPUB from Wikisource"), std::string::npos);
        // Holds for refusals as well as for real failures: at minute 10 the stored time moves from
        // 0 to 10, which is what keeps minute 20 closed.
        EXPECT_EQ(web::last_export_failure(), now.load());
        std::lock_guard lock(services.mu);
        EXPECT_EQ(services.export_asked, c.asked_after) << c.minutes;
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WikiDownload, NoHeadIn40SecondsBuildsTheBookFromTheWikiPages) {
    {
        std::lock_guard lock(services.mu);
        // Keeps the real server silent while the test clock, not real waiting, runs out the
        // deadline.
        services.hold = true;
    }
    head_never_comes = true;
    std::expected<core::Book, std::string> book;
    const std::string log = test::log_during([&] { book = download(services.export_url("진달래꽃 (시집)")); });
    ASSERT_TRUE(book) << book.error();
    // The name appears twice because the log line puts its own prefix before the error, and this
    // error's text starts with the same words.
    EXPECT_NE(log.find("ws-export: ws-export: no answer in 40 s; building the EPUB from Wikisource"),
              std::string::npos)
        << log;
    EXPECT_EQ(book->title, "진달래꽃 (시집)");
    EXPECT_EQ(book->author, "김소월");
    EXPECT_EQ(fs::path(book->path).filename(), "진달래꽃 (시집).epub");
    EXPECT_TRUE(leftovers().empty());

    // The address's "+" is the title's space; the page goes out in "_" form, every byte but
    // letters and digits escaped. Fragment, query and other works' links are not followed; the
    // subpage linked twice is asked once; the missing one is skipped.
    std::vector<std::string> asked;
    {
        std::lock_guard lock(services.mu);
        asked = services.wiki_asked;
    }
    // The work's own page has to be the first request, as its links name the others. The order
    // among the subpages is left open, so that part is sorted on both sides.
    std::sort(asked.begin() + 1, asked.end());
    std::vector<std::string> expected = {web::wiki_html_address("", k_work)};
    std::vector<std::string> subs = {web::wiki_html_address("", k_work + "/먼_후일"),
                                     web::wiki_html_address("", k_work + "/사라진_시"),
                                     web::wiki_html_address("", k_work + "/초혼")};
    std::sort(subs.begin(), subs.end());
    expected.insert(expected.end(), subs.begin(), subs.end());
    EXPECT_EQ(asked, expected);
    // The other expected addresses come from the same function the download may use, so one is
    // spelled out to pin the escaping: "_" becomes %5F and "(" becomes %28.
    EXPECT_EQ(expected[0], "/api/rest_v1/page/html/%EC%A7%84%EB%8B%AC%EB%9E%98%EA%BD%83%5F%28%EC%8B%9C%EC%A7%91%29");

    // The contents page is too short to keep: two chapters, in link order, without the boxes
    // and pictures.
    const fs::path file = book->path;
    auto archive = util::ZipArchive::open(file);
    ASSERT_TRUE(archive);
    std::vector<std::string> chapters;
    // Goes by chapter number so that the texts end up in reading order whatever the archive's
    // order. Asking for a third chapter, too, lets the size check catch one too many.
    for (std::size_t n = 1; n <= 3; ++n)
        for (const auto& e : util::list_zip_files(*archive))
            if (e.stored_name.ends_with(formats::chapter_file_name(n))) chapters.push_back(entry_text(file, e.stored_name));
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_NE(chapters[0].find("먼 훗날"), std::string::npos);
    EXPECT_NE(chapters[1].find("산산이"), std::string::npos);
    for (const auto& c : chapters) {
        EXPECT_EQ(c.find("<img"), std::string::npos);
        EXPECT_EQ(c.find("퍼블릭 도메인"), std::string::npos);
        EXPECT_EQ(c.find("저자:"), std::string::npos);
    }
    test::expect_epubcheck(file);
}

TEST_F(WikiDownload, LocalBuildFailuresFollowTheExportError) {
    // The clock stands at the same instant, so the failure is 0 minutes old and the export is
    // refused at once. That leaves the local build as the source of the error in parentheses.
    web::set_last_export_failure(k_start_ms);  // refused without a request
    const std::string base = services.exporter.url("");
    struct Case {
        std::string url, expected;
    };
    // Four ways to end without a book: no page parameter, a page value that decodes to blanks, a
    // page with nothing but a licence box, and a title the wiki answers with 404. The last text is
    // left open at its end, which is why the check below compares beginnings.
    const Case cases[] = {
        {base + "/?lang=ko&format=epub-3", "ws-export failed a moment ago (no page in " + base + "/?lang=ko&format=epub-3)"},
        {base + "/?page=+%20&format=epub-3", "ws-export failed a moment ago (no page in " + base + "/?page=+%20&format=epub-3)"},
        {services.export_url("빈 문서"), "ws-export failed a moment ago (no text on 빈_문서)"},
        {services.export_url("없는 작품"), "ws-export failed a moment ago (HTTP status client error (404 Not Found)"},
    };
    for (const auto& c : cases) {
        auto book = download(c.url);
        ASSERT_FALSE(book) << c.url;
        EXPECT_TRUE(book.error().starts_with(c.expected)) << book.error();
    }
    std::lock_guard lock(services.mu);
    EXPECT_EQ(services.export_asked, 0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WikiDownload, TheFirstPageValueIsTheTitle) {
    struct Case {
        std::string url;
        std::optional<std::string> title;
    };
    // Values are decoded, trimmed and given "_" for inner spaces: "+a+b+" becomes " a b ", then "a
    // b", then "a_b". The key must be exactly "page" once decoded, so "pages" and "page%3D" (which
    // reads "page=") don't count, and an empty value gives no title.
    const Case cases[] = {
        {"https://e.example/?lang=ko&page=진달래꽃+(시집)&format=epub-3", "진달래꽃_(시집)"},
        {"https://e.example/?page=%EB%B4%84%EB%B4%84&page=other", "봄봄"},
        {"https://e.example/?pages=x&page=+a+b+", "a_b"},
        {"https://e.example/?page%3D=x", std::nullopt},
        {"https://e.example/?page=", std::nullopt},
        {"https://e.example/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web::export_page_title(c.url), c.title) << c.url;
}

TEST_F(WikiDownload, AnExportedBookIsCleanedAndTheRestKeptByteForByte) {
    const fs::path made = dir / "made.epub";
    make_zip(made, export_entries());
    {
        std::lock_guard lock(services.mu);
        services.export_status = 200;
        services.export_body = test::read_file(made);
        services.export_type = "application/epub+zip";
    }
    auto book = download(services.export_url("진달래꽃 (시집)"), "진달래꽃.epub");
    ASSERT_TRUE(book) << book.error();
    const fs::path file = book->path;
    // The clean-up's sibling file with the "cleaned" extension must not outlive a successful run.
    EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("cleaned")));

    const auto before = raw_entries(made);
    const auto after = raw_entries(file);
    std::vector<std::string> names;
    for (const auto& [name, e] : after) names.push_back(name);
    // In the map's byte order, hence mimetype last. Of the twelve entries sent, eight remain: both
    // fonts, the logo and the unused GIF are gone.
    const std::vector<std::string> expected = {"META-INF/container.xml", "OEBPS/c1.xhtml",  "OEBPS/content.opf",
                                               "OEBPS/images/Azalea.jpg", "OEBPS/main.css", "OEBPS/nav.xhtml",
                                               "OEBPS/title.xhtml",      "mimetype"};
    EXPECT_EQ(names, expected);
    // Compared as stored, so these must have been copied over without recompression. Entries with
    // edited text are checked by content further down.
    for (const char* kept : {"mimetype", "META-INF/container.xml", "OEBPS/images/Azalea.jpg"})
        EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
    EXPECT_EQ(after.at("mimetype").method, ZIP_CM_STORE);
    EXPECT_EQ(after.at("OEBPS/c1.xhtml").method, ZIP_CM_DEFLATE);

    const std::string opf = entry_text(file, "OEBPS/content.opf");
    // Dropping a file from the archive is half the job: the package document must stop naming it
    // too, or the book would list files it doesn't hold.
    for (const char* gone : {"fonts/", "Wikisource-logo", "Unused.gif"}) EXPECT_EQ(opf.find(gone), std::string::npos) << gone;
    EXPECT_NE(opf.find("images/Azalea.jpg"), std::string::npos);
    const std::string css = entry_text(file, "OEBPS/main.css");
    EXPECT_EQ(css.find("@font-face"), std::string::npos);
    // The hiding rule has to come last in the style sheet, after whatever rules the export brought
    // along.
    EXPECT_TRUE(css.ends_with("\n.licenseContainer, .licensetpl { display: none; }\n"));
    EXPECT_EQ(entry_text(file, "OEBPS/title.xhtml").find("<img"), std::string::npos);
    const std::string c1 = entry_text(file, "OEBPS/c1.xhtml");
    EXPECT_EQ(c1.find("data-mw-section-id=\"1\""), std::string::npos);  // the box's section went with it
    EXPECT_NE(c1.find("images/Azalea.jpg"), std::string::npos);
    test::expect_epubcheck(file);
}

// Two different obstacles: a file that is no archive at all, and a sound archive with one text
// entry a single byte over the limit. In both cases the call reports false and the original bytes
// remain.
TEST_F(WikiDownload, ACleanUpThatCannotFinishLeavesTheFileAsItWas) {
    const fs::path html = dir / "error.epub";
    test::write_file(html, "<html><body>ws-export error</body></html>");
    const fs::path big = dir / "big.epub";
    auto entries = export_entries();
    entries.push_back({"OEBPS/huge.css", std::string(web::k_export_text_limit + 1, 'a')});
    make_zip(big, entries);
    for (const fs::path& p : {html, big}) {
        const std::string bytes = test::read_file(p);
        EXPECT_FALSE(web::clean_export_epub(p)) << p;
        EXPECT_EQ(test::read_file(p), bytes) << p;
        EXPECT_FALSE(fs::exists(fs::path(p).replace_extension("cleaned"))) << p;
    }
}

TEST(WikiPages, LicenceBoxesGoAndSoDoTheirNearlyEmptySections) {
    const std::string box = R"(<div class="licenseContainer x"><div>PD</div></div>)";
    // Enough text to keep a section once its box is removed; the five letters of "short" are too
    // few.
    const std::string long_text(60, 'x');
    struct Case {
        std::string html, expected;
    };
    // A section is dropped when a box was taken directly from it and little else is left. In the
    // nested case the inner section goes but the outer one, with no box of its own, stays even
    // though it is now empty. Where the outer section has its own box beside "hi", it goes as
    // well. A box that is never closed leaves the HTML unchanged.
    const Case cases[] = {
        {"<p>a</p><section data-mw-section-id=\"1\"><p>short</p>" + box + "</section><p>b</p>", "<p>a</p><p>b</p>"},
        {"<section data-mw-section-id=\"1\"><p>" + long_text + "</p>" + box + "</section>",
         "<section data-mw-section-id=\"1\"><p>" + long_text + "</p></section>"},
        {"<section data-mw-section-id=\"1\"><section data-mw-section-id=\"2\">" + box + "</section></section>",
         "<section data-mw-section-id=\"1\"></section>"},
        {"<p>x</p>" + box, "<p>x</p>"},
        {R"(<div class="licenseContainer"><div>never closed)", R"(<div class="licenseContainer"><div>never closed)"},
        {box + box + "<p>kept</p>", "<p>kept</p>"},
        {"<section data-mw-section-id=\"1\"><p>hi</p><section data-mw-section-id=\"2\">" + box + "</section>" + box +
             "</section><p>after</p>",
         "<p>after</p>"},
        {"<section data-mw-section-id=\"1\"><p>" + long_text + "</p></section><section data-mw-section-id=\"2\">" +
             box + "</section>",
         "<section data-mw-section-id=\"1\"><p>" + long_text + "</p></section>"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::remove_licence_boxes(c.html), c.expected) << c.html;
}

TEST(WikiPages, DivEndsCountNestingAndSelfClosingTags) {
    struct Case {
        std::string html;
        std::size_t pos;
        std::optional<std::size_t> end;
    };
    // The end is the offset just past the matching closing tag. In the first case "<div/>" opens
    // nothing, the inner pair closes at 23 and the outer at 29, where "tail" begins. No value
    // comes back when the position isn't at an opening tag or the div stays open.
    const Case cases[] = {
        {"<div><div/><div>x</div></div>tail", 0, 29},
        {"<div/>tail", 0, 6},
        {"</div><div>", 0, std::nullopt},
        {"ab<div>open", 2, std::nullopt},
        {"<div class=\"a\">x</div >", 0, 23},
    };
    for (const auto& c : cases) EXPECT_EQ(web::find_div_end(c.html, c.pos), c.end) << c.html;
}

TEST(WikiPages, SubpageLinksStayInsideTheWork) {
    const auto links = web::subpage_links(fixture("work.html"), k_work);
    const std::vector<std::string> expected = {k_work + "/먼_후일", k_work + "/초혼", k_work + "/사라진_시"};
    EXPECT_EQ(links, expected);
    std::string many;
    // 400 distinct links, so the cap on subpages and not the removal of duplicates sets the
    // result's size.
    for (int i = 0; i < 400; ++i) many += "<a href=\"./W/" + std::to_string(i) + "\">x</a>";
    EXPECT_EQ(web::subpage_links(many, "W").size(), web::MAX_SUBPAGES);
    // Counts characters, not bytes, and skips tags, style content and white space including the
    // wide space U+3000: what remains is one Korean syllable and "b", so 2.
    EXPECT_EQ(web::visible_length("<style>p{}</style><p> 가 b </p>\u3000"), 2u);
}

}  // namespace
