/*
 * Runs library scans over real files in a temporary folder and compares the counters in ScanResult
 * with the rows found in the database afterwards. A typical test writes files, calls
 * add_library_folder to register and scan, changes the disk or the rows, and scans again with
 * scan_folder. A replacement lister in ScanOptions lets a test make a listing fail or write to the
 * database in the middle of a walk. Much of this guards one distinction: a file that has vanished
 * loses its row and bookmarks, while one that merely could not be seen keeps them.
 */
#include "library/scan/scan.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "app/events.h"
#include "library/folders.h"
#include "core/identity.h"
#include "core/schema.h"
#include "library/scan/watcher.h"
#include "support/catalogue.h"
#include "support/test_support.h"

namespace orvel::library::scan {
namespace {

namespace fs = std::filesystem;
using test::book_rows;
using test::count;

// Members are built in the order declared: core refers into tc, and lib is made from dir, so
// neither pair may be swapped. GoogleTest makes a new fixture for each test, so no rows or files
// carry over.
class ScanTest : public ::testing::Test {
protected:
    test::TestCore tc;
    core::Core& core = *tc.core;
    test::TempDir dir;
    fs::path lib = dir / "lib";
    std::string lib_text() const { return lib.string(); }
};

TEST_F(ScanTest, NewChangedUnchangedRenamedAndRemovedFiles) {
    test::write_file(lib / "Alpha.epub", "a");
    test::write_file(lib / "sub" / "Novel v2.txt", "b");
    test::write_file(lib / "Comic 3.cbz", "c");
    // A .doc file is not catalogued, so four files give three books.
    test::write_file(lib / "notes.doc", "d");
    ScanResult r = add_library_folder(core, lib_text());
    EXPECT_EQ(r.added, 3u);
    EXPECT_EQ(r.removed, 0u);
    EXPECT_EQ(r.total, 3);
    EXPECT_EQ(r.changed, 3u);
    auto rows = book_rows(core);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[(lib / "sub" / "Novel v2.txt").string()].title, "Novel v2");
    EXPECT_EQ(rows[(lib / "Alpha.epub").string()].folder, lib_text());

    // Nothing changed: nothing is read or written.
    r = scan_folder(core, lib_text());
    EXPECT_EQ(r.added + r.removed + r.changed, 0u);
    EXPECT_EQ(r.total, 3);

    // A changed size is read again and keeps the row's id; a renamed file is a new book.
    std::string alpha_id = rows[(lib / "Alpha.epub").string()].id;
    // The size goes from 1 to 6 bytes, so the change shows even if the modification time is too
    // coarse to differ.
    test::write_file(lib / "Alpha.epub", "longer");
    fs::rename(lib / "Comic 3.cbz", lib / "Comic 4.cbz");
    r = scan_folder(core, lib_text());
    EXPECT_EQ(r.added, 1u);
    EXPECT_EQ(r.removed, 1u);
    // Changed sums up all three effects: Alpha read again, Comic 4 added and Comic 3 removed.
    EXPECT_EQ(r.changed, 3u);
    rows = book_rows(core);
    EXPECT_EQ(rows[(lib / "Alpha.epub").string()].id, alpha_id);
    EXPECT_EQ(rows[(lib / "Alpha.epub").string()].size, 6);
    EXPECT_TRUE(rows.contains((lib / "Comic 4.cbz").string()));
    EXPECT_FALSE(rows.contains((lib / "Comic 3.cbz").string()));

    // A name turned hidden and a symbolic link are not books.
    fs::rename(lib / "sub", lib / ".sub");
    fs::create_symlink(lib / "Alpha.epub", lib / "link.epub");
    r = scan_folder(core, lib_text());
    // Only the novel in the renamed folder goes. Alpha and Comic 4 remain, and the link adds no
    // third book.
    EXPECT_EQ(r.removed, 1u);
    EXPECT_EQ(r.total, 2);
}

// More files than the smallest write batch: rows are written while the rest are still being
// read, and every file must end up written exactly once.
TEST_F(ScanTest, LargeFolderIsWrittenWholeAcrossBatches) {
    constexpr std::size_t k_files = 700;
    for (std::size_t i = 0; i < k_files; ++i)
        test::write_file(lib / ("part " + std::to_string(i % 7)) / ("Story " + std::to_string(i) + ".txt"), "x");
    ScanResult r = add_library_folder(core, lib_text());
    EXPECT_EQ(r.added, k_files);
    EXPECT_EQ(r.changed, k_files);
    EXPECT_EQ(r.total, static_cast<std::int64_t>(k_files));
    auto rows = book_rows(core);
    ASSERT_EQ(rows.size(), k_files);
    std::set<std::string> ids;
    for (const auto& [path, row] : rows) ids.insert(row.id);
    // As many different ids as rows means that no two files were given the same one, whichever
    // batch they were written in.
    EXPECT_EQ(ids.size(), k_files);
    // Story 10 is in part 3 because 10 % 7 is 3.
    EXPECT_EQ(rows[(lib / "part 3" / "Story 10.txt").string()].title, "Story 10");

    r = scan_folder(core, lib_text());
    EXPECT_EQ(r.added + r.removed + r.changed, 0u);
    EXPECT_EQ(r.total, static_cast<std::int64_t>(k_files));
}

// The scan's commit leaves its rows in the log; the upkeep queued after it copies them into the
// database file, brings the statistics up to date and leaves the connection as it was.
TEST_F(ScanTest, UpkeepAfterTheScanCheckpointsAndAnalyses) {
    // A database file of its own, because the test measures the file's size. It lies beside lib
    // and not in it, so the scan does not meet it.
    auto on_file = std::make_shared<core::Core>(core.folders(), core::open_library_db(dir / "library.db"));
    // Both settings are noted before the scan, to be compared once the upkeep has finished with
    // the same connection.
    const std::int64_t autocheckpoint = count(*on_file, "PRAGMA wal_autocheckpoint");
    const std::int64_t cache_size = count(*on_file, "PRAGMA cache_size");
    for (int i = 0; i < 120; ++i) test::write_file(lib / ("Story " + std::to_string(i) + ".txt"), "x");
    ScanResult r = add_library_folder(*on_file, lib_text());
    EXPECT_EQ(r.added, 120u);
    EXPECT_EQ(count(*on_file, "SELECT count(*) FROM books"), 120);  // visible before the upkeep
    // Checked with ASSERT because waiting on a handle without a queued job behind it is not
    // allowed.
    ASSERT_TRUE(r.upkeep.valid());
    r.upkeep.wait();
    // SQLite keeps the results of ANALYZE in sqlite_stat1, so rows for books show that it ran.
    EXPECT_GT(count(*on_file, "SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'books'"), 0);
    // Pages still waiting in the log count in page_count but may not be in the file yet. The two
    // sizes agree once the log has been copied over.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "library.db")),
              count(*on_file, "PRAGMA page_count") * count(*on_file, "PRAGMA page_size"));
    EXPECT_EQ(count(*on_file, "PRAGMA wal_autocheckpoint"), autocheckpoint);
    EXPECT_EQ(count(*on_file, "PRAGMA cache_size"), cache_size);

    // A scan that changes nothing queues nothing.
    EXPECT_FALSE(add_library_folder(*on_file, lib_text()).upkeep.valid());
}

// The files are read and written while the walk goes on; a walk that breaks off after many of
// them fails the scan, and what was already written goes back with the transaction.
TEST_F(ScanTest, WalkThatBreaksOffLateFailsTheScanAndWritesNothing) {
    test::write_file(lib / "kept.epub", "k");
    // This scan commits, so its row must outlast the failing one below.
    add_library_folder(core, lib_text());
    // Each of the seven folders gets 100 files, so 600 lie outside the folder that breaks off.
    for (std::size_t i = 0; i < 700; ++i)
        test::write_file(lib / ("part " + std::to_string(i % 7)) / ("Story " + std::to_string(i) + ".txt"), "x");
    ScanOptions opt;
    opt.lister = [&](const fs::path& d, std::vector<DirEntry>& out) -> std::error_code {
        // Throwing is what ends the scan. A lister that returns an error code is tolerated
        // instead, as the test of unreadable entries shows.
        if (d == lib / "part 6") throw Failure("listing broke off");
        auto ec = list_dir(d, out);
        // The broken folder comes last, after the others' files are queued.
        std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
        return ec;
    };
    try {
        scan_folder(core, lib_text(), opt);
        FAIL();
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()), "listing broke off");
    }
    auto rows = book_rows(core);
    // Only the row from the earlier commit is left, so none of the batches written before the
    // failure stayed.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.contains((lib / "kept.epub").string()));
    // The next scan writes them all.
    EXPECT_EQ(scan_folder(core, lib_text()).added, 700u);
}

TEST_F(ScanTest, MissingFolderFailsAndRemovesNothing) {
    test::write_file(lib / "a.epub", "a");
    add_library_folder(core, lib_text());
    // A missing library folder may be a drive that is not mounted, so it must not be read as every
    // book having been deleted.
    fs::remove_all(lib);
    try {
        scan_folder(core, lib_text());
        FAIL();
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()), "folder not found: " + lib_text());
    }
    EXPECT_EQ(book_rows(core).size(), 1u);
    // Scanning all folders does not pass the failure on: it reports no changes and still counts
    // the one book.
    ScanResult r = rescan_all_folders(core);
    EXPECT_EQ(r.added + r.removed + r.changed, 0u);
    EXPECT_EQ(r.total, 1);
    // A folder that does not exist cannot be added in the first place.
    EXPECT_THROW(add_library_folder(core, (dir / "nope").string()), Failure);
}

TEST_F(ScanTest, UnreadableEntriesCountAsSeenAndKeepWhatIsKeyedToThem) {
    test::write_file(lib / "a.epub", "a");
    test::write_file(lib / "locked" / "b.epub", "b");
    add_library_folder(core, lib_text());
    std::string b_id = book_rows(core)[(lib / "locked" / "b.epub").string()].id;
    // The bookmark hangs on the book's id, so it reveals a row that was deleted and made again,
    // which a count of books would miss.
    test::exec(core, "INSERT INTO bookmarks (book_id, position, label, created_at) VALUES ('" + b_id + "', 'c:0:0', 'x', 1)");

    // The listing of a subfolder fails; then the listing of the library folder itself fails.
    for (fs::path bad : {lib / "locked", lib}) {
        ScanOptions opt;
        opt.lister = [&](const fs::path& d, std::vector<DirEntry>& out) -> std::error_code {
            // An error code means that the contents are unknown. Books below that folder must then
            // be kept, and when the library folder itself fails that covers both of them.
            if (d == bad) return std::make_error_code(std::errc::permission_denied);
            return list_dir(d, out);
        };
        ScanResult r = scan_folder(core, lib_text(), opt);
        EXPECT_EQ(r.removed, 0u) << bad;
        EXPECT_EQ(book_rows(core).size(), 2u) << bad;
        EXPECT_EQ(count(core, "SELECT COUNT(*) FROM bookmarks"), 1) << bad;
    }
    // An entry whose metadata cannot be read counts as seen too.
    ScanOptions opt;
    // Here the name is listed but the entry is marked as one whose size and time could not be
    // read.
    opt.lister = [&](const fs::path& d, std::vector<DirEntry>& out) -> std::error_code {
        auto ec = list_dir(d, out);
        for (auto& e : out)
            if (e.path.filename() == "b.epub") e.stat_ok = false;
        return ec;
    };
    EXPECT_EQ(scan_folder(core, lib_text(), opt).removed, 0u);
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM bookmarks"), 1);
    // Once readable and gone, it goes.
    fs::remove_all(lib / "locked");
    // The listing now succeeds and the file is really absent, so the row goes and takes its
    // bookmark along.
    EXPECT_EQ(scan_folder(core, lib_text()).removed, 1u);
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM bookmarks"), 0);
}

TEST_F(ScanTest, RowWrittenDuringTheWalkIsNotTakenForAVanishedFile) {
    test::write_file(lib / "a.epub", "a");
    add_library_folder(core, lib_text());
    // No file is ever written at this path, so the walk cannot find it. The row survives only
    // because it appeared after the scan had begun.
    std::string late = (lib / "late.epub").string();
    ScanOptions opt;
    opt.lister = [&](const fs::path& d, std::vector<DirEntry>& out) -> std::error_code {
        // Another scan or an import catalogues a file while this walk runs.
        if (d == lib)
            test::insert_book(core, {.id = "00000000000000aa", .path = late, .title = "Late", .folder = lib_text()});
        return list_dir(d, out);
    };
    scan_folder(core, lib_text(), opt);
    EXPECT_TRUE(book_rows(core).contains(late));
}

// A file belongs to the innermost registered folder above it, and its row must keep its id when
// the owner changes, because bookmarks depend on that id.
TEST_F(ScanTest, NestedFoldersOwnTheirFilesAndRemovingTheOuterKeepsThem) {
    fs::path inner = lib / "Comics";
    test::write_file(lib / "a.epub", "a");
    test::write_file(inner / "b.cbz", "b");
    add_library_folder(core, lib_text());
    EXPECT_EQ(book_rows(core)[(inner / "b.cbz").string()].folder, lib_text());
    std::string b_id = book_rows(core)[(inner / "b.cbz").string()].id;
    test::exec(core, "INSERT INTO bookmarks (book_id, position, label, created_at) VALUES ('" + b_id + "', 'i:1', 'x', 1)");

    // The inner folder takes its files over without losing them.
    ScanResult r = add_library_folder(core, inner.string());
    // The file already has a row, so the inner scan changes its folder and adds nothing.
    EXPECT_EQ(r.added, 0u);
    EXPECT_EQ(book_rows(core)[(inner / "b.cbz").string()].folder, inner.string());
    EXPECT_EQ(book_rows(core)[(inner / "b.cbz").string()].id, b_id);

    // Scanning the outer folder leaves them with the inner one.
    r = scan_folder(core, lib_text());
    // Without this the two folders would take the file from each other on each scan and report
    // changes for ever.
    EXPECT_EQ(r.added + r.removed + r.changed, 0u);
    EXPECT_EQ(book_rows(core)[(inner / "b.cbz").string()].folder, inner.string());

    core.with_db([&](core::Database& db) { library::remove_library_folder(db, lib_text()); });
    auto rows = book_rows(core);
    // a.epub leaves with the outer folder, while b.cbz belongs to the inner one and stays with its
    // bookmark.
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.contains((inner / "b.cbz").string()));
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM bookmarks"), 1);
}

TEST_F(ScanTest, RemovingTheInnerFolderHandsItsBooksToTheOuter) {
    fs::path inner = lib / "Comics";
    test::write_file(inner / "b.cbz", "b");
    add_library_folder(core, lib_text());
    add_library_folder(core, inner.string());
    core.with_db([&](core::Database& db) { library::remove_library_folder(db, inner.string()); });
    EXPECT_EQ(book_rows(core)[(inner / "b.cbz").string()].folder, lib_text());
    // The handover is complete when the inner folder is removed, so the next scan of the outer one
    // has nothing left to correct.
    EXPECT_EQ(scan_folder(core, lib_text()).changed, 0u);
}

TEST_F(ScanTest, StaleOuterRowUnderAnInnerFolderIsRemovedByTheInnerScan) {
    fs::path inner = lib / "Comics";
    test::write_file(inner / "b.cbz", "b");
    add_library_folder(core, lib_text());
    // Registers without scanning, so the row still names the outer folder although the file now
    // falls under the inner one.
    core.with_db([&](core::Database& db) { register_library_folder(db, inner.string()); });
    fs::remove(inner / "b.cbz");
    EXPECT_EQ(scan_folder(core, lib_text()).removed, 0u);  // the inner folder's business
    // The inner scan must look for rows by path as well as by folder, since this row still names
    // the outer one.
    EXPECT_EQ(scan_folder(core, inner.string()).removed, 1u);
    EXPECT_TRUE(book_rows(core).empty());
}

TEST_F(ScanTest, LockedMetadataHiddenRowsAndReadingStateSurviveARescan) {
    test::write_file(lib / "a.epub", "a");
    test::write_file(lib / "b.epub", "b");
    add_library_folder(core, lib_text());
    // meta_locked protects a title edited by hand; progress is reading state that a scan must not
    // reset.
    test::exec(core, "UPDATE books SET title = 'Mine', meta_locked = 1, progress = 0.5 WHERE path LIKE '%a.epub'");
    test::exec(core, "UPDATE books SET hidden = 1 WHERE path LIKE '%b.epub'");
    test::write_file(lib / "a.epub", "changed");
    test::write_file(lib / "b.epub", "changed");
    ScanResult r = scan_folder(core, lib_text());
    // Two files are on disk, but the hidden row is left out of the total.
    EXPECT_EQ(r.total, 1);
    auto rows = book_rows(core);
    EXPECT_EQ(rows[(lib / "a.epub").string()].title, "Mine");
    // The lock covers the title only: the size still follows the file, 7 bytes for "changed", so
    // the next scan does not see a difference again.
    EXPECT_EQ(rows[(lib / "a.epub").string()].size, 7);
    EXPECT_EQ(rows[(lib / "b.epub").string()].hidden, 1);
    EXPECT_EQ(count(core, "SELECT COUNT(*) FROM books WHERE progress = 0.5"), 1);
}

TEST_F(ScanTest, TakenIdsGetTheNextSuffixAndStaleOnesAreTakenOver) {
    test::write_file(dir / "other.epub", "o");
    test::write_file(lib / "new.epub", "n");
    test::write_file(lib / "second.epub", "s");
    std::string new_path = (lib / "new.epub").string();
    std::string second_path = (lib / "second.epub").string();
    // The id derived from new.epub's path already belongs to other.epub, which exists. That row
    // must keep it, so the new book's id is derived from the path with "#1" added.
    test::insert_book(
        core, {.id = core::book_id_for_path(new_path), .path = (dir / "other.epub").string(), .title = "Other"});
    // Here the id's holder points to gone.epub, which was never written. The row is stale, so
    // second.epub takes it over with the id.
    test::insert_book(
        core, {.id = core::book_id_for_path(second_path), .path = (dir / "gone.epub").string(), .title = "Gone"});
    ScanResult r = add_library_folder(core, lib_text());
    EXPECT_EQ(r.added, 1u);  // the stale row is taken over, not added
    auto rows = book_rows(core);
    EXPECT_EQ(rows[new_path].id, core::book_id_for_path(new_path + "#1"));
    EXPECT_EQ(rows[second_path].id, core::book_id_for_path(second_path));
    EXPECT_FALSE(rows.contains((dir / "gone.epub").string()));
}

// Needs a file system that tells upper from lower case; elsewhere each pair of names would be one
// file or folder.
TEST_F(ScanTest, NamesDifferingOnlyInLetterCaseAreTwoBooks) {
    test::write_file(lib / "Book.epub", "upper");
    test::write_file(lib / "book.epub", "lower!");
    fs::create_directories(lib / "Sub");
    test::write_file(lib / "sub" / "x.txt", "x");
    test::write_file(lib / "Sub" / "x.txt", "xx");
    ScanResult r = add_library_folder(core, lib_text());
    EXPECT_EQ(r.added, 4u);
    auto rows = book_rows(core);
    ASSERT_EQ(rows.size(), 4u);
    const std::string upper = (lib / "Book.epub").string(), lower = (lib / "book.epub").string();
    ASSERT_TRUE(rows.contains(upper) && rows.contains(lower));
    EXPECT_NE(rows[upper].id, rows[lower].id);
    // The sizes 5 and 6 show that each row describes its own file and that the two were not mixed
    // up.
    EXPECT_EQ(rows[upper].size, 5);
    EXPECT_EQ(rows[lower].size, 6);

    // Scanning again changes nothing: no row flips to the other name.
    r = scan_folder(core, lib_text());
    EXPECT_EQ(r.changed, 0u);
    // Compares whole rows, so a swap of ids or titles between the two names would show even if the
    // counters stayed at zero.
    EXPECT_EQ(book_rows(core), rows);

    // Removing one keeps the other's row and id.
    fs::remove(lib / "book.epub");
    r = scan_folder(core, lib_text());
    EXPECT_EQ(r.removed, 1u);
    auto after = book_rows(core);
    EXPECT_FALSE(after.contains(lower));
    EXPECT_EQ(after[upper].id, rows[upper].id);
}

TEST_F(ScanTest, ChangedBookLosesItsCachesButARemovedOneKeepsItsCover) {
    test::write_file(lib / "a.cbz", "a");
    test::write_file(lib / "b.cbz", "b");
    add_library_folder(core, lib_text());
    auto rows = book_rows(core);
    std::string a = rows[(lib / "a.cbz").string()].id, b = rows[(lib / "b.cbz").string()].id;
    const auto& f = core.folders();
    for (const auto& id : {a, b}) {
        // Cover and extraction marker are planted under the book's id, as if the book had been
        // opened before.
        test::write_file(f.covers / (id + ".jpg"), "jpg");
        test::write_file(f.extract / id / ".orvel_done", "");
    }
    test::write_file(lib / "a.cbz", "changed");
    fs::remove(lib / "b.cbz");
    scan_folder(core, lib_text());
    // The new contents may have other pages, so the old cover and extracted files must not be
    // shown for them.
    EXPECT_FALSE(fs::exists(f.covers / (a + ".jpg")));
    EXPECT_FALSE(fs::exists(f.extract / a / ".orvel_done"));
    EXPECT_TRUE(fs::exists(f.covers / (b + ".jpg")));
}

TEST_F(ScanTest, GeneralArchiveThatLosesItsPagesLosesItsRow) {
    // A zip without any page image is not a book; the fixture is not even a valid archive.
    test::write_file(lib / "x.zip", "not an archive");
    EXPECT_EQ(add_library_folder(core, lib_text()).added, 0u);
    EXPECT_TRUE(book_rows(core).empty());
}

TEST_F(ScanTest, RegisteringTwiceKeepsTheFirstTime) {
    core.with_db([&](core::Database& db) {
        register_library_folder(db, "/x");
        // Sets a time that a second registration would visibly overwrite.
        db.exec("UPDATE folders SET added_at = 5");
        register_library_folder(db, "/x");
        register_library_folder(db, "/a");
        // /x comes first because it was added earlier; alphabetical order would put /a before it.
        EXPECT_EQ(list_folder_paths(db), (std::vector<std::string>{"/x", "/a"}));
    });
    EXPECT_EQ(count(core, "SELECT added_at FROM folders WHERE path = '/x'"), 5);
}

TEST_F(ScanTest, WatchPassRescansOnlyTheAffectedFoldersAndSaysWhetherAnythingChanged) {
    fs::path other = dir / "other";
    test::write_file(lib / "a.epub", "a");
    test::write_file(other / "b.epub", "b");
    add_library_folder(core, lib_text());
    add_library_folder(core, other.string());
    test::write_file(lib / "c.epub", "c");
    test::write_file(other / "d.epub", "d");
    // The path lies in neither library folder, so nothing is scanned and the two new files stay
    // unnoticed.
    EXPECT_FALSE(run_watch_pass(core, {(dir / "elsewhere" / "x.epub").string()}));
    EXPECT_TRUE(run_watch_pass(core, {(lib / "c.epub").string()}));
    auto rows = book_rows(core);
    EXPECT_TRUE(rows.contains((lib / "c.epub").string()));
    // d.epub is on disk too, but no reported path was in its folder.
    EXPECT_FALSE(rows.contains((other / "d.epub").string()));
    EXPECT_FALSE(run_watch_pass(core, {(lib / "c.epub").string()}));  // nothing new

    // The loop reports changed passes only, and ends with its source.
    class Source : public BatchSource {
    public:
        std::vector<PathBatch> batches;
        RecvStatus recv(PathBatch& out) override {
            if (batches.empty()) return RecvStatus::Closed;
            out = batches.front();
            batches.erase(batches.begin());
            return RecvStatus::Batch;
        }
        // A timeout at once says that no more paths are coming for now, so each batch is handled
        // as a pass of its own.
        RecvStatus recv_for(std::chrono::nanoseconds, PathBatch&) override { return RecvStatus::Timeout; }
    } src;
    // The same path twice: the first pass adds d.epub and calls back, the second finds nothing new
    // and stays silent, which leaves the count at 1.
    src.batches = {{(other / "d.epub").string()}, {(other / "d.epub").string()}};
    int changed = 0;
    watch_library_loop(src, core, std::chrono::nanoseconds(0), [&] { ++changed; });
    EXPECT_EQ(changed, 1);
}

TEST_F(ScanTest, StartupScanTellsTheInterfaceOnlyWhenSomethingChanged) {
    int events = 0;
    // A sink receives events of any name, so only the one under test is counted.
    int sink = app::add_event_sink([&](const std::string& name, const std::string&) {
        if (name == "library://changed") ++events;
    });
    test::write_file(lib / "a.epub", "a");
    // Only registers the folder, which leaves a.epub for the startup scan to find.
    core.with_db([&](core::Database& db) { register_library_folder(db, lib_text()); });
    // Called directly, without a thread of its own; the checks that follow rely on the scan being
    // over when it returns.
    startup_scan_thread(core);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(book_rows(core).size(), 1u);
    startup_scan_thread(core);
    EXPECT_EQ(events, 1);
    // The sink holds a reference to events, a local variable, so it has to be taken out before the
    // test returns.
    app::remove_event_sink(sink);
}

}  // namespace
}  // namespace orvel::library::scan
