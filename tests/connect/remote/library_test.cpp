// The phone's library routes: the list, covers and files, under the library's visibility.
#include <fstream>

#include "connect/remote/routes.h"
#include "core/visibility.h"
#include "library/cover_cache.h"
#include "remote_fixture.h"
#include "support/catalogue.h"

namespace orvel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Adds books with real files and covers to the remote fixture, so that a 404 from a route comes
// from its visibility rule and not from something absent on disk.
class RemoteLibrary : public RemoteTest {
protected:
    void TearDown() override {
        // The unlocked flag is not tied to a core, so a test that leaves it set would show secret
        // books to the tests after it.
        core::set_secret_unlocked(false);
        RemoteTest::TearDown();
    }
    // A book whose file exists, with a cached cover.
    void add_book(BookRow row, const std::string& content = "text of the book") {
        // Without a path the book gets a file named after its id in the test's temporary
        // directory, such as gone.txt for "gone".
        if (row.path.empty()) row.path = (tc.dir.path() / (row.id + ".txt")).string();
        write_file(row.path, content);
        row.size = static_cast<std::int64_t>(content.size());
        insert_book(*tc.core, row);
        // The picture goes straight to the place where the cache keeps this book's cover, so the
        // route has a cover to serve for a plain text file.
        write_file(library::cover_cache_path(*tc.core, row.id), cover_jpeg);
    }
    // Returns the ids in the order of the answer. The extra text joins an existing query string,
    // so it has to start with an ampersand, as in &q=abc.
    std::vector<std::string> listed_ids(std::string_view extra = "") const {
        std::vector<std::string> ids;
        for (const auto& e : json::parse(get("/api/books", extra).body)) ids.push_back(e["id"]);
        return ids;
    }
    // Kept as a member so that the served bytes can be compared with the ones written to the
    // cache.
    const std::string cover_jpeg = make_picture(4, 6, 3, ".jpg");
};

TEST_F(RemoteLibrary, VisibilityDecidesListCoverAndFile) {
    add_book({.id = "plain"});
    add_book({.id = "hidden", .hidden = true});
    add_book({.id = "trashed", .deleted_at = 5});
    add_book({.id = "secret", .secret = true});
    add_book({.id = "inprivate"});
    // Collection 1 is secret, while the book "inprivate" has no secret flag of its own. It must be
    // hidden through its membership alone.
    exec(*tc.core, "INSERT INTO collections (id, name, secret, created_at) VALUES (1, 'p', 1, 1)");
    exec(*tc.core, "INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (1, 'inprivate', 1)");
    struct Case {
        std::string id;
        bool locked_visible;
        bool unlocked_visible;
    };
    const std::vector<Case> cases = {
        {"plain", true, true},     {"hidden", false, false},    {"trashed", false, false},
        {"secret", false, true},   {"inprivate", false, true},
    };
    // The same books are asked for in both states, so the answers have to follow the flag at the
    // time of each request. Hidden and trashed books stay out even when unlocked.
    for (bool unlocked : {false, true}) {
        core::set_secret_unlocked(unlocked);
        const auto ids = listed_ids();
        for (const auto& c : cases) {
            const bool visible = unlocked ? c.unlocked_visible : c.locked_visible;
            const std::string what = c.id + (unlocked ? " unlocked" : " locked");
            EXPECT_EQ(std::find(ids.begin(), ids.end(), c.id) != ids.end(), visible) << what;
            // The routes are called by id whether or not the list showed the book, since leaving a
            // book out of the list does not by itself close its cover and file.
            const Answer cover = get("/api/cover/" + c.id);
            const Answer file = get("/api/file/" + c.id);
            if (visible) {
                EXPECT_EQ(cover.status, 200) << what;
                EXPECT_EQ(cover.body, cover_jpeg) << what;
                EXPECT_EQ(cover.header("Content-Type"), "image/jpeg");
                EXPECT_EQ(cover.header("Cache-Control"), "max-age=3600");
                EXPECT_EQ(file.status, 200) << what;
                EXPECT_EQ(file.body, "text of the book") << what;
            } else {
                // The cover does exist in the cache here, so this 404 shows that visibility is
                // checked as well as the cache.
                EXPECT_EQ(cover.status, 404) << what;
                EXPECT_EQ(cover.body, "no cover") << what;
                EXPECT_EQ(file.status, 404) << what;
                EXPECT_EQ(file.body, "not found") << what;
            }
        }
    }
}

TEST_F(RemoteLibrary, EntriesKeepTheirMemberOrderAndNulls) {
    add_book({.id = "a", .title = "Alpha", .progress = 0.5, .author = "Ann", .format = "txt"});
    add_book({.id = "b", .title = "Beta", .format = "txt"});
    // The body is compared as text further down, because a parsed object would not show a change
    // in member order. The size 16 is the length of "text of the book".
    const Answer a = get("/api/books");
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // Never opened: the newest added first; both were added at the same time, so table order.
    EXPECT_EQ(a.body, R"([{"author":"Ann","format":"txt","id":"a","progress":0.5,"size":16,"title":"Alpha"},)"
                      R"({"author":null,"format":"txt","id":"b","progress":0.0,"size":16,"title":"Beta"}])");
}

TEST_F(RemoteLibrary, OrderCapFolderSkipAndSearch) {
    // One transaction holds the 620 inserts, which spares a commit for each row.
    tc.core->with_db([&](core::Database& db) {
        core::Transaction tx(db);
        for (int i = 0; i < 620; ++i) {
            BookRow row{.id = fmt::format("b{:03}", i), .path = fmt::format("/books/b{:03}.epub", i)};
            row.title = i == 7 ? std::string("Needle 100%_x") : fmt::format("Book {}", i);
            row.added_at = i;
            if (i >= 600) row.last_opened = 1000 + i;  // the latest opened come first
            // This picks 1, 31, 61 and so on up to 601, which makes 21 folders. 599 books remain
            // for the list, more than the cap of 500.
            if (i % 30 == 1) {
                row.format = "folder";
                row.kind = "comic";
            }
            insert_book(db, row);
        }
        tx.commit();
    });
    const auto ids = listed_ids();
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids[0], "b619");
    EXPECT_EQ(ids[1], "b618");
    // b601 is an image folder.
    EXPECT_EQ(ids[18], "b600");
    EXPECT_EQ(ids[19], "b599");
    for (const auto& id : ids) EXPECT_NE(std::stoi(id.substr(1)) % 30, 1) << id;
    // The search's wildcards are the text's own characters.
    EXPECT_EQ(listed_ids("&q=%20100%25_x%20"), std::vector<std::string>{"b007"});
    // The query decodes to 00%. If the percent sign worked as a wildcard, titles such as "Book
    // 100" would match too.
    EXPECT_EQ(listed_ids("&q=00%25"), std::vector<std::string>{"b007"});
    EXPECT_TRUE(listed_ids("&q=k_1").empty());
    // "k 1" is in Book 1, Book 10 to 19 and Book 100 to 199, which makes 111. The folders 1, 121,
    // 151 and 181 drop out, leaving 107.
    EXPECT_EQ(listed_ids("&q=k%201").size(), 107u);
    // A failing query answers an empty list.
    exec(*tc.core, "ALTER TABLE books RENAME TO books_gone");
    EXPECT_EQ(get("/api/books").body, "[]");
    exec(*tc.core, "ALTER TABLE books_gone RENAME TO books");
}

TEST_F(RemoteLibrary, MissingFilesAndFolders) {
    add_book({.id = "gone"});
    fs::remove(tc.dir.path() / "gone.txt");
    // This path exists but is a directory, so a test for existence alone would not be enough to
    // answer "file missing".
    insert_book(*tc.core, {.id = "dir", .path = tc.dir.path().string(), .format = "cbz"});
    for (const std::string id : {"gone", "dir"}) {
        const Answer a = get("/api/file/" + id);
        EXPECT_EQ(a.status, 404) << id;
        EXPECT_EQ(a.body, "file missing") << id;
    }
    // The cached cover of a book whose file went is still served.
    EXPECT_EQ(get("/api/cover/gone").status, 200);
}

TEST_F(RemoteLibrary, DownloadHeadersAndStreamedBody) {
    const fs::path path = tc.dir.path() / "한국어 \"책\".pdf";
    // The 17 extra bytes keep the length off any round block size, so the last piece of the body
    // is a short one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // 131 is odd, so the bytes run through all 256 values, zero and line ends included, before
    // they repeat.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
    write_file(path, big);
    insert_book(*tc.core, {.id = "k", .path = path.string(), .format = "pdf"});
    const Answer a = get("/api/file/k");
    EXPECT_EQ(a.status, 200);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 3 MiB.
    EXPECT_TRUE(a.body == big);
    EXPECT_EQ(a.header("Content-Type"), "application/pdf");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // The plain filename gets one underscore for each Korean letter or quote, not for each byte.
    // The filename* form carries the exact name as percent-encoded UTF-8, with even the dot
    // encoded.
    EXPECT_EQ(a.header("Content-Disposition"),
              "attachment; filename=\"___ ___.pdf\"; filename*=UTF-8''%ED%95%9C%EA%B5%AD%EC%96%B4%20%22%EC%B1%85%22%2Epdf");
}

// The headers, and how the npm package content-disposition 3.1.0 parses them (the table was
// written with that parser).
TEST(RemoteContentDisposition, ParsesBackToTheName) {
    std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/tests/connect/remote/content_disposition_cases.json");
    ASSERT_TRUE(in);
    const json table = json::parse(in);
    // An empty table would let the loop pass without checking anything.
    ASSERT_GE(table["cases"].size(), 8u);
    for (const auto& c : table["cases"]) {
        const std::string name = c["name"];
        EXPECT_EQ(connect::remote::attachment_disposition(name), c["header"].get<std::string>()) << name;
        // These two lines check the table itself: what the parser read from the header has to be
        // the name that went in.
        EXPECT_EQ(c["type"], "attachment");
        EXPECT_EQ(c["filename"], name);
    }
}

}  // namespace
}  // namespace orvel::test
