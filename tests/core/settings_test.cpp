/*
 * Checks the key-value settings, first through the functions that work on the database and then
 * through the commands for the interface's document, which is stored as JSON text under the key
 * "ui".
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "core/settings.h"
#include "support/test_support.h"

using namespace orvel;

TEST(SettingsStore, AbsentKeyIsNothingAndValuesAreReplaced) {
    test::TestCore tc;
    tc.core->with_db([](core::Database& db) {
        EXPECT_EQ(core::get_setting(db, "lib.helloEnabled"), std::nullopt);
        core::set_setting(db, "lib.helloEnabled", "");
        // An empty value is a stored value and differs from an absent key, which gives nullopt.
        EXPECT_EQ(core::get_setting(db, "lib.helloEnabled"), "");
        core::set_setting(db, "lib.helloEnabled", "1");
        EXPECT_EQ(core::get_setting(db, "lib.helloEnabled"), "1");
        EXPECT_EQ(core::get_setting(db, "other"), std::nullopt);
    });
}

TEST(SettingsStore, UiDocumentIsStoredCompact) {
    test::TestCore tc;
    auto doc = nlohmann::json::parse(R"({ "b": [1, 2], "a": "x y", "n": 42 })");
    ASSERT_TRUE(app::call_command(*tc.core, "set_settings", {{"value", doc}}));
    auto text = tc.core->with_db([](core::Database& db) { return core::get_setting(db, "ui"); });
    ASSERT_TRUE(text);
    // Whitespace outside strings goes, the space in "x y" stays, and the keys come out sorted
    // because nlohmann::json keeps objects in key order.
    EXPECT_EQ(*text, R"({"a":"x y","b":[1,2],"n":42})");
    // The document need not be an object: a bare number is stored and read back unchanged.
    ASSERT_TRUE(app::call_command(*tc.core, "set_settings", {{"value", 7}}));
    EXPECT_EQ(*app::call_command(*tc.core, "get_settings", nlohmann::json::object()), 7);
}
