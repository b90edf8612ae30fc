/*
 * Checks how model answers are stored in the ai_cache table, looked up and cleared, both through
 * ai_cache_get and ai_cache_put and through the commands built on the same table. The direct
 * lookup needs book, kind, key and fingerprint, while the commands get only a book and a place in
 * it and pick the row themselves. The fixture gives each test its own core, so rows from one test
 * do not reach another. The last test covers ratio_tenth, which needs no core.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer_cache.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

namespace orvel::ai {
namespace {

using nlohmann::json;

class AnswerCache : public ::testing::Test {
protected:
    test::TestCore tc;
    core::Core& core = *tc.core;

    // Counts rows of all kinds together, so a test can tell a replaced row (1) from an added one
    // (2).
    std::int64_t rows(const std::string& book) {
        return test::count(core, "SELECT COUNT(*) FROM ai_cache WHERE book_id = ?1", book);
    }
};

TEST_F(AnswerCache, GetNeedsAllFourColumnsAndPutReplaces) {
    EXPECT_FALSE(ai_cache_get(core, "b", "chsum", "3", "h1"));
    ai_cache_put(core, "b", "chsum", "3", "h1", "old summary");
    EXPECT_EQ(ai_cache_get(core, "b", "chsum", "3", "h1"), "old summary");
    // A changed chapter text gives another fingerprint: a miss, then the new row replaces the old.
    EXPECT_FALSE(ai_cache_get(core, "b", "chsum", "3", "h2"));
    // These three lookups carry the right fingerprint and differ from the stored row in one column
    // each: kind, book, then key.
    EXPECT_FALSE(ai_cache_get(core, "b", "chars", "3", "h1"));
    EXPECT_FALSE(ai_cache_get(core, "other", "chsum", "3", "h1"));
    EXPECT_FALSE(ai_cache_get(core, "b", "chsum", "4", "h1"));
    ai_cache_put(core, "b", "chsum", "3", "h2", "new summary");
    EXPECT_EQ(ai_cache_get(core, "b", "chsum", "3", "h2"), "new summary");
    EXPECT_FALSE(ai_cache_get(core, "b", "chsum", "3", "h1"));
    // The fingerprint does not make a row distinct: the second put overwrote the first, so one
    // place in a book holds one answer.
    EXPECT_EQ(rows("b"), 1);
    // The bound only fits a time in milliseconds; the same moment in seconds would be about a
    // thousand times too small.
    EXPECT_GT(test::count(core, "SELECT created_at FROM ai_cache WHERE book_id = 'b'"), 1'600'000'000'000);
}

TEST_F(AnswerCache, FailedStatementsAreMissesNotErrors) {
    // Without the table each later statement fails, which stands in for a damaged database.
    test::exec(core, "DROP TABLE ai_cache");
    EXPECT_FALSE(ai_cache_get(core, "b", "chsum", "0", "h"));
    ai_cache_put(core, "b", "chsum", "0", "h", "v");  // only logged
    // Unlike the direct calls, the command hands the failure to its caller as an error text.
    EXPECT_FALSE(test::call_err(core, "ai_cached_bubbles", {{"bookId", "b"}, {"pageIndex", 0}}).empty());
}

TEST_F(AnswerCache, CachedCharactersChooseTheLatestRowAtOrBeforeThePosition) {
    // A key is the chapter, a colon and the tenth of that chapter, so "3:9" holds from ratio 0.9
    // of chapter 3. Each value repeats its key to show which row was chosen.
    for (const char* key : {"3:4", "3:9", "5:0"})
        ai_cache_put(core, "b", "chars", key, "h", json({{"key", key}}).dump());
    // These four rows must not be picked. If "4:" or the other book's "4:0" counted, it would beat
    // "3:9" for the position in chapter 4.
    ai_cache_put(core, "b", "chars", "x3:10", "h", R"({"key":"bad key"})");
    ai_cache_put(core, "b", "chars", "4:", "h", R"({"key":"bad key"})");
    ai_cache_put(core, "other", "chars", "4:0", "h", R"({"key":"other book"})");
    ai_cache_put(core, "b", "bubbles", "4", "h", R"({"key":"other kind"})");

    struct Case {
        std::uint64_t chapter;
        double ratio;
        json want;
    };
    // The ratio is cut down to a tenth before comparing: 0.45 gives 4 and finds "3:4", 0.899 gives
    // 8 and still finds "3:4", 0.3 gives 3 and finds nothing. Ratios outside 0 to 1 are clamped,
    // so 7.5 acts as 1 and -2 as 0.
    const std::vector<Case> cases = {
        {3, 0.95, {{"key", "3:9"}}}, {4, 0.2, {{"key", "3:9"}}},  {5, 0.0, {{"key", "5:0"}}},
        {2, 0.5, nullptr},           {2, 1.0, nullptr},           {3, 0.3, nullptr},
        {3, 0.45, {{"key", "3:4"}}}, {3, 0.899, {{"key", "3:4"}}}, {3, 7.5, {{"key", "3:9"}}},
        {5, -2, {{"key", "5:0"}}},   {99, 0.0, {{"key", "5:0"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::call_json(core, "ai_cached_characters", {{"bookId", "b"}, {"chapter", c.chapter}, {"ratio", c.ratio}}),
                  c.want)
            << c.chapter << " @ " << c.ratio;
    EXPECT_EQ(test::call_json(core, "ai_cached_characters", {{"bookId", "none"}, {"chapter", 9}, {"ratio", 1}}), json());
}

TEST_F(AnswerCache, CachedCharactersKeyForms) {
    // "+" and leading zeros are numbers; overflow and signs are not.
    ai_cache_put(core, "b", "chars", "+2:03", "h", R"({"key":"+2:03"})");
    ai_cache_put(core, "b", "chars", "2:-1", "h", R"({"key":"negative"})");
    // The numbers here and in the next row are 2^32 and 2^64, one past what 32 and 64 unsigned
    // bits can hold.
    ai_cache_put(core, "b", "chars", "2:4294967296", "h", R"({"key":"overflow"})");
    ai_cache_put(core, "b", "chars", "18446744073709551616:0", "h", R"({"key":"overflow"})");
    ai_cache_put(core, "b", "chars", " 2:5", "h", R"({"key":"space"})");
    // Chapter 9 at ratio 1 lies after all these keys, so a row can only lose by its key form. Read
    // as 2:5, the key with the leading space would beat "+2:03", which counts as chapter 2, tenth
    // 3.
    EXPECT_EQ(test::call_json(core, "ai_cached_characters", {{"bookId", "b"}, {"chapter", 9}, {"ratio", 1}}),
              json({{"key", "+2:03"}}));
}

TEST_F(AnswerCache, StoredValueThatNoLongerParsesIsNull) {
    ai_cache_put(core, "b", "chars", "1:0", "h", R"({"key":"1:0"})");
    ai_cache_put(core, "b", "chars", "1:5", "h", "{not json");
    ai_cache_put(core, "b", "bubbles", "0", "h", "[1,2");
    // The latest row at the position is chosen first; its broken value answers null.
    EXPECT_EQ(test::call_json(core, "ai_cached_characters", {{"bookId", "b"}, {"chapter", 1}, {"ratio", 0.6}}), json());
    // Ratio 0.1 is tenth 1, before the broken row at "1:5", so the good row at "1:0" answers.
    EXPECT_EQ(test::call_json(core, "ai_cached_characters", {{"bookId", "b"}, {"chapter", 1}, {"ratio", 0.1}}),
              json({{"key", "1:0"}}));
    EXPECT_EQ(test::call_json(core, "ai_cached_bubbles", {{"bookId", "b"}, {"pageIndex", 0}}), json());
    // The task's lookup still finds the row: whether it parses is the task's question.
    EXPECT_EQ(ai_cache_get(core, "b", "bubbles", "0", "h"), "[1,2");
}

TEST_F(AnswerCache, CachedBubblesShowTheLastStoredResult) {
    EXPECT_EQ(test::call_json(core, "ai_cached_bubbles", {{"bookId", "c"}, {"pageIndex", 7}}), json());
    ai_cache_put(core, "c", "bubbles", "7", "first-image", R"({"bubbles":[{"text":"a"}]})");
    EXPECT_EQ(test::call_json(core, "ai_cached_bubbles", {{"bookId", "c"}, {"pageIndex", 7}}),
              json::parse(R"({"bubbles":[{"text":"a"}]})"));
    // The new fingerprint replaces the row of page 7. The command is never given a fingerprint, so
    // it shows whatever was stored last.
    ai_cache_put(core, "c", "bubbles", "7", "refreshed", R"({"bubbles":[]})");
    EXPECT_EQ(test::call_json(core, "ai_cached_bubbles", {{"bookId", "c"}, {"pageIndex", 7}}), json::parse(R"({"bubbles":[]})"));
    // Pages match exactly; there is no falling back to an earlier page as there is for characters.
    EXPECT_EQ(test::call_json(core, "ai_cached_bubbles", {{"bookId", "c"}, {"pageIndex", 8}}), json());
}

TEST_F(AnswerCache, ClearOneBookOrAll) {
    // Two kinds per book, so a count of 0 shows that clearing a book is not limited to one kind.
    for (const char* book : {"a", "b", "c"}) {
        ai_cache_put(core, book, "chsum", "0", "h", "s");
        ai_cache_put(core, book, "chars", "0:0", "h", "[]");
    }
    EXPECT_EQ(test::call_json(core, "ai_clear_cache", {{"bookId", "b"}}), json());
    EXPECT_EQ(rows("a"), 2);
    EXPECT_EQ(rows("b"), 0);
    EXPECT_EQ(rows("c"), 2);
    EXPECT_EQ(test::call_json(core, "ai_clear_cache", {{"bookId", nullptr}}), json());
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM ai_cache"), 0);

    // A row is put back first; otherwise the count of 0 after the call without arguments would
    // prove nothing.
    ai_cache_put(core, "a", "chsum", "0", "h", "s");
    EXPECT_EQ(test::call_json(core, "ai_clear_cache"), json());
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM ai_cache"), 0);
}

TEST_F(AnswerCache, CommandsCheckTheirArguments) {
    const std::vector<std::pair<std::string, json>> bad = {
        {"ai_cached_characters", {{"chapter", 1}, {"ratio", 0.5}}},
        {"ai_cached_characters", {{"bookId", "b"}, {"chapter", -1}, {"ratio", 0.5}}},
        {"ai_cached_characters", {{"bookId", "b"}, {"chapter", 1}, {"ratio", "half"}}},
        {"ai_cached_bubbles", {{"bookId", "b"}}},
        {"ai_cached_bubbles", {{"bookId", 3}, {"pageIndex", 0}}},
        {"ai_clear_cache", {{"bookId", 5}}},
    };
    // A book id of the wrong type must not be taken for null, which would clear everything; this
    // row has to survive the rejected calls.
    ai_cache_put(core, "b", "chsum", "0", "h", "s");
    for (const auto& [name, args] : bad) EXPECT_FALSE(test::call_err(core, name, args).empty()) << name << args.dump();
    EXPECT_EQ(rows("b"), 1);
}

// The result runs from 0 to 10, and 10 is reached only at ratio 1 or above: 0.999 is still 9.
TEST(RatioTenth, ClampsAndFloors) {
    const std::vector<std::pair<double, std::uint32_t>> cases = {
        {0.0, 0}, {0.05, 0}, {0.1, 1}, {0.95, 9}, {0.999, 9}, {1.0, 10}, {1.7, 10}, {-0.5, 0}, {0.45, 4}};
    for (const auto& [ratio, tenth] : cases) EXPECT_EQ(ratio_tenth(ratio), tenth) << ratio;
}

}  // namespace
}  // namespace orvel::ai
