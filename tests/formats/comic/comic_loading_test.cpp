// Loading comics and reading their pages: on demand from ZIP archives and folders, through the
// page cache for RAR and 7z archives, and the failures of hostile archives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "formats/comic/archive.h"
#include "formats/comic/comic.h"
#include "formats/comic/extract.h"
#include "formats/comic/page_list.h"
#include "formats/loader.h"
#include "support/comic_fixture.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::formats;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

std::vector<test::ComicEntry> pages_named(std::initializer_list<const char*> names) {
    std::vector<test::ComicEntry> out;
    for (const char* n : names) out.push_back({n, std::string("bytes of ") + n});
    return out;
}

// Waits until no extraction runs into the folder (extractions are short in these tests).
void wait_extraction(const fs::path& cache) {
    for (int i = 0; i < 2000 && comic::extraction_running(cache); ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_FALSE(comic::extraction_running(cache));
}

// Every regular file below `root`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() || it->is_symlink()) out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ComicLoading, EveryFormatReadsItsPagesByIndex) {
    test::TempDir dir;
    const auto entries = pages_named({"10.jpg", "2.jpg", "sub/1.png", "notes.txt"});
    test::write_comic_zip(dir / "c.cbz", entries, true);
    test::write_comic_7z(dir / "c.cb7", entries);
    test::write_comic_rar(dir / "c.cbr", entries);
    fs::create_directories(dir / "folder");
    for (const char* n : {"10.jpg", "2.jpg", "1.png"}) test::write_file(dir / "folder" / n, std::string("bytes of ") + n);

    struct Case {
        std::string file, format;
        std::vector<std::string> pages;
    };
    const Case cases[] = {
        {"c.cbz", "cbz", {"2.jpg", "10.jpg", "sub/1.png"}},
        {"c.cb7", "cb7", {"2.jpg", "10.jpg", "sub/1.png"}},
        {"c.cbr", "cbr", {"2.jpg", "10.jpg", "sub/1.png"}},
        {"folder", "folder", {"1.png", "2.jpg", "10.jpg"}},
    };
    for (const auto& c : cases) {
        const fs::path cache = dir / "extract" / c.format;
        auto loaded = load_comic(dir / c.file, c.format, cache);
        ASSERT_TRUE(loaded) << c.format << ": " << loaded.error();
        const comic::Comic& book = **loaded;
        ASSERT_EQ(book.pages, c.pages) << c.format;
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            auto bytes = read_comic_page(book, i);
            ASSERT_TRUE(bytes) << c.format << " " << i << ": " << bytes.error();
            const std::string base = fs::path(c.pages[i]).filename().string();
            EXPECT_EQ(*bytes, "bytes of " + (c.format == "folder" ? base : c.pages[i])) << c.format;
        }
        auto past = read_comic_page(book, c.pages.size());
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error(), "page out of range");
        EXPECT_EQ(comic_page_name(book, 0), c.pages[0]);
        EXPECT_FALSE(comic_page_name(book, c.pages.size()));

        auto first = read_first_comic_page(dir / c.file, c.format);
        ASSERT_TRUE(first) << c.format << ": " << first.error();
        EXPECT_EQ(*first, "bytes of " + (c.format == "folder" ? "1.png" : c.pages[0]));
        if (c.format == "cbr" || c.format == "cb7") {
            wait_extraction(cache);
            EXPECT_EQ(test::read_file(cache / ".orvel_done"), "1");
            // Only pages are written, at their page names.
            EXPECT_EQ(files_below(cache), (std::vector<std::string>{".orvel_done", "10.jpg", "2.jpg", "sub/1.png"}));
        }
    }
    EXPECT_EQ(load_comic(dir / "c.cbz", "pdf", {}).error(), "not a comic format: pdf");
    EXPECT_EQ(read_first_comic_page(dir / "c.cbz", "epub").error(), "not a comic format: epub");
    EXPECT_GT(comic_reader_generation(), 0);
}

TEST(ComicLoading, FirstPageFailures) {
    test::TempDir dir;
    test::write_comic_zip(dir / "text.cbz", pages_named({"a.txt"}));
    test::write_comic_7z(dir / "text.cb7", pages_named({"a.txt"}));
    EXPECT_EQ(read_first_comic_page(dir / "text.cbz", "cbz").error(), "no images");
    EXPECT_EQ(read_first_comic_page(dir / "text.cb7", "cb7").error(), "no images");
    auto empty = load_comic(dir / "text.cbz", "cbz", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(read_comic_page(**empty, 0).error(), "page out of range");
}

TEST(ComicLoading, CompletedCacheIsReadWithoutExtracting) {
    test::TempDir dir;
    test::write_comic_7z(dir / "c.cb7", pages_named({"1.jpg", "2.jpg"}));
    const fs::path cache = dir / "cache";
    fs::create_directories(cache);
    test::write_file(cache / ".orvel_done", "1");
    test::write_file(cache / "1.jpg", "cached one");

    auto loaded = load_comic(dir / "c.cb7", "cb7", cache);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE((*loaded)->job);
    EXPECT_FALSE(comic::extraction_running(cache));
    EXPECT_EQ(*read_comic_page(**loaded, 0), "cached one");
    // A page deleted by hand: the system's error, not a new extraction.
    auto gone = read_comic_page(**loaded, 1);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("(os error 2)"), std::string::npos) << gone.error();
    // The cover is read from the archive itself, not the cache.
    EXPECT_EQ(*read_first_comic_page(dir / "c.cb7", "cb7"), "bytes of 1.jpg");
}

// Hostile archives stop their extraction at the bad entry: pages before it stay readable, later
// ones report the failure, no marker is written and nothing lands outside the cache folder.
TEST(ComicLoading, HostileArchivesFailCleanly) {
    test::TempDir dir;
    const std::string big(3 * 1024 * 1024, 'z');
    struct Case {
        std::string name;
        std::string format;
        std::vector<test::ComicEntry> entries;
        std::string error_part;
    };
    std::vector<Case> cases = {
        {"parent step", "cb7", pages_named({"1.jpg", "../x.txt", "2.jpg"}), "unsafe entry path escapes destination: ../x.txt"},
        {"absolute", "cb7", pages_named({"1.jpg", "/x.jpg", "2.jpg"}), "unsafe entry path escapes destination: /x.jpg"},
        {"drive", "cb7", pages_named({"1.jpg", "C:\\x.jpg", "2.jpg"}), "unsafe entry path escapes destination: C:\\x.jpg"},
        {"link", "cb7", {{"1.jpg", "one"}, {"2.jpg", "", false, false, "/etc/passwd"}, {"3.jpg", "three"}}, "link entry refused: 2.jpg"},
        {"rar parent step", "cbr", pages_named({"1.jpg", "../../x.jpg", "2.jpg"}), "unsafe entry path escapes destination: ../../x.jpg"},
        {"rar absolute", "cbr", pages_named({"1.jpg", "/tmp/x.jpg", "2.jpg"}), "unsafe entry path escapes destination: /tmp/x.jpg"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        const fs::path archive = root / ("book." + c.format);
        const fs::path cache = root / "extract" / "id";
        fs::create_directories(root);
        if (c.format == "cb7") test::write_comic_7z(archive, c.entries);
        else test::write_comic_rar(archive, c.entries);

        auto loaded = load_comic(archive, c.format, cache);
        ASSERT_TRUE(loaded) << loaded.error();
        const comic::Comic& book = **loaded;
        wait_extraction(cache);
        auto first = read_comic_page(book, 0);
        ASSERT_TRUE(first) << first.error();
        auto later = comic::read_page(book, book.pages.size() - 1, milliseconds(2000));
        ASSERT_FALSE(later);
        EXPECT_TRUE(later.error().starts_with(c.format == "cb7" ? "7z: " : "rar: ")) << later.error();
        EXPECT_NE(later.error().find(c.error_part), std::string::npos) << later.error();
        EXPECT_FALSE(fs::exists(cache / ".orvel_done"));
        EXPECT_EQ(files_below(root), (std::vector<std::string>{"book." + c.format, "extract/id/1.jpg"}));
    }
}

TEST(ComicLoading, OversizeAndTruncatedArchivesFailCleanly) {
    test::TempDir dir;
    // An entry that claims more than a page may hold is refused by its declared size, before
    // anything of it is written.
    {
        std::vector<test::ComicEntry> claims = pages_named({"1.jpg", "big.jpg", "3.jpg"});
        claims[1].declared_size = 1ull << 40;
        test::write_comic_rar(dir / "big.cbr", claims);
        const fs::path cache = dir / "cache-big";
        auto loaded = load_comic(dir / "big.cbr", "cbr", cache);
        ASSERT_TRUE(loaded) << loaded.error();
        wait_extraction(cache);
        EXPECT_TRUE(read_comic_page(**loaded, 0));
        const auto& names = (*loaded)->pages;
        const auto at = static_cast<std::uint64_t>(std::find(names.begin(), names.end(), "big.jpg") - names.begin());
        auto big = comic::read_page(**loaded, at, milliseconds(2000));
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error(), "rar: entry too large: big.jpg");
        EXPECT_FALSE(fs::exists(cache / "big.jpg"));
        EXPECT_FALSE(fs::exists(cache / ".orvel_done"));
    }
    std::vector<test::ComicEntry> entries = pages_named({"1.jpg", "2.jpg", "3.jpg"});
    entries[2].data.assign(200000, 'q');
    for (const std::string format : {"cb7", "cbr"}) {
        SCOPED_TRACE(format);
        const fs::path whole = dir / ("whole." + format);
        const fs::path cut = dir / ("cut." + format);
        if (format == "cb7") test::write_comic_7z(whole, entries, "store");
        else test::write_comic_rar(whole, entries);
        std::string bytes = test::read_file(whole);
        const fs::path cache = dir / ("cache-" + format);
        if (format == "cbr") {
            // RAR is read front to back: a cut in the last entry's data leaves the listing whole.
            test::write_file(cut, bytes.substr(0, bytes.size() - 100000));
            auto loaded = load_comic(cut, format, cache);
            if (!loaded) {
                EXPECT_TRUE(loaded.error().starts_with("rar: ")) << loaded.error();
                continue;
            }
            wait_extraction(cache);
            auto last = comic::read_page(**loaded, 2, milliseconds(2000));
            ASSERT_FALSE(last);
            EXPECT_TRUE(last.error().starts_with("rar: ")) << last.error();
            EXPECT_FALSE(fs::exists(cache / ".orvel_done"));
            EXPECT_FALSE(fs::exists(cache / "3.jpg"));
        } else {
            // 7z keeps its file list at the end: a cut archive does not even list.
            test::write_file(cut, bytes.substr(0, bytes.size() / 2));
            auto loaded = load_comic(cut, format, cache);
            ASSERT_FALSE(loaded);
            EXPECT_TRUE(loaded.error().starts_with("7z: ")) << loaded.error();
            EXPECT_FALSE(fs::exists(cache));
        }
    }
}

// Readers ask for pages while the extraction runs; the job is shared, every waiter is woken.
TEST(ComicLoading, WaitersShareOneExtraction) {
    test::TempDir dir;
    std::vector<test::ComicEntry> entries;
    for (int i = 0; i < 40; ++i) entries.push_back({std::to_string(i) + ".jpg", std::string(20000, static_cast<char>('a' + i % 26))});
    test::write_comic_7z(dir / "c.cb7", entries);
    const fs::path cache = dir / "cache";

    auto a = load_comic(dir / "c.cb7", "cb7", cache);
    auto b = load_comic(dir / "c.cb7", "cb7", cache);
    ASSERT_TRUE(a && b);
    if ((*a)->job && (*b)->job) {
        EXPECT_EQ((*a)->job, (*b)->job);
    }

    std::vector<std::future<std::expected<std::string, std::string>>> readers;
    for (int i = 39; i >= 0; i -= 3)
        readers.push_back(std::async(std::launch::async, [&, i] { return read_comic_page(i % 2 ? **a : **b, i); }));
    int i = 39;
    for (auto& r : readers) {
        auto got = r.get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, std::string(20000, static_cast<char>('a' + i % 26)));
        i -= 3;
    }
    wait_extraction(cache);
    EXPECT_TRUE(fs::exists(cache / ".orvel_done"));
}

TEST(ComicLoading, FailedExtractionWakesEveryWaiter) {
    // A job driven by hand: three readers wait, the job fails, all three are woken with its text
    // (one left asleep would end "timed out" after its minute). How soon they wake is measured
    // in bench/waits.cpp.
    comic::Comic book;
    book.kind = comic::ComicKind::Extracted;
    book.pages = {"1.jpg", "2.jpg", "3.jpg"};
    test::TempDir dir;
    book.cache = dir.path();
    book.job = std::make_shared<comic::ExtractJob>();
    test::write_file(dir / "1.jpg", "one");

    std::vector<std::future<std::expected<std::string, std::string>>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::async(std::launch::async, [&, i] { return comic::read_page(book, i, milliseconds(60000)); }));
    std::this_thread::sleep_for(milliseconds(50));
    comic::publish_page(*book.job, "1.jpg");
    EXPECT_EQ(*readers[0].get(), "one");
    {
        std::lock_guard lock(book.job->mutex);
        book.job->finished = true;
        book.job->failure_text = "7z: damaged archive";
    }
    book.job->changed.notify_all();
    EXPECT_EQ(readers[1].get().error(), "7z: damaged archive");
    EXPECT_EQ(readers[2].get().error(), "7z: damaged archive");

    // A page the finished job never wrote, and a wait that reaches its limit.
    book.job->failure_text.reset();
    EXPECT_EQ(comic::read_page(book, 2, milliseconds(10)).error(), "page missing from archive");
    book.job = std::make_shared<comic::ExtractJob>();
    EXPECT_EQ(comic::read_page(book, 2, milliseconds(30)).error(), "timed out waiting for extraction");
}

// The extraction thread's own failure (an archive that vanished after listing) is recorded,
// wakes readers, and drops the table entry so that the next load starts afresh.
TEST(ComicLoading, ExtractionFailureEndsTheJob) {
    test::TempDir dir;
    test::write_comic_7z(dir / "c.cb7", pages_named({"1.jpg"}));
    const fs::path cache = dir / "cache";
    auto job = std::make_shared<comic::ExtractJob>();
    comic::extract_comic_archive(dir / "missing.cb7", "cb7", cache, job);
    EXPECT_TRUE(job->finished);
    ASSERT_TRUE(job->failure_text);
    EXPECT_TRUE(job->failure_text->starts_with("7z: ")) << *job->failure_text;
    EXPECT_FALSE(fs::exists(cache / ".orvel_done"));
    EXPECT_FALSE(comic::extraction_running(cache));

    comic::extract_comic_archive(dir / "c.cb7", "cb7", cache, job = std::make_shared<comic::ExtractJob>());
    EXPECT_TRUE(job->finished);
    EXPECT_FALSE(job->failure_text);
    EXPECT_TRUE(job->done_pages.contains("1.jpg"));
    EXPECT_TRUE(fs::exists(cache / ".orvel_done"));
}

// The archive library asks for gigabytes on crafted headers and ends the process it runs in
// when an allocation fails: every reading of a RAR or 7z comic (list, first page, extraction)
// is refused with the archive's own kind of failure, and this process carries on.
TEST(ComicLoading, ArchivesThatWouldEndTheReaderAreRefused) {
    test::TempDir dir;
    const fs::path crafted = dir / "crafted.cbr";
    fs::copy_file(fs::path(ORVEL_SOURCE_DIR) / "tests" / "fixtures" / "rar" / "rar5_huge_link_target.rar", crafted);
    struct Case {
        const char* what;
        std::function<std::optional<std::string>()> failure;
    } cases[] = {
        {"page list", [&] { auto r = comic::list_comic_pages(crafted, "cbr"); return r ? std::nullopt : std::optional(r.error()); }},
        {"first page", [&] { auto r = read_first_comic_page(crafted, "cbr"); return r ? std::nullopt : std::optional(r.error()); }},
        {"load", [&] { auto r = load_comic(crafted, "cbr", dir / "cache"); return r ? std::nullopt : std::optional(r.error()); }},
        {"extraction",
         [&] {
             auto job = std::make_shared<comic::ExtractJob>();
             comic::extract_comic_archive(crafted, "cbr", dir / "cache", job);
             return job->failure_text;
         }},
        {"a library exit()",
         [&] {
             auto r = comic::run_archive_child(
                 crafted, comic::ArchiveKind::Rar,
                 [](comic::ArchiveReader&, const comic::RecordSink&) -> std::expected<void, std::string> { std::exit(1); },
                 [](char, std::string_view) {});
             return r ? std::nullopt : std::optional(r.error());
         }},
    };
    for (const auto& c : cases) {
        const auto failure = c.failure();
        ASSERT_TRUE(failure) << c.what;
        EXPECT_TRUE(failure->starts_with("rar: ")) << c.what << ": " << *failure;
    }
    EXPECT_FALSE(fs::exists(dir / "cache" / ".orvel_done"));
}

TEST(ComicLoading, SafeEntryPaths) {
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"a.jpg", true},   {"./a.jpg", true},   {"a/./b.jpg", true}, {"a..b.jpg", true},  {"..a/b.jpg", true},
        {"../a.jpg", false}, {"a/../b.jpg", false}, {"a\\..\\b.jpg", false}, {"/a.jpg", false}, {"\\a.jpg", false},
        {"//server/a.jpg", false}, {"c:a.jpg", false}, {"Z:/a.jpg", false}, {"..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(comic::is_safe_entry_path(c.name), c.safe) << c.name;
}
