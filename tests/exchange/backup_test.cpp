/*
 * Tests library backups from export to restore: the tables become one JSON document, the document
 * becomes the single entry of a zip archive, and an import reads, checks and merges it into
 * another library. Tests enter at the stage they need, through the commands, export_backup and
 * import_backup, or merge_backup on a document built in place. A merge first matches the backup's
 * books to local ones and then rewrites the book ids of the other sections, so those depend on the
 * book section. Failed imports are compared by snapshots of the whole database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "annotations/dict/dict_commands.h"
#include "app/dispatcher.h"
#include "core/core.h"
#include "core/txt_cleanup.h"
#include "exchange/backup.h"
#include "util/failure.h"
#include "util/zip.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A library over an in-memory database, with a table of its own holding BLOBs.
struct Lib : test::TestCore {
    // The application's schema does not include this table, so finding it in a backup shows that
    // the export also takes tables it has no rules for. Its BLOB column tests how bytes travel
    // through JSON.
    Lib() { exec("CREATE TABLE extra_blobs (id INTEGER PRIMARY KEY, data BLOB)"); }

    void exec(const std::string& sql) { test::exec(*core, sql); }
    // Both optional arguments begin with a comma and must list the same number of items. They are
    // pasted in as SQL, so text values bring their own quotes. The title is fixed to 'Local',
    // which makes a title taken from a backup easy to tell apart.
    void book(const std::string& id, const std::string& path, const std::string& more_columns = "",
              const std::string& more_values = "") {
        exec("INSERT INTO books (id, path, title, format, kind, added_at" + more_columns + ") VALUES ('" + id + "', '" +
             path + "', 'Local', 'epub', 'text', 1" + more_values + ")");
    }
    json rows(const std::string& sql) { return test::query_rows(*core, sql); }
    json value(const std::string& sql) {
        json r = rows(sql);
        // The marker string keeps "no row" apart from a row holding NULL, which arrives as JSON
        // null.
        return r.empty() ? json("no row") : r[0][0];
    }
    // Every row of every table, for "nothing changed".
    json snapshot() {
        json out = json::object();
        // Sorting by rowid gives the same order on each call, so two snapshots can be compared
        // directly. The catalogue also lists SQLite's own tables, so changes in those count too.
        for (const auto& t : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
            out[t[0].get<std::string>()] = rows("SELECT * FROM \"" + t[0].get<std::string>() + "\" ORDER BY rowid");
        return out;
    }
    // Goes straight to the merge with nothing but a database: no archive is read and no library
    // folder is known, which is why dictionary rows are not accepted on this route.
    exchange::BackupImportResult merge(const json& doc) {
        return core->with_db([&](core::Database& db) { return exchange::merge_backup(db, doc); });
    }
    fs::path write_backup(const json& doc, const std::string& name = "in.orvelbackup") {
        const fs::path p = dir / name;
        // The importer looks for exactly this entry name, so tests of other names build their
        // archive themselves.
        test::write_zip(p, {{"backup.json", doc.dump()}});
        return p;
    }
};

// Puts the totals in a fixed order: books, unmatched, bookmarks, collections, sessions, settings,
// rows. The expected arrays in the tests are read by these positions.
json counts(const exchange::BackupImportResult& r) {
    return {r.books, r.unmatched, r.bookmarks, r.collections, r.sessions, r.settings, r.rows};
}

// Catches only Failure, so an exception of another type still fails the test. When nothing is
// thrown, the returned text contains none of the expected messages, so searching it fails visibly.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Failure& e) {
        return e.what();
    }
    return "no failure";
}

// The library a user would have after some reading: a book edited and in a collection, one in
// the trash and private, one removed from the library, and rows of the feature tables.
void fill_library(Lib& lib) {
    lib.book("a", "/lib/a.epub", ", title_chosung, author, series, volume, progress, position, last_opened, favorite, rating, meta_locked, description",
             ", 'alpha', 'Ann', 'Saga', 2, 0.5, 'c:3:0.5', 1000, 1, 4, 1, 'About'");
    // The helper gives every book the title 'Local', so the edited title is set afterwards to fit
    // the title_chosung value 'alpha'.
    lib.exec("UPDATE books SET title = 'Alpha' WHERE id = 'a'");
    lib.book("b", "/lib/b.epub", ", progress, finished, finished_at, last_opened, secret, deleted_at",
             ", 1, 1, 900, 900, 1, 500");
    lib.book("h", "/lib/h.epub", ", hidden", ", 1");
    // Of the four reading sessions two can be restored elsewhere: the one of 'gone' has no book
    // and the one of 'h' belongs to a hidden book. The tables without a section of their own hold
    // seven rows: two highlights, one word, one feed, one usage row and two blobs. The round trip
    // relies on these numbers.
    lib.exec(R"sql(
        INSERT INTO book_tags VALUES ('a', 'sci-fi'), ('a', '한국'), ('b', 'old'), ('h', 'gone');
        INSERT INTO bookmarks (book_id, position, label, created_at) VALUES ('a', 'c:1:0', 'Start', 10), ('b', 'c:2:0', '', 20);
        INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES (1, 'Shelf', 0, NULL, 0, 5),
            (2, 'Smart', 1, '{"rules":[]}', 1, 6);
        INSERT INTO collection_books VALUES (1, 'a', 7), (2, 'b', 8);
        INSERT INTO reading_sessions VALUES ('2026-01-01', 'a', 300, 10, 0.2, 1), ('2026-01-02', 'b', 60, 2, 1.0, 2),
            ('2026-01-03', 'gone', 30, 1, 0.1, 3), ('2026-01-04', 'h', 40, 1, 0.1, 4);
        INSERT INTO annot_highlights (id, book_id, kind, chapter, start, "end", text, color, note, created_at, updated_at)
            VALUES (1, 'a', 'text', 2, 10, 20, 'Call me', 'yellow', 'n', 11, 12), (2, 'b', 'text', 0, 0, 5, 'Hello', 'blue', '', 13, 14);
        INSERT INTO annot_vocab (id, word, sentence, definition, book_id, created_at, due_at, interval_days, ease, reps)
            VALUES (1, 'whale', 'A whale.', 'big fish', 'a', 1, 2, 1.5, 2.5, 3);
        INSERT INTO feed_state (url, etag, seen, unread, checked_at) VALUES ('https://example.org/feed', 'e1', '["x"]', 2, 99);
        INSERT INTO ai_usage (month, model, input, output, requests) VALUES ('2026-01', 'm', 10, 20, 1);
        INSERT INTO extra_blobs VALUES (1, x'616263'), (2, x'');
        INSERT INTO settings VALUES ('ui', '{"theme":"dark","locale":"ko"}'), ('lib.secretHash', '$argon2id$x'),
            ('lib.renameUndo', '[{"from":"/a","to":"/b"}]');
        INSERT INTO ai_kv VALUES ('anthropic', 'sealed');
        INSERT INTO folders VALUES ('/lib', 1);
    )sql");
}

}  // namespace

TEST(Backup, RoundTripIntoAFreshLibrary) {
    Lib from;
    fill_library(from);
    const fs::path file = from.dir / "orvel-20260101.orvelbackup";
    auto exported = app::call_command(*from.core, "lib_backup_export", {{"path", file.string()}});
    // The answer is compared as text, so the order of its fields is fixed as well. It reports two
    // books because the hidden one is not exported.
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(app::answer_text(*exported), R"({"path":")" + file.string() + R"(","bytes":)" + std::to_string(fs::file_size(file)) +
                                 R"(,"books":2})");

    // The same files in another library: "b" got another id there, "h" is not there at all.
    Lib to;
    to.book("a", "/lib/a.epub");
    // The path is the same but the id differs, so every row that refers to "b" in the backup has
    // to be rewritten to "b2".
    to.book("b2", "/lib/b.epub");
    auto imported = app::call_command(*to.core, "lib_backup_import", {{"path", file.string()}});
    ASSERT_TRUE(imported) << imported.error();
    // The two settings are 'ui' and the password hash, as the undo journal does not travel. The
    // two sessions are those of "a" and "b".
    EXPECT_EQ(app::answer_text(*imported),
              R"({"books":2,"unmatched":0,"bookmarks":2,"collections":2,"sessions":2,"settings":2,"rows":7})");

    // Books are compared by path, since their ids may differ between the two libraries. Conditions
    // on hidden leave out "h", whose tag and session exist only on the exporting side.
    const std::vector<std::string> same = {
        "SELECT path, title, title_chosung, author, series, volume, description, meta_locked, progress, position, finished, "
        "finished_at, favorite, rating, last_opened, secret FROM books WHERE hidden = 0 ORDER BY path",
        "SELECT b.path, t.tag FROM book_tags t JOIN books b ON b.id = t.book_id WHERE b.hidden = 0 ORDER BY 1, 2",
        "SELECT b.path, m.position, m.label, m.created_at FROM bookmarks m JOIN books b ON b.id = m.book_id ORDER BY 1",
        "SELECT name, sort, smart, secret, created_at FROM collections ORDER BY name",
        "SELECT c.name, b.path, cb.added_at FROM collection_books cb JOIN collections c ON c.id = cb.collection_id "
        "JOIN books b ON b.id = cb.book_id ORDER BY 1",
        "SELECT s.day, b.path, s.seconds, s.pages, s.progress, s.updated_at FROM reading_sessions s "
        "JOIN books b ON b.id = s.book_id WHERE b.hidden = 0 ORDER BY 1",
        "SELECT h.id, b.path, h.kind, chapter, start, \"end\", text, color, note, h.created_at, updated_at "
        "FROM annot_highlights h JOIN books b ON b.id = h.book_id ORDER BY 1",
        "SELECT v.id, word, sentence, definition, b.path, created_at, due_at, interval_days, ease, reps "
        "FROM annot_vocab v JOIN books b ON b.id = v.book_id ORDER BY 1",
        "SELECT * FROM feed_state", "SELECT * FROM ai_usage", "SELECT * FROM extra_blobs ORDER BY id",
        "SELECT key, value FROM settings WHERE key <> 'lib.renameUndo' ORDER BY key",
    };
    for (const auto& sql : same) EXPECT_EQ(to.rows(sql), from.rows(sql)) << sql;
    // What stays on the exporting machine: the trash state, the undo journal, keys and folders.
    EXPECT_EQ(to.value("SELECT deleted_at FROM books WHERE id = 'b2'"), nullptr);
    EXPECT_EQ(to.rows("SELECT * FROM settings WHERE key = 'lib.renameUndo'"), json::array());
    EXPECT_EQ(to.rows("SELECT * FROM ai_kv"), json::array());
    EXPECT_EQ(to.rows("SELECT * FROM folders"), json::array());

    // A second restore finds everything in place.
    auto again = app::call_command(*to.core, "lib_backup_import", {{"path", file.string()}});
    ASSERT_TRUE(again) << again.error();
    // Books, sessions and settings count entries that were matched or written, so they repeat on a
    // second run. Bookmarks, collections and table rows count only additions and drop to 0.
    EXPECT_EQ(app::answer_text(*again),
              R"({"books":2,"unmatched":0,"bookmarks":0,"collections":0,"sessions":2,"settings":2,"rows":0})");
}

TEST(Backup, ArchiveAndDocumentForm) {
    Lib lib;
    fill_library(lib);
    const fs::path file = lib.dir / "b.orvelbackup";
    exchange::export_backup(*lib.core, file.string());
    const std::string zip = test::read_file(file);

    // Reads a little-endian 16-bit number, as zip headers store them. The cast to unsigned char
    // keeps bytes above 0x7F from turning negative before they are combined.
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8)); };
    ASSERT_EQ(zip.substr(0, 4), "PK\x03\x04");
    EXPECT_EQ(u16(8), 8u);       // Deflate
    EXPECT_EQ(u16(10), 0x0000u);  // DOS time
    // The DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below:
    // 0 * 512 + 1 * 32 + 1 = 33 = 0x0021. A fixed date keeps the time of export out of the
    // archive's headers.
    EXPECT_EQ(u16(12), 0x0021u);  // DOS date: 1980-01-01
    // The fixed part of a local header is 30 bytes long and the name follows it, with its length
    // stored at offset 26.
    EXPECT_EQ(zip.substr(30, u16(26)), "backup.json");
    EXPECT_EQ(u16(28), 0u);  // no extra fields, so no ZIP64 and no second time stamp

    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    EXPECT_EQ(zip_get_num_entries(za, 0), 1);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(za, 0, 0, &opsys, &attributes), 0);
    // The upper 16 bits carry the Unix mode: a regular file, writable by its owner and readable by
    // everyone.
    EXPECT_EQ(attributes >> 16, 0100644u);
    int comment_length = -1;
    zip_get_archive_comment(za, &comment_length, 0);
    EXPECT_EQ(comment_length, 0);
    zip_close(za);

    auto archive = util::ZipArchive::open(file);
    ASSERT_TRUE(archive);
    const std::string text = *util::read_zip_entry(*archive, "backup.json");
    for (const char* loose : {"\n", "\": ", ", \"", "\\u"}) EXPECT_EQ(text.find(loose), std::string::npos) << loose;
    EXPECT_TRUE(text.starts_with(R"({"app":"orvel-reader","bookmarks":[{"bookId":)")) << text.substr(0, 80);
    // ordered_json keeps the keys as they stand in the text, so the comparison proves that they
    // were written in alphabetical order. Plain json would sort them while parsing and hide a
    // difference.
    const auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(test::keys_of(doc),
              (std::vector<std::string>{"app", "bookmarks", "books", "collectionBooks", "collections", "exportedAt",
                                        "sessions", "settings", "tables", "tags", "version"}));
    // The column is REAL, and the value keeps its decimal point so that it is read back as a real
    // number and not as an integer.
    EXPECT_NE(text.find(R"("volume":2.0)"), std::string::npos);
    EXPECT_NE(text.find(R"("finished":0,"finishedAt":null)"), std::string::npos);
    // Bytes are marked with the prefix "b64:": x'616263' is "abc" and becomes YWJj. An empty BLOB
    // is the bare prefix, which keeps it apart from NULL and from an empty string.
    EXPECT_NE(text.find(R"("extra_blobs":[{"data":"b64:YWJj","id":1},{"data":"b64:","id":2}])"), std::string::npos);
    // A table without rows still appears, as an empty array.
    EXPECT_NE(text.find(R"("annot_dicts":[])"), std::string::npos);
    EXPECT_NE(text.find("한국"), std::string::npos);
    EXPECT_EQ(text.find("renameUndo"), std::string::npos);
    EXPECT_EQ(text.find("sealed"), std::string::npos);
    EXPECT_EQ(doc["books"].size(), 2u);  // the hidden book stays out, its tag and session go along
    EXPECT_NE(text.find(R"({"bookId":"h","tag":"gone"})"), std::string::npos);
    // The path beside the id is what lets an import find a book known there under another id. For
    // a book no longer in the library it is null.
    EXPECT_NE(text.find(R"({"bookId":"gone","bookPath":null,"day":"2026-01-03")"), std::string::npos);

    // Two exports of an unchanged library differ only in the export time; the second
    // replaces the first.
    exchange::export_backup(*lib.core, file.string());
    const std::string second = *util::read_zip_entry(*util::ZipArchive::open(file), "backup.json");
    // The export time is cut out of both texts with the digits that follow it, as it is the one
    // part allowed to differ.
    const std::regex at(R"("exportedAt":\d+)");
    EXPECT_EQ(std::regex_replace(second, at, ""), std::regex_replace(text, at, ""));
}

TEST(Backup, ChoiceOfTables) {
    Lib lib;
    // An fts5 table brings tables of its own, such as notes_data and notes_config, which must not
    // be copied as ordinary data. Names that begin with a virtual table's name and an underscore
    // are left out, and notes_extra falls under that rule. feed_state_extra does not, because
    // feed_state is an ordinary table.
    lib.exec("CREATE VIRTUAL TABLE notes USING fts5(body); CREATE TABLE notes_extra (x); CREATE TABLE feed_state_extra (x);"
             "CREATE TABLE \"odd \"\" name\" (x)");
    auto names = lib.core->with_db([](core::Database& db) { return exchange::backup_table_names(db); });
    const std::set<std::string> got(names.begin(), names.end());
    for (const char* in : {"ai_usage", "annot_dicts", "annot_highlights", "annot_txt_cleanup", "annot_vocab", "calibre_books",
                           "calibre_tag_hidden", "calibre_tags", "extra_blobs", "feed_state", "feed_state_extra", "odd \" name",
                           "web_saved"})
        EXPECT_TRUE(got.contains(in)) << in;
    for (const char* out : {"books", "book_tags", "bookmarks", "collections", "collection_books", "reading_sessions", "settings",
                            "folders", "ai_kv", "ai_cache", "comic_analysis", "connect_meta", "connect_fingerprints",
                            "connect_sync_books", "connect_sync_marks", "sqlite_sequence", "notes", "notes_data",
                            "notes_config", "notes_extra"})
        EXPECT_FALSE(got.contains(out)) << out;
    // A name that needs quoting is read as well.
    lib.exec("INSERT INTO \"odd \"\" name\" VALUES ('q')");
    const json doc = lib.core->with_db([](core::Database& db) { return exchange::build_backup_document(db); });
    // The table's real name contains one quote; the doubled quote appears only inside SQL.
    EXPECT_EQ(doc["tables"]["odd \" name"], json::parse(R"([{"x":"q"}])"));
}

TEST(Backup, FailedExportsLeaveNoFile) {
    Lib lib;
    lib.book("a", "/lib/a.epub");
    const fs::path target = lib.dir / "out" / "x.orvelbackup";
    fs::create_directories(target.parent_path());
    // An earlier backup already lies at the target, so each failed export below also has to show
    // that it left that file as it was.
    test::write_file(target, "the previous backup");

    // Text that is not UTF-8 fails the export before anything is written.
    lib.exec("UPDATE books SET title = CAST(x'41ff' AS TEXT)");
    EXPECT_NE(failure_of([&] { exchange::export_backup(*lib.core, target.string()); }).find("UTF-8"), std::string::npos);
    EXPECT_EQ(test::read_file(target), "the previous backup");
    lib.exec("UPDATE books SET title = 'A'");

    EXPECT_NE(failure_of([&] { exchange::export_backup(*lib.core, (lib.dir / "missing" / "x.orvelbackup").string()); })
                  .find("(os error"),
              std::string::npos);
    // The target here is an existing folder, and the next one is a relative path. Both are
    // refused, and the relative one must not create a file in the working directory either.
    EXPECT_NE(failure_of([&] { exchange::export_backup(*lib.core, target.parent_path().string()); }), "no failure");
    EXPECT_NE(failure_of([&] { exchange::export_backup(*lib.core, "relative.orvelbackup"); }), "no failure");
    EXPECT_FALSE(fs::exists("relative.orvelbackup"));
    EXPECT_EQ(test::read_file(target), "the previous backup");
    // The folder holds nothing but the old backup, so a failed export leaves no partly written or
    // temporary file beside it.
    EXPECT_EQ(test::file_names(target.parent_path()), std::vector<std::string>{"x.orvelbackup"});

    // An empty library is a valid backup too.
    Lib empty;
    const auto r = exchange::export_backup(*empty.core, target.string());
    EXPECT_EQ(r.books, 0u);
    EXPECT_EQ(r.bytes, fs::file_size(target));
    // With every section empty the import succeeds and reports 0 throughout.
    EXPECT_EQ(counts(exchange::import_backup(*lib.core, target.string())), json({0, 0, 0, 0, 0, 0, 0}));
}

TEST(BackupMerge, BookRules) {
    struct Case {
        const char* what;
        const char* local;  // SET clause for the local book, or ""
        json entry;         // merged into {"id":"a","path":"/lib/a.epub"}
        json want;          // columns of the local row afterwards
    };
    // The reading state moves as a whole, and only if the backup's lastOpened is strictly later:
    // 101 beats 100, another 100 does not. Values missing from a later entry then reset the local
    // ones. Favourite and private are only ever switched on. A local rating wins unless it is 0.
    // Metadata is taken only if the backup marks it with the integer 1 and the local book is not
    // locked. title_chosung is derived again from the title: "한국 Tale" becomes "ㅎㄱtale", the
    // initial consonants and then lower case without the space.
    const Case cases[] = {
        {"equal times keep the reading state", "", {{"lastOpened", 100}, {"progress", 0.9}, {"position", "c:9:0"}, {"finished", 1}},
         {{"progress", 0.3}, {"position", "c:1:0"}, {"last_opened", 100}, {"finished", 0}}},
        {"1 ms newer replaces all five", "finished = 1, finished_at = 50", {{"lastOpened", 101}},
         {{"progress", 0.0}, {"position", nullptr}, {"last_opened", 101}, {"finished", 0}, {"finished_at", nullptr}}},
        {"newer with values", "", {{"lastOpened", 200}, {"progress", 1}, {"position", "p:3:0.5"}, {"finished", 1}, {"finishedAt", 190}},
         {{"progress", 1.0}, {"position", "p:3:0.5"}, {"last_opened", 200}, {"finished", 1}, {"finished_at", 190}}},
        {"no lastOpened never changes it", "", {{"lastOpened", nullptr}, {"progress", 1.0}}, {{"progress", 0.3}, {"last_opened", 100}}},
        {"a lastOpened with a fraction counts as absent", "", {{"lastOpened", 500.0}, {"progress", 1.0}}, {{"progress", 0.3}}},
        {"a book never opened here", "last_opened = NULL", {{"lastOpened", 5}, {"position", "c:2:0"}},
         {{"position", "c:2:0"}, {"last_opened", 5}}},
        {"favourite stays up", "favorite = 1", {{"favorite", 0}}, {{"favorite", 1}}},
        {"favourite goes up", "", {{"favorite", 1}}, {{"favorite", 1}}},
        {"private stays private", "secret = 1", {{"secret", 0}}, {{"secret", 1}}},
        {"private in the backup becomes private", "", {{"secret", 1}}, {{"secret", 1}}},
        {"a local rating stays", "rating = 3", {{"rating", 5}}, {{"rating", 3}}},
        {"a local rating stays against 0", "rating = 3", {{"rating", 0}}, {{"rating", 3}}},
        {"no local rating takes the backup's", "", {{"rating", 4}}, {{"rating", 4}}},
        {"a rating beyond five stars is none", "", {{"rating", 9}}, {{"rating", 0}}},
        {"edited metadata travels", "",
         {{"metaLocked", 1}, {"title", "한국 Tale"}, {"author", "BA"}, {"series", "Saga"}, {"volume", 3}, {"description", "About"}},
         {{"title", "한국 Tale"}, {"title_chosung", "ㅎㄱtale"}, {"author", "BA"}, {"series", "Saga"}, {"volume", 3.0},
          {"description", "About"}, {"meta_locked", 1}}},
        {"without a title the local one stays, the author goes", "", {{"metaLocked", 1}},
         {{"title", "Local"}, {"title_chosung", "local"}, {"author", nullptr}, {"meta_locked", 1}}},
        {"metaLocked true is not 1", "", {{"metaLocked", true}, {"title", "X"}}, {{"title", "Local"}, {"author", "LA"}, {"meta_locked", 0}}},
        {"locked here keeps its metadata", "meta_locked = 1", {{"metaLocked", 1}, {"title", "X"}}, {{"title", "Local"}, {"author", "LA"}}},
        {"metadata of an unedited backup row does not travel", "", {{"metaLocked", 0}, {"title", "X"}}, {{"title", "Local"}}},
    };
    for (const auto& c : cases) {
        Lib lib;
        // Every case starts from the same row: last opened at 100, progress 0.3, position 'c:1:0',
        // author 'LA'. A case lists only its departures from this, and a new library for each
        // keeps them independent.
        lib.book("a", "/lib/a.epub", ", title_chosung, author, last_opened, progress, position", ", 'local', 'LA', 100, 0.3, 'c:1:0'");
        if (*c.local) lib.exec(std::string("UPDATE books SET ") + c.local);
        json entry = {{"id", "a"}, {"path", "/lib/a.epub"}};
        // update overwrites or adds keys, so id and path stay unless a case names them.
        entry.update(c.entry);
        const auto r = lib.merge({{"app", "orvel-reader"}, {"books", {entry}}});
        // A matched book is counted even if none of its columns changes.
        EXPECT_EQ(r.books, 1u) << c.what;
        // Columns a case does not name are not compared, so each case covers only the rule it is
        // about.
        for (const auto& [column, want] : c.want.items())
            EXPECT_EQ(lib.value("SELECT " + column + " FROM books WHERE id = 'a'"), want) << c.what << ": " << column;
    }
}

TEST(BackupMerge, MatchingBooks) {
    Lib lib;
    lib.book("a", "/lib/a.epub");
    lib.book("c", "/lib/c.epub");
    // A book that is both in the trash and hidden still takes part in matching, and the merge
    // leaves those two states alone.
    lib.book("t", "/lib/t.epub", ", deleted_at, hidden", ", 5, 1");
    // The id is tried first: the first entry has the id of "a" and the path of "c", and its
    // favourite goes to "a". Without a matching id the path decides, compared exactly, so
    // "/LIB/A.EPUB" finds nothing.
    const json books = json::parse(R"([
        {"id":"a","path":"/lib/c.epub","favorite":1},
        {"id":"zz","path":"/lib/c.epub","rating":2},
        {"id":"t","path":"/elsewhere/t.epub","favorite":1},
        {"id":"q","path":"/nowhere.epub"},
        {"id":"q2","path":"/LIB/A.EPUB"},
        {"id":"r"}, {"path":"/lib/a.epub"}, "x", 3, null
    ])");
    const auto r = lib.merge({{"app", "orvel-reader"}, {"books", books}});
    EXPECT_EQ(r.books, 3u);
    // The two unmatched entries are "q" and "q2". Entries lacking an id or a path, or that are not
    // objects, are skipped without being counted.
    EXPECT_EQ(r.unmatched, 2u);
    EXPECT_EQ(lib.rows("SELECT id, favorite, rating, hidden, deleted_at FROM books ORDER BY id"),
              json::parse(R"([["a",1,0,0,null],["c",0,2,0,null],["t",1,0,1,5]])"));
}

TEST(BackupMerge, SectionRules) {
    Lib lib;
    lib.book("a", "/lib/a.epub");
    lib.book("p", "/lib/p.epub");
    lib.exec(R"sql(
        INSERT INTO bookmarks (book_id, position, label, created_at) VALUES ('a', 'c:1:0', 'Mine', 1);
        INSERT INTO collections (id, name, sort, created_at) VALUES (1, 'Shelf', 0, 1);
        INSERT INTO reading_sessions VALUES ('2026-01-01', 'a', 300, 5, 0.5, 42), ('2026-01-02', 'a', 300, 5, 0.5, 42);
        INSERT INTO annot_highlights (id, book_id, chapter, start, "end", text, color, created_at, updated_at)
            VALUES (1, 'a', 0, 0, 1, 'mine', 'y', 1, 1);
        INSERT INTO settings VALUES ('lib.renameUndo', 'LOCAL'), ('ui', '{}');
    )sql");
    // The backup knows the local book "a" as "A1", so rows naming "A1" must end up under "a". Book
    // "p" is absent from the book section and can only be found through a bookPath. Valid entries
    // stand beside incomplete or wrongly typed ones in each list, to show that a bad entry is
    // dropped without stopping the rest.
    const json doc = json::parse(R"({"app":"orvel-reader",
        "books":[{"id":"A1","path":"/lib/a.epub"}],
        "tags":[{"bookId":"A1","tag":"t1"},{"bookId":"P1","bookPath":"/lib/p.epub","tag":"t2"},{"bookId":"A1","tag":5},{"tag":"t3"}],
        "bookmarks":[{"bookId":"A1","position":"c:1:0","label":"Theirs"},{"bookId":"X","bookPath":"/lib/p.epub","position":"c:2:0","createdAt":7},
                     {"bookId":"A1"},{"bookPath":"/nope","position":"x"},{"bookId":"A1","position":3}],
        "collections":[{"id":7,"name":"Shelf","sort":9},{"id":8,"name":"New","smart":"{}","secret":1,"createdAt":3},{"id":9,"name":"New"},
                       {"id":"10","name":"Bad"},{"id":11}],
        "collectionBooks":[{"collectionId":7,"bookId":"A1","addedAt":4},{"collectionId":9,"bookPath":"/lib/p.epub","addedAt":5},
                           {"collectionId":10,"bookId":"A1"},{"collectionId":7,"bookId":"nobody"}],
        "sessions":[{"day":"2026-01-01","bookId":"A1","seconds":200,"pages":9,"progress":0.4,"updatedAt":1},
                    {"day":"2026-01-02","bookId":"A1","seconds":500},
                    {"day":"2026-01-03","bookId":"ZZ","bookPath":null,"seconds":5},
                    {"day":"2026-01-04","bookId":"ZZ","bookPath":"/lib/p.epub","seconds":7,"updatedAt":8},
                    {"bookId":"A1","seconds":1}],
        "settings":[{"key":"ui","value":"{\"theme\":\"dark\"}"},{"key":"n","value":5},{"key":"lib.renameUndo","value":"[{\"from\":\"/x\"}]"}],
        "tables":{
            "annot_highlights":[{"id":1,"book_id":"A1","chapter":0,"start":0,"end":1,"text":"theirs","color":"y","created_at":1,"updated_at":1},
                                {"id":2,"book_id":"A1","chapter":0,"start":0,"end":1,"text":"new","color":"y","created_at":1,"updated_at":1},
                                {"id":3,"book_id":"ZZ","chapter":0,"start":0,"end":1,"text":"lost","color":"y","created_at":1,"updated_at":1},
                                {"id":4,"chapter":0,"start":0,"end":1,"text":"no book","color":"y","created_at":1,"updated_at":1,"book_id":null}],
            "annot_vocab":[{"word":"w","book_id":null,"created_at":1,"due_at":1},{"word":"v","book_id":"A1","created_at":1,"due_at":1,"nope":1}],
            "annot_txt_cleanup":[{"book_id":"A1"}],
            "extra_blobs":[{"id":1,"data":"b64:YWJj"},{"id":2,"data":"b64:!!"},{"id":3,"data":"b64:"},{"id":4,"data":true},
                           {"id":5,"data":[1,{"b":2}]},{"id":6,"data":1.5},{"id":7,"data":18446744073709551615},{"zzz":1},"row"],
            "folders":[{"path":"/evil","added_at":1}],
            "ai_kv":[{"key":"k","value":"v"}],
            "settings":[{"key":"x","value":"y"}],
            "no_such_table":[{"a":1}],
            "books\"; DROP TABLE books; --":[{"a":1}],
            "feed_state":"not rows"
        }})");
    const auto r = lib.merge(doc);
    // The three sessions are the two of "A1" and the one found by path. The ten rows are one
    // highlight, one word, one cleanup entry and seven blobs.
    EXPECT_EQ(counts(r), json({1, 0, 1, 1, 3, 1, 1 + 1 + 1 + 7}));
    // A tag is attached only through a book in the backup's book section. The entry for "P1" has a
    // valid bookPath and is dropped nevertheless, while bookmarks, memberships and sessions do
    // follow the path.
    EXPECT_EQ(lib.rows("SELECT book_id, tag FROM book_tags ORDER BY 1, 2"), json::parse(R"([["a","t1"]])"));
    EXPECT_EQ(lib.rows("SELECT book_id, position, label, created_at FROM bookmarks ORDER BY 1"),
              json::parse(R"([["a","c:1:0","Mine",1],["p","c:2:0","",7]])"));
    // Collections are matched by name, and an existing one keeps its own values, so the backup's
    // sort of 9 is ignored. The two entries named "New" become a single collection.
    EXPECT_EQ(lib.rows("SELECT name, sort, smart, secret, created_at FROM collections ORDER BY id"),
              json::parse(R"([["Shelf",0,null,0,1],["New",0,"{}",1,3]])"));
    // Backup ids 8 and 9 both lead to the collection "New", so the membership recorded under 9 is
    // kept.
    EXPECT_EQ(lib.rows("SELECT c.name, cb.book_id, cb.added_at FROM collection_books cb JOIN collections c ON c.id = cb.collection_id ORDER BY 1"),
              json::parse(R"([["New","p",5],["Shelf","a",4]])"));
    // Where a day and book exist on both sides, the larger value wins in each column. For the
    // first day that gives 300 of 300 and 200 seconds, 9 of 5 and 9 pages, and progress 0.5 of 0.5
    // and 0.4. Adding them up instead would inflate the figures with each repeated import.
    EXPECT_EQ(lib.rows("SELECT * FROM reading_sessions ORDER BY day"),
              json::parse(R"([["2026-01-01","a",300,9,0.5,42],["2026-01-02","a",500,5,0.5,42],["2026-01-04","p",7,0,0.0,8]])"));
    EXPECT_EQ(lib.rows("SELECT key, value FROM settings ORDER BY key"),
              json::parse(R"([["lib.renameUndo","LOCAL"],["ui","{\"theme\":\"dark\"}"]])"));
    // A row whose id is already taken keeps the local content. Rows with an unknown book or none
    // are dropped, as they could not be assigned.
    EXPECT_EQ(lib.rows("SELECT id, book_id, text FROM annot_highlights ORDER BY id"), json::parse(R"([[1,"a","mine"],[2,"a","new"]])"));
    // The unknown column "nope" is left out and the rest of its row is still inserted.
    EXPECT_EQ(lib.rows("SELECT word, book_id FROM annot_vocab"), json::parse(R"([["v","a"]])"));
    // Text after "b64:" that does not decode stays ordinary text. True becomes 1, a nested array
    // is stored as its compact JSON text, and 18446744073709551615, which exceeds SQLite's signed
    // 64-bit integers, is stored as a real number.
    EXPECT_EQ(lib.rows("SELECT id, typeof(data), data FROM extra_blobs ORDER BY id"),
              json::parse(R"([[1,"blob","blob:abc"],[2,"text","b64:!!"],[3,"blob","blob:"],[4,"integer",1],
                              [5,"text","[1,{\"b\":2}]"],[6,"real",1.5],[7,"real",1.8446744073709552e19]])"));
    EXPECT_EQ(lib.rows("SELECT * FROM folders"), json::array());
    EXPECT_EQ(lib.rows("SELECT * FROM ai_kv"), json::array());
    // A merge adds no books. The table name containing a DROP statement matches no table and is
    // never run, so both books are still there.
    EXPECT_EQ(lib.value("SELECT count(*) FROM books"), 2);
    // The flag in memory is set under the local id, not under "A1". It is shared with the other
    // tests and so has to be cleared.
    EXPECT_TRUE(core::txt_cleanup_enabled("a"));
    core::set_txt_cleanup_flag("a", false);
}

TEST(BackupMerge, AFailingRowChangesNothing) {
    Lib lib;
    lib.book("a", "/lib/a.epub", ", last_opened", ", 1");
    // The child row in the backup names parent 99, which does not exist, so a foreign key
    // violation stops the merge. The tables are created before the snapshot so that they do not
    // count as a change.
    lib.exec("CREATE TABLE extra_parent (id INTEGER PRIMARY KEY);"
             "CREATE TABLE extra_child (id INTEGER PRIMARY KEY, parent INTEGER NOT NULL REFERENCES extra_parent(id));"
             "INSERT INTO settings VALUES ('ui', '{}')");
    const json before = lib.snapshot();
    // Nearly every section brings a change that would succeed alone, so the equal snapshots show
    // that all of them were undone together and not just the failing table.
    const json doc = json::parse(R"({"app":"orvel-reader",
        "books":[{"id":"a","path":"/lib/a.epub","lastOpened":9,"progress":0.7,"favorite":1,"metaLocked":1,"title":"New"}],
        "tags":[{"bookId":"a","tag":"t"}], "bookmarks":[{"bookId":"a","position":"c:1:0"}],
        "collections":[{"id":1,"name":"C"}], "collectionBooks":[{"collectionId":1,"bookId":"a"}],
        "sessions":[{"day":"2026-01-01","bookId":"a","seconds":5}], "settings":[{"key":"ui","value":"{\"theme\":\"dark\"}"}],
        "tables":{"annot_txt_cleanup":[{"book_id":"a"}],"annot_vocab":[{"word":"w","book_id":"a","created_at":1,"due_at":1}],
                  "extra_child":[{"id":1,"parent":99}]}})");
    const fs::path file = lib.write_backup(doc);
    auto r = app::call_command(*lib.core, "lib_backup_import", {{"path", file.string()}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
    EXPECT_EQ(lib.snapshot(), before);
    // The database's rollback cannot undo a change in memory, so the flag has to stay unset until
    // the merge has succeeded.
    EXPECT_FALSE(core::txt_cleanup_enabled("a"));
}

TEST(BackupImport, HostileFilesFailCleanly) {
    Lib lib;
    lib.book("a", "/lib/a.epub");
    lib.exec("INSERT INTO settings VALUES ('lib.renameUndo', 'LOCAL')");
    const json before = lib.snapshot();
    int n = 0;
    // The running number gives every archive its own file, since the table of cases is built
    // completely before the first import runs.
    auto zip_of = [&](const std::string& name, const std::string& text) {
        const fs::path p = lib.dir / ("f" + std::to_string(++n) + ".orvelbackup");
        test::write_zip(p, {{name, text}});
        return p;
    };
    const fs::path not_zip = lib.dir / "not.orvelbackup";
    test::write_file(not_zip, "this is not an archive");
    // The text is valid JSON in a mere 2000 characters. Only its depth of 1000 arrays is refused,
    // which bounds the recursion while reading.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    // The cases follow the stages of an import: opening the file, reading the archive, finding the
    // entry, checking UTF-8, parsing, and checking the marker and the sections. The entry name and
    // the marker must match exactly, so "Backup.json" and " orvel-reader" both fail. A whole
    // section of the wrong type is an error, unlike a single bad entry inside a section.
    const std::pair<fs::path, std::string> cases[] = {
        {lib.dir / "missing.orvelbackup", "(os error 2)"},
        {lib.dir.path(), "(os error"},
        {not_zip, "invalid Zip archive"},
        {zip_of("other.json", R"({"app":"orvel-reader"})"), "specified file not found in archive"},
        {zip_of("Backup.json", R"({"app":"orvel-reader"})"), "specified file not found in archive"},
        {zip_of("backup.json", "{\"app\":\"orvel-reader\",\"x\":\"\xff\"}"), "stream did not contain valid UTF-8"},
        {zip_of("backup.json", R"({"app":"orvel-reader",)"), "line 1, column"},
        {zip_of("backup.json", deep), "nesting deeper"},
        {zip_of("backup.json", R"({"app":"orvel-reader","app":"orvel-reader"})"), "duplicate field"},
        {zip_of("backup.json", R"({"app":"Orvel-reader"})"), "not a Orvel Reader backup"},
        {zip_of("backup.json", R"({"app":" orvel-reader"})"), "not a Orvel Reader backup"},
        {zip_of("backup.json", R"({"app":1})"), "not a Orvel Reader backup"},
        {zip_of("backup.json", R"({"books":[]})"), "not a Orvel Reader backup"},
        {zip_of("backup.json", R"([{"app":"orvel-reader"}])"), "not a Orvel Reader backup"},
        {zip_of("backup.json", R"({"app":"orvel-reader","books":null})"), "invalid type: null"},
        {zip_of("backup.json", R"({"app":"orvel-reader","settings":{}})"), "invalid type"},
        {zip_of("backup.json", R"({"app":"orvel-reader","tables":[]})"), "invalid type"},
    };
    for (const auto& [path, want] : cases) {
        const std::string got = failure_of([&] { exchange::import_backup(*lib.core, path.string()); });
        EXPECT_NE(got.find(want), std::string::npos) << path << ": " << got;
    }
    // The shell translates the refusal the user sees most.
    auto r = app::call_command(*lib.core, "lib_backup_import", {{"path", (lib.dir / "not.orvelbackup").string()}});
    ASSERT_FALSE(r);

    // backup.json past the limit is refused from its size, before it is parsed.
    const fs::path big = zip_of("backup.json", R"({"app":"orvel-reader","pad":")" + std::string(4096, ' ') + "\"}");
    EXPECT_NE(failure_of([&] { exchange::read_backup_document(big, 1024); }).find("larger than"), std::string::npos);
    EXPECT_NO_THROW(exchange::read_backup_document(big, 1 << 20));
    // Covers all refused imports above at once, as they ran against the same library.
    EXPECT_EQ(lib.snapshot(), before);

    // Wrong types everywhere: every entry is skipped, nothing fails, nothing changes.
    const json wrong = json::parse(R"({"app":"orvel-reader","version":"two",
        "books":[{"id":1,"path":"/lib/a.epub"},{"id":"a","path":["/lib/a.epub"]},{"id":"a"}],
        "tags":[{"bookId":"a","tag":null},[]], "bookmarks":[{"bookId":"a","position":{}},{"bookId":"a"}],
        "collections":[{"id":1.5,"name":"x"},{"id":1,"name":false}], "collectionBooks":[{"collectionId":"1","bookId":"a"}],
        "sessions":[{"day":20260101,"bookId":"a"},{"day":"2026-01-01","bookId":7}], "settings":[{"key":"ui","value":{}},{"key":1,"value":"x"}],
        "tables":{"annot_vocab":{"word":"x"},"annot_highlights":[1,"x",null,[]]}})");
    const auto result = exchange::import_backup(*lib.core, lib.write_backup(wrong).string());
    EXPECT_EQ(counts(result), json({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(lib.snapshot(), before);

    // A journal entry in a backup is never written: the next undo renames only this machine's files.
    const json journal = json::parse(R"({"app":"orvel-reader","settings":[{"key":"lib.renameUndo","value":"[{\"from\":\"/home/u/x\",\"to\":\"/etc/passwd\"}]"}]})");
    EXPECT_EQ(exchange::import_backup(*lib.core, lib.write_backup(journal).string()).settings, 0u);
    EXPECT_EQ(lib.snapshot(), before);
}

TEST(BackupMerge, ThePrivateShelfPasswordOfALibraryThatHasOneStays) {
    // The backup always brings three settings. The hash and the lib.helloEnabled switch are
    // treated as a pair, while 'ui' is independent of them.
    const json doc = json::parse(R"({"app":"orvel-reader","settings":[
        {"key":"lib.secretHash","value":"$argon2id$theirs"},{"key":"lib.helloEnabled","value":"1"},{"key":"ui","value":"{}"}]})");
    struct Case {
        const char* local;  // the library's settings before the import
        json after;         // its password settings after
        std::uint64_t settings;
        // Expected as "passwordKept":true in the answer. The field is absent, not false, when
        // nothing was held back.
        bool kept;
    };
    // An absent or empty local hash counts as no password, so the backup's pair is taken and all
    // three settings are written. A different local hash keeps both local values, even if the
    // switch has no row yet, and only 'ui' is written. An identical hash is no conflict, so three
    // settings are counted and nothing is reported as kept.
    const Case cases[] = {
        {"", json::parse(R"([["lib.helloEnabled","1"],["lib.secretHash","$argon2id$theirs"]])"), 3, false},
        {"('lib.secretHash', '')", json::parse(R"([["lib.helloEnabled","1"],["lib.secretHash","$argon2id$theirs"]])"), 3,
         false},
        {"('lib.secretHash', '$argon2id$mine')", json::parse(R"([["lib.secretHash","$argon2id$mine"]])"), 1, true},
        {"('lib.secretHash', '$argon2id$mine'), ('lib.helloEnabled', '0')",
         json::parse(R"([["lib.helloEnabled","0"],["lib.secretHash","$argon2id$mine"]])"), 1, true},
        {"('lib.secretHash', '$argon2id$theirs'), ('lib.helloEnabled', '1')",
         json::parse(R"([["lib.helloEnabled","1"],["lib.secretHash","$argon2id$theirs"]])"), 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        Lib lib;
        if (*c.local) lib.exec(std::string("INSERT INTO settings VALUES ") + c.local);
        auto r = app::call_command(*lib.core, "lib_backup_import", {{"path", lib.write_backup(doc).string()}});
        ASSERT_TRUE(r) << r.error();
        const std::string summary = R"({"books":0,"unmatched":0,"bookmarks":0,"collections":0,"sessions":0,"settings":)" +
                                    std::to_string(c.settings) + R"(,"rows":0)" + (c.kept ? R"(,"passwordKept":true})" : "}");
        EXPECT_EQ(app::answer_text(*r), summary);
        EXPECT_EQ(lib.rows("SELECT key, value FROM settings WHERE key LIKE 'lib.%' ORDER BY key"), c.after);
        // The interface settings are taken in every case, including those where the password
        // stays.
        EXPECT_EQ(lib.value("SELECT value FROM settings WHERE key = 'ui'"), "{}");
    }
}

TEST(BackupMerge, DictionaryRowsOutsideTheDictionariesFolderAreSkipped) {
    Lib lib;
    // The folder is asked from the core and not spelled out, because it depends on the temporary
    // folder of this library.
    const fs::path dicts = annotations::dict::dicts_folder(*lib.core);
    // Only the folder varies; the other columns are valid, so a skipped row can be put down to its
    // dir.
    auto row = [](const json& dir) {
        return json{{"name", "d"}, {"dir", dir}, {"word_count", 1}, {"enabled", 1}, {"created_at", 1}};
    };
    // Only the first and the last path lie below the folder. The others are a foreign absolute
    // path, one that leaves through "..", the folder itself, a sibling whose name merely begins
    // with the same text, a relative path and two values that are not strings. The sibling shows
    // why comparing the beginning of the string is not enough.
    const json dirs = {(dicts / "1700000000000").string(),
                       "/anything/dict.1",
                       (dicts / ".." / "elsewhere").string(),
                       dicts.string(),
                       (dicts.string() + "-other/1"),
                       "dicts/2",
                       7,
                       nullptr,
                       (dicts / "sub" / "3").string()};
    json rows = json::array();
    for (const auto& d : dirs) rows.push_back(row(d));
    // This row lacks the dir key altogether, which is treated like an invalid one.
    rows.push_back(json{{"name", "no folder"}, {"word_count", 1}, {"created_at", 1}});
    const json doc = {{"app", "orvel-reader"}, {"tables", {{"annot_dicts", rows}}}};
    const auto r = exchange::import_backup(*lib.core, lib.write_backup(doc).string());
    EXPECT_EQ(r.rows, 2u);
    EXPECT_EQ(lib.rows("SELECT dir FROM annot_dicts ORDER BY id"),
              json::array({json::array({(dicts / "1700000000000").string()}), json::array({(dicts / "sub" / "3").string()})}));
    // Without the library's folder no dictionary row is taken at all.
    EXPECT_EQ(lib.merge(doc).rows, 0u);
}

TEST(BackupMerge, ABookmarkRepeatedInTheBackupIsAddedOnce) {
    Lib lib;
    lib.book("a", "/lib/a.epub");
    lib.book("b", "/lib/b.epub");
    lib.exec("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES ('a', 'c:1:0', 'Mine', 1)");
    // A bookmark is identified by book and position, and the label plays no part. The entry
    // labelled "again" names its book by path and not by id, so the repetition shows only after
    // both have been resolved to the local book.
    const json doc = json::parse(R"({"app":"orvel-reader","books":[{"id":"a","path":"/lib/a.epub"},{"id":"b","path":"/lib/b.epub"}],
        "bookmarks":[{"bookId":"a","position":"c:1:0"},{"bookId":"a","position":"c:2:0","label":"first"},
                     {"bookPath":"/lib/a.epub","position":"c:2:0","label":"again"},{"bookId":"b","position":"c:2:0"},
                     {"bookId":"b","position":"c:1:0"}]})");
    // Of five entries one exists locally and one repeats an earlier one, which leaves three. The
    // first label stays, and a position used in book "a" is still free for book "b".
    EXPECT_EQ(lib.merge(doc).bookmarks, 3u);
    EXPECT_EQ(lib.rows("SELECT book_id, position, label FROM bookmarks ORDER BY book_id, position"),
              json::parse(R"([["a","c:1:0","Mine"],["a","c:2:0","first"],["b","c:1:0",""],["b","c:2:0",""]])"));
    // After the first merge all the positions are present, so a second one adds nothing.
    EXPECT_EQ(lib.merge(doc).bookmarks, 0u);
}
