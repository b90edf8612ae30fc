/*
 * Checks the store of converted books, where a source file is turned into an EPUB once and reused
 * until the source changes. The stored file's name carries the book id, the source's size and
 * modification time and a v2 tag, so the fixture pins size and time to make that name predictable.
 * The cache tests reach ensure_converted_epub through the fixture's ensure(), after changing the
 * source, the stored files or the BookFile. The last test goes through the open_book and
 * get_chapter commands with books put into the catalogue.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/catalogue.h"
#include "support/commands.h"
#include "core/core.h"
#include "formats/loader.h"
#include "support/test_support.h"

namespace orvel::formats {
namespace {

namespace fs = std::filesystem;

// utimensat takes the access time first and the modification time second; both get the same whole
// second. A failed ASSERT leaves only this helper, not the test that called it.
void set_mtime(const fs::path& p, std::int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct CacheFixture : ::testing::Test {
    // Declared first, since the members below take their paths from it.
    test::TestCore tc;
    fs::path book = tc.dir / "notes.md";
    fs::path converted = tc.core->folders().local / "converted";
    BookFile file{"0123456789abcdef", book, "md"};

    void SetUp() override {
        test::write_file(book, "# One\n\nText.\n");  // 13 bytes
        // Has to follow the write, which sets the time to now.
        set_mtime(book, 1700000000);
    }
    std::expected<fs::path, std::string> ensure() { return ensure_converted_epub(tc.core->folders(), file); }
};

TEST_F(CacheFixture, ConvertsOnceAndAgainWhenTheSourceChanges) {
    auto first = ensure();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, converted / "0123456789abcdef-13-1700000000-v2.epub");
    ASSERT_TRUE(load_epub_file(*first));

    // A second load reuses the file as it is.
    test::write_file(*first, "kept");
    // The planted text is no EPUB, so getting it back shows that a file with the right name is not
    // rebuilt because of its content.
    auto second = ensure();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(test::read_file(*second), "kept");

    // A new modification time gives a new conversion, and the old one goes.
    set_mtime(book, 1700000100);
    auto third = ensure();
    ASSERT_TRUE(third);
    EXPECT_EQ(test::file_names(converted), (std::vector<std::string>{"0123456789abcdef-13-1700000100-v2.epub"}));
    EXPECT_TRUE(load_epub_file(*third));

    // Before 1970 the time part is 0.
    set_mtime(book, -86400);
    auto old = ensure();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->filename(), "0123456789abcdef-13-0-v2.epub");
}

TEST_F(CacheFixture, CleansUpOnlyThisBooksOlderFiles) {
    fs::create_directories(converted);
    const std::string target = "0123456789abcdef-13-1700000000-v2.epub";
    for (const char* name : {"0123456789abcdef-13-1700000000-v1.epub", "0123456789abcdef-9-5-v2.epub.77-0.part",
                             "ffffffffffffffff-13-1700000000-v1.epub", "0123456789abcdefX-1-1-v1.epub",
                             "0123456789abcdef-13-1700000000-v2.epub.999-3.part"})
        test::write_file(converted / name, "x");
    // Of the five planted files two go, the v1 file and the temporary file for size 9, both with
    // this book's id. The id followed by X is another book although its first 16 characters match,
    // and a temporary file of the current target is left alone.
    ASSERT_TRUE(ensure());
    EXPECT_EQ(test::file_names(converted),
              (std::vector<std::string>{"0123456789abcdef-13-1700000000-v2.epub",
                                        "0123456789abcdef-13-1700000000-v2.epub.999-3.part",
                                        "0123456789abcdefX-1-1-v1.epub", "ffffffffffffffff-13-1700000000-v1.epub"}));
    EXPECT_TRUE(load_epub_file(converted / target));
}

TEST_F(CacheFixture, FailuresLeaveNoCachedBook) {
    // A format without a converter yet.
    file.format = "docx";
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("convert: " + book.string())) << r.error();
    EXPECT_TRUE(test::file_names(converted).empty());

    // The rename cannot replace what stands at the target: the temporary file is removed.
    file.format = "md";
    const fs::path target = converted / "0123456789abcdef-13-1700000000-v2.epub";
    fs::create_directories(target / "blocker");
    // The blocker makes the directory non-empty, so a plain remove could not clear the way either.
    auto blocked = ensure();
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error"), std::string::npos) << blocked.error();
    EXPECT_EQ(test::file_names(converted), (std::vector<std::string>{target.filename().string()}));
    fs::remove_all(target);

    // A conversion killed half-way left only its temporary file; the next load converts afresh.
    test::write_file(converted / (target.filename().string() + ".4242-0.part"), "PK\x03\x04 half");
    // The half-written data sits under a longer name than the target, so a lookup by name cannot
    // take it for a finished book.
    auto next = ensure();
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(load_epub_file(*next));

    // A missing book file is the system's error.
    file.path = tc.dir / "gone.md";
    // A good conversion for this id is still stored, yet the call fails: the name to look for
    // needs the source's size and time, which a missing file cannot give.
    auto gone = ensure();
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("(os error 2)"), std::string::npos) << gone.error();
}

TEST_F(CacheFixture, ConcurrentLoadsShareOneConversion) {
    std::vector<std::thread> threads;
    std::vector<std::expected<fs::path, std::string>> results(6);
    // Each thread writes its own slot of a vector sized beforehand, so the results need no lock; i
    // is copied because the loop goes on changing it.
    for (std::size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = ensure(); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, *results[0]);
    }
    // One entry also means that no thread leaves a temporary file behind.
    EXPECT_EQ(test::file_names(converted).size(), 1u);
}

TEST(ConvertedBooks, OpenThroughTheReadingCommands) {
    test::TestCore tc;
    auto& core = *tc.core;
    fs::create_directories(tc.dir / "site" / "Page_files");
    test::write_file(tc.dir / "site" / "Page_files" / "p.png", test::make_picture(3, 3));
    test::write_file(tc.dir / "site" / "Page.html",
                     "<html lang=\"en\"><head><title>Saved Page</title></head><body><h1>Hi</h1>"
                     "<p><img src=\"Page_files/p.png\"></p></body></html>");
    test::write_file(tc.dir / "README.md", "# Project\n\nIntro.\n\n# Install\n\n```sh\nmake\n```\n");
    test::insert_book(core,
                      {.id = "aaaaaaaaaaaaaaaa", .path = (tc.dir / "site" / "Page.html").string(), .format = "html"});
    test::insert_book(core, {.id = "bbbbbbbbbbbbbbbb", .path = (tc.dir / "README.md").string(), .format = "md"});

    auto md = test::call_ok(core, "open_book", {{"id", "bbbbbbbbbbbbbbbb"}});
    EXPECT_EQ(md["chapterCount"], 2);
    ASSERT_EQ(md["toc"].size(), 2u);
    EXPECT_EQ(md["toc"][1]["title"], "Install");
    // Indexes start at 0, so 1 is the second top-level heading.
    auto ch = test::call_ok(core, "get_chapter", {{"id", "bbbbbbbbbbbbbbbb"}, {"index", 1}});
    EXPECT_NE(ch["html"].get<std::string>().find("<h1>Install</h1>\n<pre><code class=\"language-sh\">make\n"),
              std::string::npos)
        << ch.dump();

    auto html = test::call_ok(core, "open_book", {{"id", "aaaaaaaaaaaaaaaa"}});
    EXPECT_EQ(html["chapterCount"], 1);
    EXPECT_EQ(html["layout"]["language"], "en");
    auto page = test::call_ok(core, "get_chapter", {{"id", "aaaaaaaaaaaaaaaa"}, {"index", 0}});
    // The source tag has no alt; the converted page gives it an empty one and points it at the
    // embedded copy.
    EXPECT_NE(page["html"].get<std::string>().find("<img src=\"img/i0001.png\" alt=\"\"/>"), std::string::npos) << page.dump();
    EXPECT_FALSE(test::call_err(core, "get_chapter", {{"id", "aaaaaaaaaaaaaaaa"}, {"index", 1}}).empty());
}

}  // namespace
}  // namespace orvel::formats
