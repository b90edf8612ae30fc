/*
 * Checks how a library gets its device id and how the device's name is chosen. The id is drawn
 * from the random source on the first request, written as hex and kept in connect_meta; later
 * requests return the stored text. The name comes from the environment or the system and is looked
 * up again each time. The sync_device command answers with both as a JSON array, id first, and
 * passes on errors of the random source and the database.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "connect/sync/device.h"
#include "core/core.h"
#include "core/db.h"
#include "core/schema.h"
#include "support/commands.h"
#include "support/test_support.h"
#include "util/random.h"

using namespace orvel;
namespace cs = orvel::connect::sync;

namespace {

// Reads the row directly, without device_id(), which would create a missing one. nullopt means
// that no row is stored.
std::optional<std::string> stored_id(core::Database& db) {
    auto st = db.prepare("SELECT value FROM connect_meta WHERE key = 'device_id'");
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// The last fallback worked out independently. The zeroed buffer and the length one short of its
// size keep the name terminated even if it is cut.
std::string host_name_or_pc() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "PC";
    return buf;
}

}  // namespace

TEST(SyncDevice, FreshDatabaseGetsSixteenHexDigitsThatPersistAcrossReopening) {
    test::TempDir dir;
    const auto path = dir.path() / "library.db";
    std::string first;
    {
        core::Database db = core::open_library_db(path);
        // Opening a library does not create the id; the first device_id() call does.
        EXPECT_FALSE(stored_id(db));
        auto id = cs::device_id(db);
        ASSERT_TRUE(id) << id.error();
        EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{16}"))) << *id;
        EXPECT_EQ(stored_id(db), *id);
        EXPECT_EQ(cs::device_id(db), *id);
        first = *id;
    }
    // The first handle was closed at the end of the block above, so the id can only come from the
    // file.
    core::Database reopened = core::open_library_db(path);
    EXPECT_EQ(cs::device_id(reopened), first);

    core::Database other = core::open_library_db(dir.path() / "other.db");
    auto fresh = cs::device_id(other);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, first);
}

TEST(SyncDevice, IdIsTheDrawnBytesInOrderWithLeadingZeros) {
    core::Database db = core::open_library_db(":memory:");
    // Fills any requested length by repeating the eight bytes. Each byte must give two digits:
    // 0x00 becomes "00" and 0x0f becomes "0f", where dropping leading zeros would shorten the id.
    util::ScopedRandomSource source([](std::span<unsigned char> out) -> std::expected<void, std::string> {
        const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x01, 0x23, 0x45, 0x67};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % sizeof bytes];
        return {};
    });
    EXPECT_EQ(cs::device_id(db), "000fa0ff01234567");
}

TEST(SyncDevice, HandPlacedValueIsReturnedUnchanged) {
    core::Database db = core::open_library_db(":memory:");
    // A stored value is not checked for its form: replacing one that is not sixteen hex digits
    // would turn the device into a new one for its peers.
    for (const std::string placed : {"not hex at all", "", "ABCDEF"}) {
        db.prepare("INSERT OR REPLACE INTO connect_meta (key, value) VALUES ('device_id', ?1)").bind(1, placed).run();
        EXPECT_EQ(cs::device_id(db), placed);
    }
}

TEST(SyncDevice, RandomFailureStoresNothingAndTheNextCallTriesAgain) {
    test::TestCore tc;
    {
        // The failing source lasts for this block only, so the call after it draws normally.
        util::ScopedRandomSource source(
            [](std::span<unsigned char>) -> std::expected<void, std::string> { return std::unexpected("no entropy"); });
        auto id = tc.core->with_db([](core::Database& db) { return cs::device_id(db); });
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), "random: no entropy");
        EXPECT_EQ(test::call_err(*tc.core, "sync_device"), "random: no entropy");
        EXPECT_FALSE(tc.core->with_db([](core::Database& db) { return stored_id(db); }));
    }
    auto answer = test::call_ok(*tc.core, "sync_device");
    // If no row were stored, "-" would make the comparison fail.
    EXPECT_EQ(answer[0], tc.core->with_db([](core::Database& db) { return stored_id(db).value_or("-"); }));
}

TEST(SyncDevice, DatabaseErrorIsTheCommandsError) {
    test::TestCore tc;
    tc.core->with_db([](core::Database& db) { db.exec("DROP TABLE connect_meta"); });
    EXPECT_NE(test::call_err(*tc.core, "sync_device").find("connect_meta"), std::string::npos);
}

TEST(SyncDevice, NameSources) {
    const std::string host = host_name_or_pc();
    struct Case {
        const char* what;
        std::optional<std::string> computer_name, host_name;
        std::string name;
    };
    // COMPUTERNAME goes before HOSTNAME, and that before the system's name. The byte 0xff cannot
    // occur in UTF-8, so "bad\xff" is passed over and "laptop" is used.
    const Case cases[] = {
        {"COMPUTERNAME first", "DESK-1", "other", "DESK-1"},
        {"empty COMPUTERNAME is an empty name", "", "other", ""},
        {"HOSTNAME next", std::nullopt, "laptop", "laptop"},
        {"COMPUTERNAME not valid UTF-8", std::string("bad\xff"), "laptop", "laptop"},
        {"the system's host name last", std::nullopt, std::nullopt, host},
        {"used as it is", "  Büro \"A\" \\ B\t", std::nullopt, "  Büro \"A\" \\ B\t"},
    };
    test::TestCore tc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both variables are controlled in every case, so the machine's own environment cannot
        // decide the result.
        test::ScopedEnv computer("COMPUTERNAME", c.computer_name);
        test::ScopedEnv hostname("HOSTNAME", c.host_name);
        EXPECT_EQ(cs::device_name(), c.name);
        auto answer = app::call_command(*tc.core, "sync_device", nlohmann::json::object());
        ASSERT_TRUE(answer) << answer.error();
        const std::string id = (*answer)[0].get<std::string>();
        // Compact, with the name escaped as JSON requires.
        EXPECT_EQ(app::answer_text(*answer), "[\"" + id + "\"," + nlohmann::json(c.name).dump() + "]");
    }
}

TEST(SyncDevice, QuoteAndBackslashAreEscapedInTheAnswer) {
    test::TestCore tc;
    test::ScopedEnv computer("COMPUTERNAME", std::string("a\"b\\c"));
    auto answer = app::call_command(*tc.core, "sync_device", nlohmann::json::object());
    ASSERT_TRUE(answer);
    const std::string text = app::answer_text(*answer);
    // The text must hold the escapes, and parsing it must give back the bare quote and backslash.
    EXPECT_TRUE(text.ends_with(R"(,"a\"b\\c"])")) << text;
    EXPECT_EQ(nlohmann::json::parse(text)[1], "a\"b\\c");
}
