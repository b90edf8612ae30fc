/*
 * Runs sync rounds on real library databases and checks how books and bookmarks from several
 * devices become one state. A round reads the visible books, fingerprints their files, and
 * compares the rows with the state stored by the last round to stamp local changes. It then merges
 * the peers' files by time and writes the result to the library and to the stored state. Since
 * every round starts from what the last one stored, the tests run rounds one after another on the
 * same device and alter its database before or during them.
 */
#include "connect/sync/merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "connect/sync/fingerprint.h"
#include "connect/sync/state_store.h"
#include "connect/sync/sync_file.h"
#include "core/schema.h"
#include "library/import_book.h"
#include "support/catalogue.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"

namespace orvel::connect::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One device: a library database file and its book files.
struct Device {
    // Declared before core, so that the core is released before the directory its database lies
    // in.
    test::TempDir dir;
    std::shared_ptr<core::Core> core;

    Device() {
        // The folders must exist before the open, which puts library.db into data.
        core::Folders f{dir / "data", dir / "local", dir / "local" / "covers", dir / "local" / "extract"};
        for (const auto& p : {f.data, f.local, f.covers, f.extract}) fs::create_directories(p);
        core = std::make_shared<core::Core>(f, core::open_library_db(f.data / "library.db"));
    }

    // A real EPUB whose content is set by its title, imported as the catalogue does.
    std::string add_epub(const std::string& file, const std::string& title) {
        // file may name subfolders, hence the creation of the parent. The title goes into the
        // metadata and both chapters, so different titles give different fingerprints.
        const fs::path p = dir / "books" / file;
        fs::create_directories(p.parent_path());
        test::EpubSpec spec;
        spec.metadata = "<dc:title>" + title + "</dc:title>";
        spec.chapter_bodies = {"<p>" + title + " one</p>", "<p>" + title + " two</p>"};
        test::write_epub(p, spec);
        return library::import_book_file(*core, p.string()).id;
    }
    // A copy of a file this or another device holds, imported under another name.
    std::string add_copy(const fs::path& source, const std::string& file) {
        // A byte copy keeps the fingerprint while the import gives the copy an id of its own: two
        // books with one content.
        const fs::path p = dir / "books" / file;
        fs::create_directories(p.parent_path());
        fs::copy_file(source, p);
        return library::import_book_file(*core, p.string()).id;
    }
    fs::path path_of(const std::string& id) {
        return test::query_row(*core, "SELECT path FROM books WHERE id = ?1", id)[0].get<std::string>();
    }
    // Writes all three columns each time, so leaving out the position clears it.
    void set_state(const std::string& id, double progress, std::optional<std::int64_t> last_opened,
                   std::optional<std::string> position = std::nullopt) {
        test::exec(*core, "UPDATE books SET progress = ?1, last_opened = ?2, position = ?3 WHERE id = ?4", progress,
                   last_opened, position, id);
    }
    void add_mark(const std::string& id, const std::string& position, const std::string& label, std::int64_t at) {
        test::exec(*core, "INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, ?3, ?4)", id,
                   position, label, at);
    }
    // [progress, position, last_opened]
    json state(const std::string& id) {
        return test::query_row(*core, "SELECT progress, position, last_opened FROM books WHERE id = ?1", id);
    }
    // [[position, label, created_at], ...] by position
    json marks(const std::string& id) {
        return test::query_rows(
            *core, "SELECT position, label, created_at FROM bookmarks WHERE book_id = ?1 ORDER BY position", id);
    }
    // Reads the file itself, past the cache, and throws if it cannot be read.
    std::string fp(const std::string& id) { return content_fingerprint(path_of(id)).value(); }
};

// What a round leaves for the checks: the books as it read them, the merged state, and the number
// of changes made to the library's books and bookmarks.
struct Round {
    std::vector<LocalBook> books;
    MergeState state;
    std::int64_t applied = 0;
};

// Steps 1 to 5 in the order and the locking phases a sync run uses them.
Round sync_round(Device& dev, std::int64_t now, const std::vector<SyncFile>& peers = {},
                 const std::function<void()>& between = {}) {
    core::Core& core = *dev.core;
    Round r;
    std::vector<CatalogueBook> rows;
    FingerprintCache cache;
    // First phase, under the database lock: only the rows and the cached fingerprints are read.
    // The files are hashed after it, so that slow reading does not keep others from the database.
    core.with_db([&](core::Database& db) {
        rows = load_visible_books(db);
        cache = load_fingerprint_cache(db);
    });
    std::vector<FingerprintInput> inputs;
    for (const auto& b : rows) inputs.push_back({b.id, b.path, b.size, b.mtime});
    auto pass = fingerprint_books(inputs, cache);
    // fps runs parallel to rows, so the index ties each fingerprint to its book. An empty one
    // means that the file could not be read, and the book sits this round out.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!pass.fps[i].empty()) r.books.push_back({rows[i].id, pass.fps[i], rows[i].state});
    core.with_db([&](core::Database& db) {
        // Stored in the second phase, outside the transaction further down, so new fingerprints
        // outlast an apply that fails.
        for (const auto& f : pass.fresh) store_fingerprint(db, f.book_id, f.size, f.mtime, f.fp);
        r.state = build_local_books(r.books, load_sync_books(db), now);
        // Has to follow build_local_books(), because it adds to the state which that call fills.
        build_local_marks(db, r.state, load_sync_marks(db), now);
    });
    // Peers are merged in the order given; on equal times the entry already held stays, so the
    // device's own go first.
    for (const auto& p : peers) merge_sync_file(r.state, p);
    // Runs while no lock is held, at the point where another user of the library could change it
    // after the read and before the apply.
    if (between) between();
    core.with_db([&](core::Database& db) {
        // Library rows and stored state change together or not at all. If only the library were
        // written, the next round would take the peers' values for local edits and stamp them
        // anew.
        core::Transaction tx(db);
        // Gets the books as read in the first phase, so that a row changed since then can be told
        // from an untouched one.
        r.applied = apply_books_and_marks(db, r.books, r.state);
        store_merged_state(db, r.state);
        tx.commit();
    });
    return r;
}

// What this device writes for the others, through the real file format.
SyncFile file_of(const Round& r, const std::string& device) {
    // Writing and parsing again makes the tests exchange only what survives the file format, not
    // the records in memory.
    SyncFile f;
    f.device = device;
    f.device_name = device;
    f.books = r.state.merged_books;
    f.marks = r.state.merged_marks;
    auto bytes = write_sync_file(f);
    EXPECT_TRUE(bytes.has_value());
    auto back = parse_sync_file(*bytes);
    EXPECT_TRUE(back.has_value()) << back.error();
    return *back;
}

// Builds a peer's file in memory, with each bookmark under the key that belongs to its fingerprint
// and position.
SyncFile peer_with(const std::string& fp, const BookRec& book, const std::vector<MarkRec>& marks = {}) {
    SyncFile f;
    f.device = "peer";
    f.books[fp] = book;
    for (const auto& m : marks) f.marks[mark_key(m.fp, m.position)] = m;
    return f;
}

// The steps share one database and build on each other, so their order matters and none can be run
// alone.
TEST(SyncMerge, StampingFollowsLocalChanges) {
    Device dev;
    const std::string id = dev.add_epub("a.epub", "Alpha");
    dev.set_state(id, 0.2, 1000, "c1");
    dev.add_mark(id, "c2", "Second", 500);
    const std::string fp = dev.fp(id);
    const std::string key = mark_key(fp, "c2");

    struct Step {
        const char* what;
        std::function<void()> change;
        std::int64_t now;
        std::int64_t book_at;
        bool deleted;
        std::int64_t mark_at;
    };
    // With nothing stored yet, stamps come from the data: 1000 from last_opened and 500 from
    // created_at. After that a difference from the stored state takes the round's time. Going from
    // 0.4 to 0.4000004 is too small to count, so the book stays at 30'000. The tombstone keeps
    // 40'000 in the next round, and the bookmark set again gets the round's 60'000, not its
    // created_at of 55'000.
    const Step steps[] = {
        {"first sync: last opened and created at", [] {}, 10'000, 1000, false, 500},
        {"unchanged", [] {}, 20'000, 1000, false, 500},
        {"progress changed", [&] { dev.set_state(id, 0.4, 1000, "c1"); }, 30'000, 30'000, false, 500},
        {"a tiny progress step is no change", [&] { dev.set_state(id, 0.4000004, 1000, "c1"); }, 35'000, 30'000,
         false, 500},
        {"mark deleted", [&] { test::exec(*dev.core, "DELETE FROM bookmarks"); }, 40'000, 30'000, true, 40'000},
        {"still deleted", [] {}, 50'000, 30'000, true, 40'000},
        {"mark set again", [&] { dev.add_mark(id, "c2", "Again", 55'000); }, 60'000, 30'000, false, 60'000},
        {"unchanged again", [] {}, 70'000, 30'000, false, 60'000},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        auto r = sync_round(dev, s.now);
        // The device's own edits are in its tables already, so no step has anything to apply.
        EXPECT_EQ(r.applied, 0);
        ASSERT_EQ(r.state.merged_books.size(), 1u);
        EXPECT_EQ(r.state.merged_books.at(fp).updated_at, s.book_at);
        EXPECT_EQ(r.state.merged_books.at(fp).title, "Alpha");
        ASSERT_EQ(r.state.merged_marks.size(), 1u);
        const MarkRec& m = r.state.merged_marks.at(key);
        EXPECT_EQ(m.deleted, s.deleted);
        EXPECT_EQ(m.updated_at, s.mark_at);
        // What is stored is what the next run compares with.
        auto stored = dev.core->with_db([](core::Database& db) { return load_sync_marks(db); });
        // Compares the whole record, so the next round finds no difference that is only an effect
        // of storing.
        EXPECT_EQ(stored.at(key), m);
    }
}

TEST(SyncMerge, TwoCopiesOfOneContentShareTheLaterOpenedStateAndAllBookmarks) {
    struct Case {
        std::int64_t a_opened, b_opened;
        const char* winner;  // on equal times the first copy in query order
    };
    // With 100 and 200 copy b wins and both end at 0.7; with 150 twice the first copy, a, wins and
    // both end at 0.1.
    const Case cases[] = {{100, 200, "b"}, {200, 100, "a"}, {150, 150, "a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.winner + std::to_string(c.a_opened));
        Device dev;
        const std::string a = dev.add_epub("a.epub", "Same");
        const std::string b = dev.add_copy(dev.path_of(a), "copy/b.epub");
        ASSERT_NE(a, b);
        dev.set_state(a, 0.1, c.a_opened, "from a");
        dev.set_state(b, 0.7, c.b_opened, "from b");
        dev.add_mark(a, "p1", "From a", 10);
        dev.add_mark(b, "p2", "From b", 20);

        auto r = sync_round(dev, 1'000);
        const std::string fp = dev.fp(a);
        const bool b_wins = std::string(c.winner) == "b";
        ASSERT_EQ(r.state.merged_books.size(), 1u);
        // Both ids stand under one fingerprint, which is how a single merged record reaches every
        // copy.
        EXPECT_EQ(r.state.books_by_fp.at(fp), (std::vector<std::string>{a, b}));
        EXPECT_EQ(r.state.merged_books.at(fp).updated_at, b_wins ? c.b_opened : c.a_opened);
        EXPECT_EQ(r.applied, 3);  // the other copy brought to the winner's state, one bookmark added to each
        EXPECT_EQ(dev.state(a), dev.state(b));
        const json winner = b_wins ? json{0.7, "from b", c.b_opened} : json{0.1, "from a", c.a_opened};
        EXPECT_EQ(dev.state(a), winner);
        const json both = json::parse(R"([["p1", "From a", 10], ["p2", "From b", 20]])");
        EXPECT_EQ(dev.marks(a), both);
        EXPECT_EQ(dev.marks(b), both);

        // Nothing changed anywhere: nothing is applied and every time is kept.
        auto again = sync_round(dev, 2'000);
        // The applied values must equal the stored ones. Otherwise this round would take them for
        // local changes, stamp them 2'000, and devices could go on answering each other without
        // end.
        EXPECT_EQ(again.applied, 0);
        EXPECT_EQ(again.state.merged_books, r.state.merged_books);
        EXPECT_EQ(again.state.merged_marks, r.state.merged_marks);
    }
}

// A synchronised book that leaves the library takes its state and tombstones along; while it
// stays, the tombstone stays.
TEST(SyncMerge, ContentThatLeftTheLibraryDropsItsState) {
    Device dev;
    const std::string kept = dev.add_epub("kept.epub", "Kept");
    const std::string gone = dev.add_epub("gone.epub", "Gone");
    dev.add_mark(kept, "k", "Kept mark", 1);
    dev.add_mark(gone, "g", "Gone mark", 2);
    sync_round(dev, 1'000);
    // Both bookmarks are deleted but only one book. The kept book's bookmark becomes a tombstone,
    // while that of the removed book is dropped, as no local content carries it any longer.
    test::exec(*dev.core, "DELETE FROM bookmarks");
    test::exec(*dev.core, "DELETE FROM books WHERE id = ?1", gone);

    auto r = sync_round(dev, 2'000);
    ASSERT_EQ(r.state.merged_marks.size(), 1u);
    EXPECT_EQ(r.state.merged_marks.begin()->first, mark_key(dev.fp(kept), "k"));
    EXPECT_TRUE(r.state.merged_marks.begin()->second.deleted);
    EXPECT_EQ(r.state.merged_books.size(), 1u);
    // The stored rows go too, so old state does not pile up for books that have left.
    EXPECT_EQ(test::count(*dev.core, "SELECT COUNT(*) FROM connect_sync_marks"), 1);
    EXPECT_EQ(test::count(*dev.core, "SELECT COUNT(*) FROM connect_sync_books"), 1);
}

// The held entry (here: this device's own, stamped 1000) stays on equal times; a strictly
// newer one wins, its progress brought into [0, 1].
TEST(SyncMerge, TheStrictlyNewerEntryWinsAndTiesKeepTheHeldOne) {
    struct Case {
        const char* what;
        std::int64_t remote_at;
        double remote_progress;
        bool remote_mark_deleted;
        double expect_progress;
        bool expect_mark;
    };
    // 1000 is a tie and 999 is older, so the device keeps 0.3 and its bookmark. 1001 wins: 0.9 is
    // taken as it is, 1.5 becomes 1.0 and -0.5 becomes 0.0.
    const Case cases[] = {
        {"equal times", 1000, 0.9, true, 0.3, true},
        {"older", 999, 0.9, true, 0.3, true},
        {"newer", 1001, 0.9, true, 0.9, false},
        {"newer, progress above 1", 1001, 1.5, false, 1.0, true},
        {"newer, progress below 0", 1001, -0.5, false, 0.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device dev;
        const std::string id = dev.add_epub("a.epub", "Alpha");
        // last_opened and the bookmark's created_at are both 1000, which the first round takes
        // over as the stamps the peer is measured against.
        dev.set_state(id, 0.3, 1000, "here");
        dev.add_mark(id, "m", "Mine", 1000);
        const std::string fp = dev.fp(id);
        const BookRec remote{"Remote title", c.remote_progress, "there", 900, true, true, c.remote_at};
        const MarkRec mark{fp, "m", "Theirs", 1000, c.remote_mark_deleted, c.remote_at};
        auto r = sync_round(dev, 5'000, {peer_with(fp, remote, {mark})});

        EXPECT_DOUBLE_EQ(dev.state(id)[0].get<double>(), c.expect_progress);
        EXPECT_EQ(dev.marks(id).size(), c.expect_mark ? 1u : 0u);
        const BookRec& merged = r.state.merged_books.at(fp);
        EXPECT_DOUBLE_EQ(merged.progress, c.expect_progress);
        // The title moves with the winning record, showing that an entry is taken whole and not
        // field by field.
        EXPECT_EQ(merged.title, c.remote_at > 1000 ? "Remote title" : "Alpha");
        auto stored = dev.core->with_db([](core::Database& db) { return load_sync_books(db); });
        // The stored progress is the clamped one. With 1.5 stored and 1.0 in the library, the next
        // round would see a local change.
        EXPECT_DOUBLE_EQ(stored.at(fp).progress, c.expect_progress);
        if (c.expect_mark) {
            // A live bookmark that exists keeps its own label.
            EXPECT_EQ(dev.marks(id)[0][1], "Mine");
        }
    }
}

TEST(SyncMerge, EntriesForAbsentOrHiddenContentAreIgnored) {
    Device dev;
    const std::string shown = dev.add_epub("shown.epub", "Shown");
    const std::string hidden = dev.add_epub("hidden.epub", "Hidden");
    const std::string hidden_fp = dev.fp(hidden);
    dev.add_mark(hidden, "h1", "Hidden mark", 5);
    // Hidden after its fingerprint and bookmark were set up, so the book is still there with its
    // content but is not read into the round.
    test::exec(*dev.core, "UPDATE books SET hidden = 1 WHERE id = ?1", hidden);

    const std::string absent_fp = "123-000000000000000000000000";
    // All entries are stamped 9'999, later than anything held here, so it is not their age that
    // keeps them out.
    SyncFile peer = peer_with(absent_fp, {"Absent", 0.5, std::nullopt, std::nullopt, false, false, 9'999},
                              {{absent_fp, "x", "Absent mark", 1, false, 9'999},
                               {hidden_fp, "h2", "For the hidden copy", 1, false, 9'999}});
    peer.books[hidden_fp] = {"Hidden", 0.5, std::nullopt, 9'000, false, false, 9'999};
    auto r = sync_round(dev, 10'000, {peer});

    EXPECT_EQ(r.applied, 0);
    EXPECT_EQ(r.state.merged_books.size(), 1u);
    EXPECT_TRUE(r.state.merged_books.contains(dev.fp(shown)));
    EXPECT_TRUE(r.state.merged_marks.empty());
    EXPECT_EQ(dev.marks(hidden), json::parse(R"([["h1", "Hidden mark", 5]])"));
    EXPECT_EQ(test::count(*dev.core, "SELECT COUNT(*) FROM bookmarks"), 1);
    // Still the imported value; the peer offered 0.5.
    EXPECT_EQ(dev.state(hidden)[0], 0.0);
}

TEST(SyncMerge, OnlyTheColumnsThatDifferAreWritten) {
    struct Case {
        const char* what;
        BookRec remote;
        json row;      // progress, position, last_opened, finished, favorite afterwards
        json written;  // the columns the update named, in name order
    };
    // Each peer record is stamped 2000 against the device's 1000, so it wins every time, and the
    // cases differ only in the columns that are not equal to the device's 0.3, "here", 1000, 0, 0.
    const Case cases[] = {
        {"progress", {"", 0.6, "here", 1000, false, false, 2000}, json::parse(R"([0.6, "here", 1000, 0, 0])"),
         json::parse(R"([["progress"]])")},
        {"position cleared", {"", 0.3, std::nullopt, 1000, false, false, 2000}, json::parse(R"([0.3, null, 1000, 0, 0])"),
         json::parse(R"([["position"]])")},
        {"last opened", {"", 0.3, "here", 1500, false, false, 2000}, json::parse(R"([0.3, "here", 1500, 0, 0])"),
         json::parse(R"([["last_opened"]])")},
        {"finished and favourite", {"", 0.3, "here", 1000, true, true, 2000}, json::parse(R"([0.3, "here", 1000, 1, 1])"),
         json::parse(R"([["favorite"], ["finished"]])")},
        {"progress above 1, as held once clamped", {"", 1.5, "here", 1000, false, true, 2000},
         json::parse(R"([1.0, "here", 1000, 0, 1])"), json::parse(R"([["favorite"]])")},
        {"all of them", {"", 0.9, "there", 1500, true, true, 2000}, json::parse(R"([0.9, "there", 1500, 1, 1])"),
         json::parse(R"([["favorite"], ["finished"], ["last_opened"], ["position"], ["progress"]])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device dev;
        const std::string id = dev.add_epub("a.epub", "Alpha");
        // For the clamped case the device already holds 1.0. The peer's 1.5 comes down to the same
        // value, so only favorite is left to write.
        dev.set_state(id, c.remote.progress > 1 ? 1.0 : 0.3, 1000, "here");
        test::exec(*dev.core, "CREATE TABLE written (col TEXT)");
        // An UPDATE OF trigger fires when the statement names the column, even if the value stays
        // the same. The log therefore shows needless writes that the values alone would hide. The
        // triggers come after set_state(), which would otherwise fill the log.
        for (const char* col : {"progress", "position", "last_opened", "finished", "favorite"})
            test::exec(*dev.core, fmt::format("CREATE TRIGGER written_{0} AFTER UPDATE OF {0} ON books "
                                              "BEGIN INSERT INTO written VALUES ('{0}'); END",
                                              col));
        auto r = sync_round(dev, 3'000, {peer_with(dev.fp(id), c.remote)});
        // Counts the book once, however many columns changed.
        EXPECT_EQ(r.applied, 1);
        EXPECT_EQ(test::query_row(*dev.core, "SELECT progress, position, last_opened, finished, favorite FROM books "
                                             "WHERE id = ?1",
                                  id),
                  c.row);
        EXPECT_EQ(test::query_rows(*dev.core, "SELECT col FROM written ORDER BY col"), c.written);
    }
}

TEST(SyncMerge, ProgressSavedBetweenReadAndApplySurvives) {
    Device dev;
    const std::string id = dev.add_epub("a.epub", "Alpha");
    dev.set_state(id, 0.2, 1000);
    const std::string fp = dev.fp(id);
    // Stamped 2000 against the device's 1000, so this entry wins the merge and would be written if
    // the row were left alone.
    const SyncFile peer = peer_with(fp, {"Alpha", 0.5, "remote", 1500, false, false, 2000});

    // The reader saves progress while the run is busy with the files.
    auto r = sync_round(dev, 3'000, {peer}, [&] { dev.set_state(id, 0.9, 2500, "saved"); });
    // The row no longer matches what was read at the start, so the apply leaves it alone and keeps
    // the reader's 0.9.
    EXPECT_EQ(r.applied, 0);
    EXPECT_EQ(dev.state(id), json::parse(R"([0.9, "saved", 2500])"));

    // The next run sees it as a local change, newer than the peer's entry.
    auto next = sync_round(dev, 4'000, {peer});
    EXPECT_EQ(next.applied, 0);
    EXPECT_EQ(dev.state(id), json::parse(R"([0.9, "saved", 2500])"));
    // The earlier round stored the peer's 0.5 as the last synced state. The library holds 0.9,
    // which counts as an edit and gets 4'000, and that beats the peer's 2000.
    EXPECT_EQ(next.state.merged_books.at(fp).updated_at, 4'000);
    EXPECT_DOUBLE_EQ(next.state.merged_books.at(fp).progress, 0.9);
}

TEST(SyncMerge, ABookRemovedBetweenReadAndApplyGetsNothing) {
    Device dev;
    const std::string a = dev.add_epub("a.epub", "Same");
    const std::string b = dev.add_copy(dev.path_of(a), "b.epub");
    dev.set_state(a, 0.1, 100);
    dev.add_mark(a, "p", "Mark", 20);
    // The round already lists both copies under one fingerprint and has a bookmark to add to b
    // when b disappears.
    auto r = sync_round(dev, 1'000, {}, [&] { test::exec(*dev.core, "DELETE FROM books WHERE id = ?1", b); });
    EXPECT_EQ(r.applied, 0);
    // The one bookmark is the original on a; none was left behind for the id that is gone.
    EXPECT_EQ(test::count(*dev.core, "SELECT COUNT(*) FROM bookmarks"), 1);
}

// Another device's file may key an entry otherwise than by its own fingerprint and position;
// two such entries for one place still give one bookmark.
TEST(SyncMerge, EntriesNamingOnePlaceUnderTwoKeysGiveOneBookmark) {
    Device dev;
    const std::string id = dev.add_epub("a.epub", "Alpha");
    const std::string fp = dev.fp(id);
    SyncFile peer;
    // The two entries have different keys, so the merge holds both; that they mean one place shows
    // only in their fingerprint and position.
    peer.marks["odd key"] = {fp, "p", "First", 1, false, 5};
    peer.marks[mark_key(fp, "p")] = {fp, "p", "Second", 2, false, 5};
    auto r = sync_round(dev, 1'000, {peer});
    // Whichever entry is applied second finds the place taken and adds nothing.
    EXPECT_EQ(r.applied, 1);
    EXPECT_EQ(dev.marks(id).size(), 1u);
}

TEST(SyncMerge, TwoDevicesExchangeStateAndDeletions) {
    Device pc1, pc2;
    const std::string on1 = pc1.add_epub("Library/novel.epub", "Novel");
    // The same bytes under another name and folder: the devices have only the content in common.
    const std::string on2 = pc2.add_copy(pc1.path_of(on1), "Elsewhere/Renamed.epub");
    pc1.set_state(on1, 0.6, 5'000, "ch4");
    pc1.add_mark(on1, "ch2", "Favourite line", 4'000);

    auto r1 = sync_round(pc1, 10'000);
    auto r2 = sync_round(pc2, 11'000, {file_of(r1, "pc1")});
    // One book row brought up to date and one bookmark added.
    EXPECT_EQ(r2.applied, 2);
    EXPECT_EQ(pc2.state(on2), json::parse(R"([0.6, "ch4", 5000])"));
    EXPECT_EQ(pc2.marks(on2), json::parse(R"([["ch2", "Favourite line", 4000]])"));

    // Deleted on the second device: the tombstone is newer, so the first device deletes too.
    test::exec(*pc2.core, "DELETE FROM bookmarks");
    // The first device's old file still carries the live bookmark, stamped 4'000. The deletion
    // noticed in this round is stamped 12'000 and wins, so the bookmark does not come back.
    auto r2b = sync_round(pc2, 12'000, {file_of(r1, "pc1")});
    EXPECT_EQ(r2b.applied, 0);
    auto r1b = sync_round(pc1, 13'000, {file_of(r2b, "pc2")});
    // Removing a bookmark counts as a change as well.
    EXPECT_EQ(r1b.applied, 1);
    EXPECT_TRUE(pc1.marks(on1).empty());
    EXPECT_TRUE(r1b.state.merged_marks.begin()->second.deleted);
}

TEST(SyncMerge, AFailingApplyLeavesTheDatabaseAsItWas) {
    Device dev;
    const std::string a = dev.add_epub("a.epub", "Same");
    const std::string b = dev.add_copy(dev.path_of(a), "b.epub");
    dev.set_state(a, 0.1, 100);
    dev.set_state(b, 0.7, 200);
    dev.add_mark(b, "p", "Mark", 20);
    // This round succeeds and leaves both copies with progress 0.7 and the bookmark, so the state
    // to be preserved is not an empty one.
    auto first = sync_round(dev, 1'000);
    // The other copy still has the bookmark, so it counts as live and the next round has to insert
    // it here again, which the trigger refuses. The new progress on b gives the same round a book
    // row to update, so there is more than the failed insert to undo.
    test::exec(*dev.core, "DELETE FROM bookmarks WHERE book_id = ?1", a);
    dev.set_state(b, 0.8, 300);
    test::exec(*dev.core,
               "CREATE TRIGGER refuse BEFORE INSERT ON bookmarks BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    // Covers the stored sync state as well as the library, because a half-finished round could
    // leave the two disagreeing.
    const auto snapshot = [&] {
        return json{test::query_rows(*dev.core, "SELECT * FROM books ORDER BY id"),
                    test::query_rows(*dev.core, "SELECT * FROM bookmarks ORDER BY id"),
                    test::query_rows(*dev.core, "SELECT * FROM connect_sync_books"),
                    test::query_rows(*dev.core, "SELECT * FROM connect_sync_marks")};
    };
    const json before = snapshot();
    try {
        // The trigger's error leaves sync_round() as an exception before the commit, and the
        // unfinished transaction is rolled back.
        sync_round(dev, 2'000);
        ADD_FAILURE() << "the apply went through";
    } catch (const core::DbError& e) {
        EXPECT_NE(std::string(e.what()).find("disk says no"), std::string::npos);
    }
    EXPECT_EQ(snapshot(), before);
}

// The store writes only what differs from the state the round was built from; a row that
// went missing meanwhile fails the round instead of silently staying lost.
TEST(SyncMerge, LastSyncedRowsLostMeanwhileFailTheStore) {
    Device dev;
    const std::string id = dev.add_epub("a.epub", "Alpha");
    dev.set_state(id, 0.1, 100);
    sync_round(dev, 1'000);
    // The store skips rows that are unchanged, so without this edit the round would have no reason
    // to write the row and would not notice its loss.
    dev.set_state(id, 0.2, 100);
    json before;
    try {
        // Deletes the row after the round has loaded it, so the store sets out to update something
        // that is no longer there.
        sync_round(dev, 2'000, {}, [&] {
            test::exec(*dev.core, "DELETE FROM connect_sync_books");
            // Taken inside the callback, just before the apply, so the comparison below covers
            // exactly what the failed phase could have touched.
            before = test::query_rows(*dev.core, "SELECT * FROM books");
        });
        ADD_FAILURE() << "the store went through";
    } catch (const core::DbError& e) {
        EXPECT_NE(std::string(e.what()).find("connect_sync_books"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::query_rows(*dev.core, "SELECT * FROM books"), before);
    // The deletion ran outside the round's transaction, so rolling back does not bring the row
    // back.
    EXPECT_EQ(test::count(*dev.core, "SELECT COUNT(*) FROM connect_sync_books"), 0);
}

TEST(SyncMerge, ABadBookmarkRowFailsTheRound) {
    Device dev;
    const std::string id = dev.add_epub("a.epub", "Alpha");
    // SQLite keeps text that is no number as text even in an integer column, so the insert
    // succeeds and the trouble shows only when the round reads the time.
    test::exec(*dev.core, "INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, 'p', 'l', 'later')",
               id);
    EXPECT_THROW(sync_round(dev, 1'000), core::DbError);
    // The round ends before anything is stored, so a later one does not compare against half a
    // state.
    EXPECT_EQ(test::count(*dev.core, "SELECT COUNT(*) FROM connect_sync_books"), 0);
}

}  // namespace
}  // namespace orvel::connect::sync
