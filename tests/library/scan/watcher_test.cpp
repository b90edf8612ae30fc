/*
 * Follows a file change from the raw notice to the library folders it touches. filter_watch_event
 * drops paths that do not matter and sends the rest as one batch into a PathBatchChannel,
 * collect_burst joins batches until a quiet period passes, and affected_folders maps paths to
 * folders. Burst timing is tested on a scripted clock, so those tests do not sleep. The DirWatcher
 * tests use the real file system and therefore wait with time limits.
 */
#include "library/scan/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace orvel::library::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The match must end at a separator, which is why "Books2" and "bookshelf" fail although the text
// begins the same. Both kinds of slash count as separators, a trailing slash on the folder changes
// nothing, a folder contains itself, and an empty folder contains nothing.
TEST(PathIsUnder, Cases) {
    struct Case {
        const char* path;
        const char* folder;
        bool under;
    } cases[] = {
        {"C:\\Books\\a.epub", "C:\\Books", true},
        {"C:\\Books2\\a.epub", "C:\\Books", false},
        {"C:\\Books\\sub\\a.epub", "C:\\Books", true},
        {"d:\\BOOKS\\x.epub", "D:\\Books", false},  // letter case matters
        {"/lib/Books/a.epub", "/lib/books", false},
        {"/lib/books", "/lib/books", true},
        {"/lib/books/a.epub", "/lib/books/", true},
        {"/lib/bookshelf/a.epub", "/lib/books", false},
        {"/lib", "/lib/books", false},
        {"/x/a", "", false},
        {"/ΣΟΦΙΑ/a.epub", "/σοφια", false},
        {"/σοφια/a.epub", "/σοφια", true},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

// Builds a notice whose leading flag is false and whose text is empty. The test that needs them
// set writes out the whole notice itself.
platform::ChangeNotice notice(platform::ChangeKind kind, std::vector<fs::path> paths, fs::path root = {}) {
    return {false, {}, kind, std::move(paths), std::move(root)};
}

TEST(FilterWatchEvent, DropsWhatCanNeverMatter) {
    using K = platform::ChangeKind;
    // The flag alone causes the drop: the same kind and path pass in the loop below, where the
    // flag is false.
    EXPECT_TRUE(filter_paths({true, "boom", K::Other, {"/lib/a.epub"}, "/lib"}).empty());
    EXPECT_TRUE(filter_paths(notice(K::Access, {"/lib/a.epub"}, "/lib")).empty());
    // ".part" counts only at the end of the name, so "b.part.epub" stays. A name with a leading
    // dot drops the path at any depth below the root, with either slash.
    EXPECT_EQ(filter_paths(notice(K::Create, {"/lib/a.epub.part", "/lib/a.epub", "/lib/.git/index", "/lib/sub/.x.epub",
                                              "C:\\Lib\\.git\\index", "/lib/b.part.epub"},
                                  "/lib")),
              (PathBatch{"/lib/a.epub", "/lib/b.part.epub"}));
    for (auto k : {K::Any, K::Modify, K::Remove, K::Other})
        EXPECT_EQ(filter_paths(notice(k, {"/lib/a.epub"}, "/lib")).size(), 1u);
}

TEST(FilterWatchEvent, LibraryUnderHiddenFolderIsStillFollowed) {
    // Only the part below the root is checked for hidden names. The root's own ".local" is
    // ignored, while ".cache" beneath it still drops its path.
    auto kept = filter_paths(notice(platform::ChangeKind::Create,
                                    {"/home/u/.local/share/books/a.epub", "/home/u/.local/share/books/.cache/x"},
                                    "/home/u/.local/share/books"));
    EXPECT_EQ(kept, (PathBatch{"/home/u/.local/share/books/a.epub"}));
}

TEST(FilterWatchEvent, SendsOneBatchPerNotificationAndNothingWhenEmpty) {
    // The first notice filters down to nothing and must not queue an empty batch, so the first
    // receive already yields the second notice's paths. A limit of 0ns is enough because sending
    // has finished by then.
    PathBatchChannel ch;
    filter_watch_event(notice(platform::ChangeKind::Create, {"/lib/a.epub.part"}, "/lib"), ch);
    filter_watch_event(notice(platform::ChangeKind::Create, {"/lib/a.epub", "/lib/b.epub"}, "/lib"), ch);
    PathBatch b;
    ASSERT_EQ(ch.recv_for(0ns, b), RecvStatus::Batch);
    EXPECT_EQ(b, (PathBatch{"/lib/a.epub", "/lib/b.epub"}));
    EXPECT_EQ(ch.recv_for(0ns, b), RecvStatus::Timeout);
    ch.close();
    EXPECT_EQ(ch.recv(b), RecvStatus::Closed);
}

// Batches scripted on a fake monotonic clock.
class ScriptedSource : public BatchSource {
public:
    // A batch and the moment it arrives on the fake clock.
    struct Item {
        std::chrono::nanoseconds at;
        PathBatch batch;
    };
    explicit ScriptedSource(std::vector<Item> items) : items_(std::move(items)) {}
    // Jumps the clock to the arrival time. The max keeps it from running backwards when a batch
    // was already due.
    RecvStatus recv(PathBatch& out) override {
        if (next_ == items_.size()) return RecvStatus::Closed;
        now = std::max(now, items_[next_].at);
        out = items_[next_++].batch;
        return RecvStatus::Batch;
    }
    // A batch due exactly at the limit is still delivered; otherwise the clock moves on by the
    // whole limit. A finished script gives Timeout here and Closed only from recv, so the last
    // burst ends with a quiet period like the others.
    RecvStatus recv_for(std::chrono::nanoseconds limit, PathBatch& out) override {
        if (next_ < items_.size() && items_[next_].at <= now + limit) return recv(out);
        now += limit;
        return RecvStatus::Timeout;
    }
    std::chrono::nanoseconds now{0};

private:
    std::vector<Item> items_;
    std::size_t next_ = 0;
};

TEST(CollectBurst, EndsOneQuietPeriodAfterTheLastBatch) {
    // The gaps up to "e" are 1000, 1400 and 1400 ms. "f" comes 2200 ms after "e", so the first
    // burst ends at 3800 + 1500 = 5300 ms. The second starts at 6000 and ends at 7500 ms.
    ScriptedSource src({{0ms, {"a"}}, {1000ms, {"b"}}, {2400ms, {"c", "d"}}, {3800ms, {"e"}}, {6000ms, {"f"}}});
    auto first = collect_burst(src);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (PathBatch{"a", "b", "c", "d", "e"}));  // every gap is at most 1.5 s
    EXPECT_EQ(src.now, 5300ms);
    auto second = collect_burst(src);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (PathBatch{"f"}));
    EXPECT_EQ(src.now, 7500ms);
    EXPECT_FALSE(collect_burst(src));
}

TEST(CollectBurst, GapJustOverTheQuietPeriodSplitsTheBurst) {
    // One nanosecond less would join the two batches, since a batch arriving right at the limit
    // still belongs to the burst.
    ScriptedSource src({{0ms, {"a"}}, {1500ms + 1ns, {"b"}}});
    EXPECT_EQ(*collect_burst(src), (PathBatch{"a"}));
    EXPECT_EQ(*collect_burst(src), (PathBatch{"b"}));
}

TEST(AffectedFolders, NestedFoldersAreEachMarkedOnce) {
    // The first path lies under both nested folders and marks both. The second differs in letter
    // case from "/d/Books" and marks nothing.
    std::vector<std::string> folders{"/d/Books", "/d/Books/Comics", "/d/Other"};
    EXPECT_EQ(affected_folders(folders, {"/d/Books/Comics/x.cbz", "/d/books/y.epub"}),
              (std::vector<std::string>{"/d/Books", "/d/Books/Comics"}));
    EXPECT_TRUE(affected_folders(folders, {"/d/Books2/x.epub", "/e/z.epub"}).empty());
}

// Collects what a real watcher reports, for the tests below.
struct Collector {
    // Guards notices, since the callback may run on another thread than the test. Code that reads
    // notices directly must hold it too.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<platform::ChangeNotice> notices;
    void operator()(const platform::ChangeNotice& n) {
        std::lock_guard lock(mu);
        notices.push_back(n);
        cv.notify_all();
    }
    // Searches all notices gathered so far before it waits, so a change reported before the call
    // is found as well. Each check therefore needs a path not used earlier in the test.
    bool wait_for_path(const fs::path& p, std::chrono::milliseconds limit = 2000ms) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] {
            for (const auto& n : notices)
                for (const auto& q : n.paths)
                    if (q == p) return true;
            return false;
        });
    }
};

TEST(DirWatcher, ReportsChangesInNewFoldersAndStopsWhenUnwatched) {
    test::TempDir dir;
    fs::path root = dir.path() / "lib";
    fs::create_directories(root / "old");
    Collector got;
    // The callback holds a reference to got, so got is declared before w and outlives it.
    auto w = platform::create_dir_watcher([&](const platform::ChangeNotice& n) { got(n); });
    EXPECT_THROW(w->watch_recursive(dir.path() / "missing"), Failure);
    w->watch_recursive(root);

    // "old" existed before the watch began, which shows that subfolders already present are
    // covered.
    test::write_file(root / "old" / "a.epub", "x");
    EXPECT_TRUE(got.wait_for_path(root / "old" / "a.epub"));

    fs::create_directories(root / "new");
    EXPECT_TRUE(got.wait_for_path(root / "new"));
    // The new folder is watched by the time its creation is reported.
    test::write_file(root / "new" / "b.epub", "x");
    EXPECT_TRUE(got.wait_for_path(root / "new" / "b.epub"));
    {
        std::lock_guard lock(got.mu);
        for (const auto& n : got.notices) EXPECT_EQ(n.root, root);
    }

    w->unwatch(root);
    EXPECT_THROW(w->unwatch(root), Failure);
    EXPECT_TRUE(w->watched().empty());
    test::write_file(root / "old" / "c.epub", "x");
    // Passing means waiting out the whole limit, so it is shorter than the default.
    EXPECT_FALSE(got.wait_for_path(root / "old" / "c.epub", 100ms));
}

TEST(DirWatcher, FinishedDownloadPassesTheFilterUnderAHiddenParent) {
    test::TempDir dir;
    fs::path root = dir.path() / ".local" / "books";
    fs::create_directories(root);
    PathBatchChannel ch;
    // Joins the real watcher to the filter and the channel. The channel is declared first because
    // the callback refers to it until w is destroyed.
    auto w = platform::create_dir_watcher([&](const platform::ChangeNotice& n) { filter_watch_event(n, ch); });
    w->watch_recursive(root);
    test::write_file(root / "book.epub.part", "x");
    fs::rename(root / "book.epub.part", root / "book.epub");
    // Replaces the default quiet period with 100 ms to keep the test short.
    auto burst = collect_burst(ch, 100ms);
    ASSERT_TRUE(burst);
    std::string want = (root / "book.epub").string();
    // Looks for the final name instead of comparing the whole burst, because the number of notices
    // for one rename can differ between platforms.
    EXPECT_NE(std::find(burst->begin(), burst->end(), want), burst->end());
    for (const auto& p : *burst) EXPECT_FALSE(p.ends_with(".part")) << p;
}

}  // namespace
}  // namespace orvel::library::scan
