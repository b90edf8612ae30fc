/*
 * Runs folder sync between two in-process devices that share one folder and checks what ends up in
 * their databases and in the JSON files under orvel-sync. A test changes one device with plain
 * SQL; that device's run writes the change to its own file there, and a later run of the other
 * device reads and merges it, so the order of the runs decides what each can see. Other tests play
 * a further device by building a SyncFile by hand and writing it beside the real ones. Both
 * devices import the same EPUB and get different local ids, so records have to meet by the book's
 * content key. All run times come from one shared clock, which lets tests set exact ties and ages.
 */
#include "connect/sync/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "connect/sync/sync_file.h"
#include "core/schema.h"
#include "core/visibility.h"
#include "library/import_book.h"
#include "support/catalogue.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"

namespace orvel::connect::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One clock for every device of a test: each run takes the next second.
struct Clock {
    std::int64_t now = 1'700'000'000'000;
    // Adds first and returns the new value, so after a run clock.now is the time that run used.
    // Tests compare written stamps with it directly.
    std::int64_t tick() { return now += 1000; }
};

// One device: its own data folder and library database, its own copies of the book files.
struct Device {
    // Declared before core and so destroyed after it: the device lets go of its database before
    // the folder that holds it goes.
    test::TempDir dir;
    std::shared_ptr<core::Core> core;
    // Not owned. The clock has to outlive the device, which the fixture ensures by declaring it
    // first.
    Clock* clock;

    explicit Device(Clock& c) : clock(&c) {
        core::Folders f{dir / "data", dir / "local", dir / "local" / "covers", dir / "local" / "extract"};
        // The folders have to exist before the next line, because library.db is created inside
        // data and SQLite makes no directories.
        for (const auto& p : {f.data, f.local, f.covers, f.extract}) fs::create_directories(p);
        core = std::make_shared<core::Core>(f, core::open_library_db(f.data / "library.db"));
    }
    // Imports a private copy, so the two devices hold equal bytes under different paths. The name
    // may contain subfolders, and the returned id is valid in this device's database only.
    std::string add(const fs::path& source, const std::string& name) {
        const fs::path p = dir / "books" / name;
        fs::create_directories(p.parent_path());
        fs::copy_file(source, p);
        return library::import_book_file(*core, p.string()).id;
    }
    // For runs that are expected to fail: the error comes back to the test instead of being
    // reported. The run asks the shared clock for its time through the lambda.
    std::expected<SyncResult, std::string> try_sync(const fs::path& folder) {
        return run_folder_sync(*core, folder.string(), [this] { return clock->tick(); });
    }
    // For runs that should succeed. A failure is recorded without stopping the test, and the
    // caller then gets an empty result to go on with.
    SyncResult sync(const fs::path& folder) {
        auto r = try_sync(folder);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(SyncResult{});
    }
    // This value is also the stem of the device's file in the sync folder, which is how
    // own_file_bytes finds it.
    std::string id() {
        return test::query_row(*core, "SELECT value FROM connect_meta WHERE key = 'device_id'")[0].get<std::string>();
    }
    template <class... T>
    void exec(const std::string& sql, const T&... v) {
        test::exec(*core, sql, v...);
    }
    template <class... T>
    json rows(const std::string& sql, const T&... v) {
        return test::query_rows(*core, sql, v...);
    }
};

// The title goes into the metadata and both chapters, so books with different titles also differ
// in content.
fs::path write_book(const fs::path& dir, const std::string& name, const std::string& title) {
    test::EpubSpec spec;
    spec.metadata = "<dc:title>" + title + "</dc:title>";
    spec.chapter_bodies = {"<p>" + title + " one</p>", "<p>" + title + " two</p>"};
    const fs::path p = dir / name;
    test::write_epub(p, spec);
    return p;
}

// The raw text, for tests that compare whole files byte for byte. The device must have completed a
// run into this folder before.
std::string own_file_bytes(Device& d, const fs::path& folder) {
    return test::read_file(folder / "orvel-sync" / (d.id() + ".json"));
}

// A file that does not parse fails the test and yields an empty SyncFile, so later checks on it
// fail as well instead of reading an absent value.
SyncFile own_file(Device& d, const fs::path& folder) {
    auto f = parse_sync_file(own_file_bytes(d, folder));
    EXPECT_TRUE(f.has_value()) << f.error();
    return f.value_or(SyncFile{});
}

// The member order matters, since members are initialised from top to bottom: the clock before the
// devices that point to it, the source folder before the book written into it, and the devices
// before the imports.
class SyncRun : public ::testing::Test {
protected:
    // shared is the sync folder both devices use. src keeps the book and whatever a test needs
    // outside that folder, such as link targets.
    test::TempDir src, shared;
    Clock clock;
    Device a{clock}, b{clock};
    fs::path epub = write_book(src.path(), "alpha.epub", "Alpha");
    std::string a1 = a.add(epub, "on-a/Alpha.epub");
    std::string b1 = b.add(epub, "elsewhere/alpha copy.epub");
    fs::path folder = shared.path();
};

TEST_F(SyncRun, ChangesReachTheOtherDeviceAndDeletionsTravelBack) {
    // The ids are local, so a test that looked up B's rows with A's id would find nothing. Each
    // query below is bound to the id of the device it runs on.
    ASSERT_NE(a1, b1);
    // This round puts both files in place with nothing to merge but the book itself, so the counts
    // inside the loop come from the case at hand.
    a.sync(folder);
    b.sync(folder);
    struct Case {
        const char* what;
        std::function<void(std::int64_t)> make_on_a;
        std::string query_b;  // with ?1 = B's book id
        json want_on_b;
        std::function<void()> delete_on_b;  // none: nothing to delete
        std::string query_a;  // after the deletion travelled back, ?1 = A's book id
        json want_on_a;
    };
    // The cases run one after another on the same two devices, and each deletes what it added
    // where deletion applies. For a rating, deletion means setting it back to 0. The tag 'to|read'
    // contains the character that separates the parts of a record key, so it shows that such a tag
    // survives the trip in one piece.
    const std::vector<Case> cases = {
        {"reading progress",
         [&](std::int64_t t) { a.exec("UPDATE books SET progress = 0.4, position = 'c2', last_opened = ?1", t); },
         "SELECT progress, position FROM books WHERE id = ?1", json::parse(R"([[0.4,"c2"]])"), {}, "", nullptr},
        {"bookmark",
         [&](std::int64_t t) {
             a.exec("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, 'c3', 'Mark', ?2)", a1, t);
         },
         "SELECT position, label FROM bookmarks WHERE book_id = ?1", json::parse(R"([["c3","Mark"]])"),
         [&] { b.exec("DELETE FROM bookmarks"); }, "SELECT COUNT(*) FROM bookmarks WHERE book_id = ?1",
         json::parse("[[0]]")},
        {"highlight",
         [&](std::int64_t t) {
             a.exec("INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, note, created_at, "
                    "updated_at) VALUES (?1, 'text', 1, 5, 9, 'Words', 'green', 'My note', ?2, ?2)",
                    a1, t);
         },
         "SELECT text, color, note FROM annot_highlights WHERE book_id = ?1",
         json::parse(R"([["Words","green","My note"]])"), [&] { b.exec("DELETE FROM annot_highlights"); },
         "SELECT COUNT(*) FROM annot_highlights WHERE book_id = ?1", json::parse("[[0]]")},
        {"word",
         [&](std::int64_t t) {
             // On B the query selects book_id = ?1, which gives 1 only if the word was attached to
             // B's own book id and not to A's. The later count needs no filter; its ?1 = ?1 just
             // uses up the parameter the loop binds for each query.
             a.exec("INSERT INTO annot_vocab (word, sentence, definition, book_id, created_at, due_at, reps) "
                    "VALUES ('lexeme', 'A lexeme here.', 'unit', ?1, ?2, ?2, 2)",
                    a1, t);
         },
         "SELECT word, definition, book_id = ?1, reps FROM annot_vocab", json::parse(R"([["lexeme","unit",1,2]])"),
         [&] { b.exec("DELETE FROM annot_vocab"); }, "SELECT COUNT(*) FROM annot_vocab WHERE ?1 = ?1",
         json::parse("[[0]]")},
        {"collection with a member",
         [&](std::int64_t t) {
             a.exec("INSERT INTO collections (name, sort, created_at) VALUES ('Shelf', 3, ?1)", t);
             // Takes the id from the only collection there is at this point. The 5 is the time the
             // book was added, and B has to show the same number. After the deletion, the query on
             // A adds up collections and memberships, so 0 means both are gone.
             a.exec("INSERT INTO collection_books SELECT id, ?1, 5 FROM collections", a1);
         },
         "SELECT c.name, c.sort, cb.added_at FROM collections c JOIN collection_books cb ON cb.collection_id = c.id "
         "WHERE cb.book_id = ?1",
         json::parse(R"([["Shelf",3,5]])"), [&] { b.exec("DELETE FROM collections"); },
         "SELECT (SELECT COUNT(*) FROM collections) + COUNT(*) FROM collection_books WHERE book_id = ?1",
         json::parse("[[0]]")},
        {"tag", [&](std::int64_t) { a.exec("INSERT INTO book_tags VALUES (?1, 'to|read')", a1); },
         "SELECT tag FROM book_tags WHERE book_id = ?1", json::parse(R"([["to|read"]])"),
         [&] { b.exec("DELETE FROM book_tags"); }, "SELECT COUNT(*) FROM book_tags WHERE book_id = ?1",
         json::parse("[[0]]")},
        {"rating", [&](std::int64_t) { a.exec("UPDATE books SET rating = 4"); },
         "SELECT rating FROM books WHERE id = ?1", json::parse("[[4]]"), [&] { b.exec("UPDATE books SET rating = 0"); },
         "SELECT rating FROM books WHERE id = ?1", json::parse("[[0]]")},
        {"reading session",
         [&](std::int64_t t) {
             a.exec("INSERT INTO reading_sessions VALUES ('2026-03-04', ?1, 600, 12, 0.3, ?2)", a1, t);
         },
         "SELECT day, seconds, pages FROM reading_sessions WHERE book_id = ?1",
         json::parse(R"([["2026-03-04",600,12]])"), {}, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The change is stamped with the time of the last run, one second before the run that will
        // pick it up.
        c.make_on_a(clock.now);
        // A has to run first to write its change to the folder. It applies nothing, because B's
        // file holds nothing new for it.
        EXPECT_EQ(a.sync(folder).applied, 0u);
        EXPECT_GT(b.sync(folder).applied, 0u);
        EXPECT_EQ(b.rows(c.query_b, b1), c.want_on_b);
        // Progress and reading sessions have no deletion to send back, so their case ends here.
        if (!c.delete_on_b) continue;
        c.delete_on_b();
        // B's run turns the missing row into a deletion in its file, and only then can A's next
        // run learn of it.
        b.sync(folder);
        EXPECT_GT(a.sync(folder).applied, 0u);
        EXPECT_EQ(a.rows(c.query_a, a1), c.want_on_a);
        // And nothing comes back on the next round.
        b.sync(folder);
        EXPECT_EQ(a.sync(folder).applied, 0u);
    }
}

TEST_F(SyncRun, FirstRunCountsAndSecondRunWritesTheSameBytes) {
    a.exec("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, 'c1', 'One', 5)", a1);
    a.exec("INSERT INTO book_tags VALUES (?1, 't1'), (?1, 't2')", a1);
    const SyncResult first = a.sync(folder);
    EXPECT_EQ(first.devices, 0u);
    EXPECT_EQ(first.applied, 0u);
    // One book, one bookmark and two tags: 4 entries in all.
    EXPECT_EQ(first.pushed, 1u + 1u + 2u);
    EXPECT_EQ(first.at, clock.now);
    EXPECT_EQ(own_file(a, folder).written_at, clock.now);
    EXPECT_TRUE(fs::is_directory(folder / "orvel-sync"));

    const std::string bytes = own_file_bytes(a, folder);
    const SyncResult second = a.sync(folder);
    EXPECT_EQ(second.applied, 0u);
    SyncFile before = *parse_sync_file(bytes), after = own_file(a, folder);
    // The write time is the one field that differs between the two runs. With it set to 0 on both
    // sides, the comparison covers everything else.
    before.written_at = after.written_at = 0;
    EXPECT_EQ(before, after);
    // With the same run time, byte for byte.
    const std::string second_bytes = own_file_bytes(a, folder);
    // The second run used time T. Setting the clock back by 1000 makes the next tick return T
    // again, so even the write time matches.
    clock.now -= 1000;
    a.sync(folder);
    EXPECT_EQ(own_file_bytes(a, folder), second_bytes);
    // The temporary file beside the real one has to be gone once a run is over.
    EXPECT_FALSE(fs::exists(folder / "orvel-sync" / (a.id() + ".json.tmp")));
}

TEST_F(SyncRun, TiesKeepWhatIsHeldButATombstoneBeatsALiveRecord) {
    a.exec("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, 'c1', 'Kept', 5)", a1);
    a.exec("INSERT INTO book_tags VALUES (?1, 'gone')", a1);
    a.exec("UPDATE books SET progress = 0.25, last_opened = 100");
    a.sync(folder);
    const SyncFile mine = own_file(a, folder);
    // The library holds one book, so the first key of the map is its content key.
    const std::string fp = mine.books.begin()->first;
    SyncFile peer;
    peer.device = "peer";
    // The peer starts from A's own records, so each stamp is equal to the one A holds and every
    // difference below is decided as a tie.
    peer.books[fp] = mine.books.at(fp);
    peer.books[fp].progress = 0.9;  // same updatedAt
    MarkRec m = mine.marks.begin()->second;
    // A bookmark that is only marked as deleted, with its stamp unchanged, does not win the tie:
    // the label 'Kept' is still there after the run.
    m.deleted = true;
    peer.marks[mine.marks.begin()->first] = m;
    const std::string tag_key = "tag|" + fp + "|gone";
    // Here the same tie goes the other way. For a tag record, a deletion with an equal stamp
    // removes the live row, and this is the single change counted as applied.
    peer.records[tag_key] = Rec{"tag", fp, nullptr, true, mine.records.at(tag_key).updated_at};
    // A content this library lacks, and rows for a table it does not know.
    peer.records["tag|999-0123456789abcdef01234567|x"] = Rec{"tag", "999-0123456789abcdef01234567", json::object(), false, 1};
    peer.extras["someone_elses_table"]["k"] = json{{"bookFp", fp}, {"v", 1}};
    test::write_file(folder / "orvel-sync" / "peer.json", write_sync_file(peer).value());

    const SyncResult r = a.sync(folder);
    EXPECT_EQ(r.devices, 1u);
    EXPECT_EQ(r.applied, 1u);  // the tag only
    EXPECT_EQ(a.rows("SELECT progress FROM books"), json::parse("[[0.25]]"));
    EXPECT_EQ(a.rows("SELECT label FROM bookmarks"), json::parse(R"([["Kept"]])"));
    EXPECT_EQ(a.rows("SELECT COUNT(*) FROM book_tags"), json::parse("[[0]]"));
    const SyncFile after = own_file(a, folder);
    // The size also shows that the peer's tag for the unknown content was not copied into A's
    // file, while the row of the unknown table was, as the extras check shows.
    EXPECT_EQ(after.records.size(), 1u);  // the tag's tombstone
    EXPECT_TRUE(after.records.at(tag_key).deleted);
    EXPECT_EQ(after.extras.at("someone_elses_table").size(), 1u);
    EXPECT_EQ(after.books.at(fp).progress, 0.25);
}

TEST_F(SyncRun, PeerFilesThatAreNotUsableAreSkippedAndNotCounted) {
    // Gives the folder one good file, whose text is then reused to build the variants.
    b.sync(folder);
    const fs::path dir = folder / "orvel-sync";
    const std::string good = own_file_bytes(b, folder);
    // Dropping the last byte leaves JSON that is not closed.
    test::write_file(dir / "syntax.json", good.substr(0, good.size() - 1));
    // Well-formed JSON, but it stops after the books and lacks other parts of a sync file.
    test::write_file(dir / "nofield.json", R"({"version":2,"device":"x","deviceName":"x","books":{}})");
    test::write_file(dir / "bom.json", "\xEF\xBB\xBF" + good);
    // These three names do not end in .json exactly, so they are neither counted nor listed as
    // skipped. The match on the ending is case-sensitive.
    test::write_file(dir / "upper.JSON", good);
    test::write_file(dir / "temp.json.tmp", good);
    test::write_file(dir / "other.txt", good);
    {
        std::ofstream(dir / "sparse.json").close();
        // Gives the file a length of 300 MiB without writing that much data to disk.
        fs::resize_file(dir / "sparse.json", std::uintmax_t{300} << 20);
    }
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does. The run
    // can only return if it does not wait on it. The link to /dev/zero is the matching case of a
    // source that has no end.
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
    fs::create_symlink(src / "fifo", dir / "fifo.json");
    fs::create_symlink("/dev/zero", dir / "zero.json");
    fs::create_directory(dir / "folder.json");

    // Every one read as a sync file is passed over with its reason, and the run goes on.
    const SyncResult r = a.sync(folder);
    EXPECT_EQ(r.devices, 1u);  // B's own file only
    std::vector<std::string> skipped;
    for (const auto& line : r.skipped) {
        EXPECT_NE(line.find(": "), std::string::npos) << line;
        // Each entry reads "name: reason". Only the name is kept, cut at the first colon and
        // space.
        skipped.push_back(line.substr(0, line.find(": ")));
    }
    // Folder listings come in no fixed order, so the names are sorted before the comparison.
    std::ranges::sort(skipped);
    EXPECT_EQ(skipped, (std::vector<std::string>{"bom.json", "fifo.json", "folder.json", "nofield.json", "sparse.json",
                                                 "syntax.json", "zero.json"}));
}

TEST_F(SyncRun, AFileOfANewerVersionIsPassedOverWithItsReason) {
    b.exec("UPDATE books SET progress = 0.5, last_opened = 5");
    b.sync(folder);
    const fs::path dir = folder / "orvel-sync";
    SyncFile newer = own_file(b, folder);
    newer.version = 3;
    // B's regular file holds the same progress in a version A can read. If it stayed, A would take
    // 0.5 from it and the checks below would not be about the newer file.
    fs::remove(dir / (b.id() + ".json"));
    test::write_file(dir / "newer.json", write_sync_file(newer).value());
    const SyncResult r = a.sync(folder);
    EXPECT_EQ(r.devices, 0u);
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_TRUE(r.skipped[0].starts_with("newer.json: ")) << r.skipped[0];
    EXPECT_NE(r.skipped[0].find("version 3"), std::string::npos) << r.skipped[0];
    EXPECT_EQ(a.rows("SELECT progress FROM books"), json::parse("[[0.0]]"));
}

// A peer file stamped in the year 2100 wins no merge while this device's clock is far from
// it, and nothing of it is passed on; once the clock is within a day of it, it is taken.
TEST_F(SyncRun, TimesFarAheadOfTheClockAreNotTakenNorPassedOn) {
    a.sync(folder);
    b.sync(folder);
    // The key comes from A's own file, so the peer's book record is about a book both devices
    // really have.
    const std::string fp = own_file(a, folder).books.begin()->first;
    constexpr std::int64_t k2100 = 4'102'444'800'000;
    SyncFile future;
    future.device = "future";
    // Every record of this peer carries the far stamp, one for each kind of entry: book, bookmark,
    // tag and collection.
    future.books[fp] = BookRec{"Alpha", 0.10, "c1", k2100, false, false, k2100};
    future.marks[mark_key(fp, "c9")] = MarkRec{fp, "c9", "Ahead", 1, false, k2100};
    future.records["tag|" + fp + "|ahead"] = Rec{"tag", fp, json::object(), false, k2100};
    future.records["col|77"] = Rec{"col", std::nullopt, {{"name", "Ahead"}}, false, k2100};
    const fs::path peer = folder / "orvel-sync" / "future.json";
    test::write_file(peer, write_sync_file(future).value());

    // B reads A's file as well as the peer's, so its empty result also shows that A did not hand
    // the far records on.
    for (Device* d : {&a, &b}) {
        EXPECT_EQ(d->sync(folder).applied, 0u);
        EXPECT_EQ(d->rows("SELECT progress FROM books"), json::parse("[[0.0]]"));
        EXPECT_EQ(d->rows("SELECT COUNT(*) FROM bookmarks"), json::parse("[[0]]"));
        EXPECT_EQ(d->rows("SELECT (SELECT COUNT(*) FROM book_tags) + (SELECT COUNT(*) FROM collections)"),
                  json::parse("[[0]]"));
        const SyncFile own = own_file(*d, folder);
        // The book is still listed, but with a stamp from this side and not the one from 2100.
        EXPECT_LT(own.books.at(fp).updated_at, k2100);
        EXPECT_TRUE(own.marks.empty());
        EXPECT_TRUE(own.records.empty());
    }

    // Reading on here reaches the other device, with the file still there and after it went.
    for (const double progress : {0.6, 0.7}) {
        a.exec("UPDATE books SET progress = ?1, last_opened = ?2", progress, clock.now);
        a.sync(folder);
        b.sync(folder);
        EXPECT_EQ(b.rows("SELECT progress FROM books"), json::array({json::array({progress})}));
        // A reads B's answer and has to keep its own value, so the progress does not swing back.
        a.sync(folder);
        EXPECT_EQ(a.rows("SELECT progress FROM books"), json::array({json::array({progress})}));
        fs::remove(peer);
    }

    // A stamp this device took in before (from an older version) is not written on either.
    a.exec("UPDATE connect_sync_books SET updated_at = ?1", k2100);
    a.sync(folder);
    EXPECT_LE(own_file(a, folder).books.at(fp).updated_at, clock.now);

    // Within a day of the clock the file counts like any other.
    test::write_file(peer, write_sync_file(future).value());
    // The run's tick adds 1000, so the peer's stamps are then kMaxAheadMs minus 1000 ahead, just
    // inside the limit. Being later than A's own stamp, they win, and progress falls from 0.7 to
    // 0.1.
    clock.now = k2100 - kMaxAheadMs;
    a.sync(folder);
    EXPECT_EQ(a.rows("SELECT progress, position FROM books"), json::parse(R"([[0.1,"c1"]])"));
    EXPECT_EQ(a.rows("SELECT position FROM bookmarks"), json::parse(R"([["c9"]])"));
}

// Entries of a peer that this device cannot use (records of kinds it does not know, extras
// rows of other tables or of books no device here has) travel on within a bound only, and
// are gone once their file is.
TEST_F(SyncRun, WhatThisDeviceCannotUseTravelsOnWithinABound) {
    a.sync(folder);
    const std::string fp = own_file(a, folder).books.begin()->first;
    SyncFile junk;
    junk.device = "junk";
    const std::string filler(1000, 'j');
    // Each round adds four kinds of entry A cannot use: a record of an unknown kind, a tag for a
    // book it lacks, a row of a known table for such a book, and a row of an unknown table for a
    // book it has. Three of them carry 1000 bytes of filler, so 1500 rounds give at least 4.5
    // million bytes.
    for (int i = 0; i < 1500; ++i) {
        junk.records[fmt::format("zz|{:05}", i)] = Rec{"zz", std::nullopt, {{"v", filler}}, false, 5};
        junk.records[fmt::format("tag|999-{:05}|x", i)] = Rec{"tag", fmt::format("999-{:05}", i), json::object(), false, 5};
        junk.extras["reading_sessions"][fmt::format("999-{:05}:x", i)] =
            json{{"bookFp", fmt::format("999-{:05}", i)}, {"day", "2026-01-01"}, {"seconds", 1}, {"v", filler}};
        junk.extras["unknown_table"][fmt::format("{:05}", i)] = json{{"bookFp", fp}, {"v", filler}};
    }
    // The one entry A can use. It has to arrive in spite of all the others around it.
    junk.records["tag|" + fp + "|kept"] = Rec{"tag", fp, json::object(), false, 5};
    const fs::path peer = folder / "orvel-sync" / "junk.json";
    test::write_file(peer, write_sync_file(junk).value());
    // Makes sure the input is well beyond the bound, as the size checks below would prove little
    // otherwise.
    ASSERT_GT(fs::file_size(peer), 4 * kForeignSyncBytes);

    const SyncResult r = a.sync(folder);
    EXPECT_EQ(r.devices, 1u);
    EXPECT_EQ(a.rows("SELECT tag FROM book_tags"), json::parse(R"([["kept"]])"));
    const std::string bytes = own_file_bytes(a, folder);
    // The extra 64 KiB leaves room for A's own records and the frame of the file.
    EXPECT_LT(bytes.size(), kForeignSyncBytes + 64 * 1024);
    const SyncFile own = *parse_sync_file(bytes);
    // Some of what it cannot use, within the bound: the rows of books it lacks come first.
    EXPECT_FALSE(own.extras.empty());
    // Tags for books A lacks are of a known kind, yet they are not passed on at all.
    for (const auto& [key, rec] : own.records) EXPECT_FALSE(key.starts_with("tag|999-")) << key;

    // B reads the peer's file and also A's, which carries some of the same entries. The bound has
    // to hold for both sources together.
    b.sync(folder);
    EXPECT_LT(own_file_bytes(b, folder).size(), kForeignSyncBytes + 64 * 1024);

    // Once no file holds them any more, nothing of them is kept, not even as tombstones.
    fs::remove(peer);
    // B's file holds entries it passed on, and A would pick them up again from there. Both sources
    // have to go before A can drop them.
    fs::remove(folder / "orvel-sync" / (b.id() + ".json"));
    a.sync(folder);
    const SyncFile own_now = own_file(a, folder);
    EXPECT_EQ(own_now.records.size(), 1u);
    EXPECT_TRUE(own_now.records.contains("tag|" + fp + "|kept"));
    EXPECT_TRUE(own_now.extras.empty());
    // The device's own bookkeeping table is checked too, because a leftover there could be written
    // out again later.
    EXPECT_EQ(a.rows("SELECT k FROM connect_sync_recs"), json::array({json::array({"tag|" + fp + "|kept"})}));
}

TEST_F(SyncRun, ALinkUnderTheSubFolderNameIsNotFollowed) {
    const fs::path outside = src / "elsewhere";
    fs::create_directories(outside);
    // The link points to a real, empty folder, so a run that followed it would succeed and leave
    // files there. Instead the run fails with a message that names the link, and the link itself
    // stays.
    fs::create_symlink(outside, folder / "orvel-sync");
    auto r = a.try_sync(folder);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("orvel-sync"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("link"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(folder / "orvel-sync"));
}

// Another device may make a collection private, never public.
TEST_F(SyncRun, APeerCannotMakeAPrivateCollectionPublic) {
    struct Case {
        std::int64_t created_at;
        int here, peer, want;
    };
    // The creation time ties the rows to the peer's records: the collection created at 10 has the
    // key "col|10".
    const std::vector<Case> cases = {{10, 1, 0, 1}, {11, 0, 1, 1}, {12, 1, 1, 1}, {13, 0, 0, 0}};
    for (const auto& c : cases)
        a.exec("INSERT INTO collections (name, secret, created_at) VALUES ('Mine', ?1, ?2)", c.here, c.created_at);
    a.sync(folder);
    b.sync(folder);
    SyncFile peer;
    peer.device = "peer";
    // The stamp is one past the last run, so the peer's record is newer than what A and B hold and
    // still behind the next run's time. The new name therefore wins, which shows that the record
    // was merged and only the flag was held back.
    for (const auto& c : cases)
        peer.records[fmt::format("col|{}", c.created_at)] =
            Rec{"col", std::nullopt, {{"name", "Renamed"}, {"secret", c.peer}, {"sort", 0}}, false, clock.now + 1};
    test::write_file(folder / "orvel-sync" / "peer.json", write_sync_file(peer).value());
    json want = json::array();
    for (const auto& c : cases) want.push_back(json::array({c.created_at, "Renamed", c.want}));
    // A runs a second time so that it also merges what B wrote, and the flags have to stay as they
    // were.
    for (Device* d : {&a, &b, &a}) {
        d->sync(folder);
        EXPECT_EQ(d->rows("SELECT created_at, name, secret FROM collections ORDER BY created_at"), want);
    }
}


// More peer files than are read at once: every one is merged, in the order the folder lists
// them, so that on a tie the record of the first one listed stays.
TEST_F(SyncRun, ManyPeerFilesAllArriveAndTiesGoToTheFirstListed) {
    a.sync(folder);
    const std::string fp = own_file(a, folder).books.begin()->first;
    const fs::path dir = folder / "orvel-sync";
    for (int n = 1; n <= 5; ++n) {
        SyncFile peer;
        peer.device = "peer-" + std::to_string(n);
        // All five peers rate the same book with the same stamp, so nothing but the reading order
        // can settle it. Their tags have different keys and do not compete.
        peer.records["rt|" + fp] = Rec{"rt", fp, json{{"rating", n}}, false, 50};
        peer.records["tag|" + fp + "|t" + std::to_string(n)] = Rec{"tag", fp, json::object(), false, 50};
        test::write_file(dir / (peer.device + ".json"), write_sync_file(peer).value());
    }
    std::int64_t first_listed = 0;
    // The listing order depends on the file system, so the test looks it up the same way instead
    // of expecting peer-1.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("peer-")) {
            // From "peer-3.json" this takes "3.json", and stoi stops at the dot and gives 3.
            first_listed = std::stoi(name.substr(5));
            break;
        }
    }

    const SyncResult r = a.sync(folder);
    EXPECT_EQ(r.devices, 5u);
    EXPECT_EQ(a.rows("SELECT rating FROM books"), json::array({json::array({first_listed})}));
    EXPECT_EQ(a.rows("SELECT COUNT(*) FROM book_tags"), json::parse("[[5]]"));
    // The winner is also what A writes to its own file, so the tie is settled the same way there
    // as in the database.
    EXPECT_EQ(own_file(a, folder).records.at("rt|" + fp).data, json({{"rating", first_listed}}));
}

TEST_F(SyncRun, ALinkLeftUnderTheTemporaryNameIsReplacedNotFollowed) {
    a.sync(folder);
    const fs::path outside = src / "outside.txt";
    test::write_file(outside, "keep me");
    // The link sits exactly where a run puts its temporary file. Writing through it would
    // overwrite the text in outside.txt.
    fs::create_symlink(outside, folder / "orvel-sync" / (a.id() + ".json.tmp"));
    a.sync(folder);
    EXPECT_EQ(test::read_file(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(folder / "orvel-sync" / (a.id() + ".json")));
    EXPECT_FALSE(fs::exists(folder / "orvel-sync" / (a.id() + ".json.tmp")));
    // The run still has to finish its work: the device's file is a regular file with current
    // content.
    EXPECT_EQ(own_file(a, folder).device, a.id());
}

TEST_F(SyncRun, RecordTombstonesExpireAfter180Days) {
    a.exec("INSERT INTO book_tags VALUES (?1, 't')", a1);
    a.sync(folder);
    a.exec("DELETE FROM book_tags");
    a.sync(folder);
    // The row was removed without any time, so the deletion counts from the run that noticed it.
    const std::int64_t deleted_at = clock.now;
    ASSERT_EQ(own_file(a, folder).records.size(), 1u);
    const std::string key = own_file(a, folder).records.begin()->first;
    ASSERT_TRUE(own_file(a, folder).records.at(key).deleted);
    // 180 days are 180 × 86,400,000 = 15,552,000,000 ms. One millisecond less and the deletion is
    // still kept; at exactly that age it is gone.
    const std::vector<std::pair<std::int64_t, bool>> cases = {{15'551'999'999, true}, {15'552'000'000, false}};
    for (const auto& [age, kept] : cases) {
        SCOPED_TRACE(age);
        clock.now = deleted_at + age - 1000;  // the run takes the next second
        const SyncResult r = a.sync(folder);
        EXPECT_EQ(own_file(a, folder).records.contains(key), kept);
        // The book counts 1, and the tombstone adds 1 as long as it is kept.
        EXPECT_EQ(r.pushed, 1u + (kept ? 1u : 0u));
    }
}

TEST_F(SyncRun, FolderErrors) {
    // The expected message is compared as English text, so the language is fixed for this test.
    test::LocaleScope locale("en");
    test::write_file(src / "plain-file", "x");
    // An empty path, a path to a regular file and a path to nothing all give the same message.
    for (const std::string& bad : {std::string(), (src / "plain-file").string(), (src / "missing").string()}) {
        SCOPED_TRACE(bad);
        auto r = run_folder_sync(*a.core, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Can’t find the sync folder");
    }
    // The sync folder itself exists here, but the name of its subfolder is taken by a file. This
    // is a different error that names the subfolder, and the file keeps its content.
    test::write_file(folder / "orvel-sync", "not a folder");
    auto r = a.try_sync(folder);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error(), app::translate("sync.err.noFolder"));
    EXPECT_NE(r.error().find("orvel-sync"), std::string::npos) << r.error();
    EXPECT_EQ(test::read_file(folder / "orvel-sync"), "not a folder");
}

TEST_F(SyncRun, ALockedShelfsPrivateCollectionStaysHiddenOnTheOtherDevice) {
    // Locks private collections before the first run. A still sends its private one, since it has
    // to arrive on B with its flag.
    core::set_secret_unlocked(false);
    a.exec("INSERT INTO collections (name, secret, created_at) VALUES ('Private', 1, 10), ('Open', 0, 11)");
    a.sync(folder);
    // A peer that says 2 for the flag.
    SyncFile peer;
    // The key gives this collection the creation time 12, so it comes third in the ordered query.
    // Its flag 2 has to be stored as 1, and the collection is hidden like the other private one.
    peer.records["col|12"] = Rec{"col", std::nullopt, {{"name", "Odd flag"}, {"secret", 2}}, false, 1};
    test::write_file(folder / "orvel-sync" / "peer.json", write_sync_file(peer).value());
    b.sync(folder);
    auto listed = app::call_command(*b.core, "lib_collections", json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> names;
    // The command leaves out both private collections, while the query after it shows that they
    // are in the database.
    for (const auto& c : app::answer_value(*listed)) names.push_back(c["name"].get<std::string>());
    EXPECT_EQ(names, std::vector<std::string>{"Open"});
    EXPECT_EQ(b.rows("SELECT name, secret FROM collections ORDER BY created_at"),
              json::parse(R"([["Private",1],["Open",0],["Odd flag",1]])"));
}

TEST_F(SyncRun, AFailingApplyLeavesDatabaseAndFileAsTheyWere) {
    a.exec("INSERT INTO book_tags VALUES (?1, 't')", a1);
    a.sync(folder);
    b.sync(folder);
    // B's file and records are noted while both devices agree. The failing run has to leave
    // exactly this state behind.
    const std::string before = own_file_bytes(b, folder);
    const json recs = b.rows("SELECT * FROM connect_sync_recs ORDER BY k");
    a.exec("INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, created_at, updated_at) "
           "VALUES (?1, 'text', 1, 1, 2, 'x', 'y', 1, 1)",
           a1);
    // A second change that the trigger does not refuse. If it were on B after the run, the changes
    // would have been applied piecemeal and not as a whole.
    a.exec("UPDATE books SET progress = 0.7, last_opened = ?1", clock.now);
    a.sync(folder);
    // Makes SQLite abort the insert of A's highlight on B. The text of the trigger has to show up
    // in the error of the run.
    b.exec("CREATE TRIGGER refuse BEFORE INSERT ON annot_highlights BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    auto r = b.try_sync(folder);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("refused here"), std::string::npos);
    EXPECT_EQ(own_file_bytes(b, folder), before);
    EXPECT_EQ(b.rows("SELECT * FROM connect_sync_recs ORDER BY k"), recs);
    EXPECT_EQ(b.rows("SELECT progress FROM books"), json::parse("[[0.0]]"));
}

TEST_F(SyncRun, WhatARunWroteIsInTheDatabaseFileAndTheConnectionAsItWas) {
    // Both values differ from SQLite's defaults, so a run that reset the connection to defaults
    // would be noticed as well as one that left its own settings behind.
    b.exec("PRAGMA cache_size = -3000");
    b.exec("PRAGMA wal_autocheckpoint = 500");
    auto settings = [&] {
        return json::array({b.rows("PRAGMA cache_size")[0][0], b.rows("PRAGMA wal_autocheckpoint")[0][0]});
    };
    const json before = settings();
    ASSERT_EQ(before, json::parse("[-3000, 500]"));
    // The database file alone, without its log: what a checkpoint has copied into it.
    auto file_progress = [&] {
        const fs::path copy = b.dir / "copy.db";
        // copy_file throws if the target exists, and this helper is called twice.
        fs::remove(copy);
        fs::copy_file(b.dir / "data" / "library.db", copy);
        try {
            core::Database db = core::Database::open(copy);
            auto st = db.prepare("SELECT progress FROM books");
            // Gives -1 if the table has no row. Together with the -2 below, neither can be
            // mistaken for a real progress value.
            return st.step() ? st.real(0) : -1.0;
        } catch (const core::DbError&) {
            return -2.0;  // not even the catalogue is in the file yet
        }
    };

    a.exec("UPDATE books SET progress = 0.4, last_opened = ?1", clock.now);
    a.sync(folder);
    EXPECT_EQ(b.sync(folder).applied, 1u);
    // The copy lacks the write-ahead log, so 0.4 is found here only if the run's changes were
    // already moved into the main file.
    EXPECT_DOUBLE_EQ(file_progress(), 0.4);
    EXPECT_EQ(settings(), before);

    // A failing apply puts the connection back too.
    a.exec("UPDATE books SET progress = 0.8, last_opened = ?1", clock.now);
    a.sync(folder);
    // This trigger refuses the progress update itself, so the run fails at the one change it has
    // to make.
    b.exec("CREATE TRIGGER refuse BEFORE UPDATE ON books BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    ASSERT_FALSE(b.try_sync(folder).has_value());
    EXPECT_EQ(settings(), before);
    // The main file still has the value of the last run that succeeded.
    EXPECT_DOUBLE_EQ(file_progress(), 0.4);
}

TEST_F(SyncRun, TheCommandAnswersTheResultInKeyOrder) {
    test::LocaleScope locale("en");
    auto r = app::call_command(*a.core, "sync_now", {{"folder", folder.string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto v = app::answer_value(*r);
    std::vector<std::string> keys;
    // Collects the keys in the order the answer holds them, which is the point of this test.
    for (const auto& [k, x] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pushed", "applied", "devices", "at", "deviceName"}));
    // Those 11 characters end with the count, which is 1 because A has a single book and nothing
    // else to send.
    EXPECT_EQ(app::answer_text(*r).substr(0, 11), "{\"pushed\":1");
    EXPECT_NE(app::answer_text(*r).find(",\"applied\":0,\"devices\":0,\"at\":"), std::string::npos);
    EXPECT_NE(app::answer_text(*r).find(",\"deviceName\":"), std::string::npos);
    // Without the argument, the call fails with a message that names both the argument and the
    // command.
    auto missing = app::call_command(*a.core, "sync_now", json::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("folder"), std::string::npos);
    EXPECT_NE(missing.error().find("sync_now"), std::string::npos);
    // An empty folder is a present argument, so it gets as far as the run and fails with the same
    // text as in FolderErrors.
    auto empty = app::call_command(*a.core, "sync_now", {{"folder", ""}});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "Can’t find the sync folder");
}

}  // namespace
}  // namespace orvel::connect::sync
