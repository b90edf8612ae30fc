/*
 * Follows a calibre library from import through later merges, unlinking and removal of its folder,
 * with the app's commands run against a real core. LinkedLibrary builds a metadata.db and matching
 * EPUB files; the tests then change calibre's side with SQL and the app's side with commands,
 * sync, and compare the counts and the stored row. The rules at stake are who wins for each field:
 * the first import takes calibre's values, while later merges respect the user's edits. Database
 * paths that leave the library, and libraries that cannot be read, must have no effect on the
 * stored books.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/epub_fixture.h"
#include "app/dispatcher.h"
#include "app/errors.h"
#include "support/calibre_db.h"
#include "core/core.h"
#include "core/settings.h"
#include "exchange/calibre_link.h"
#include "library/scan/scan.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;

namespace {

// A calibre library inside the test's folder: two books with EPUB files, the first also with
// a PDF, and the library folder registered through the import.
struct LinkedLibrary : test::TestCore {
    // Built from the base class's dir, which exists by the time this initializer runs.
    std::filesystem::path root = dir / "Calibre Library";
    // Row ids in calibre's database, not the app's book ids. The SQL in the tests writes them out
    // as 1 for Moby Dick and 2 for Emma, so the order of the add_book calls matters.
    long long moby = 0, emma = 0;

    LinkedLibrary() {
        {
            test::CalibreDb db(root);
            moby = db.add_book("Moby Dick", "Herman Melville/Moby Dick (1)", 3);
            db.author(moby, "Herman Melville");
            db.series(moby, "Sea");
            db.rating(moby, 8);
            db.read(moby, "1");
            db.tag(moby, "Whales");
            db.tag(moby, "Classics");
            // A blank tag has to be ignored: it shows up neither in the tag counts nor in the
            // stored row.
            db.tag(moby, "   ");
            db.format(moby, "EPUB", "Moby Dick - Herman Melville");
            // No PDF is written to disk below, so Moby Dick can be matched through its EPUB alone.
            db.format(moby, "PDF", "Moby Dick - Herman Melville");
            emma = db.add_book("Emma", "Jane Austen/Emma (2)");
            db.author(emma, "Jane Austen");
            db.format(emma, "EPUB", "Emma - Jane Austen");
        }
        book_file("Herman Melville/Moby Dick (1)/Moby Dick - Herman Melville.epub", "moby");
        book_file("Jane Austen/Emma (2)/Emma - Jane Austen.epub", "emma");
    }
    // The title inside the EPUB ("moby") differs from calibre's ("Moby Dick"), so a stored title
    // shows which of the two sources it came from.
    void book_file(const std::string& rel, const std::string& title) {
        test::EpubSpec spec;
        spec.metadata = "<dc:title>" + title + "</dc:title>";
        std::filesystem::create_directories((root / rel).parent_path());
        test::write_epub(root / rel, spec);
    }
    json call(const char* name, json args = json::object()) { return test::call_json(*core, name, args); }
    json import() { return call("lib_calibre_import", {{"path", root.string()}}); }
    // Looks the book up by its full path as stored in the app's database, and gives an empty
    // string when there is no such row.
    std::string id_of(const std::string& rel) {
        return core->with_db([&](core::Database& db) {
            auto st = db.prepare("SELECT id FROM books WHERE path = ?1");
            st.bind(1, (root / rel).string());
            return st.step() ? st.text(0) : std::string();
        });
    }
    std::string moby_id() { return id_of("Herman Melville/Moby Dick (1)/Moby Dick - Herman Melville.epub"); }
    // Positions matter, as tests index into the result: 6 is meta_locked and 7 the tags, sorted
    // and joined with "|". A NULL reads as "" or 0, so it cannot be told from an empty value; an
    // unknown id gives a null JSON value.
    json row(const std::string& id) {
        return core->with_db([&](core::Database& db) {
            auto st = db.prepare(
                "SELECT title, author, series, volume, rating, finished, meta_locked, "
                "(SELECT group_concat(tag, '|') FROM (SELECT tag FROM book_tags WHERE book_id = ?1 ORDER BY tag)) "
                "FROM books WHERE id = ?1");
            st.bind(1, id);
            if (!st.step()) return json();
            return json{st.text(0), st.opt_text(1).value_or(""), st.opt_text(2).value_or(""), st.opt_real(3).value_or(0),
                        st.int64(4), st.int64(5), st.int64(6), st.opt_text(7).value_or("")};
        });
    }
    // Pairs the numbers with the keys by position, so {2, 2, 1} would set books, matched and
    // tagged and leave out the rest. Callers pass eight; a ninth would index past the end of keys.
    json counts(std::initializer_list<int> v) {
        const char* keys[] = {"books", "matched", "tagged", "rated", "finished", "imported", "tagsAdded", "tagsRemoved"};
        json j = json::object();
        int i = 0;
        for (int x : v) j[keys[i++]] = x;
        return j;
    }
};

}  // namespace

TEST(CalibreSync, FirstImportLinksAndTakesCalibresMetadata) {
    LinkedLibrary lib;
    // The user's own rating and a tag that calibre also has, before the link.
    lib.call("add_folder", {{"path", lib.root.string()}});
    const std::string moby = lib.moby_id();
    ASSERT_FALSE(moby.empty());
    lib.core->with_db([&](core::Database& db) {
        // Set to a value other than calibre's, so the 4 expected after the import proves that the
        // first link overwrites a rating the user gave.
        db.prepare("UPDATE books SET rating = 2 WHERE id = ?1").bind_all(moby).run();
        db.prepare("INSERT INTO book_tags (book_id, tag) VALUES (?1, 'Whales')").bind_all(moby).run();
    });

    // Both books match, and one of them has tags, a rating and a read mark. One tag is added,
    // Classics, because Whales was already there. Two count as imported although add_folder had
    // brought the files in before.
    EXPECT_EQ(lib.import(), lib.counts({2, 2, 1, 1, 1, 2, 1, 0}));
    // The rating 8 in calibre's half stars becomes 4. The import also sets meta_locked, for Emma
    // as well, who has no series, rating or tags.
    EXPECT_EQ(lib.row(moby), (json{"Moby Dick", "Herman Melville", "Sea", 3.0, 4, 1, 1, "Classics|Whales"}));
    EXPECT_EQ(lib.row(lib.id_of("Jane Austen/Emma (2)/Emma - Jane Austen.epub")),
              (json{"Emma", "Jane Austen", "", 0.0, 0, 0, 1, ""}));
    EXPECT_EQ(lib.call("lib_calibre_linked"), json::array({lib.root.string()}));

    // Importing again merges again without growing the list; a relative, trailing-slash form
    // of the same folder is the same library.
    EXPECT_EQ(lib.import(), lib.counts({2, 2, 1, 0, 0, 0, 0, 0}));
    lib.call("lib_calibre_import", {{"path", lib.root.string() + "/./"}});
    EXPECT_EQ(lib.call("lib_calibre_linked").size(), 1u);

    // The user's Whales tag was claimed at the link: when calibre drops it, it goes.
    test::calibre_exec(lib.root, "DELETE FROM books_tags_link WHERE tag = (SELECT id FROM tags WHERE name = 'Whales')");
    // The book still counts as tagged through Classics; the single removal is Whales.
    EXPECT_EQ(lib.call("lib_calibre_sync"), lib.counts({2, 2, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(lib.row(moby)[7], "Classics");
}

TEST(CalibreSync, LaterChangesInCalibreAndInTheLibrary) {
    LinkedLibrary lib;
    lib.import();
    const std::string moby = lib.moby_id();

    // The user edits the title (locking it), removes a calibre tag and adds one of their own.
    lib.call("lib_update_meta", {{"id", moby}, {"patch", {{"title", "My Moby"}}}});
    lib.call("lib_set_tags", {{"bookIds", {moby}}, {"add", {"Mine"}}, {"remove", {"Classics"}}});

    // calibre renames the book, rates it again and gains a tag the user already added.
    test::calibre_exec(lib.root,
                       "UPDATE books SET title = 'Moby-Dick' WHERE id = 1;"
                       "INSERT INTO ratings (rating) VALUES (2);"
                       "UPDATE books_ratings_link SET rating = (SELECT id FROM ratings WHERE rating = 2);"
                       "INSERT INTO tags (name) VALUES ('Mine'), ('Epic');"
                       "INSERT INTO books_tags_link (book, tag) SELECT 1, id FROM tags WHERE name IN ('Mine', 'Epic')");
    // Epic is the one tag added: Mine is there already, and Classics stays away because the user
    // removed it, though calibre still has it. The rated count is 0, as the rating of 4 from the
    // first import is not replaced by a later merge.
    EXPECT_EQ(lib.call("lib_calibre_sync"), lib.counts({2, 2, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(lib.row(moby), (json{"My Moby", "Herman Melville", "Sea", 3.0, 4, 1, 1, "Epic|Mine|Whales"}));

    // calibre drops every tag: its own go, the user's stay; the hidden Classics is forgotten,
    // so it comes back when calibre has it once more.
    test::calibre_exec(lib.root, "DELETE FROM books_tags_link");
    // The two removals are Epic and Whales. Mine stays although calibre had it too, because the
    // user added it after the link; a tag that was there before the link, like Whales, is claimed
    // by calibre instead.
    EXPECT_EQ(lib.call("lib_calibre_sync"), lib.counts({2, 2, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(lib.row(moby)[7], "Mine");
    test::calibre_exec(lib.root, "INSERT INTO books_tags_link (book, tag) SELECT 1, id FROM tags WHERE name = 'Classics'");
    EXPECT_EQ(lib.call("lib_calibre_sync")["tagsAdded"], 1);
    EXPECT_EQ(lib.row(moby)[7], "Classics|Mine");

    // The plain rescan brings calibre's tags along too, and keeps the user's title.
    test::calibre_exec(lib.root, "INSERT INTO books_tags_link (book, tag) SELECT 1, id FROM tags WHERE name = 'Epic'");
    lib.call("rescan");
    // Read straight after the command returns, so the merge has to be finished by then and not
    // left to run later.
    EXPECT_EQ(lib.row(moby), (json{"My Moby", "Herman Melville", "Sea", 3.0, 4, 1, 1, "Classics|Epic|Mine"}));
}

TEST(CalibreSync, UnlinkStopsTheMergeAndKeepsTheBooks) {
    LinkedLibrary lib;
    lib.import();
    const std::string moby = lib.moby_id();
    const json before = lib.row(moby);
    EXPECT_EQ(lib.call("lib_calibre_unlink", {{"path", lib.root.string()}}), nullptr);
    EXPECT_EQ(lib.call("lib_calibre_linked"), json::array());
    // With the link in place this would cost the book both its tags at the next sync, so the
    // unchanged row below shows that no merge ran.
    test::calibre_exec(lib.root, "DELETE FROM books_tags_link");
    EXPECT_EQ(lib.call("lib_calibre_sync"), lib.counts({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(lib.row(moby), before);

    // Unlinking what is not linked rewrites the list unchanged; a broken setting reads as none.
    EXPECT_EQ(lib.call("lib_calibre_unlink", {{"path", "/nowhere"}}), nullptr);
    lib.core->with_db([](core::Database& db) {
        EXPECT_EQ(core::get_setting(db, "calibre_roots"), "[]");
        // A JSON object where a list is expected. The import that follows has to start from an
        // empty list and write a proper one, not fail on the old value.
        core::set_setting(db, "calibre_roots", "{\"not\": \"a list\"}");
    });
    lib.import();
    lib.core->with_db([&](core::Database& db) {
        EXPECT_EQ(core::get_setting(db, "calibre_roots"), json::array({lib.root.string()}).dump());
    });

    // A removed library folder leaves its root inactive.
    lib.call("remove_folder", {{"path", lib.root.string()}});
    EXPECT_EQ(lib.call("lib_calibre_linked"), json::array());
}

TEST(CalibreSync, ImportRefusesFoldersWithoutALibrary) {
    test::TestCore t;
    const auto plain = t.dir / "plain";
    std::filesystem::create_directories(plain);
    // A folder without metadata.db, a folder that does not exist and a file name that was never
    // created all give the same error.
    for (const auto& path : {plain, t.dir / "missing", t.dir / "file.txt"}) {
        auto r = app::call_command(*t.core, "lib_calibre_import", {{"path", path.string()}});
        ASSERT_FALSE(r);
        // Commands return the localized text, so the expected message goes through the same
        // function and the test holds in any language.
        EXPECT_EQ(r.error(), app::localize_error("metadata.db not found"));
    }
    // A refused import must leave no trace: no folder registered, and the setting not even created
    // as an empty list.
    t.core->with_db([](core::Database& db) {
        EXPECT_TRUE(library::scan::list_folder_paths(db).empty());
        EXPECT_FALSE(core::get_setting(db, "calibre_roots"));
    });
    EXPECT_FALSE(app::call_command(*t.core, "lib_calibre_import", json::object()));
}

TEST(CalibreSync, FormatPathsOutsideTheLibraryAreNotFollowed) {
    LinkedLibrary lib;
    // A book of another library folder that calibre's database names through "..".
    const auto other = lib.dir / "Other";
    std::filesystem::create_directories(other);
    test::EpubSpec spec;
    spec.metadata = "<dc:title>Private</dc:title>";
    test::write_epub(other / "private.epub", spec);
    // Added as a folder first so that the book has a row in the app; otherwise the path through
    // ".." would have nothing to match and the test would prove nothing.
    lib.call("add_folder", {{"path", other.string()}});
    auto evil = 0LL;
    {
        sqlite3* db = nullptr;
        sqlite3_open((lib.root / "metadata.db").c_str(), &db);
        sqlite3_exec(db, "INSERT INTO books (title, path) VALUES ('Renamed', '../Other');"
                         "INSERT INTO data (book, format, uncompressed_size, name) VALUES (last_insert_rowid(), 'EPUB', 1, 'private')",
                     nullptr, nullptr, nullptr);
        // The return codes above are not looked at, so this stands in for them: SQLite gives 0
        // here when the connection has inserted nothing.
        evil = sqlite3_last_insert_rowid(db);
        sqlite3_close(db);
    }
    ASSERT_GT(evil, 0);
    // Calibre's database now names three books, but the one pointing to "../Other" must not match.
    EXPECT_EQ(lib.import()["matched"], 2);
    const std::string id = lib.core->with_db([&](core::Database& db) {
        // Found by the title from its own EPUB. Had the merge followed the path, the title would
        // be "Renamed" and this lookup would come back empty.
        auto st = db.prepare("SELECT id FROM books WHERE title = 'Private'");
        return st.step() ? st.text(0) : std::string();
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(lib.row(id)[6], 0);  // not locked, not renamed
}

TEST(CalibreSync, AutoSyncSkipsBrokenLibrariesAndRespectsTheFolders) {
    LinkedLibrary lib;
    lib.import();
    std::filesystem::rename(lib.root / "metadata.db", lib.root / "metadata.bak");
    // An unreadable library gives zero counts, not an error. The link survives it, as the merge at
    // the end of this test works without a new import.
    EXPECT_EQ(lib.call("lib_calibre_sync"), lib.counts({0, 0, 0, 0, 0, 0, 0, 0}));
    std::filesystem::rename(lib.root / "metadata.bak", lib.root / "metadata.db");

    test::calibre_exec(lib.root, "INSERT INTO tags (name) VALUES ('New');"
                                 "INSERT INTO books_tags_link (book, tag) SELECT 2, id FROM tags WHERE name = 'New'");
    // The list names the folders whose libraries may be merged. The calls that must do nothing
    // come first: once the last one has added the tag, a further merge would report 0 whatever its
    // list.
    EXPECT_EQ(exchange::calibre_auto_sync(*lib.core, std::vector<std::string>{}).tags_added, 0u);
    EXPECT_EQ(exchange::calibre_auto_sync(*lib.core, std::vector<std::string>{"/elsewhere"}).tags_added, 0u);
    EXPECT_EQ(exchange::calibre_auto_sync(*lib.core, std::vector<std::string>{lib.root.string()}).tags_added, 1u);
}
