/*
 * Checks how a word's next review is worked out and how the annot_vocab commands store, list,
 * review and delete words. The schedule tests call schedule_next_review directly and feed each
 * returned state into the next call. The store tests run commands on a new test core and read the
 * outcome back through annot_vocab_list, so they see what a caller of the commands sees. States
 * that the commands can't produce are written with SQL straight into the tables. The unlock switch
 * for private books is set without naming a core, so the test that uses it sets it first and locks
 * it again at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "annotations/vocab.h"
#include "library/privacy/secret.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"
#include "util/paths.h"

using namespace orvel;
using annotations::ReviewState;
using annotations::schedule_next_review;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Adds a word through the command and returns its row id. Without a book the bookId key is left
// out altogether, which is a different input from an explicit null; the null form is tested
// separately below.
std::int64_t add_word(core::Core& core, std::string_view word, std::string_view sentence = "",
                      std::string_view definition = "", std::optional<std::string> book = std::nullopt) {
    json args = {{"word", word}, {"sentence", sentence}, {"definition", definition}};
    if (book) args["bookId"] = *book;
    return test::call_ok(core, "annot_vocab_add", args).get<std::int64_t>();
}

// Finds a word by scanning the list reply instead of querying the table, so the list command's own
// output is what gets checked. An unknown id records a test failure and returns a null value, and
// the calling test goes on.
ordered_json item(core::Core& core, std::int64_t id) {
    for (const auto& i : test::call_ok(core, "annot_vocab_list", json::object()))
        if (i["id"] == id) return i;
    ADD_FAILURE() << "no word " << id;
    return {};
}

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t k_day = 86400000;

}  // namespace

TEST(VocabSchedule, ReviewSequencesFromANewWord) {
    // What one review must produce. The grade is an input; the other fields describe the state and
    // delay that come back.
    struct Step {
        int grade;
        double interval;
        double ease;
        std::int64_t reps;
        std::int64_t delay;  // -1: the interval in days, in ms
    };
    // A chain of reviews: the first step starts from start, and each later step starts from the
    // state the step before returned.
    struct Case {
        const char* what;
        ReviewState start;
        std::vector<Step> steps;
    };
    // Interval 0, ease 2.5, no reps: the same values the store test below expects on a newly added
    // word.
    const ReviewState fresh{0, 2.5, 0};
    // Grade 1 gives 1 day, then 3, then interval times ease: 3 * 2.5 = 7.5 and 7.5 * 2.5 = 18.75.
    // Grade 2 multiplies by the old ease and by 1.3, gives at least 4 days and adds 0.15 to the
    // ease up to 3.2, so 3.1 becomes 3.2 and not 3.25. Grade 0 clears interval and reps, takes 0.2
    // off the ease down to 1.3 and comes back after 600000 ms, ten minutes. For the low interval
    // of 0.5, easy takes 1 * 1.3 * 1.3 = 1.69, which is then raised to 4.
    const std::vector<Case> cases = {
        {"good four times", fresh, {{1, 1, 2.5, 1, k_day}, {1, 3, 2.5, 2, 3 * k_day}, {1, 7.5, 2.5, 3, -1}, {1, 18.75, 2.5, 4, -1}}},
        {"easy, then the ease ceiling",
         fresh,
         {{2, 4, 2.65, 1, 4 * k_day},
          {2, 4 * 2.65 * 1.3, 2.8, 2, -1},
          {2, 4 * 2.65 * 1.3 * 2.8 * 1.3, 2.95, 3, -1},
          {2, 4 * 2.65 * 1.3 * 2.8 * 1.3 * 2.95 * 1.3, 3.1, 4, -1},
          {2, 4 * 2.65 * 1.3 * 2.8 * 1.3 * 2.95 * 1.3 * 3.1 * 1.3, 3.2, 5, -1},
          {2, 4 * 2.65 * 1.3 * 2.8 * 1.3 * 2.95 * 1.3 * 3.1 * 1.3 * 3.2 * 1.3, 3.2, 6, -1}}},
        {"again down to the ease floor",
         fresh,
         {{0, 0, 2.3, 0, 600000}, {0, 0, 2.1, 0, 600000}, {0, 0, 1.9, 0, 600000}, {0, 0, 1.7, 0, 600000},
          {0, 0, 1.5, 0, 600000}, {0, 0, 1.3, 0, 600000}, {0, 0, 1.3, 0, 600000}}},
        {"good after again starts over at one day",
         {18.75, 2.5, 4},
         {{0, 0, 2.3, 0, 600000}, {1, 1, 2.3, 1, k_day}, {1, 3, 2.3, 2, 3 * k_day}}},
        {"easy after again starts over at four days", {18.75, 2.5, 4}, {{0, 0, 2.3, 0, 600000}, {2, 4, 2.45, 1, 4 * k_day}}},
        {"good never gives less than a day", {0.2, 1.3, 5}, {{1, 1, 1.3, 6, k_day}}},
        {"easy multiplies at least one day and gives at least four", {0.5, 1.3, 3}, {{2, 4, 1.45, 4, 4 * k_day}}},
        {"easy uses the old ease", {10, 3.2, 7}, {{2, 10 * 3.2 * 1.3, 3.2, 8, -1}}},
        {"grade 7 and 255 are easy", fresh, {{7, 4, 2.65, 1, 4 * k_day}, {255, 4 * 2.65 * 1.3, 2.8, 2, -1}}},
        {"good from reps 1 gives three days whatever the interval", {40, 2.5, 1}, {{1, 3, 2.5, 2, 3 * k_day}}},
    };
    for (const auto& c : cases) {
        ReviewState s = c.start;
        int n = 0;
        for (const auto& step : c.steps) {
            ++n;
            const auto r = schedule_next_review(s, static_cast<std::uint8_t>(step.grade));
            // A tolerance is needed because steps such as 0.15 and 0.2 have no exact binary form
            // and their errors add up along the chain.
            EXPECT_NEAR(r.next.interval_days, step.interval, 1e-9) << c.what << " step " << n;
            EXPECT_NEAR(r.next.ease, step.ease, 1e-9) << c.what << " step " << n;
            EXPECT_EQ(r.next.reps, step.reps) << c.what << " step " << n;
            // The expected delay comes from the returned interval, not from the table's figure. A
            // difference in the last bits of the two doubles could otherwise truncate to another
            // millisecond and break the exact comparison.
            const std::int64_t delay =
                step.delay >= 0 ? step.delay : static_cast<std::int64_t>(r.next.interval_days * 86400000.0);
            EXPECT_EQ(r.delay_ms, delay) << c.what << " step " << n;
            // The ease must stay within 1.3 to 3.2 after every step; the tiny slack only allows
            // for rounding.
            EXPECT_GE(r.next.ease, 1.3 - 1e-12);
            EXPECT_LE(r.next.ease, 3.2 + 1e-12);
            // Carries the result forward, so an error in one step also shows in the steps after
            // it.
            s = r.next;
        }
    }
    // The figures quoted for three easy reviews.
    auto a = schedule_next_review(fresh, 2);
    auto b = schedule_next_review(a.next, 2);
    auto c = schedule_next_review(b.next, 2);
    // 4 * 2.65 * 1.3 = 13.78, and the third review gives 13.78 * 2.8 * 1.3 = 50.1592, hence the
    // wider tolerance on the next line.
    EXPECT_NEAR(b.next.interval_days, 13.78, 1e-9);
    EXPECT_NEAR(c.next.interval_days, 50.16, 0.01);
    // Fractional days are truncated toward zero in ms.
    EXPECT_EQ(schedule_next_review({1, 1.5000000001, 2}, 1).delay_ms, 129600000);
}

TEST(VocabSchedule, HugeIntervalsSaturateTheDelay) {
    // Converting a double beyond the int64 range is undefined behaviour in C++, so the delay has
    // to be capped before the cast. The second call needs no extreme input: 1e12 * 2.5 days is
    // about 2.16e20 ms, while the limit is about 9.22e18.
    const auto r = schedule_next_review({1e300, 3.2, 50}, 2);
    EXPECT_EQ(r.delay_ms, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(schedule_next_review({1e12, 2.5, 9}, 1).delay_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(VocabStore, AddTrimsTheWordAndKeepsOnePerWordAndSentence) {
    test::TestCore tc;
    auto& core = *tc.core;
    const auto before = static_cast<std::int64_t>(util::now_ms());
    // Only the word is trimmed. The sentence keeps its outer spaces, which matters because it is
    // part of what identifies the row.
    const auto first = add_word(core, "  \tlucid\n", " It was a lucid dream. ", "clear", std::string("b1"));
    auto it = item(core, first);
    std::vector<std::string> keys;
    for (auto k = it.begin(); k != it.end(); ++k) keys.push_back(k.key());
    // ordered_json keeps insertion order, so this fixes the order of the keys in the reply as well
    // as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "word", "sentence", "definition", "bookId", "bookTitle", "createdAt",
                                              "dueAt", "intervalDays", "ease", "reps"}));
    EXPECT_EQ(it["word"], "lucid");
    EXPECT_EQ(it["sentence"], " It was a lucid dream. ");
    EXPECT_EQ(it["bookId"], "b1");
    // No book b1 was put in the library, so the id is kept while the title has nothing to come
    // from.
    EXPECT_TRUE(it["bookTitle"].is_null());
    EXPECT_GE(it["createdAt"].get<std::int64_t>(), before);
    // A new word is due the moment it is created.
    EXPECT_EQ(it["dueAt"], it["createdAt"]);
    EXPECT_EQ(it["intervalDays"], 0.0);
    EXPECT_EQ(it["ease"], 2.5);
    EXPECT_EQ(it["reps"], 0);

    // The review moves the schedule away from its starting values; otherwise a second add that
    // reset them would go unnoticed.
    test::call_ok(core, "annot_vocab_review", {{"id", first}, {"grade", 1}});
    const auto reviewed = item(core, first);
    // Same pair again: same row, new definition (even empty), nothing else changes.
    EXPECT_EQ(add_word(core, "lucid", " It was a lucid dream. ", "", std::string("other")), first);
    auto again = item(core, first);
    EXPECT_EQ(again["definition"], "");
    // Puts the old definition back so that one comparison covers all the other fields. It also
    // proves that the book stays b1, although the second add passed another one.
    again["definition"] = reviewed["definition"];
    EXPECT_EQ(again, reviewed);

    // Another sentence (trimmed differently) or another letter case is another word.
    EXPECT_NE(add_word(core, "lucid", "It was a lucid dream."), first);
    EXPECT_NE(add_word(core, "Lucid", " It was a lucid dream. "), first);
    // Three rows: the first word, the one with the trimmed sentence and the capitalised one. The
    // repeated add made none.
    EXPECT_EQ(test::call_ok(core, "annot_vocab_list", json::object()).size(), 3u);
    // A null book id is no book.
    const auto no_book = test::call_ok(core, "annot_vocab_add",
                                       {{"word", "x"}, {"sentence", ""}, {"definition", ""}, {"bookId", nullptr}});
    EXPECT_TRUE(item(core, no_book.get<std::int64_t>())["bookId"].is_null());
}

TEST(VocabStore, RefusedCallsWriteNothing) {
    struct Case {
        const char* command;
        json args;
        std::string error;  // empty: an argument error
    };
    test::TestCore tc;
    auto& core = *tc.core;
    const auto id = add_word(core, "kept");
    // The complete list before any refused call, compared again at the end to show that nothing
    // was added, rescheduled or deleted.
    const auto snapshot = test::call_ok(core, "annot_vocab_list", json::object());
    const json base = {{"word", "w"}, {"sentence", "s"}, {"definition", "d"}};
    // Builds valid add arguments with one key changed. A discarded value means the key is removed,
    // which keeps a missing key apart from one that is present but null.
    auto with = [&](const char* key, json v) {
        json j = base;
        if (v.is_discarded()) j.erase(key);
        else j[key] = std::move(v);
        return j;
    };
    // The blank word includes a no-break space, an ideographic space and a line separator, so
    // trimming must go beyond ASCII. Grade 256 is one more than a uint8 holds, and an id of 1.0 is
    // refused although its value is whole. An unknown id is well formed, so it fails in the query
    // and not in the argument check.
    const std::vector<Case> cases = {
        {"annot_vocab_add", with("word", ""), "empty word"},
        {"annot_vocab_add", with("word", " \t\r\n\u00a0\u3000\u2028"), "empty word"},
        {"annot_vocab_add", with("word", json::value_t::discarded), ""},
        {"annot_vocab_add", with("sentence", json::value_t::discarded), ""},
        {"annot_vocab_add", with("definition", nullptr), ""},
        {"annot_vocab_add", with("bookId", 5), ""},
        {"annot_vocab_review", {{"id", id}, {"grade", 256}}, ""},
        {"annot_vocab_review", {{"id", id}, {"grade", -1}}, ""},
        {"annot_vocab_review", {{"id", id}, {"grade", 1.5}}, ""},
        {"annot_vocab_review", {{"id", id}}, ""},
        {"annot_vocab_review", {{"id", "1"}, {"grade", 1}}, ""},
        {"annot_vocab_review", {{"id", id + 100}, {"grade", 1}}, "Query returned no rows"},
        {"annot_vocab_delete", {{"id", 1.0}}, ""},
        {"annot_vocab_delete", json::object(), ""},
    };
    for (const auto& c : cases) {
        const std::string err = test::call_err(core, c.command, c.args);
        // Argument errors are matched by prefix only; errors from the command itself must match in
        // full.
        if (c.error.empty()) EXPECT_TRUE(err.starts_with("invalid args `")) << c.command << " " << c.args.dump() << ": " << err;
        else EXPECT_EQ(err, c.error) << c.command << " " << c.args.dump();
    }
    EXPECT_EQ(test::call_ok(core, "annot_vocab_list", json::object()), snapshot);
}

TEST(VocabStore, ReviewWritesTheScheduleAndDeleteIsIdempotent) {
    test::TestCore tc;
    auto& core = *tc.core;
    const auto id = add_word(core, "tarn");
    struct Step {
        int grade;
        double interval;
        double ease;
        std::int64_t reps;
        std::int64_t delay;
    };
    // The steps build on each other in one row. The second gives 4 days because 1 * 2.5 * 1.3 =
    // 3.25 is below the minimum for easy, and the last starts again from the interval of 0 left by
    // grade 0.
    const std::vector<Step> steps = {
        {1, 1, 2.5, 1, k_day}, {2, 4, 2.65, 2, 4 * k_day},
        {0, 0, 2.45, 0, 600000}, {7, 4, 2.6, 1, 4 * k_day}};
    for (const auto& s : steps) {
        // The command reads its own clock, so the due time can only be bounded: no earlier than t0
        // plus the delay and no later than t1 plus the delay.
        const auto t0 = static_cast<std::int64_t>(util::now_ms());
        EXPECT_TRUE(test::call_ok(core, "annot_vocab_review", {{"id", id}, {"grade", s.grade}}).is_null());
        const auto t1 = static_cast<std::int64_t>(util::now_ms());
        const auto it = item(core, id);
        EXPECT_NEAR(it["intervalDays"].get<double>(), s.interval, 1e-9) << "grade " << s.grade;
        EXPECT_NEAR(it["ease"].get<double>(), s.ease, 1e-9) << "grade " << s.grade;
        EXPECT_EQ(it["reps"], s.reps);
        EXPECT_GE(it["dueAt"].get<std::int64_t>(), t0 + s.delay);
        EXPECT_LE(it["dueAt"].get<std::int64_t>(), t1 + s.delay);
    }
    // An integer stored in a real column reads as the same number; a text there fails.
    core.with_db([&](core::Database& db) { db.exec("UPDATE annot_vocab SET interval_days = 10, ease = 2, reps = 3"); });
    test::call_ok(core, "annot_vocab_review", {{"id", id}, {"grade", 1}});
    // With 3 reps the interval is multiplied: 10 * 2 = 20.
    EXPECT_NEAR(item(core, id)["intervalDays"].get<double>(), 20, 1e-9);
    // SQLite keeps text that doesn't look like a number as text even in a real column, so this row
    // can be stored but not read as a number.
    core.with_db([&](core::Database& db) { db.exec("UPDATE annot_vocab SET ease = 'high'"); });
    EXPECT_FALSE(test::call_err(core, "annot_vocab_review", {{"id", id}, {"grade", 1}}).empty());
    EXPECT_FALSE(test::call_err(core, "annot_vocab_list", json::object()).empty());
    // Reads the column directly, since the list now fails, and shows that the failed review left
    // the stored value alone.
    core.with_db([&](core::Database& db) {
        auto st = db.prepare("SELECT ease FROM annot_vocab");
        st.step();
        EXPECT_EQ(st.text(0), "high");
    });

    // Deleting still works on the row whose ease can't be read. Afterwards a review of that id
    // fails, while a second delete succeeds.
    EXPECT_TRUE(test::call_ok(core, "annot_vocab_delete", {{"id", id}}).is_null());
    EXPECT_EQ(test::call_err(core, "annot_vocab_review", {{"id", id}, {"grade", 0}}), "Query returned no rows");
    EXPECT_TRUE(test::call_ok(core, "annot_vocab_delete", {{"id", id}}).is_null());
    EXPECT_TRUE(test::call_ok(core, "annot_vocab_list", json::object()).empty());
}

TEST(VocabStore, ListIsNewestFirstAndThePrivateShelfOnlyWithholdsTitles) {
    test::TestCore tc;
    auto& core = *tc.core;
    library::set_secret_unlocked(false);
    // One book for each way a title can be treated: plain, marked secret, member of a secret
    // collection, hidden, and later deleted.
    test::insert_book(core, {.id = "open", .path = "/lib/open.epub", .title = "Open Book"});
    test::insert_book(core, {.id = "secret", .path = "/lib/secret.epub", .title = "Secret Book", .secret = true});
    test::insert_book(core, {.id = "member", .path = "/lib/member.epub", .title = "Member Book"});
    test::insert_book(core, {.id = "hidden", .path = "/lib/hidden.epub", .title = "Hidden Book"});
    test::insert_book(core, {.id = "gone", .path = "/lib/gone.epub", .title = "Gone Book"});
    core.with_db([&](core::Database& db) {
        db.exec("UPDATE books SET hidden = 1 WHERE id = 'hidden';"
                "INSERT INTO collections (id, name, secret, created_at) VALUES (3, 'private', 1, 1);"
                "INSERT INTO collection_books (collection_id, book_id, added_at) VALUES (3, 'member', 1)");
    });
    const auto open = add_word(core, "a", "", "", std::string("open"));
    const auto secret = add_word(core, "b", "", "", std::string("secret"));
    const auto member = add_word(core, "c", "", "", std::string("member"));
    const auto hidden = add_word(core, "d", "", "", std::string("hidden"));
    const auto gone = add_word(core, "e", "", "", std::string("gone"));
    const auto none = add_word(core, "f");
    core.with_db([&](core::Database& db) {
        // One millisecond apart, the first added oldest; then the book of "e" leaves the library.
        db.exec("UPDATE annot_vocab SET created_at = 1000 + id, due_at = 1000 + id; DELETE FROM books WHERE id = 'gone'");
    });
    struct Case {
        bool unlocked;
        std::vector<std::optional<std::string>> titles;  // newest first: none, gone, hidden, member, secret, open
    };
    // Locked, the titles of the secret book and of the secret collection's member are null;
    // unlocked, both appear. The hidden book's title shows either way, and the deleted book has
    // none either way.
    const std::vector<Case> cases = {
        {false, {std::nullopt, std::nullopt, "Hidden Book", std::nullopt, std::nullopt, "Open Book"}},
        {true, {std::nullopt, std::nullopt, "Hidden Book", "Member Book", "Secret Book", "Open Book"}},
    };
    for (const auto& c : cases) {
        library::set_secret_unlocked(c.unlocked);
        const auto list = test::call_ok(core, "annot_vocab_list", json::object());
        std::vector<std::int64_t> ids;
        std::vector<std::optional<std::string>> titles;
        for (const auto& i : list) {
            ids.push_back(i["id"].get<std::int64_t>());
            titles.push_back(i["bookTitle"].is_null() ? std::nullopt : std::optional(i["bookTitle"].get<std::string>()));
        }
        // Every word is listed in both states; only titles change.
        EXPECT_EQ(ids, (std::vector<std::int64_t>{none, gone, hidden, member, secret, open}));
        EXPECT_EQ(titles, c.titles) << "unlocked " << c.unlocked;
        // The word keeps its book id when the book is deleted, and a withheld title doesn't
        // withhold the id.
        EXPECT_EQ(list[1]["bookId"], "gone");
        EXPECT_EQ(list[3]["bookId"], "member");
    }
    // The switch outlives this test's core, so it is locked again for tests that run later in the
    // same process.
    library::set_secret_unlocked(false);
}
