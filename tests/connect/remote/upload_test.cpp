// Books sent from the phone: head checks before any byte is read, the bounded copy, the final
// name, the import and its events, and no file left behind on any refusal.
#include "connect/remote/routes.h"
#include "remote_fixture.h"
#include "support/catalogue.h"
#include "support/epub_fixture.h"

#include "app/i18n.h"
#include "app/setup.h"
#include "util/unicode.h"

namespace orvel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Adds to the running remote an epub held in memory and helpers that build upload requests around
// it. Tests use send() for a whole upload, or head() with a raw connection when the body must be
// missing, partial or chunked.
class RemoteUpload : public RemoteTest {
protected:
    void SetUp() override {
        // The base goes first: it points the download folder at incoming() and fills in the port
        // and token that head() and send() use.
        RemoteTest::SetUp();
        app::set_current_locale("en");
        // The source lies beside the download folder, not in it, so incoming_files() lists only
        // what a test puts there.
        write_epub(tc.dir.path() / "src.epub", EpubSpec{.metadata = "<dc:title>Sent Book</dc:title>"});
        epub = read_file(tc.dir.path() / "src.epub");
    }
    void TearDown() override {
        // The locale is not part of the fixture object, so it is put back here and does not carry
        // over into later tests.
        app::set_current_locale("ko");
        RemoteTest::TearDown();
    }
    // The query must start with "&", because target() has already written "?t=" and the token. The
    // length header brings its own line end, and the final "\r\n" here closes the head; an empty
    // length header gives a request that announces no body.
    std::string head(std::string_view query, std::string_view length_header, std::string_view method = "PUT") const {
        return std::string(method) + " " + target("/api/upload", query) + " HTTP/1.1\r\nHost: x\r\n" +
               std::string(length_header) + "\r\n";
    }
    Answer send(std::string_view query, const std::string& body, std::string_view method = "PUT") const {
        return http_exchange(remote.port, head(query, "Content-Length: " + std::to_string(body.size()) + "\r\n", method) + body);
    }
    // The files in the download folder, dot files (temporary uploads) included.
    std::vector<std::string> incoming_files() const { return fs::exists(incoming()) ? file_names(incoming()) : std::vector<std::string>{}; }
    std::string epub;
};

TEST_F(RemoteUpload, AcceptedUploadIsImportedAndAnnounced) {
    EventLog log;
    // The name decodes to " A.EPUB ". The spaces around it are trimmed and the extension is
    // accepted in capitals, while the stored file keeps its letter case.
    const Answer a = send("&name=%20A.EPUB%20", epub);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"ok":true,"title":"Sent Book"})");
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(incoming_files(), std::vector<std::string>{"A.EPUB"});
    EXPECT_EQ(read_file(incoming() / "A.EPUB"), epub);
    EXPECT_EQ(count(*tc.core, "SELECT count(*) FROM books WHERE path = ?1", (incoming() / "A.EPUB").string()), 1);
    // Other events may be logged as well, so only these two kinds are compared, in order: the
    // library change comes before the upload notice. The log is read right after the answer
    // without waiting, so both must have been sent by then.
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& e : log.events())
        if (e.first == "library://changed" || e.first.starts_with("remote://")) mine.push_back(e);
    EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{{"library://changed", "null"},
                                                                      {"remote://uploaded", R"({"title":"Sent Book"})"}}));
}

TEST_F(RemoteUpload, SameNameTwiceGetsTheNextFreeName) {
    // POST and PUT are both taken as uploads. The second file has the same bytes as the first, yet
    // it is stored and catalogued as a book of its own.
    EXPECT_EQ(send("&name=a.epub", epub, "POST").status, 200);
    EXPECT_EQ(send("&name=a.epub", epub).status, 200);
    EXPECT_EQ(incoming_files(), (std::vector<std::string>{"a (2).epub", "a.epub"}));
    EXPECT_EQ(count(*tc.core, "SELECT count(*) FROM books WHERE path LIKE ?1", (incoming() / "a%").string()), 2);
}

TEST_F(RemoteUpload, RefusedFromTheHeadBeforeAnyByteIsRead) {
    const std::string unsupported = "Unsupported file format";
    const std::string too_large = "File is too large";
    struct Case {
        std::string query;
        std::string length_header;
        std::string body;
        int status = 400;
    };
    // Only the last extension counts, and ".epub" alone is a name without an extension. 2147483649
    // is 2^31 + 1, and the 23-digit length does not fit in 64 bits, so it must be reported as too
    // large and not wrap round to a small number.
    const std::vector<Case> cases = {
        {"&name=x.epub.exe", "Content-Length: 10\r\n", unsupported},
        {"&name=noextension", "Content-Length: 10\r\n", unsupported},
        {"&name=.epub", "Content-Length: 10\r\n", unsupported},
        {"", "Content-Length: 10\r\n", unsupported},
        {"&name=", "Transfer-Encoding: chunked\r\n", unsupported},
        {"&name=big.epub", "Content-Length: 2147483649\r\n", too_large},
        // Two readers could disagree on where such a body ends.
        {"&name=two.epub", "Content-Length: 10\r\nContent-Length: 10\r\n", "bad Content-Length"},
        {"&name=two.epub", "Content-Length: 10\r\nContent-Length: 11\r\n", "bad Content-Length"},
        {"&name=big.epub", "Content-Length: 99999999999999999999999\r\n", too_large},
        // A transfer coding the server does not read as chunks leaves a body nobody takes.
        {"&name=t.epub", "Transfer-Encoding: gzip, chunked\r\n", "only chunked bodies are taken", 501},
    };
    EventLog log;
    for (const auto& c : cases) {
        RawConnection conn(remote.port);
        // Only the head is sent: the answer must come without the body.
        ASSERT_TRUE(conn.send_all(head(c.query, c.length_header)));
        const Answer a = read_answer(conn);
        EXPECT_EQ(a.status, c.status) << c.query << " " << c.length_header;
        EXPECT_EQ(a.body, c.body) << c.query;
        // After a refusal the connection must close, because the server cannot know whether the
        // announced body is still coming.
        EXPECT_FALSE(takes_another_request(conn, get_request(target("/api/state")))) << c.query;
    }
    EXPECT_TRUE(incoming_files().empty());
    for (const auto& e : log.events()) EXPECT_FALSE(e.first.starts_with("remote://")) << e.first;
}

TEST_F(RemoteUpload, LongNamesAreCutInBytesToFitTheFileSystem) {
    std::string korean, encoded;
    for (int i = 0; i < 80; ++i) korean += "\xED\x95\x9C";  // 80 Hangul syllables, 240 bytes
    // Each byte is escaped by itself, so the 245 bytes of the name travel as 735 characters.
    for (unsigned char c : korean + ".epub") encoded += fmt::format("%{:02X}", c);
    const Answer a = send("&name=" + encoded, epub);
    EXPECT_EQ(a.status, 200) << a.body;
    const auto files = incoming_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string& stored = files.front();
    EXPECT_TRUE(stored.ends_with(".epub")) << stored;
    // The cut must fall between characters. Each syllable takes three bytes, so a cut inside one
    // would leave invalid UTF-8. The 5 below is the length of ".epub"; what stands before it must
    // be an unchanged beginning of the sent name.
    EXPECT_TRUE(util::is_valid_utf8(stored));
    EXPECT_TRUE(korean.starts_with(stored.substr(0, stored.size() - 5)));
    // The temporary name and the numbered variants of the name fit as well.
    const std::string temporary = connect::remote::upload_temporary_name(stored, UINT64_MAX, UINT64_MAX);
    // The largest values for both numbers give the longest temporary name. The full 245-byte name
    // would fit in 255 by itself; it is these additions that require a shorter one.
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_LE(stored.size() + std::string_view(" (9999)").size(), 255u);
}

// A process killed during an upload leaves its temporary registered: the next start-up removes
// it, and nothing else in the folder.
TEST_F(RemoteUpload, KilledUploadsTemporaryIsRemovedAtTheNextStart) {
    write_file(incoming() / "kept.epub", epub);
    RawConnection conn(remote.port);
    // The head promises 100000 bytes and only 100 follow, so the upload stays unfinished for as
    // long as this connection is open.
    ASSERT_TRUE(conn.send_all(head("&name=half.epub", "Content-Length: 100000\r\n") + epub.substr(0, 100)));
    std::string temporary;
    // The server creates the temporary at some point after the bytes are sent, so the folder is
    // polled. If it never appears, the name stays empty and the assertion below stops the test.
    wait_until([&] {
        for (const auto& name : incoming_files())
            if (name.ends_with(".upload")) temporary = name;
        return !temporary.empty();
    });
    ASSERT_TRUE(temporary.starts_with(".half.epub.")) << temporary;
    // Running the setup steps again on the same core stands in for the next start-up.
    app::run_setup_steps(tc.core, app::SetupHooks{});
    EXPECT_EQ(incoming_files(), std::vector<std::string>{"kept.epub"});
}

TEST_F(RemoteUpload, ExactlyTheLimitIsAcceptedOneMoreIsNot) {
    // With the limit at the epub's own size, the first upload meets it exactly and the second,
    // with one byte added, is one over.
    connect::remote::ScopedUploadLimit limit(epub.size());
    EXPECT_EQ(send("&name=fits.epub", epub).status, 200);
    const Answer over = send("&name=over.epub", epub + "x");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, "File is too large");
    EXPECT_EQ(incoming_files(), std::vector<std::string>{"fits.epub"});
}

TEST_F(RemoteUpload, ChunkedBodyPastTheLimitIsCutAndRemoved) {
    connect::remote::ScopedUploadLimit limit(1000);
    RawConnection conn(remote.port);
    std::string request = head("&name=c.txt", "Transfer-Encoding: chunked\r\n");
    // The head gives no length, so the excess shows only while copying: 600 bytes are within 1000,
    // and the second chunk brings the total to 1200.
    for (int i = 0; i < 3; ++i) request += "258\r\n" + std::string(600, 'a') + "\r\n";  // 0x258 = 600
    request += "0\r\n\r\n";
    ASSERT_TRUE(conn.send_all(request));
    const Answer a = read_answer(conn);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "File is too large");
    EXPECT_TRUE(incoming_files().empty());
    // Within the limit a chunked body is taken.
    RawConnection ok(remote.port);
    ASSERT_TRUE(ok.send_all(head("&name=c.txt", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n"));
    EXPECT_EQ(read_answer(ok).status, 200);
    // The chunks of 5 and 3 bytes are joined, and none of their size lines end up in the file.
    EXPECT_EQ(read_file(incoming() / "c.txt"), "hello!!!");
}

TEST_F(RemoteUpload, EmptyBodyIsRefusedAndLeavesNothing) {
    // A length of zero and no length header at all are treated alike: without a length or chunked
    // coding, a request has no body.
    for (const std::string length : {"Content-Length: 0\r\n", ""}) {
        const Answer a = http_exchange(remote.port, head("&name=e.epub", length));
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, "File is empty");
    }
    EXPECT_TRUE(incoming_files().empty());
}

TEST_F(RemoteUpload, CommandsBecomeEvents) {
    EventLog log;
    struct Case {
        std::string c;
        int status;
    };
    // Commands are matched exactly, with case, so "Next" is refused although "next" is known.
    const std::vector<Case> cases = {{"next", 204}, {"prev", 204}, {"bars", 204}, {"tts", 204}, {"tts-next", 204},
                                     {"tts-prev", 204}, {"Next", 400}, {"", 400}, {"jump", 400}};
    std::vector<std::string> sent;
    for (const auto& c : cases) {
        const Answer a = http_exchange(remote.port, get_request(target("/api/cmd", "&c=" + c.c), "POST"));
        EXPECT_EQ(a.status, c.status) << c.c;
        EXPECT_EQ(a.header("Cache-Control"), "no-store");
        // Only accepted commands are added to the expected list, for example {"cmd":"next"}. The
        // comparison at the end therefore also shows that refused ones send no event and that the
        // order is kept.
        if (c.status == 204) sent.push_back(R"({"cmd":")" + c.c + R"("})");
        else EXPECT_EQ(a.body, "unknown command");
    }
    // Leaving out the parameter is refused just like giving it empty.
    EXPECT_EQ(http_exchange(remote.port, get_request(target("/api/cmd"), "POST")).status, 400);
    std::vector<std::string> got;
    for (const auto& e : log.events())
        if (e.first == "remote://command") got.push_back(e.second);
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace orvel::test
