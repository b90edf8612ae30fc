/*
 * Checks the random choice of a book at three levels: the bare number step, the pick made on a
 * database, and the lib_random_pick command with its JSON arguments. The tests fill a fresh
 * catalogue through a small fixture and vary the exclude list and the seed. The secret lock is
 * shared state outside the fixture's core, so a test that opens it must leave it closed for the
 * next one.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "library/list/random_pick.h"
#include "library/privacy/secret.h"
#include "support/catalogue.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::library;
using nlohmann::json;

namespace {

struct PickLibrary : test::TestCore {
    PickLibrary() { set_secret_unlocked(false); }
    ~PickLibrary() { set_secret_unlocked(false); }

    void add(const std::string& id, bool finished = false, double progress = 0, bool secret = false) {
        test::insert_book(*core, {.id = id,
                                  .path = "/p/" + id + ".epub",
                                  .title = "Title " + id,
                                  .progress = progress,
                                  .finished = finished,
                                  .secret = secret});
    }
    std::optional<std::string> pick(const std::vector<std::string>& exclude, std::uint64_t seed) {
        return core->with_db([&](core::Database& db) -> std::optional<std::string> {
            auto item = pick_random_book(db, exclude, seed);
            if (!item) return std::nullopt;
            return item->book.id;
        });
    }
    app::CommandResult call(const json& args) { return app::call_command(*core, "lib_random_pick", args); }
};

}  // namespace

// Worked by hand from 1: a left shift by 13 gives 8193, a right shift by 7 gives 8257, and a left
// shift by 17 gives 1082269761.
TEST(RandomPick, GeneratorStep) {
    // Reference values of the 13/7/17 xorshift step.
    EXPECT_EQ(xorshift64(1), 1082269761u);
    EXPECT_EQ(xorshift64(xorshift64(1)), 1152992998833853505u);
    // Zero is a fixed point, since shifting and xoring zero yields zero again.
    EXPECT_EQ(xorshift64(0), 0u);
}

TEST(RandomPick, CandidatesAreUnfinishedVisibleAndNotExcluded) {
    PickLibrary lib;
    EXPECT_EQ(lib.pick({}, 7), std::nullopt);  // empty library
    lib.add("done", true, 1);
    EXPECT_EQ(lib.pick({}, 7), std::nullopt);  // only finished books
    lib.add("reading", false, 0.4);
    lib.add("secret", false, 0, true);
    for (std::uint64_t seed : {1u, 2u, 3u, 99u, 12345u}) EXPECT_EQ(lib.pick({}, seed), "reading");
    lib.add("fresh");
    std::set<std::string> seen;
    // Excluding an unknown id, even twice, must not shrink the choice. The 63 seeds have to reach
    // both candidates between them.
    for (std::uint64_t seed = 1; seed < 64; ++seed) seen.insert(*lib.pick({"nobody", "nobody"}, seed));
    EXPECT_EQ(seen, (std::set<std::string>{"reading", "fresh"}));
    EXPECT_EQ(lib.pick({"fresh"}, 5), "reading");
    EXPECT_EQ(lib.pick({"fresh", "reading"}, 5), std::nullopt);
    set_secret_unlocked(true);
    EXPECT_EQ(lib.pick({"fresh", "reading"}, 5), "secret");
}

TEST(RandomPick, Command) {
    PickLibrary lib;
    auto none = lib.call({{"exclude", json::array()}});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    lib.add("only", false, 0.2);
    // The quote in the id must be handled as data, not break the lookup.
    auto one = lib.call({{"exclude", json::array({"x\"y"})}});
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ((*one)["id"], "only");
    EXPECT_TRUE(one->contains("tags") && one->contains("rating") && one->contains("isNew"));
    // A missing list, a plain string and a non-string element are refused, and the message has to
    // name both argument and command.
    for (const json& bad : {json::object(), json{{"exclude", "only"}}, json{{"exclude", json::array({1})}}}) {
        auto r = lib.call(bad);
        ASSERT_FALSE(r) << bad.dump();
        EXPECT_NE(r.error().find("exclude"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("lib_random_pick"), std::string::npos) << r.error();
    }
}
