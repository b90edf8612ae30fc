/*
 * Runs the highlight, export, link and text-cleanup commands by name against a core made for the
 * test, then checks the reply, the exact error text, the database rows or the files on disk.
 * Highlight tests build their input as JSON, send it, and compare lists by row id, so one
 * comparison covers both membership and order. Some state lives outside the core: the
 * private-shelf switch, the URL opener and the set of cleanup flags. A test that changes one of
 * these sets it back at its end, because the next test in the same process would otherwise start
 * from it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "core/schema.h"
#include "core/txt_cleanup.h"
#include "annotations/exports.h"
#include "library/privacy/secret.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The end is start + 5 whatever the length of the text, so range and text need not agree: start 10
// gives 10 to 15. Tests that need a bad or extra field change the returned object.
json highlight(std::string_view book, std::int64_t chapter, std::int64_t start, std::string_view text,
               std::string_view color = "yellow") {
    return {{"bookId", book}, {"chapter", chapter}, {"start", start}, {"end", start + 5}, {"text", text}, {"color", color}};
}

// Gives back the new row's id, so that a test can name its rows in an expected list.
std::int64_t add(core::Core& core, const json& input) {
    return test::call_ok(core, "annot_add_highlight", {{"input", input}})["id"].get<std::int64_t>();
}

// Keeps the order of the list, since the tests compare the result with a vector in the expected
// order.
std::vector<std::int64_t> ids(const ordered_json& list) {
    std::vector<std::int64_t> out;
    for (const auto& h : list) out.push_back(h["id"].get<std::int64_t>());
    return out;
}

}  // namespace

TEST(HighlightStore, AddReturnsTheStoredRowInRecordOrder) {
    test::TestCore tc;
    json input = highlight("no-such-book", 3, 10, "  a passage\n");
    auto h = test::call_ok(*tc.core, "annot_add_highlight", {{"input", input}});
    // Sorted keys would begin with bookId, while the expected list begins with id, so this walk
    // depends on a reply that keeps its insertion order.
    std::vector<std::string> keys;
    for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "bookId", "kind", "chapter", "start", "end", "text", "color", "note",
                                              "createdAt", "updatedAt"}));
    // A book that is not in the library is fine; kind and note take their defaults; the text is kept as sent.
    EXPECT_EQ(h["bookId"], "no-such-book");
    EXPECT_EQ(h["kind"], "text");
    EXPECT_EQ(h["note"], "");
    EXPECT_EQ(h["text"], "  a passage\n");
    // A row that was never changed carries the same time twice.
    EXPECT_EQ(h["createdAt"], h["updatedAt"]);
    // The same input as a positional array.
    auto arr = test::call_ok(*tc.core, "annot_add_highlight",
                             {{"input", json::array({"b", "pdf", 0, 1, 2, "x", "pink", "n"})}});
    // The second value has to land in kind and the last in note; the array follows the row's order
    // without the id and the two times.
    EXPECT_EQ(arr["kind"], "pdf");
    EXPECT_EQ(arr["note"], "n");
}

// All cases share one core, so the single row count at the end covers every refusal. The input
// "red and empty" breaks two rules at once and fixes which one is reported: the colour is checked
// before the text.
TEST(HighlightStore, RefusedInputWritesNothing) {
    struct Case {
        const char* what;
        json input;
        std::string error;  // empty: an argument error
    };
    // Takes the object by value, so base stays valid for the next case, and calls can be nested to
    // change two keys.
    auto with = [](json j, const char* key, json v) {
        j[key] = std::move(v);
        return j;
    };
    const json base = highlight("b", 0, 5, "text");
    // The base runs from 5 to 10, so an end of 5 makes an empty range and an end of 4 a reversed
    // one. U+3000, the ideographic space, counts as white space too. A chapter of 2.0 is refused
    // although it is a whole number, because JSON stores it as a float. Leaving out kind or note
    // is allowed, but sending null for them is not.
    const std::vector<Case> cases = {
        {"start equals end", with(base, "end", 5), "empty highlight"},
        {"start after end", with(with(base, "start", 5), "end", 4), "empty highlight"},
        {"white space only", with(base, "text", " \t\r\n\u3000"), "empty highlight"},
        {"capitalised colour", with(base, "color", "Yellow"), "unknown color"},
        {"colour with a space", with(base, "color", "yellow "), "unknown color"},
        {"red and empty", with(with(base, "color", "red"), "text", ""), "unknown color"},
        {"fractional chapter", with(base, "chapter", 2.0), ""},
        {"start as text", with(base, "start", "3"), ""},
        {"null kind", with(base, "kind", nullptr), ""},
        {"null note", with(base, "note", nullptr), ""},
        {"missing colour", [&] { json j = base; j.erase("color"); return j; }(), ""},
    };
    test::TestCore tc;
    for (const auto& c : cases) {
        std::string err = test::call_err(*tc.core, "annot_add_highlight", {{"input", c.input}});
        // Only the start of an argument error is compared; the rest of the message depends on the
        // argument and on what was wrong with it.
        if (c.error.empty()) EXPECT_TRUE(err.starts_with("invalid args `")) << c.what << ": " << err;
        else EXPECT_EQ(err, c.error) << c.what;
    }
    EXPECT_EQ(test::count(*tc.core, "SELECT COUNT(*) FROM annot_highlights"), 0);
}

TEST(HighlightStore, UpdateChangesColourAndNoteOnlyAndDeleteIsIdempotent) {
    test::TestCore tc;
    auto& core = *tc.core;
    json input = highlight("b", 2, 7, "words");
    input["note"] = "first thought";
    auto added = test::call_ok(core, "annot_add_highlight", {{"input", input}});
    EXPECT_EQ(added["note"], "first thought");
    const auto id = added["id"].get<std::int64_t>();
    // Both times are set back to 1 so that the later checks can tell them apart: the creation time
    // must stay 1 and the update time must grow. Without this, an add and an update within the
    // same clock tick could look like no change.
    core.with_db([&](core::Database& db) {
        db.prepare("UPDATE annot_highlights SET created_at = 1, updated_at = 1 WHERE id = ?1").bind(1, id).run();
    });
    // An empty note is a value to store, not a request to keep the old one.
    auto changed = test::call_ok(core, "annot_update_highlight", {{"id", id}, {"color", "blue"}, {"note", ""}});
    EXPECT_EQ(changed["color"], "blue");
    EXPECT_EQ(changed["note"], "");
    EXPECT_EQ(changed["createdAt"], 1);
    EXPECT_GT(changed["updatedAt"].get<std::int64_t>(), 1);
    for (const char* key : {"bookId", "kind", "chapter", "start", "end", "text"}) EXPECT_EQ(changed[key], added[key]) << key;

    // A refused colour must also leave the row as it is for the steps that follow.
    EXPECT_EQ(test::call_err(core, "annot_update_highlight", {{"id", id}, {"color", "red"}, {"note", "x"}}),
              "unknown color");
    EXPECT_TRUE(test::call_ok(core, "annot_delete_highlight", {{"id", id}}).is_null());
    // The row is already gone here, and the reply is still null rather than an error.
    EXPECT_TRUE(test::call_ok(core, "annot_delete_highlight", {{"id", id}}).is_null());
    // With the row gone, a valid colour reaches the lookup and reports the missing highlight,
    // while an unknown colour is still reported as such. The colour is therefore checked before
    // the row is looked for.
    EXPECT_EQ(test::call_err(core, "annot_update_highlight", {{"id", id}, {"color", "green"}, {"note", "x"}}),
              "highlight not found");
    EXPECT_EQ(test::call_err(core, "annot_update_highlight", {{"id", id}, {"color", "red"}, {"note", "x"}}),
              "unknown color");
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM annot_highlights"), 0);
}

TEST(HighlightLists, OneBookInReadingOrder) {
    test::TestCore tc;
    auto& core = *tc.core;
    // Rows are added out of order on purpose. The list sorts by chapter, then by start, and equal
    // positions keep the order of adding: (0, 90), (1, 10), (1, 10), (1, 50).
    const auto c1_late = add(core, highlight("b", 1, 50, "c"));
    const auto c0 = add(core, highlight("b", 0, 90, "a"));
    const auto c1_early = add(core, highlight("b", 1, 10, "b"));
    const auto c1_early_again = add(core, highlight("b", 1, 10, "b again"));
    add(core, highlight("other", 0, 0, "elsewhere"));
    EXPECT_EQ(ids(test::call_ok(core, "annot_list_highlights", {{"bookId", "b"}})),
              (std::vector<std::int64_t>{c0, c1_early, c1_early_again, c1_late}));
    // An unknown book gives an empty list, not an error.
    EXPECT_EQ(test::call_ok(core, "annot_list_highlights", {{"bookId", "unknown"}}), ordered_json::array());
}

TEST(HighlightLists, AllHighlightsSearchAndPrivateShelf) {
    test::TestCore tc;
    auto& core = *tc.core;
    // The switch belongs to the process and not to this core, so the test sets its own starting
    // point.
    library::set_secret_unlocked(false);
    test::insert_book(core, {.id = "plain", .path = "/lib/plain.epub", .title = "The Open SEA"});
    // A hidden book is not a private one: its highlights are expected in the list even while the
    // shelf is locked.
    test::insert_book(
        core, {.id = "hidden", .path = "/lib/hidden.epub", .title = "Hidden", .hidden = true, .author = "Someone"});
    test::insert_book(
        core, {.id = "secret", .path = "/lib/secret.epub", .title = "Secret", .secret = true, .author = "Anon"});
    test::insert_book(core, {.id = "member", .path = "/lib/member.epub", .title = "Member", .author = "Anon"});
    // The book "member" has no secret flag of its own. Being in the secret collection 7 must be
    // enough to hold its highlights back.
    test::exec(core,
               "INSERT INTO collections (id, name, secret, created_at) VALUES (7, 'private', 1, 1);"
               "INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (7, 'member', 1)");
    json with_note = highlight("hidden", 0, 0, "calm water");
    with_note["note"] = "the sea again";
    const auto plain = add(core, highlight("plain", 0, 0, "100% sure"));
    const auto hidden = add(core, with_note);
    const auto secret = add(core, highlight("secret", 0, 0, "snake_case"));
    const auto member = add(core, highlight("member", 0, 0, "x_y and 50%"));
    // This row has no book to join with, so it is expected in none of the lists over all books.
    add(core, highlight("gone", 0, 0, "no book row"));
    // Newest change first.
    core.with_db([&](core::Database& db) {
        // Gives every row a different time that rises with its id, so the newest-first order is
        // fixed: member, secret, hidden, plain. Times taken from the clock could be equal.
        db.exec("UPDATE annot_highlights SET updated_at = id * 1000");
    });

    struct Case {
        const char* query;
        bool unlocked;
        std::vector<std::int64_t> want;
    };
    // A blank query filters nothing. "E_C" finds "snake_case" because case is ignored and the
    // underscore is literal. "a%e" finds nothing, although as a pattern it would match
    // "snake_case" as well. "0%" is in both "100% sure" and "x_y and 50%", but the second shows
    // only when unlocked.
    const std::vector<Case> cases = {
        {"", false, {hidden, plain}},
        {"   ", false, {hidden, plain}},
        {"", true, {member, secret, hidden, plain}},
        {"Sea", false, {hidden, plain}},        // a note and a title, any case
        {"someone", false, {}},                 // the author is never searched
        {"%", false, {plain}},                  // wildcards of SQL patterns match only themselves
        {"%", true, {member, plain}},
        {"_", false, {}},
        {"_", true, {member, secret}},
        {"E_C", true, {secret}},
        {"a%e", true, {}},
        {"0%", true, {member, plain}},
    };
    for (const auto& c : cases) {
        // Set for every case, so no case depends on the one before it.
        library::set_secret_unlocked(c.unlocked);
        EXPECT_EQ(ids(test::call_ok(core, "annot_all_highlights", {{"query", c.query}})), c.want)
            << "query '" << c.query << "' unlocked " << c.unlocked;
    }
    // Locks the shelf again, since the switch outlives this core.
    library::set_secret_unlocked(false);

    auto list = test::call_ok(core, "annot_all_highlights", {{"query", "sure"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["bookTitle"], "The Open SEA");
    // The book was inserted without an author, which comes back as null and not as an empty
    // string.
    EXPECT_TRUE(list[0]["bookAuthor"].is_null());
    EXPECT_EQ(list[0]["bookKind"], "text");
    // The book's fields follow the highlight's own, with bookKind as the last key.
    EXPECT_EQ(std::prev(list[0].end()).key(), "bookKind");
    // A highlight without a book row is still in its book's own list.
    EXPECT_EQ(test::call_ok(core, "annot_list_highlights", {{"bookId", "gone"}}).size(), 1u);
    // The query may be empty but not left out.
    EXPECT_TRUE(test::call_err(core, "annot_all_highlights", json::object()).starts_with("invalid args `query`"));
}

TEST(SaveExports, TextGetsTheByteOrderMarkOnlyForCsv) {
    test::TempDir dir;
    test::TestCore tc;
    struct Case {
        std::string name;
        bool bom;
    };
    // Case is ignored in the ending, and only the last ending counts, so "d.csv.txt" is plain
    // text.
    for (const Case& c : std::vector<Case>{{"a.csv", true}, {"b.CsV", true}, {"c.md", false}, {"d.csv.txt", false}}) {
        const fs::path p = dir / c.name;
        test::call_ok(*tc.core, "annot_save_text", {{"path", p.string()}, {"contents", "x,\"y\"\n"}});
        EXPECT_EQ(test::read_file(p), std::string(c.bom ? "\xEF\xBB\xBF" : "") + "x,\"y\"\n") << c.name;
    }
}

TEST(SaveExports, BytesDecodeStrictlyAndAFailedWriteKeepsTheOldFile) {
    test::TempDir dir;
    test::TestCore tc;
    auto& core = *tc.core;
    const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
    const fs::path p = dir / "card.png";
    struct Case {
        const char* data;
        bool accepted;
    };
    // A data URL prefix and blanks around the data are dropped before decoding. Missing padding or
    // a line break inside the data refuses the whole input.
    const std::vector<Case> cases = {
        {"data:image/png;base64,iVBORw0KGgo=", true},
        {"iVBORw0KGgo=", true},
        {"  iVBORw0KGgo=  ", true},
        {"iVBORw0KGgo", false},
        {"iVBOR\nw0KGgo=", false},
    };
    for (const auto& c : cases) {
        // Puts the old content back each round, so a refused input shows as an untouched file and
        // an accepted one as a full replacement.
        test::write_file(p, "old");
        auto r = app::call_command(core, "annot_save_bytes", {{"path", p.string()}, {"dataBase64", c.data}});
        EXPECT_EQ(r.has_value(), c.accepted) << c.data;
        EXPECT_EQ(test::read_file(p), c.accepted ? png_signature : "old") << c.data;
    }
    // Empty data is valid and gives a file of zero bytes.
    test::call_ok(core, "annot_save_bytes", {{"path", (dir / "empty.bin").string()}, {"dataBase64", ""}});
    EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);

    // Targets that cannot be written fail with the path as given and leave no stray file.
    fs::create_directory(dir / "folder");
    // In turn: an existing folder, a file in a folder that does not exist, a relative path and an
    // empty path. The last gives the message "write " with nothing after it.
    for (const std::string& bad : {(dir / "folder").string(), (dir / "missing" / "a.md").string(), std::string("rel.md"),
                                   std::string()}) {
        EXPECT_EQ(test::call_err(core, "annot_save_text", {{"path", bad}, {"contents", "x"}}), "write " + bad);
    }
    // A write that fails on the way leaves the old file whole: here the temporary name beside a
    // 253-byte file name is longer than a directory entry can be.
    const fs::path long_name = dir / (std::string(250, 'n') + ".md");
    test::write_file(long_name, "old notes");
    EXPECT_EQ(test::call_err(core, "annot_save_text", {{"path", long_name.string()}, {"contents", "new"}}),
              "write " + long_name.string());
    EXPECT_EQ(test::read_file(long_name), "old notes");
    // A folder that cannot be written to keeps its file exactly as it was.
    fs::path locked = dir / "locked";
    fs::create_directory(locked);
    test::write_file(locked / "notes.md", "old notes");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Permission bits do not stop the superuser, for whom the write would succeed, so these checks
    // run only where the folder really refuses writing.
    if (::access(locked.c_str(), W_OK) != 0) {
        const std::string target = (locked / "notes.md").string();
        EXPECT_EQ(test::call_err(core, "annot_save_text", {{"path", target}, {"contents", "new"}}), "write " + target);
        EXPECT_EQ(test::read_file(locked / "notes.md"), "old notes");
    }
    // Deleting notes.md later needs write permission on its folder.
    fs::permissions(locked, fs::perms::owner_all);
    std::vector<std::string> left;
    // Walks the subfolders too, so a temporary file left by any of the writes above would be
    // found.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    for (const auto& name : left) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST(OpenUrl, OnlyHttpsLinksReachTheOpener) {
    test::TestCore tc;
    std::vector<std::string> opened;
    // Records the link instead of opening it. An empty optional means success and a string is the
    // error. The lambda refers to the local vector, so it must be replaced before this test ends.
    annotations::set_url_opener([&](const std::string& url) -> std::optional<std::string> {
        opened.push_back(url);
        return std::nullopt;
    });
    struct Case {
        const char* url;
        const char* opens;  // null: refused
        const char* error;  // exact text, or null for the parser's message
    };
    // The opener gets the parsed form, not the text that was typed: scheme and host in lower case,
    // outer blanks dropped, a space as %20, a quote as %22 and other characters as their UTF-8
    // bytes, so U+BC14 becomes %EB%B0%94. The scheme is judged after the same clean-up, which is
    // why " JavaScript:" with a leading blank gets the same refusal as the plain form.
    const std::vector<Case> cases = {
        {"https://en.wiktionary.org/wiki/sea", "https://en.wiktionary.org/wiki/sea", nullptr},
        {" HTTPS://Example.COM/a b?q=\"c d\"#e f", "https://example.com/a%20b?q=%22c%20d%22#e%20f", nullptr},
        {"https://ko.wiktionary.org/wiki/\ubc14\ub2e4", "https://ko.wiktionary.org/wiki/%EB%B0%94%EB%8B%A4", nullptr},
        {"HTTPS://Example.com/a b", "https://example.com/a%20b", nullptr},
        {"http://example.com/", nullptr, "only https links"},
        {"file:///etc/passwd", nullptr, "only https links"},
        {"javascript:alert(1)", nullptr, "only https links"},
        {" JavaScript:alert(1)", nullptr, "only https links"},
        {"not a url", nullptr, nullptr},
        {"https://", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Cleared so that the check below sees only what this case opened.
        opened.clear();
        auto r = app::call_command(*tc.core, "annot_open_url", {{"url", c.url}});
        if (c.opens) {
            EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error());
            EXPECT_EQ(opened, std::vector<std::string>{c.opens}) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_TRUE(opened.empty()) << c.url;
            if (c.error) EXPECT_EQ(r.error(), c.error) << c.url;
            else EXPECT_NE(r.error(), "only https links") << c.url;
        }
    }
    // A valid link still fails when the opener itself reports an error.
    annotations::set_url_opener([](const std::string&) -> std::optional<std::string> { return "no browser (os error 2)"; });
    EXPECT_FALSE(app::call_command(*tc.core, "annot_open_url", {{"url", "https://example.com/"}}));
    // Takes the test's opener out again, so that later tests do not run it.
    annotations::set_url_opener(nullptr);
}

TEST(TxtCleanup, SwitchIsStoredAndSurvivesARestart) {
    test::TempDir dir;
    const fs::path db_path = dir / "library.db";
    core::Folders folders{dir / "data", dir / "local", dir / "local" / "covers", dir / "local" / "extract"};
    {
        // The inner block closes this core and its database before the same file is opened a
        // second time below.
        core::Core core(folders, core::open_library_db(db_path));
        // A book without a stored switch reads as off.
        EXPECT_FALSE(test::call_ok(core, "annot_get_txt_cleanup", {{"bookId", "t1"}}).get<bool>());
        // Each switch drops the book's loaded form, also when the value stays the same.
        for (int round = 0; round < 2; ++round) {
            // The second book shows that only the named one is dropped from the cache.
            for (const char* id : {"t1", "other"}) core.cache_book(id, test::placeholder_book());
            test::call_ok(core, "annot_set_txt_cleanup", {{"bookId", "t1"}, {"enabled", true}});
            EXPECT_EQ(core.cached_book_ids(), std::vector<std::string>{"other"}) << round;
        }
        test::call_ok(core, "annot_set_txt_cleanup", {{"bookId", "never"}, {"enabled", false}});
        test::call_ok(core, "annot_set_txt_cleanup", {{"bookId", "t2"}, {"enabled", true}});
        test::call_ok(core, "annot_set_txt_cleanup", {{"bookId", "t2"}, {"enabled", false}});
        // Only books switched on have a row: t1 has one after two switches, t2 lost its row when
        // switched off, and "never" got none.
        EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM annot_txt_cleanup"), 1);
        EXPECT_TRUE(test::call_ok(core, "annot_get_txt_cleanup", {{"bookId", "t1"}}).get<bool>());
        EXPECT_FALSE(test::call_ok(core, "annot_get_txt_cleanup", {{"bookId", "t2"}}).get<bool>());
        // The number 1 is not taken as true.
        EXPECT_TRUE(test::call_err(core, "annot_set_txt_cleanup", {{"bookId", "t1"}, {"enabled", 1}})
                        .starts_with("invalid args"));
    }
    // A new process starts with an empty set; the schema step fills it from the table.
    core::set_txt_cleanup_flag("t1", false);
    core::Core restarted(folders, core::open_library_db(db_path));
    EXPECT_TRUE(test::call_ok(restarted, "annot_get_txt_cleanup", {{"bookId", "t1"}}).get<bool>());
    EXPECT_FALSE(test::call_ok(restarted, "annot_get_txt_cleanup", {{"bookId", "t2"}}).get<bool>());
    // Clears the flag for tests that run later in this process.
    test::call_ok(restarted, "annot_set_txt_cleanup", {{"bookId", "t1"}, {"enabled", false}});
}
