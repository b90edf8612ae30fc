/*
 * Exercises the download path from the choice of a file name to the finished file, its import and
 * the progress events. The name, header and origin tests call the web functions directly. The
 * engine tests run against a loopback HTTP server: start_download returns an id, the work goes on
 * elsewhere, and ProgressLog collects the events until one with a final status arrives.
 * DownloadTest ties together a temporary home, a Core, the server and the log, and waits at the
 * end until no download runs. A replaceable clock and a replaceable free-space answer in
 * DownloadEnv make pacing and full-disk behaviour repeatable.
 */
#include "web/download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/data_dirs.h"
#include "app/errors.h"
#include "app/events.h"
#include "core/core.h"
#include "core/settings.h"
#include "library/scan/scan.h"
#include "net/http.h"
#include "platform/platform.h"
#include "support/commands.h"
#include "support/epub_fixture.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "util/unicode.h"
#include "web/download_name.h"
#include "web/origins.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- names

struct NameCase {
    // Printed when the case fails, since the expected name alone would not tell which rule broke.
    const char* what;
    // nullopt means the caller gave no name; a blank string is a separate case that must end the
    // same way.
    std::optional<std::string> requested;
    std::optional<std::string> disposition;
    std::string url;
    // The Content-Type value. An empty string stands for a response that gives no usable type.
    std::string type;
    std::string expected;
};

// Runs the sources in order of precedence: the caller's name, then the Content-Disposition header,
// then the last segment of the address. The type matters last, to supply an extension where the
// name has no recognised one.
TEST(DownloadName, ChoosesFromArgumentHeaderAddressAndType) {
    // The same two parameters in both orders. The encoded filename* has to win each time, so
    // neither "first one wins" nor "last one wins" would pass both rows.
    const std::string both_a = "attachment; filename=\"a.pdf\"; filename*=UTF-8''%C3%A9t%C3%A9.pdf";
    const std::string both_b = "attachment; filename*=UTF-8''%C3%A9t%C3%A9.pdf; filename=a.pdf";
    // Some rows pin exact limits. With one apostrophe there is no charset prefix to strip, so
    // UTF-8'x%20y.epub is decoded whole to "UTF-8'x y.epub". An empty quoted filename still counts
    // as given, so the result is "download" and not "seg.epub" from the address. The extension
    // .php is not recognised and gains .pdf, while .zip and .html are kept although the type says
    // PDF.
    const NameCase cases[] = {
        {"argument wins", "Given.epub", "attachment; filename=h.epub", "http://x/p.epub", "", "Given.epub"},
        {"blank argument ignored", "   ", "attachment; filename=h.epub", "http://x/p.epub", "", "h.epub"},
        {"argument made safe", " a/b?.epub ", std::nullopt, "http://x/", "", "a_b_.epub"},
        {"filename* after filename", std::nullopt, both_a, "http://x/p", "", "été.pdf"},
        {"filename* before filename", std::nullopt, both_b, "http://x/p", "", "été.pdf"},
        {"filename* without apostrophe", std::nullopt, "attachment; filename*=caf%C3%A9.epub", "http://x/", "",
         "café.epub"},
        {"filename* with one apostrophe", std::nullopt, "attachment; filename*=UTF-8'x%20y.epub", "http://x/", "",
         "UTF-8'x y.epub"},
        {"quoted name with a blank", std::nullopt, "attachment; filename=\"My Book.epub\"", "http://x/", "",
         "My Book.epub"},
        {"key in capitals not seen", std::nullopt, "attachment; FILENAME=up.epub", "http://x/seg.epub", "",
         "seg.epub"},
        {"empty name still a name", std::nullopt, "attachment; filename=\"\"", "http://x/seg.epub", "", "download"},
        {"last segment decoded", std::nullopt, std::nullopt, "http://x/a/%ED%95%9C%EA%B8%80.epub?x=1", "",
         "한글.epub"},
        {"slash end, EPUB type", std::nullopt, std::nullopt, "http://x/books/", "application/epub+zip",
         "download.epub"},
        {"slash end, unknown type", std::nullopt, std::nullopt, "http://x/books/", "application/octet-stream",
         "download"},
        {"book.php sent as PDF", std::nullopt, std::nullopt, "http://x/book.php", "application/pdf", "book.php.pdf"},
        {"known extension kept", std::nullopt, std::nullopt, "http://x/report.zip", "application/pdf", "report.zip"},
        {"html is a book format", std::nullopt, std::nullopt, "http://x/report.html", "application/pdf",
         "report.html"},
        {"plain text", std::nullopt, std::nullopt, "http://x/read", "Text/Plain; charset=utf-8", "read.txt"},
        {"zip type is a comic", std::nullopt, std::nullopt, "http://x/c", "application/zip", "c.cbz"},
        {"rar type", std::nullopt, std::nullopt, "http://x/c", "application/x-rar-compressed", "c.cbr"},
        {"7z type", std::nullopt, std::nullopt, "http://x/c", "application/x-7z-compressed", "c.cb7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::choose_download_name(c.requested, c.disposition, c.url, c.type, "dl-1-1"), c.expected)
            << c.what;
}

// Checks that shortening respects a limit in bytes without splitting a character. A Hangul
// syllable takes three bytes in UTF-8, so a title of modest length in characters is far too long
// as a file name.
TEST(DownloadName, LongKoreanTitlesFitTheNameLimits) {
    std::string title;
    for (int i = 0; i < 200; ++i) title += (i % 10 == 9) ? " " : "진달래꽃";
    // As 200 code points this holds 195 syllables and 5 blanks: 195 * 3 + 5 = 590 bytes, more than
    // twice the 255 that a name may have.
    title = std::string(util::take_chars(title, 200));
    // The counter part is the largest unsigned 64-bit number, which makes the id, and the
    // temporary name built from it, as long as it can get for this timestamp length.
    const std::string id = "dl-1766030000000-18446744073709551615";
    // With an extension the cut must fall before it; without one the end of the title itself is
    // cut.
    for (const std::string ext : {".epub", ""}) {
        const std::string name = web::choose_download_name(title + ext, std::nullopt, "http://x/", "", id);
        EXPECT_TRUE(util::is_valid_utf8(name)) << name;
        // Leaves room for the number added when the name is taken. " (9999)" is 7 bytes, so the
        // chosen name may have at most 248.
        EXPECT_LE(name.size() + std::string(" (9999)").size(), 255u) << name;
        // The temporary name carries the id as well, so it is a second, separate limit on the same
        // chosen name.
        EXPECT_LE(web::temporary_name(name, id).size(), 255u) << name;
        EXPECT_GT(name.size(), 150u);  // cut no more than needed
        EXPECT_TRUE(name.ends_with(ext)) << name;
        // What remains before the extension must be an unaltered beginning of the title, so
        // nothing is dropped or replaced in the middle.
        EXPECT_TRUE(title.starts_with(name.substr(0, name.size() - ext.size()))) << name;
    }
}

// plain_header gives a value only if it is printable ASCII. A header with raw bytes is treated
// like a missing one, so the name choice falls through to the next source.
TEST(DownloadName, HeadersOutsidePrintableAsciiCountAsAbsent) {
    net::HttpResponse r;
    // The three escaped bytes are one Hangul syllable sent as raw UTF-8 instead of in the
    // percent-encoded filename* form.
    r.headers = {{"Content-Disposition", "attachment; filename=\"\xED\x95\x9C.epub\""},
                 {"Content-Type", "application/epub+zip"}};
    EXPECT_FALSE(web::plain_header(r, "content-disposition"));
    EXPECT_EQ(web::plain_header(r, "Content-Type"), "application/epub+zip");
    EXPECT_FALSE(web::plain_header(r, "X-Missing"));
}

// ---------------------------------------------------------------- origins

TEST(DownloadOrigins, SettingsFallBackUnlessTheyAreWebAddresses) {
    // A fresh Core with no origin settings stored, which the first case and the three checks at
    // the end depend on.
    test::TestCore tc;
    core::Core& core = *tc.core;
    struct Case {
        std::optional<std::string> stored;
        std::string expected;
    };
    // A usable setting is trimmed and loses its trailing slash, so paths can be appended to it. A
    // different scheme, a blank text or one that is no address gives the built-in origin.
    const Case cases[] = {
        {std::nullopt, "https://ws-export.wmcloud.org"},
        {"  http://127.0.0.1:8081/ ", "http://127.0.0.1:8081"},
        {"ftp://mirror.example", "https://ws-export.wmcloud.org"},
        {"   ", "https://ws-export.wmcloud.org"},
        {"not an address", "https://ws-export.wmcloud.org"},
    };
    // The cases share one database, so the one without a stored value has to come first; later it
    // would read the setting left by the case before it.
    for (const auto& c : cases) {
        core.with_db([&](core::Database& db) {
            if (c.stored) core::set_setting(db, web::k_wiki_export_origin_key, *c.stored);
        });
        EXPECT_EQ(web::wiki_export_origin(core), c.expected) << c.stored.value_or("(none)");
    }
    // The loop wrote only the export key, so these three still show their built-in values.
    EXPECT_EQ(web::wiki_origin(core), "https://ko.wikisource.org");
    EXPECT_EQ(web::catalogue_site_origin(core), "https://www.gutenberg.org");
    EXPECT_EQ(web::catalogue_api_origin(core), "https://gutendex.com");
}

// The comparison is of parsed parts, not of text. A host that merely begins with the expected one,
// or an address that carries it in its query, must not match.
TEST(DownloadOrigins, ExportUrlsMatchSchemeHostAndPort) {
    const std::string origin = "https://ws-export.wmcloud.org";
    struct Case {
        const char* url;
        bool expected;
    };
    // The host is compared without regard to case, and :443 equals no port under https because it
    // is that scheme's default. Port 8443 and plain http are different origins.
    const Case cases[] = {
        {"https://ws-export.wmcloud.org/?page=X&format=epub", true},
        {"https://WS-Export.wmcloud.org/x", true},
        {"https://ws-export.wmcloud.org:443/x", true},
        {"https://ws-export.wmcloud.org:8443/x", false},
        {"http://ws-export.wmcloud.org/x", false},
        {"https://ws-export.wmcloud.org.evil.example/x", false},
        {"https://evil.example/?u=https://ws-export.wmcloud.org", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::is_export_url(c.url, origin), c.expected) << c.url;
    // An origin with an explicit port must match on that port too: 9000 is accepted and 9001
    // refused on the same host.
    EXPECT_TRUE(web::is_export_url("http://127.0.0.1:9000/e", "http://127.0.0.1:9000"));
    EXPECT_FALSE(web::is_export_url("http://127.0.0.1:9001/e", "http://127.0.0.1:9000"));
}

// ---------------------------------------------------------------- engine

// The progress events of the downloads of one test, with the fake clock's reading at each.
class ProgressLog {
public:
    // Events may arrive on the thread of a download, so the list is changed under the lock and the
    // waiter is notified. Events of other kinds are dropped before the lock is taken.
    ProgressLog() {
        sink_ = app::add_event_sink([this](const std::string& name, const std::string& payload) {
            if (name != web::k_progress_event) return;
            std::lock_guard lock(mu_);
            events_.push_back({json::parse(payload), stamp ? stamp() : 0});
            cv_.notify_all();
        });
    }
    // The sink's callback captures this, so it must be unregistered before the members it uses are
    // gone.
    ~ProgressLog() { app::remove_event_sink(sink_); }

    // The stamp is read while the event is being delivered, and is 0 if the test set no clock.
    struct Event {
        json payload;
        std::uint64_t stamp;
    };
    // Set it before starting a download, as the callback reads it. It runs with the log's lock
    // held, so it must not call back into this object.
    std::function<std::uint64_t()> stamp;

    // Every event of the download, once its final one has come.
    std::vector<Event> wait_final(const std::string& id) {
        // A download can send events before its caller has the id in hand. That is why the sink
        // stores the events of all downloads and the selection by id happens here.
        std::unique_lock lock(mu_);
        std::vector<Event> out;
        // The predicate rebuilds the list from scratch at each wake-up, hence the clear. After 60
        // seconds without a final event the list is returned as it stands, perhaps empty, so
        // callers check it before using back().
        cv_.wait_for(lock, 60s, [&] {
            out.clear();
            for (const auto& e : events_)
                if (e.payload["id"] == id) out.push_back(e);
            // Any status other than "progress" counts as final, which covers both "done" and
            // "error".
            return !out.empty() && out.back().payload["status"] != "progress";
        });
        return out;
    }

private:
    int sink_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// The order of the members matters. HOME points into the temporary folder before the Core is
// built, and destruction runs backwards: the log, the server and the Core go before the
// environment and the folder they used.
class DownloadTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    test::TestCore tc;
    core::Core& core = *tc.core;
    fs::path downloads = dir / "downloads";
    test::LoopbackServer server;
    ProgressLog log;

    // Gives the tests a chosen folder by default. Tests of the fallback folder overwrite the
    // setting.
    void SetUp() override { set_download_dir(downloads.string()); }
    // Waits at most 6000 * 10 ms, one minute, and then fails the test if a download is still
    // counted as running.
    void TearDown() override {
        // The tasks hold the Core until their thread ends.
        for (int i = 0; i < 6000 && web::running_downloads() > 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(web::running_downloads(), 0);
    }

    // Takes JSON and not a string so that tests can store null or a number. It replaces the whole
    // "ui" setting with an object of this single key.
    void set_download_dir(const json& value) {
        core.with_db([&](core::Database& db) { core::set_setting(db, "ui", json{{"downloadDir", value}}.dump()); });
    }
    // Starts a download and blocks until its final event, returning the events in the order they
    // came. Callbacks in env may therefore capture the caller's locals by reference.
    std::vector<ProgressLog::Event> download(const std::string& url, std::optional<std::string> name = std::nullopt,
                                             web::DownloadEnv env = web::DownloadEnv::system()) {
        const std::string id = web::start_download(core, {url, std::move(name)}, std::move(env));
        return log.wait_final(id);
    }
    // The scratch file should lie outside the download folder, whose listing the tests compare.
    // The title goes into XML unescaped, so it must not contain markup characters.
    static std::string epub_bytes(const fs::path& scratch, const std::string& title) {
        test::EpubSpec spec;
        spec.metadata = "<dc:title>" + title + "</dc:title>";
        test::write_epub(scratch, spec);
        return test::read_file(scratch);
    }
    // The library's registered folders, used to tell whether a download added its target folder to
    // them.
    std::vector<std::string> folders() {
        return core.with_db([](core::Database& db) { return library::scan::list_folder_paths(db); });
    }
};

// A taken name gets a number and the existing file is left in place. The second copy has the same
// bytes and must still be saved and imported as a book.
TEST_F(DownloadTest, TheSameAddressTwiceGivesTitleAndTitle2) {
    const std::string book = epub_bytes(dir / "scratch.epub", "Title");
    server.server.Get("/get", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"Title.epub\"");
        res.set_content(book, "application/epub+zip");
    });
    server.start();
    const auto first = download(server.url("/get"));
    const auto second = download(server.url("/get"));
    // Both runs must report the same sizes and title; they may differ in the file name, which is
    // checked after the loop.
    for (const auto* events : {&first, &second}) {
        ASSERT_FALSE(events->empty());
        const json& last = events->back().payload;
        EXPECT_EQ(last["status"], "done") << last.dump();
        EXPECT_EQ(last["received"], book.size());
        EXPECT_EQ(last["total"], book.size());
        EXPECT_TRUE(last["error"].is_null());
        EXPECT_EQ(last["book"]["title"], "Title");
    }
    EXPECT_EQ(first.back().payload["fileName"], "Title.epub");
    EXPECT_EQ(second.back().payload["fileName"], "Title (2).epub");
    // The expected list is in byte order, where the blank in "Title (2)" sorts before the dot in
    // "Title.epub".
    EXPECT_EQ(test::file_names(downloads), (std::vector<std::string>{"Title (2).epub", "Title.epub"}));
    EXPECT_EQ(test::read_file(downloads / "Title (2).epub"), book);
    // A folder the user chose is not made a library folder.
    EXPECT_TRUE(folders().empty());
}

TEST_F(DownloadTest, EventsKeepTheirKeyOrder) {
    net::DownloadProgress r;
    r.id = "dl-1-1";
    r.file_name = "a.epub";
    r.received = 5;
    // auto keeps the ordered type that progress_json returns. Converted to plain json, the keys
    // would be sorted by name and "book" would come first.
    const auto j = web::progress_json(r);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "fileName", "received", "total", "status", "book", "error"}));
    // A total that was not announced is null and not 0, so a receiver can tell an unknown size
    // from an empty file.
    EXPECT_TRUE(j["total"].is_null());
    EXPECT_TRUE(j["book"].is_null());
    EXPECT_EQ(j["status"], "progress");
}

// Covers three stages of failure: the status line, the body and the import. The first two must
// leave nothing in the folder, while a file that arrived whole is kept even if it cannot be
// imported.
TEST_F(DownloadTest, FailuresLeaveNoTemporaryFile) {
    server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Announces a megabyte and hangs up after a quarter of it.
    server.server.Get("/cut.epub", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1 << 20, "application/epub+zip",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // Returning false makes the server drop the connection. Four
                                     // pieces of 65,536 bytes reach this offset of 262,144, well
                                     // short of the announced 1,048,576.
                                     if (offset >= (1 << 18)) return false;
                                     std::string piece(1 << 16, 'x');
                                     sink.write(piece.data(), piece.size());
                                     return true;
                                 });
    });
    server.server.Get("/notes.xyz", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain bytes", "application/octet-stream");
    });
    server.start();
    struct Case {
        const char* path;
        // Text the error must contain. An empty one is found in any string, so that case asks only
        // that the error is a string and not null.
        const char* error_part;
        // The whole content of the folder after the case. The folder is shared, so the case that
        // leaves a file behind stands last.
        std::vector<std::string> files_after;
    };
    const Case cases[] = {
        {"/missing", "404 Not Found", {}},
        {"/cut.epub", "", {}},
        // The import refuses it, but the file stays under its final name.
        {"/notes.xyz", "unsupported file", {"notes.xyz"}},
    };
    for (const auto& c : cases) {
        const auto events = download(server.url(c.path));
        ASSERT_FALSE(events.empty()) << c.path;
        const json& last = events.back().payload;
        EXPECT_EQ(last["status"], "error") << c.path;
        EXPECT_NE(last["error"].get<std::string>().find(c.error_part), std::string::npos) << last.dump();
        EXPECT_TRUE(last["book"].is_null());
        // A download that fails early may not have created the folder, which counts as having no
        // files.
        EXPECT_EQ(fs::exists(downloads) ? test::file_names(downloads) : std::vector<std::string>{}, c.files_after)
            << c.path;
    }
}

// Drives the engine with a clock that advances by itself and then replays the readings, so the
// exact set of events can be predicted without real time.
TEST_F(DownloadTest, ProgressEventsArePacedByTheClock) {
    // Chunked, so nothing is announced and curl hands over many pieces.
    server.server.Get("/slow.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // Ends the body after 40 pieces of 4096 bytes, 163,840 in all. How curl groups them
            // varies, so the checks below rely on the readings taken and not on a number of
            // pieces.
            if (offset >= 40 * 4096) {
                sink.done();
                return true;
            }
            std::string piece(4096, 'a');
            sink.write(piece.data(), piece.size());
            return true;
        });
    });
    server.start();
    // Each reading advances 50 ms: an event is due at every second reading, exactly 100 ms on.
    std::mutex mu;
    std::vector<std::uint64_t> readings;
    std::uint64_t clock = 1'766'000'000'000;
    web::DownloadEnv env = web::DownloadEnv::system();
    // Advances and records in one step under the lock. With s as the start, the id takes s+50, the
    // first piece s+100 and gives an event, s+150 is too early, and s+200 is due again.
    env.now_ms = [&] {
        std::lock_guard lock(mu);
        clock += 50;
        readings.push_back(clock);
        return clock;
    };
    // Reads the clock without advancing it, so an event is stamped with the very reading that made
    // it due. An advancing call here would shift the schedule under test.
    log.stamp = [&] {
        std::lock_guard lock(mu);
        return clock;
    };
    const auto events = download(server.url("/slow.txt"), std::nullopt, env);
    // At least one progress event and the final one. The loops below also subtract from these
    // sizes.
    ASSERT_GE(events.size(), 2u);
    const json& last = events.back().payload;
    ASSERT_EQ(last["status"], "done") << last.dump();
    EXPECT_EQ(last["received"], 40 * 4096);
    EXPECT_TRUE(last["total"].is_null());
    EXPECT_EQ(last["fileName"], "slow.txt");
    EXPECT_EQ(test::read_file(downloads / "slow.txt"), std::string(40 * 4096, 'a'));

    // The first reading is the id's; the others are one per written piece.
    std::lock_guard lock(mu);
    ASSERT_GE(readings.size(), 2u);
    std::vector<std::uint64_t> stamps;
    std::uint64_t previous_received = 0;
    // Stops before the last event, which is the final one and is not subject to the pacing.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const json& e = events[i].payload;
        EXPECT_EQ(e["status"], "progress");
        EXPECT_TRUE(e["total"].is_null());
        EXPECT_GT(e["received"].get<std::uint64_t>(), previous_received);
        previous_received = e["received"];
        stamps.push_back(events[i].stamp);
    }
    ASSERT_FALSE(stamps.empty());
    // The first piece always gives an event.
    EXPECT_EQ(stamps.front(), readings[1]);
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], 100u);
    // And no reading that was due was passed over.
    std::size_t next = 0;
    // Starting from 0 makes the first piece's reading due, as its distance from 0 is far above
    // 100.
    std::uint64_t last_event = 0;
    for (std::size_t i = 1; i < readings.size(); ++i) {
        const bool due = readings[i] - last_event >= 100;
        // Stamps and readings both ascend, so one index that moves on at each match is enough to
        // pair them.
        const bool emitted = next < stamps.size() && stamps[next] == readings[i];
        EXPECT_EQ(due, emitted) << "reading " << i;
        if (emitted) {
            last_event = readings[i];
            ++next;
        }
    }
    // Each stamp was matched with a reading, so no event came at a time the replay did not see.
    EXPECT_EQ(next, stamps.size());
}

// Covers both checks on space: the announced length against what is free before writing, and a
// floor of free space that must remain while pieces are written.
TEST_F(DownloadTest, AFullDiskStopsTheDownloadAndRemovesItsFile) {
    // Not a type the server compresses, so the length is the file's.
    const std::string body(12 << 20, 'z');
    server.server.Get("/big.txt", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.server.Get("/stream.txt", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            // The last piece is trimmed to what is left, so the body ends exactly at its 12 MiB.
            sink.write(body.data() + offset, std::min<std::size_t>(1 << 16, body.size() - offset));
            return true;
        });
    });
    server.start();
    const std::string disk_full = platform::os_error_text(ENOSPC);
    ASSERT_TRUE(disk_full.ends_with("(os error 112)")) << disk_full;
    struct Case {
        const char* what;
        const char* path;
        std::vector<std::uint64_t> free;  // answers of the seam in turn, the last one repeated
        bool fails;
    };
    // One MiB free cannot hold the announced 12. Where no length is announced, 10 MiB free fails
    // at the first piece although that piece would fit, which shows that a reserve is kept. One
    // GiB is plenty for both checks.
    const Case cases[] = {
        {"declared beyond free", "/big.txt", {1 << 20}, true},
        {"falls under the floor midway", "/big.txt", {1ull << 30, 1ull << 30, 10 << 20}, true},
        {"no length, floor at the first piece", "/stream.txt", {10 << 20}, true},
        {"no length, floor midway", "/stream.txt", {1ull << 30, 10 << 20}, true},
        {"enough room", "/big.txt", {1ull << 30}, false},
    };
    // The folder is shared and failing cases must find it empty, so the case that succeeds has to
    // come last.
    for (const auto& c : cases) {
        std::mutex mu;
        std::size_t calls = 0;
        web::DownloadEnv env = web::DownloadEnv::system();
        env.free_space = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
            EXPECT_EQ(folder, downloads);
            std::lock_guard lock(mu);
            // Steps through the answers and then stays on the last. For three answers the indexes
            // are 0, 1, 2, 2 and so on. The list must not be empty, or size() - 1 would wrap
            // around.
            return c.free[std::min(calls++, c.free.size() - 1)];
        };
        const auto events = download(server.url(c.path), std::nullopt, env);
        ASSERT_FALSE(events.empty()) << c.what;
        const json& last = events.back().payload;
        if (c.fails) {
            EXPECT_EQ(last["status"], "error") << c.what;
            EXPECT_EQ(last["error"], disk_full) << c.what;
            EXPECT_TRUE(test::file_names(downloads).empty()) << c.what;
        } else {
            EXPECT_EQ(last["status"], "done") << c.what << last.dump();
            EXPECT_EQ(test::file_names(downloads), std::vector<std::string>{"big.txt"});
        }
    }
}

// A bad address is reported by the command itself, before there is an id or any event. A good one
// returns the id at once and the outcome arrives through the events.
TEST_F(DownloadTest, TheCommandChecksTheAddressFirst) {
    server.server.Get("/Upper.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("text", "text/plain");
    });
    server.start();
    test::LocaleScope locale("en");
    EXPECT_EQ(test::call_err(core, "download_book", {{"url", "not a url"}}), "invalid url");
    EXPECT_EQ(test::call_err(core, "download_book", {{"url", "ftp://example.org/a.epub"}}),
              app::localize_error("only http(s) urls can be downloaded"));
    // Makes sure that a translation exists. If localize_error returned its input, the comparison
    // before this one would pass without any translation taking place.
    EXPECT_NE(app::localize_error("only http(s) urls can be downloaded"), "only http(s) urls can be downloaded");
    EXPECT_NE(test::call_err(core, "download_book", json::object()).find("`url`"), std::string::npos);

    std::string url = server.url("/Upper.txt");
    url.replace(0, 4, "HTTP");
    // A null fileName is the same as none, so the name comes from the last segment of the address.
    const json id = test::call_ok(core, "download_book", {{"url", url}, {"fileName", nullptr}});
    ASSERT_TRUE(id.is_string());
    const std::string text = id;
    EXPECT_TRUE(text.starts_with("dl-")) << text;
    const auto events = log.wait_final(text);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload["status"], "done") << events.back().payload.dump();
    EXPECT_EQ(events.back().payload["fileName"], "Upper.txt");
}

// The time alone cannot tell apart two downloads started in the same millisecond, so the counter
// behind it must advance by one.
TEST_F(DownloadTest, IdsCountUpWithinTheSameMillisecond) {
    const std::string a = web::next_download_id(5), b = web::next_download_id(5);
    ASSERT_TRUE(a.starts_with("dl-5-") && b.starts_with("dl-5-"));
    // "dl-5-" is five characters long, so substr(5) leaves just the counter.
    EXPECT_EQ(std::stoull(b.substr(5)), std::stoull(a.substr(5)) + 1);
}

TEST_F(DownloadTest, DefaultDownloadDirReadsTheSetting) {
    const std::string fallback = app::default_library_folder().string();
    ASSERT_EQ(fallback, (dir / "home" / "Documents" / "Orvel Books").string());
    struct Case {
        json value;
        std::string expected;
    };
    // Blankness decides about the fallback, but a path that is not blank is returned untouched: "
    // /srv/books " keeps its outer blanks, which can be part of a real path. Null and a number
    // fall back like a blank text.
    const Case cases[] = {
        {downloads.string(), downloads.string()},
        {" /srv/books ", " /srv/books "},
        {"   ", fallback},
        {nullptr, fallback},
        {42, fallback},
    };
    for (const auto& c : cases) {
        set_download_dir(c.value);
        EXPECT_EQ(test::call_ok(core, "default_download_dir"), c.expected) << c.value.dump();
    }
    // Settings text that cannot be parsed must not make the command fail; it counts as having no
    // setting.
    core.with_db([&](core::Database& db) { core::set_setting(db, "ui", "not json"); });
    EXPECT_EQ(test::call_ok(core, "default_download_dir"), fallback);
}

// The counterpart to a folder chosen by the user: with a blank setting the file goes to the
// default library folder, and that folder is added to the library.
TEST_F(DownloadTest, TheDefaultFolderIsRegisteredWhenUsed) {
    set_download_dir("  ");
    server.server.Get("/a.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("text", "text/plain");
    });
    server.start();
    const auto events = download(server.url("/a.txt"));
    ASSERT_EQ(events.back().payload["status"], "done") << events.back().payload.dump();
    const fs::path folder = app::default_library_folder();
    EXPECT_EQ(test::file_names(folder), std::vector<std::string>{"a.txt"});
    // Registered paths are compared in resolved form, since the temporary folder may itself be
    // reached through a symbolic link.
    EXPECT_EQ(folders(), std::vector<std::string>{fs::canonical(folder).string()});
}

// ---------------------------------------------------------------- the head deadline

TEST(HttpHeadDeadline, AHeldHeadEndsOnTheRequestsClock) {
    // Declared before the server, so that they outlive it: its handler waits on them.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    test::LoopbackServer server;
    server.server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        // The limit of 30 seconds lets the handler end even if the release does not come.
        cv.wait_for(lock, 30s, [&] { return release; });
        res.set_content("late", "text/plain");
    });
    // The head comes at once; only the body waits, which the head deadline does not cover.
    server.server.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // The first call sends one byte, and with it the head. The second holds the end of the
            // body back for 1.5 seconds, time in which the client can consult its clock again.
            if (offset > 0) {
                std::this_thread::sleep_for(1500ms);
                sink.done();
                return true;
            }
            sink.write("x", 1);
            return true;
        });
    });
    server.start();
    // The clock reads a minute on from the first reading, once `late` is set.
    const auto base = std::chrono::steady_clock::now();
    std::atomic<bool> late{true};
    std::atomic<bool> first{true};
    // exchange returns true just once, so the first reading is base. Later readings are base + 60
    // s while late is set. Against a head timeout of 40 s the held request is overdue at its
    // second reading, without 40 real seconds passing.
    auto clock = [&] { return first.exchange(false) || !late ? base : base + 60s; };

    net::HttpClient client(net::ClientConfig{"test", 5s, std::nullopt, std::nullopt});
    net::HttpRequest held;
    held.url = server.url("/held");
    held.head_timeout = 40s;
    held.clock = clock;
    auto r = client.send(held);
    {
        // Releases the handler before the assertions, as a failed ASSERT leaves the test at once
        // and would keep it waiting.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::HttpError::Kind::Timeout);

    // Past the deadline only once the body has begun: the held body is not cut.
    first = true;
    late = false;
    std::string body;
    net::HttpRequest slow;
    slow.url = server.url("/slow-body");
    slow.head_timeout = 40s;
    slow.clock = clock;
    // From the first body byte on, the clock reads 60 s, past the 40 s limit. Returning nullopt
    // lets the transfer continue.
    slow.on_data = [&](std::string_view piece) -> std::optional<std::string> {
        body += piece;
        late = true;
        return std::nullopt;
    };
    auto ok = client.send(slow);
    ASSERT_TRUE(ok) << ok.error().text;
    // The single byte arrived and the request ended normally, so the late clock did not cut off
    // the body.
    EXPECT_EQ(body, "x");
}

}  // namespace
