/*
 * Covers renaming book files from a pattern, from rendering a name to undoing a whole batch. A
 * preview proposes names and marks conflicts, an apply moves the files and updates the path in
 * each row, and a journal in the settings lets an undo put the last batch back. Tests check the
 * files on disk against the rows, since the two must not drift apart. The last test kills a
 * process in the middle of a batch and expects start-up repair followed by undo to restore
 * everything.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/book.h"
#include "core/core.h"
#include "core/db.h"
#include "core/schema.h"
#include "library/rename.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::library;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Builds a book in memory for the pattern tests; nothing is read from disk. The extension of the
// rendered name comes from path, not from format, which only fills the {format} token.
core::Book book(std::string path, std::string title, std::optional<std::string> author = std::nullopt,
                std::optional<std::string> series = std::nullopt, std::optional<double> volume = std::nullopt,
                std::string format = "epub") {
    core::Book b;
    b.id = "b";
    b.path = std::move(path);
    b.title = std::move(title);
    b.author = std::move(author);
    b.series = std::move(series);
    b.volume = volume;
    b.format = std::move(format);
    return b;
}

// Books whose files lie in the test's folder; every change is checked against files and rows.
struct RenameLibrary : test::TestCore {
    // Can use dir because the base class is constructed before this member.
    fs::path books = dir / "Books";
    test::EventCounter changed{"library://changed"};
    RenameLibrary() { fs::create_directories(books); }
    // With create set to false there is a row but no file. The content names the id, so a test can
    // tell which book's file ended up under a given name.
    std::string add(const std::string& id, const std::string& file, const std::string& title,
                    std::optional<std::string> author = std::nullopt, bool create = true) {
        const std::string path = (books / file).string();
        if (create) test::write_file(path, "content of " + id);
        test::insert_book(*core, {.id = id, .path = path, .title = title, .author = author});
        return path;
    }
    // The result is dereferenced unchecked, so the id must belong to an existing book.
    std::string path_of(const std::string& id) {
        return core->with_db([&](core::Database& db) { return core::select_book_by_id(db, id)->path; });
    }
    json call(const char* name, const json& args = json::object()) { return test::call_json(*core, name, args); }
    json preview(const json& ids, const std::string& pattern) { return call("lib_rename_preview", {{"bookIds", ids}, {"pattern", pattern}}); }
    // Does what a user would do: takes the preview, drops the items with a conflict and sends the
    // rest back as they came.
    json apply_preview(const json& ids, const std::string& pattern) {
        json items = json::array();
        for (auto& it : preview(ids, pattern))
            if (it["conflict"].is_null()) items.push_back(it);
        return call("lib_rename_apply", {{"items", items}});
    }
    std::string file(const std::string& name) { return (books / name).string(); }
};

}  // namespace

// A token without a value renders as nothing, and the separators or brackets left around it are
// cleaned away: "{author} - {title}" without an author gives "Dune", and "{title} ({author})"
// gives the same. If nothing is left at all, the name becomes "download".
TEST(RenamePattern, RendersTokensAndCleansUp) {
    struct Case {
        const char* pattern;
        core::Book book;
        std::string expected;
    };
    // Longer than a name may get: the 200 characters are cut to 140, and the extension is added
    // after the cut.
    const std::string long_title(200, 'x');
    // A volume width pads whole numbers with zeros: 3 at width 02 gives "03", while 12 is already
    // wide enough and 2.5 is left unpadded. Zeros go in front of a minus sign, so -3 at width 3
    // gives "0-3". A width that does not parse, such as "x", "-2" or nothing, means no padding,
    // but "+3" counts as 3. An unclosed "{title" stays as text. In "{{title}}" the first closing
    // brace ends an unknown token, which leaves "}".
    const Case cases[] = {
        {"{author} - {title}", book("/l/dune.epub", "Dune", "Frank Herbert"), "Frank Herbert - Dune.epub"},
        {"{title} ({author})", book("/l/a.epub", "Dune"), "Dune.epub"},
        {"{author} - {title}", book("/l/a.epub", "Dune"), "Dune.epub"},
        {"{series} Vol. {volume:02}", book("/l/a.cbz", "T", {}, "Berserk", 3.0, "cbz"), "Berserk Vol. 03.cbz"},
        {"{series} Vol. {volume:02}", book("/l/a.cbz", "T", {}, "Berserk", 2.5, "cbz"), "Berserk Vol. 2.5.cbz"},
        {"{series} Vol. {volume:02}", book("/l/a.cbz", "T", {}, "Berserk", 12.0, "cbz"), "Berserk Vol. 12.cbz"},
        {"{series} Vol. {volume:02}", book("/l/a.cbz", "T"), "Vol.cbz"},
        {"{volume:x}", book("/l/a.cbz", "T", {}, {}, 3.0), "3.cbz"},
        {"{volume:}", book("/l/a.cbz", "T", {}, {}, 3.0), "3.cbz"},
        {"{volume:-2}", book("/l/a.cbz", "T", {}, {}, 3.0), "3.cbz"},
        {"{volume:+3}", book("/l/a.cbz", "T", {}, {}, 3.0), "003.cbz"},
        {"{volume:3}", book("/l/a.cbz", "T", {}, {}, -3.0), "0-3.cbz"},
        {"{volume:2}", book("/l/a.cbz", "T", {}, {}, 123.0), "123.cbz"},
        {"{nothing}", book("/l/a.epub", "T"), "download.epub"},
        {"{}", book("/l/a.epub", "T"), "download.epub"},
        {"{title", book("/l/a.epub", "T"), "{title.epub"},
        {"{{title}}", book("/l/a.epub", "T"), "}.epub"},
        {"([])", book("/l/a.epub", "T"), "().epub"},
        {"{title}", book("/l/a.epub", "AC/DC: Live"), "AC_DC_ Live.epub"},
        {"{title} [{format}]", book("/l/folder", "Pages", {}, {}, {}, "folder"), "Pages [folder]"},
        {"{title}", book("/l/a.tar.gz", "T"), "T.gz"},
        {"{title}", book("/l/noext", "T"), "T"},
        {"{title}", book("/l/.hidden", "T"), "T"},
        {"  {title}  -  ", book("/l/a.epub", "- Dune -"), "Dune -.epub"},
        {"{title}", book("/l/a.epub", "CON"), "_CON.epub"},
        {"{title}", book("/l/a.epub", long_title), std::string(140, 'x') + ".epub"},
    };
    // Cleaning is a single pass: "([])" loses the inner pair and keeps "()", and the padded "-
    // Dune -" loses one dash at each end, which leaves "Dune -". Characters such as "/" and ":"
    // become underscores, and the reserved device name CON gets one in front. Only the last
    // extension is kept, so "a.tar.gz" gives ".gz", and ".hidden" counts as having none.
    for (const auto& c : cases) EXPECT_EQ(render_rename_pattern(c.pattern, c.book), c.expected) << c.pattern << " / " << c.book.title;
    // Here the width does parse, but it is too large and is refused instead of ignored. It is one
    // more than an unsigned 16-bit number can hold.
    EXPECT_THROW(render_rename_pattern("{volume:65536}", book("/l/a.cbz", "T", {}, {}, 3.0)), Failure);
    // The same width does no harm with 2.5, since a fractional volume is not padded.
    EXPECT_EQ(render_rename_pattern("{volume:65536}", book("/l/a.cbz", "T", {}, {}, 2.5)), "2.5.cbz");
}

TEST(RenamePreview, MarksEveryConflict) {
    RenameLibrary lib;
    lib.add("a", "dune.epub", "Dune", "Frank Herbert");
    lib.add("b", "copy.epub", "Dune", "Frank Herbert");      // renders the same name as a
    lib.add("c", "gone.epub", "Gone", std::nullopt, false);  // no file
    lib.add("d", "Same.epub", "Same");                       // already named so
    lib.add("e", "emma.epub", "Emma");                       // only the case changes
    lib.add("f", "taken.epub", "Walden");
    // A file on disk that belongs to no book; it must block the name all the same.
    test::write_file(lib.file("Walden.epub"), "another file");
    fs::create_directories(lib.books / "other");
    // Renders the same name as "a" but lies in another folder, so the two do not collide.
    test::insert_book(
        *lib.core,
        {.id = "g", .path = (lib.books / "other" / "x.epub").string(), .title = "Dune", .author = "Frank Herbert"});
    test::write_file(lib.books / "other" / "x.epub", "x");

    // Nine ids go in and eight items come out: the unknown one is dropped without a trace, and the
    // second "a" is a duplicate because the first has already claimed the name. Items keep the
    // order of the ids.
    auto items = lib.preview({"a", "b", "c", "d", "e", "f", "g", "a", "nobody"}, "{title}");
    json got = json::array();
    for (auto& it : items) got.push_back({it["id"], it["from"], it["to"], it["conflict"]});
    EXPECT_EQ(got, json::parse(R"([
        ["a","dune.epub","Dune.epub",null],
        ["b","copy.epub","Dune.epub","duplicate"],
        ["c","gone.epub","Gone.epub","missing"],
        ["d","Same.epub","Same.epub","same"],
        ["e","emma.epub","Emma.epub",null],
        ["f","taken.epub","Walden.epub","exists"],
        ["g","x.epub","Dune.epub",null],
        ["a","dune.epub","Dune.epub","duplicate"]])"));
    EXPECT_EQ(lib.preview(json::array(), "{title}"), json::array());
    // A preview only looks, so it must not announce a change.
    EXPECT_EQ(lib.changed.count(), 0);
}

TEST(RenameApply, RenamesKeepsIdsAndUndoes) {
    RenameLibrary lib;
    const std::string dune = lib.add("a", "dune.epub", "Dune", "Frank Herbert");
    const std::string emma = lib.add("e", "emma.epub", "Emma");
    // The second book has no author, so the same pattern gives just "Emma.epub". That differs from
    // the old name only in case.
    auto r = lib.apply_preview({"a", "e"}, "{author} - {title}");
    EXPECT_EQ(r, json::parse(R"({"renamed":2,"failed":[]})"));
    EXPECT_EQ(lib.path_of("a"), lib.file("Frank Herbert - Dune.epub"));
    EXPECT_EQ(lib.path_of("e"), lib.file("Emma.epub"));
    EXPECT_EQ(test::read_file(lib.file("Frank Herbert - Dune.epub")), "content of a");
    EXPECT_FALSE(fs::exists(dune));
    EXPECT_EQ(lib.call("lib_rename_can_undo"), true);

    // An apply that renames nothing keeps the last batch undoable.
    EXPECT_EQ(lib.call("lib_rename_apply", {{"items", json::array()}}), json::parse(R"({"renamed":0,"failed":[]})"));
    EXPECT_EQ(lib.call("lib_rename_can_undo"), true);

    // The answer is the number of files moved back.
    EXPECT_EQ(lib.call("lib_rename_undo"), 2);
    EXPECT_EQ(lib.path_of("a"), dune);
    EXPECT_EQ(lib.path_of("e"), emma);
    EXPECT_EQ(test::read_file(emma), "content of e");
    EXPECT_EQ(lib.call("lib_rename_can_undo"), false);
    // The journal was cleared by the first undo, so a second one finds nothing and reports 0
    // without an error.
    EXPECT_EQ(lib.call("lib_rename_undo"), 0);
    // Two applies and two undos, including the empty apply and the undo that moved nothing.
    EXPECT_EQ(lib.changed.count(), 4) << "every successful apply and undo emits";
}

TEST(RenameApply, NeverOverwritesAndReportsWhatFailed) {
    RenameLibrary lib;
    const std::string a = lib.add("a", "a.epub", "A");
    const std::string b = lib.add("b", "b.epub", "B");
    lib.add("c", "c.epub", "C", std::nullopt, false);
    test::write_file(lib.file("taken.epub"), "someone else's");
    // Written by hand to get past the preview, so apply has to check for itself. "a" meets an
    // existing file and "c" has no file, so both are reported as failed. The slashes in the name
    // for "b" become underscores, which keeps the file in its folder. The unknown id and the
    // unchanged name are skipped: they count neither as renamed nor as failed.
    json items = json::parse(R"([
        {"id":"a","from":"a.epub","to":"taken.epub"},
        {"id":"c","from":"c.epub","to":"new c.epub","conflict":null},
        {"id":"b","from":"b.epub","to":"sub/dir\\b2.epub"},
        {"id":"nobody","from":"x","to":"y"},
        {"id":"a","from":"a.epub","to":"a.epub"}])");
    // Failures are listed by the old file name, not by id.
    EXPECT_EQ(lib.call("lib_rename_apply", {{"items", items}}), json::parse(R"({"renamed":1,"failed":["a.epub","c.epub"]})"));
    EXPECT_EQ(test::read_file(lib.file("taken.epub")), "someone else's");
    EXPECT_EQ(lib.path_of("a"), a);
    EXPECT_EQ(lib.path_of("b"), lib.file("sub_dir_b2.epub"));
    EXPECT_TRUE(fs::exists(lib.file("sub_dir_b2.epub")));

    // The undo skips a file whose old name was taken meanwhile, and still clears the journal.
    test::write_file(b, "new file at the old name");
    EXPECT_EQ(lib.call("lib_rename_undo"), 0);
    EXPECT_EQ(test::read_file(b), "new file at the old name");
    // The row has to keep pointing at the place where the file really is, which is still the new
    // name.
    EXPECT_EQ(lib.path_of("b"), lib.file("sub_dir_b2.epub"));
    EXPECT_EQ(lib.call("lib_rename_can_undo"), false);
}

TEST(RenameApply, ChainsUnwindInOrderAndCaseOnlyRenamesWork) {
    RenameLibrary lib;
    lib.add("x", "first.epub", "X");
    lib.add("y", "third.epub", "Y");
    lib.add("z", "lower.epub", "Z");
    // The order matters: "first.epub" is free for "y" only once "x" has moved away from it. The
    // third item changes nothing but the case.
    json items = json::parse(R"([
        {"id":"x","from":"first.epub","to":"second.epub"},
        {"id":"y","from":"third.epub","to":"first.epub"},
        {"id":"z","from":"lower.epub","to":"Lower.epub"}])");
    EXPECT_EQ(lib.call("lib_rename_apply", {{"items", items}}), json::parse(R"({"renamed":3,"failed":[]})"));
    EXPECT_EQ(test::read_file(lib.file("second.epub")), "content of x");
    EXPECT_EQ(test::read_file(lib.file("first.epub")), "content of y");
    EXPECT_EQ(lib.path_of("z"), lib.file("Lower.epub"));
    // Undo has to run backwards. "y" must leave "first.epub" before "x" can return to it; in
    // forward order "x" would find its old name taken.
    EXPECT_EQ(lib.call("lib_rename_undo"), 3);
    EXPECT_EQ(test::read_file(lib.file("first.epub")), "content of x");
    EXPECT_EQ(test::read_file(lib.file("third.epub")), "content of y");
    EXPECT_EQ(lib.path_of("z"), lib.file("lower.epub"));
    EXPECT_TRUE(fs::exists(lib.file("lower.epub")));
}

TEST(RenameApply, AFailedRowUpdateMovesTheFileBack) {
    RenameLibrary lib;
    const std::string a = lib.add("a", "a.epub", "A");
    lib.core->with_db([](core::Database& db) {
        // Makes each change of a book's path fail in the database, while moving the file on disk
        // would still work.
        db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF path ON books BEGIN SELECT RAISE(ABORT, 'no'); END");
    });
    json items = json::parse(R"([{"id":"a","from":"a.epub","to":"b.epub"}])");
    // File and row have to agree afterwards. The row cannot change, so the file must be under its
    // old name, and the book is reported as failed.
    EXPECT_EQ(lib.call("lib_rename_apply", {{"items", items}}), json::parse(R"({"renamed":0,"failed":["a.epub"]})"));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(lib.file("b.epub")));
    // Nothing was renamed in the end, so no journal may be left that offers an undo.
    EXPECT_EQ(lib.call("lib_rename_can_undo"), false);
}

TEST(RenameApply, JournalEdgeCasesAndBadArguments) {
    RenameLibrary lib;
    lib.core->with_db([](core::Database& db) {
        // A journal that is valid JSON but has no entries. lib_rename_can_undo still answers true
        // for it, while the undo itself moves nothing.
        db.exec("INSERT INTO settings (key, value) VALUES ('lib.renameUndo', '[ ]')");
    });
    EXPECT_EQ(lib.call("lib_rename_can_undo"), true);
    EXPECT_EQ(lib.call("lib_rename_undo"), 0);
    lib.core->with_db([](core::Database& db) { db.exec("UPDATE settings SET value = 'not json' WHERE key = 'lib.renameUndo'"); });
    EXPECT_EQ(lib.call("lib_rename_undo"), 0);

    // In order: items is not an array, an element is not an object, "to" is missing, "to" is a
    // number.
    for (const json& bad : {json{{"items", "x"}}, json{{"items", json::array({1})}},
                            json::parse(R"({"items":[{"id":"a","from":"a"}]})"),
                            json::parse(R"({"items":[{"id":"a","from":"a","to":1}]})")}) {
        auto r = app::call_command(*lib.core, "lib_rename_apply", bad);
        ASSERT_FALSE(r) << bad.dump();
        // The message has to name both the argument and the command, so only that part of it is
        // compared.
        EXPECT_NE(r.error().find("invalid args `items` for command `lib_rename_apply`"), std::string::npos) << r.error();
    }
}

// A batch killed at any point (before, during or after a file's move, or while the journal is
// written) leaves a library that start-up settles and undo puts back: every file under its old
// name and every row pointing at it. The child process renames; the parent kills it once a given
// number of files carry their new names.
TEST(RenameApply, UndoPutsEveryFileBackAfterAKillAtAnyPoint) {
    constexpr int k_books = 120;
    // 0 kills at once, perhaps before the child has opened the database; k_books waits until the
    // last file has moved. The parent only polls, so the child may be further along than the
    // number says.
    for (const int kill_after : {0, 1, 17, 60, 119, k_books}) {
        test::TempDir dir;
        const core::Folders folders{dir / "data", dir / "local", dir / "local" / "covers", dir / "local" / "extract"};
        for (const auto& p : {folders.data, folders.local, folders.covers, folders.extract}) fs::create_directories(p);
        const fs::path books = dir / "Books";
        fs::create_directories(books);
        const std::string db_path = (folders.data / "library.db").string();
        // Each call opens the same database file as a new start of the program would, so nothing
        // carries over in memory.
        auto open_core = [&] { return std::make_shared<core::Core>(folders, core::open_library_db(db_path)); };
        json items = json::array();
        {
            // Closed at the end of this block, before the fork: an open SQLite connection must not
            // be carried into a child process.
            auto core = open_core();
            for (int i = 0; i < k_books; ++i) {
                const std::string id = "b" + std::to_string(i);
                const fs::path path = books / (id + ".epub");
                test::write_file(path, id);
                test::insert_book(*core, {.id = id, .path = path.string(), .title = id});
                // No preview is needed here, since the new names are unique and none of them
                // exists yet.
                items.push_back({{"id", id}, {"from", id + ".epub"}, {"to", "renamed " + id + ".epub"}});
            }
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child opens a connection of its own and leaves through _exit, which skips the
        // destructors and exit handlers it inherited from the test program.
        if (child == 0) {
            auto core = open_core();
            auto r = app::call_command(*core, "lib_rename_apply", {{"items", items}});
            ::_exit(r ? 0 : 1);
        }
        // Counts by looking at the folder, the one thing the parent can watch without touching the
        // child's database. Each comparison adds 0 or 1.
        auto renamed_files = [&] {
            int n = 0;
            for (const auto& e : fs::directory_iterator(books)) n += e.path().filename().string().starts_with("renamed ");
            return n;
        };
        // Keeps a stuck child from hanging the test: after 20 seconds it is killed wherever it is,
        // and the checks below still apply.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (renamed_files() < kill_after && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(child, SIGKILL);
        // Waiting matters for more than cleaning up: once waitpid returns the child is gone, so it
        // can neither move another file nor hold the database open. A child that had already
        // finished is collected the same way.
        int status = 0;
        ::waitpid(child, &status, 0);

        auto core = open_core();
        // Has to come before the undo, because a kill can fall between moving a file and updating
        // its row, and the undo relies on the two agreeing.
        finish_interrupted_renames(core);
        // The number it returns is not checked, since it depends on how far the child got.
        test::call_json(*core, "lib_rename_undo");
        EXPECT_EQ(renamed_files(), 0) << "killed after " << kill_after;
        for (int i = 0; i < k_books; ++i) {
            const std::string id = "b" + std::to_string(i);
            const std::string path = (books / (id + ".epub")).string();
            // Each book is checked twice, on disk and in its row, because a file put back under a
            // row that still holds the new name would be lost to the library.
            EXPECT_TRUE(fs::exists(path)) << id << ", killed after " << kill_after;
            EXPECT_EQ(core->with_db([&](core::Database& db) { return core::select_book_by_id(db, id)->path; }), path)
                << "killed after " << kill_after;
        }
        // The journal must be used up whatever the point of the kill, or a later undo would work
        // from stale entries.
        EXPECT_EQ(test::call_json(*core, "lib_rename_can_undo"), false);
    }
}
