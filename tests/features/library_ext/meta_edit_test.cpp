/*
 * Checks how the command that edits a book's metadata treats each kind of patch: which values
 * change a field, which clear it and which are refused. Each valid patch runs on a new one-book
 * library and the whole row is compared; invalid arguments must leave that row unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "test_support.h"

using namespace orvel;
using nlohmann::json;

namespace {

struct MetaLibrary : test::TestCore {
    MetaLibrary() {
        core->with_db([](core::Database& db) {
            db.exec("INSERT INTO books (id, path, title, title_chosung, author, series, volume, format, kind, size, added_at) "
                    "VALUES ('a', '/p/a.epub', 'Old', 'old', 'Someone', 'Saga', 2, 'epub', 'text', 1, 1)");
        });
    }
    // Needs no WHERE since the table holds a single book. NULL becomes a JSON null, so a cleared
    // field can be told from an empty text.
    json row() {
        return core->with_db([](core::Database& db) {
            auto st = db.prepare("SELECT title, title_chosung, author, series, volume, description, meta_locked FROM books");
            st.step();
            auto opt = [&](int c) { return st.is_null(c) ? json(nullptr) : json(st.text(c)); };
            return json{st.text(0), st.text(1), opt(2), opt(3), st.is_null(4) ? json(nullptr) : json(st.real(4)), opt(5),
                        st.int64(6)};
        });
    }
};

}  // namespace

TEST(MetaEdit, PatchesAndLocks) {
    // Blank text is ignored for the title but clears the author and the series. clearVolume wins
    // over a volume given with it. The search key follows the title: "한국 Tale" becomes "ㅎㄱtale",
    // first consonants and lower case without the space. Even an empty patch locks the book.
    const std::pair<json, json> cases[] = {
        {json::object(), {"Old", "old", "Someone", "Saga", 2.0, nullptr, 1}},
        {{{"title", "   "}, {"author", "  "}}, {"Old", "old", nullptr, "Saga", 2.0, nullptr, 1}},
        {{{"title", "  한국 Tale "}, {"description", " About "}}, {"한국 Tale", "ㅎㄱtale", "Someone", "Saga", 2.0, "About", 1}},
        {{{"clearVolume", true}, {"volume", 3}}, {"Old", "old", "Someone", "Saga", nullptr, nullptr, 1}},
        {{{"volume", 3}, {"series", ""}, {"clearVolume", false}}, {"Old", "old", "Someone", nullptr, 3.0, nullptr, 1}},
        {{{"title", nullptr}, {"volume", 1.5}}, {"Old", "old", "Someone", "Saga", 1.5, nullptr, 1}},
    };
    for (const auto& [patch, want] : cases) {
        MetaLibrary lib;
        auto r = app::call_command(*lib.core, "lib_update_meta", {{"id", "a"}, {"patch", patch}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(lib.row(), want) << patch.dump();
    }
}

TEST(MetaEdit, WrongShapesWriteNothing) {
    MetaLibrary lib;
    const json before = lib.row();
    // A null is refused for clearVolume, though the title accepts one as no change; the number
    // sent as the text "2" is not converted.
    for (const json& args : {json{{"id", "a"}, {"patch", {{"title", 3}}}}, json{{"id", "a"}, {"patch", {{"volume", "2"}}}},
                             json{{"id", "a"}, {"patch", {{"clearVolume", nullptr}}}}, json{{"id", "a"}, {"patch", "x"}},
                             json{{"id", "a"}}, json{{"patch", json::object()}}})
        EXPECT_FALSE(app::call_command(*lib.core, "lib_update_meta", args)) << args.dump();
    EXPECT_EQ(lib.row(), before);
    // An unknown id is not an error: the command succeeds and changes no row.
    EXPECT_TRUE(app::call_command(*lib.core, "lib_update_meta", {{"id", "ghost"}, {"patch", {{"title", "X"}}}}));
    EXPECT_EQ(lib.row(), before);
}
