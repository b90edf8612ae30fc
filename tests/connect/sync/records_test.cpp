/*
 * Runs sync records through a round trip on a throwaway database: local rows are collected into
 * keyed records, compared with the state kept in connect_sync_recs, stamped with a change time,
 * then applied back to the tables. The fixture holds that database plus two maps between books and
 * their content id (fp); loading reads one map and applying reads the other. Several tests chain
 * load and apply, because what apply stores decides what the next load reports as unchanged,
 * changed or gone. Free-standing tests pin the integer parsing of keys and the text that record
 * hashes are built on.
 */
#include "connect/sync/records/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "connect/sync/sync_file.h"
#include "support/catalogue.h"
#include "support/test_support.h"

namespace orvel::connect::sync {
namespace {

using nlohmann::json;

class SyncRecords : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TestCore tc;
    // Bound to the object tc holds, so tc must stay declared above it: members are initialised in
    // declaration order.
    core::Core& core = *tc.core;
    // Loading goes from a book id to its fp, applying from an fp back to the book ids that share
    // it. Both maps must describe the same books, so fill them through book().
    FpByBook fp_by_book;
    BooksByFp books_by_fp;

    // Two ids given the same fp become two copies of one book: fp_by_book maps both to it and
    // books_by_fp lists both, so one record can reach several rows.
    void book(const std::string& id, const std::string& fp) {
        test::insert_book(core, test::BookRow{.id = id, .path = (dir / id).string()});
        fp_by_book[id] = fp;
        books_by_fp[fp].push_back(id);
    }
    // Leaves the rows in the database and drops only the content ids, which is how a book whose
    // content is no longer known looks to load.
    void forget_books() {
        fp_by_book.clear();
        books_by_fp.clear();
    }

    LoadedRecords load(std::int64_t now) {
        return core.with_db([&](core::Database& db) { return load_sync_records(db, fp_by_book, now); });
    }
    // Returns the number of changes apply_sync_records counts. The transaction belongs to the
    // caller: if the call throws, commit is not reached and the writes are undone, which the
    // rollback test depends on. Without ApplyHints the stored state is made to match merged in
    // full.
    std::uint64_t apply(const RecordMap& merged, const RecordHashes& hashes = {}) {
        return core.with_db([&](core::Database& db) {
            core::Transaction tx(db);
            const auto n = apply_sync_records(db, merged, hashes, books_by_fp);
            tx.commit();
            return n;
        });
    }
    // One run without other devices: stamp, then store what was stamped.
    LoadedRecords round(std::int64_t now) {
        auto loaded = load(now);
        // Zero is expected since the merged records are the local ones: a live record matches its
        // own hash, and a tombstone has no local hash, so it has nothing to delete. The call still
        // matters, as it saves the stamps the next load compares with.
        EXPECT_EQ(apply(loaded.local_records, loaded.local_hashes), 0u);
        return loaded;
    }
    // Position and created_at are fixed, so for a book with fp 100-f the key is
    // hl|100-f|text|3|10|25|7 on each call. Only note, which is part of the hashed data, and
    // updated_at, which is not, can vary.
    void highlight(const std::string& book_id, const std::string& note, std::int64_t updated_at) {
        test::exec(core,
                   "INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, note, created_at, "
                   "updated_at) VALUES (?1, 'text', 3, 10, 25, 'Words', 'blue', ?2, 7, ?3)",
                   book_id, note, updated_at);
    }
    // Gives the row as an array in SELECT order, so [2] is the hash, [3] the deleted flag and [4]
    // the time. A key without a row gives null.
    json stored(const std::string& key) {
        return test::query_row(core, "SELECT kind, fp, h, deleted, updated_at FROM connect_sync_recs WHERE k = ?1", key);
    }
};

Rec live(const std::string& kind, std::optional<std::string> fp, json data, std::int64_t at) {
    return Rec{kind, std::move(fp), std::move(data), false, at};
}
// A tombstone carries null data; the load tests check that deleted and null data go together.
Rec tombstone(const std::string& kind, std::optional<std::string> fp, std::int64_t at) {
    return Rec{kind, std::move(fp), nullptr, true, at};
}

// The life of a highlight and a collection across runs, as connect_sync_recs sees it.
TEST_F(SyncRecords, ChangeTrackingFollowsTheStateTable) {
    book("b1", "100-f");
    const std::string hl = "hl|100-f|text|3|10|25|7", col = "col|5";
    struct Step {
        const char* what;
        std::function<void()> change;
        std::int64_t now;
        std::optional<std::pair<bool, std::int64_t>> hl_state, col_state;  // (deleted, updatedAt); none = not produced
    };
    // The steps share one database and build on each other, so their order matters. A highlight
    // has its own change time and gets the larger of that and stored + 1, while a collection has
    // none and gets now. In the last step the highlight row still exists but has no fp to form a
    // key from; that must not read as a deletion, or other devices would lose it.
    const std::vector<Step> steps = {
        {"first time: own change time, else now",
         [&] {
             highlight("b1", "first", 50);
             test::exec(core, "INSERT INTO collections (name, created_at) VALUES ('Shelf', 5)");
         },
         100, std::pair{false, 50}, std::pair{false, 100}},
        {"unchanged keeps the stored time", [] {}, 200, std::pair{false, 50}, std::pair{false, 100}},
        {"changed: highlight one past the stored time, collection now",
         [&] {
             // updated_at stays 50 here although the note changes. The stamp must still move
             // forward, so it becomes 50 + 1 = 51; the run's own time of 300 is not used.
             test::exec(core, "UPDATE annot_highlights SET note = 'second'");
             test::exec(core, "UPDATE collections SET name = 'Renamed'");
         },
         300, std::pair{false, 51}, std::pair{false, 300}},
        {"own change time newer than stored + 1 wins", [&] { test::exec(core, "UPDATE annot_highlights SET note = 'third', updated_at = 250"); },
         310, std::pair{false, 250}, std::pair{false, 300}},
        {"gone: tombstones at now",
         [&] {
             test::exec(core, "DELETE FROM annot_highlights");
             test::exec(core, "DELETE FROM collections");
         },
         400, std::pair{true, 400}, std::pair{true, 400}},
        {"still gone: tombstones keep their time", [] {}, 500, std::pair{true, 400}, std::pair{true, 400}},
        {"back again: live with a fresh time",
         [&] {
             // Comes back with an own time of 10, older than the tombstone stored at 400. Taking
             // 10 would let the tombstone win a merge by time, so the stamp is 400 + 1 = 401.
             highlight("b1", "back", 10);
             test::exec(core, "INSERT INTO collections (name, created_at) VALUES ('Again', 5)");
         },
         600, std::pair{false, 401}, std::pair{false, 600}},
        {"book content gone: no record and no tombstone for it", [&] { forget_books(); }, 700, std::nullopt,
         std::pair{false, 600}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // The change has to come before the round, since the round both reads the tables and saves
        // the state for the following step.
        s.change();
        const auto got = round(s.now);
        for (const auto& [key, want] : {std::pair{hl, s.hl_state}, std::pair{col, s.col_state}}) {
            SCOPED_TRACE(key);
            const auto it = got.local_records.find(key);
            if (!want) {
                EXPECT_EQ(it, got.local_records.end());
                // The state row has to go along with the record, not just be left out of the
                // result.
                EXPECT_TRUE(stored(key).is_null());
                continue;
            }
            // ASSERT rather than EXPECT, because the iterator is dereferenced right after.
            ASSERT_NE(it, got.local_records.end());
            EXPECT_EQ(it->second.deleted, want->first);
            EXPECT_EQ(it->second.updated_at, want->second);
            // Only live records have a local hash. Apply takes a missing hash to mean that the
            // record is not held here.
            EXPECT_EQ(got.local_hashes.contains(key), !want->first);
            EXPECT_EQ(it->second.deleted, it->second.data.is_null());
            EXPECT_EQ(stored(key)[4], want->second);
        }
    }
}

TEST_F(SyncRecords, KeysFpAndDataOfEveryKind) {
    book("b1", "100-f");
    book("b2", "200-g");
    // The second row belongs to a book with no fp. A highlight key needs one, so this row yields
    // no record.
    test::exec(core,
               "INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, note, created_at, "
               "updated_at) VALUES ('b1', 'text', -3, 10, 25, 'T', 'red', 'n', 7, 8), "
               "('nobook', 'text', 1, 1, 1, 'x', 'x', '', 1, 1)");
    // Unlike a highlight, a word does not need its book: the key is built from word and
    // created_at, and an unknown or NULL book only makes bookFp null. The first word contains the
    // key separator on purpose.
    test::exec(core,
               "INSERT INTO annot_vocab (word, sentence, definition, book_id, created_at, due_at, interval_days, ease, reps) "
               "VALUES ('a|b', 's', 'd', 'b2', 11, 12, 1, 2.25, 3), ('', '', '', NULL, 13, 13, 0, 2.5, 0), "
               "('orphan', '', '', 'nobook', 14, 14, 0, 2.5, 0)");
    // Ids differ from created_at so that the keys show which one is used. Collection 1 was created
    // at -5 and becomes col|-5, and its membership becomes cb|-5|100-f; row ids are local and do
    // not appear.
    test::exec(core, "INSERT INTO collections (id, name, sort, smart, secret, created_at) VALUES "
                     "(1, 'C', 2, NULL, 1, -5), (2, 'Smart', 0, '{\"q\":1}', 0, 9)");
    test::exec(core, "INSERT INTO collection_books VALUES (1, 'b1', 21), (2, 'b2', 22)");
    test::exec(core, "INSERT INTO book_tags VALUES ('b1', 'x|y'), ('b2', '+1')");
    // Only b2 is rated, and only b2 gets an rt record; b1 must not produce one.
    test::exec(core, "UPDATE books SET rating = 4 WHERE id = 'b2'");

    const auto recs = core.with_db([&](core::Database& db) { return collect_sync_records(db, fp_by_book); });
    struct Want {
        std::string key, kind;
        std::optional<std::string> fp;
        json data;
    };
    // Listed in the order the map iterates, by the bytes of the key, because the loop below walks
    // both side by side. A new entry must go in its sorted place: cb|-5 comes before cb|9, for
    // instance, as \"-\" sorts before the digits.
    const std::vector<Want> want = {
        {"cb|-5|100-f", "cb", "100-f", {{"addedAt", 21}}},
        {"cb|9|200-g", "cb", "200-g", {{"addedAt", 22}}},
        {"col|-5", "col", std::nullopt, {{"name", "C"}, {"smart", nullptr}, {"sort", 2}, {"secret", 1}}},
        {"col|9", "col", std::nullopt, {{"name", "Smart"}, {"smart", "{\"q\":1}"}, {"sort", 0}, {"secret", 0}}},
        {"hl|100-f|text|-3|10|25|7", "hl", "100-f",
         {{"kind", "text"}, {"chapter", -3}, {"start", 10}, {"end", 25}, {"text", "T"}, {"color", "red"}, {"note", "n"},
          {"createdAt", 7}}},
        {"rt|200-g", "rt", "200-g", {{"rating", 4}}},
        {"tag|100-f|x|y", "tag", "100-f", json::object()},
        {"tag|200-g|+1", "tag", "200-g", json::object()},
        {"voc|a|b|11", "voc", std::nullopt,
         {{"word", "a|b"}, {"sentence", "s"}, {"definition", "d"}, {"bookFp", "200-g"}, {"createdAt", 11},
          {"dueAt", 12}, {"intervalDays", 1.0}, {"ease", 2.25}, {"reps", 3}}},
        {"voc|orphan|14", "voc", std::nullopt,
         {{"word", "orphan"}, {"sentence", ""}, {"definition", ""}, {"bookFp", nullptr}, {"createdAt", 14},
          {"dueAt", 14}, {"intervalDays", 0.0}, {"ease", 2.5}, {"reps", 0}}},
        // "|" sorts after the letters
        {"voc||13", "voc", std::nullopt,
         {{"word", ""}, {"sentence", ""}, {"definition", ""}, {"bookFp", nullptr}, {"createdAt", 13}, {"dueAt", 13},
          {"intervalDays", 0.0}, {"ease", 2.5}, {"reps", 0}}},
    };
    // Must stop the test on a mismatch: the loop advances the iterator without checking for the
    // end.
    ASSERT_EQ(recs.size(), want.size());
    auto it = recs.begin();
    for (const auto& w : want) {
        SCOPED_TRACE(w.key);
        EXPECT_EQ(it->first, w.key);
        EXPECT_EQ(it->second.kind, w.kind);
        EXPECT_EQ(it->second.fp, w.fp);
        EXPECT_EQ(it->second.data, w.data);
        // Highlights are the only kind that brings its own change time, which is why load stamps
        // them by a different rule from the rest.
        EXPECT_EQ(it->second.own_change_time.has_value(), w.kind == "hl");
        ++it;
    }
}

TEST_F(SyncRecords, MissingTablesAndRatingColumnYieldNothing) {
    book("b1", "100-f");
    test::exec(core, "INSERT INTO book_tags VALUES ('b1', 't')");
    // The state table has to exist before the plain INSERT below can seed it.
    core.with_db([](core::Database& db) { ensure_sync_recs_table(db); });
    // Stands for a word synced in an earlier run. With its table dropped, the word counts as gone.
    test::exec(core, "INSERT INTO connect_sync_recs (k, kind, fp, h, deleted, updated_at) VALUES "
                     "('voc|w|1', 'voc', NULL, 'x', 0, 3)");
    test::exec(core, "DROP TABLE annot_vocab; DROP TABLE annot_highlights; ALTER TABLE books DROP COLUMN rating");
    core.with_db([](core::Database& db) {
        EXPECT_FALSE(table_exists(db, "annot_vocab"));
        EXPECT_TRUE(table_exists(db, "book_tags"));
        EXPECT_FALSE(rating_column_exists(db));
    });
    const auto got = load(9);
    // Two records: the tag, which needs neither the dropped tables nor the rating column, and a
    // tombstone for the stored word. The tombstone carries the time of this run, 9, not the stored
    // 3.
    ASSERT_EQ(got.local_records.size(), 2u);
    EXPECT_TRUE(got.local_records.at("voc|w|1").deleted);
    EXPECT_EQ(got.local_records.at("voc|w|1").updated_at, 9);
    EXPECT_FALSE(got.local_records.at("tag|100-f|t").deleted);
}

TEST(SyncRecordKeys, IntegersInKeys) {
    // The whole text must be one integer: at most one sign, at least one digit, nothing before or
    // after, and a value that fits in 64 signed bits. Both limits parse and one step past either
    // gives no value. Leading zeros and a plus are accepted, so different key texts can name the
    // same number.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5a", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_key_integer(text), want) << text;
}

TEST(SyncRecordHash, GoldenValuesFreezeTheSerializer) {
    // Hashes are kept in connect_sync_recs and compared in later runs. If the serializer's text
    // changed, untouched records would stop matching their stored hash and look changed, so these
    // values must not simply be updated to make the test pass.
    EXPECT_EQ(record_hash(json::object()), "6e46dd10defc9b56");
    // Covers text outside ASCII, an escaped quote and a newline, where serializers are most likely
    // to differ.
    const json hl = {{"kind", "text"},  {"chapter", 3},      {"start", 10},    {"end", 25},
                     {"text", "Größe"}, {"color", "yellow"}, {"note", "a \"q\"\n"}, {"createdAt", 7}};
    EXPECT_EQ(record_hash(hl), "1a1835b86d8ae4b3");
    EXPECT_EQ(record_hash({{"progress", 1.0}}), "f78146578680acab");
    // The json library treats 1.0 and 1 as equal values, but their texts differ, and the hash
    // follows the text. A member must therefore keep its number type between runs.
    EXPECT_NE(record_hash({{"progress", 1.0}}), record_hash({{"progress", 1}}));
}

// The hashes read the text the sync file itself writes for the same value.
TEST(SyncRecordHash, CompactTextIsTheSyncFilesOwn) {
    // Picks values whose text form leaves room for choice: member order, control characters, bytes
    // that are not valid UTF-8, how doubles are printed, infinity, and integers at both ends of
    // the 64-bit range.
    const std::vector<json> values = {
        json::object(),
        nullptr,
        json::parse(R"({"b":[1,-2,true,false,null],"a":{"z":"","y":"x"}})"),
        "quote \" backslash \\ controls \b\t\n\f\r\u0001\u001f\u007f end",
        "Größe 日本 \xF0\x9F\x93\x9A",
        std::string("cut \xE6\x97 and lone \x80 bytes"),
        1.0, 0.1, -0.0, 1e300, 1e-7, 123456789012345678.0, 2.5e15,
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
    };
    for (const auto& v : values) {
        SyncFile f;
        // Key and kind are empty and the record is the only one, so the first \"data\": in the
        // text is the member itself and the text after the value is fixed.
        f.records[""] = Rec{"", std::nullopt, v, false, 0};
        const std::string text = write_sync_file(f).value();
        const std::string before = "\"data\":", after = ",\"deleted\":false,\"updatedAt\":0}}}";
        // Cuts the value out by position: it starts right behind before and ends where after
        // begins. For an empty object, what is left between them is {}.
        const std::size_t from = text.find(before) + before.size();
        // The length computed below is only right if the file ends exactly this way, so a mismatch
        // stops the test.
        ASSERT_TRUE(text.ends_with(after));
        EXPECT_EQ(compact_json_text(v), text.substr(from, text.size() - from - after.size())) << v.dump();
    }
}

TEST_F(SyncRecords, KeysAreSplitAsEachKindNeeds) {
    book("b1", "100-f");
    // Each kind splits its key differently. A word runs from the first bar to the last, so
    // voc|a|b|7 is the word a|b at time 7. A tag is whatever follows the fp, bars included. A
    // highlight needs exactly seven fields. Keys that do not fit are skipped without an error.
    RecordMap m;
    m["voc|a|b|7"] = live("voc", std::nullopt, json::object(), 1);
    m["voc||8"] = live("voc", std::nullopt, json::object(), 1);
    m["voc|9"] = live("voc", std::nullopt, json::object(), 1);                   // no word part
    m["voc|w|x"] = live("voc", std::nullopt, json::object(), 1);                 // created_at not a number
    m["voc|\x80q|3"] = live("voc", std::nullopt, json::object(), 1);             // word starts inside a character
    m["tag|100-f|x|y"] = live("tag", "100-f", json::object(), 1);
    m["tag|100-f"] = live("tag", "100-f", json::object(), 1);                    // no tag part
    m["col|+12"] = live("col", std::nullopt, {{"name", "Plus"}}, 1);
    m["col|99999999999999999999"] = live("col", std::nullopt, {{"name", "Overflow"}}, 1);
    m["col|1|2"] = live("col", std::nullopt, {{"name", "Extra field"}}, 1);
    m["hl|100-f|text|3|10|25"] = live("hl", "100-f", json::object(), 1);         // six fields
    m["hl|100-f|te|xt|3|10|25|7"] = live("hl", "100-f", json::object(), 1);      // a bar in the kind
    m["hl|100-f|note|+3|-10|25|7"] = live("hl", "100-f", json::object(), 1);
    // Finds the collection made from col|+12, as both keys parse to 12. It sorts before that key
    // in the map, so collections have to be applied ahead of memberships.
    m["cb|12|100-f"] = live("cb", "100-f", json::object(), 4);
    m["cb|x|100-f"] = live("cb", "100-f", json::object(), 4);
    // A kind this code does not apply. It changes no table but still counts among the stored
    // records checked at the end.
    m["zz|other"] = live("zz", std::nullopt, json::object(), 1);

    EXPECT_EQ(apply(m), 6u);  // two words, one tag, one collection, one highlight, one membership
    EXPECT_EQ(test::query_rows(core, "SELECT word, created_at FROM annot_vocab ORDER BY created_at"),
              json::parse(R"([["a|b",7],["",8]])"));
    EXPECT_EQ(test::query_rows(core, "SELECT tag FROM book_tags"), json::parse(R"([["x|y"]])"));
    EXPECT_EQ(test::query_rows(core, "SELECT name, created_at FROM collections"), json::parse(R"([["Plus",12]])"));
    EXPECT_EQ(test::query_rows(core, "SELECT kind, chapter, start, \"end\", created_at FROM annot_highlights"),
              json::parse(R"([["note",3,-10,25,7]])"));
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM collection_books"), 1);
    // Every record is stored, whatever became of it.
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM connect_sync_recs"), static_cast<std::int64_t>(m.size()));
}

TEST_F(SyncRecords, MissingOrMistypedMembersTakeDefaultsAndValuesStayInRange) {
    book("b1", "100-f");
    book("b2", "200-g");
    RecordMap m;
    // A number for text and null for color both count as missing, giving an empty text and yellow.
    // The row's updated_at comes from the record's time, 77.
    m["hl|100-f|text|1|2|3|4"] = live("hl", "100-f", {{"text", 5}, {"color", nullptr}}, 77);
    // A fractional dueAt is not accepted as a time, so due_at falls back to the 40 in the key. The
    // string in reps gives 0, and a bookFp with no local book leaves book_id null.
    m["voc|w|40"] = live("voc", std::nullopt, {{"dueAt", 1.5}, {"reps", "3"}, {"bookFp", "none-here"}}, 1);
    // As a double this literal rounds up to 2^63, one more than a signed 64-bit integer holds, so
    // sort becomes 0. A nonzero secret, be it 2 or -1, is stored as 1.
    m["col|1"] = live("col", std::nullopt, {{"secret", 2}, {"sort", 9223372036854775807.0}}, 1);
    m["col|2"] = live("col", std::nullopt, {{"secret", -1}, {"smart", 3}}, 1);
    // Data that is not an object at all acts like an empty one: the collection is still created,
    // with defaults.
    m["col|3"] = live("col", std::nullopt, json::array({1, 2}), 1);
    // An unusable addedAt is replaced by the record's own time, 66.
    m["cb|3|100-f"] = live("cb", "100-f", {{"addedAt", "soon"}}, 66);
    // Ratings are clamped to 0 through 5, so 9 is stored as 5.
    m["rt|100-f"] = live("rt", "100-f", {{"rating", 9}}, 1);
    m["rt|200-g"] = live("rt", "200-g", {{"rating", -3}}, 1);

    EXPECT_EQ(apply(m), 7u);  // hl, voc, three collections, one membership, the 9 rating; -3 clamps to the stored 0
    EXPECT_EQ(test::query_row(core, "SELECT text, color, note, updated_at FROM annot_highlights"),
              json::parse(R"(["","yellow","",77])"));
    EXPECT_EQ(test::query_row(core, "SELECT sentence, definition, book_id, due_at, interval_days, ease, reps FROM annot_vocab"),
              json::parse(R"(["","",null,40,0.0,2.5,0])"));
    EXPECT_EQ(test::query_rows(core, "SELECT name, sort, smart, secret FROM collections ORDER BY created_at"),
              json::parse(R"([["",0,null,1],["",0,null,1],["",0,null,0]])"));
    EXPECT_EQ(test::query_row(core, "SELECT added_at FROM collection_books"), json::parse("[66]"));
    EXPECT_EQ(test::query_rows(core, "SELECT id, rating FROM books ORDER BY id"), json::parse(R"([["b1",5],["b2",0]])"));
}

TEST_F(SyncRecords, WhatCountsAsApplied) {
    book("b1", "100-f");
    // A second book with the same content, so that one record has two books to reach in the cases
    // below.
    book("b1copy", "100-f");
    const std::string hl = "hl|100-f|text|3|10|25|7";
    // want is the count apply returns, and check_sql reads one value afterwards to show what
    // really changed. hashes plays the part of load's local hashes: a key present there is held
    // here, and an equal hash means there is nothing to write.
    struct Case {
        const char* what;
        std::function<void()> setup;
        RecordMap merged;
        std::function<RecordHashes()> hashes;
        std::uint64_t want;
        const char* check_sql;
        json check;
    };
    const json hl_data = {{"text", "t"}, {"color", "c"}, {"note", "n"}};
    // Counting differs by kind. Highlights, ratings, tags and memberships count the rows really
    // changed, so a tag that b1 already has counts 1, for the copy alone. A collection made
    // together with its members counts 1 + 2 = 3. Of two collections sharing a time, the one with
    // the lowest id is updated, here 3 although 4 was inserted first.
    const std::vector<Case> cases = {
        {"a live highlight goes to both copies, one updated and one inserted",
         [&] { highlight("b1", "old", 1); }, {{hl, live("hl", "100-f", hl_data, 9)}}, [] { return RecordHashes{}; }, 2,
         "SELECT COUNT(*) FROM annot_highlights WHERE note = 'n' AND updated_at = 9", 2},
        {"a record equal to the local one writes nothing",
         [&] { highlight("b1", "old", 1); }, {{hl, live("hl", "100-f", hl_data, 9)}},
         [&] { return RecordHashes{{hl, record_hash(hl_data)}}; }, 0, "SELECT COUNT(*) FROM annot_highlights", 1},
        {"a tombstone of a record held nowhere here does nothing",
         [&] { highlight("b1", "old", 1); }, {{hl, tombstone("hl", "100-f", 9)}}, [] { return RecordHashes{}; }, 0,
         "SELECT COUNT(*) FROM annot_highlights", 1},
        {"a highlight tombstone counts the rows it deletes",
         [&] { highlight("b1", "old", 1); }, {{hl, tombstone("hl", "100-f", 9)}},
         [&] { return RecordHashes{{hl, "x"}}; }, 1, "SELECT COUNT(*) FROM annot_highlights", 0},
        {"a rating equal to the stored one counts nothing",
         [&] { test::exec(core, "UPDATE books SET rating = 3"); }, {{"rt|100-f", live("rt", "100-f", {{"rating", 3}}, 9)}},
         [] { return RecordHashes{}; }, 0, "SELECT SUM(rating) FROM books", 6},
        {"a rating tombstone clears every copy",
         [&] { test::exec(core, "UPDATE books SET rating = 3"); }, {{"rt|100-f", tombstone("rt", "100-f", 9)}},
         [] { return RecordHashes{{"rt|100-f", "x"}}; }, 2, "SELECT SUM(rating) FROM books", 0},
        {"an existing tag pair adds nothing",
         [&] { test::exec(core, "INSERT INTO book_tags VALUES ('b1', 't')"); },
         {{"tag|100-f|t", live("tag", "100-f", json::object(), 9)}}, [] { return RecordHashes{}; }, 1,
         "SELECT COUNT(*) FROM book_tags", 2},
        {"a membership of an unknown collection is skipped", [] {},
         {{"cb|5|100-f", live("cb", "100-f", json::object(), 9)}}, [] { return RecordHashes{}; }, 0,
         "SELECT COUNT(*) FROM collection_books", 0},
        {"a collection made in the same pass takes its members", [] {},
         {{"cb|5|100-f", live("cb", "100-f", json::object(), 9)}, {"col|5", live("col", std::nullopt, json::object(), 9)}},
         [] { return RecordHashes{}; }, 3, "SELECT COUNT(*) FROM collection_books", 2},
        {"a collection record updates the oldest of two sharing its time",
         [&] { test::exec(core, "INSERT INTO collections (id, name, created_at) VALUES (4, 'a', 5), (3, 'b', 5)"); },
         {{"col|5", live("col", std::nullopt, {{"name", "new"}}, 9)}}, [] { return RecordHashes{}; }, 1,
         "SELECT group_concat(name, ',') FROM (SELECT name FROM collections ORDER BY id)", "new,a"},
        {"a collection tombstone deletes every collection of its time with the members",
         [&] {
             // Collections 3 and 4 share time 5 and are both deleted, giving the count of 2. Their
             // membership rows go too but are not counted; only that of collection 8 remains.
             test::exec(core, "INSERT INTO collections (id, name, created_at) VALUES (4, 'a', 5), (3, 'b', 5), (8, 'c', 6)");
             test::exec(core, "INSERT INTO collection_books VALUES (3, 'b1', 1), (4, 'b1', 1), (8, 'b1', 1)");
         },
         {{"col|5", tombstone("col", std::nullopt, 9)}}, [] { return RecordHashes{{"col|5", "x"}}; }, 2,
         "SELECT COUNT(*) FROM collection_books", 1},
        {"a vocabulary entry without a local book keeps the stored book",
         [&] {
             // If the book were cleared, the concatenation in the check would be NULL instead of
             // b1d.
             test::exec(core, "INSERT INTO annot_vocab (word, book_id, created_at, due_at) VALUES ('w', 'b1', 1, 1)");
         },
         {{"voc|w|1", live("voc", std::nullopt, {{"bookFp", "elsewhere"}, {"definition", "d"}}, 9)}},
         [] { return RecordHashes{}; }, 1, "SELECT book_id || definition FROM annot_vocab", "b1d"},
        {"a live word updates every row of its word and time",
         [&] {
             // Two rows match and both are updated, yet the live record counts as 1. The tombstone
             // in the next case counts each deleted row, giving 2.
             test::exec(core, "INSERT INTO annot_vocab (word, created_at, due_at) VALUES ('w', 1, 1), ('w', 1, 1), ('w', 2, 2)");
         },
         {{"voc|w|1", live("voc", std::nullopt, {{"definition", "d"}}, 9)}}, [] { return RecordHashes{}; }, 1,
         "SELECT group_concat(definition, ',') FROM (SELECT definition FROM annot_vocab ORDER BY id)", "d,d,"},
        {"a word tombstone deletes every row of its word and time",
         [&] {
             test::exec(core, "INSERT INTO annot_vocab (word, created_at, due_at) VALUES ('w', 1, 1), ('w', 1, 1), ('w', 2, 2)");
         },
         {{"voc|w|1", tombstone("voc", std::nullopt, 9)}}, [] { return RecordHashes{{"voc|w|1", "x"}}; }, 2,
         "SELECT COUNT(*) FROM annot_vocab", 1},
        {"a word stored with a text time is still found by its value",
         [&] { test::exec(core, "INSERT INTO annot_vocab (word, created_at, due_at) VALUES ('w', 'x', 1), ('w', 1, 1)"); },
         {{"voc|w|1", live("voc", std::nullopt, {{"definition", "d"}}, 9)}}, [] { return RecordHashes{}; }, 1,
         "SELECT group_concat(definition, ',') FROM (SELECT definition FROM annot_vocab ORDER BY id)", ",d"},
        {"an empty merge empties the stored state", [&] {
             // The plain INSERT needs the state table, which the earlier cases have already used
             // through apply.
             test::exec(core, "INSERT INTO connect_sync_recs VALUES ('col|1', 'col', NULL, 'h', 0, 1)");
         },
         {}, [] { return RecordHashes{}; }, 0, "SELECT COUNT(*) FROM connect_sync_recs", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the data between cases but leaves connect_sync_recs alone: apply has to bring it
        // in line with each new merge by itself, which the row count at the end of the loop
        // confirms.
        test::exec(core,
                   "DELETE FROM annot_highlights; DELETE FROM collections; DELETE FROM book_tags; "
                   "DELETE FROM annot_vocab; UPDATE books SET rating = 0");
        c.setup();
        // The count is only meaningful after setup, since it depends on the rows found in the
        // tables.
        EXPECT_EQ(apply(c.merged, c.hashes()), c.want);
        EXPECT_EQ(test::query_row(core, c.check_sql)[0], c.check);
        EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM connect_sync_recs"), static_cast<std::int64_t>(c.merged.size()));
    }
}

TEST_F(SyncRecords, TheStoredStateRowsAreTheMergedRecords) {
    RecordMap m;
    m["col|1"] = live("col", std::nullopt, json::object(), 5);
    // No local book has this fp, so there is nothing to delete, but the tombstone must still be
    // stored. Its hash is the empty string.
    m["tag|9-x|t"] = tombstone("tag", "9-x", 6);
    apply(m);
    EXPECT_EQ(stored("col|1"), json::array({"col", nullptr, record_hash(json::object()), 0, 5}));
    EXPECT_EQ(stored("tag|9-x|t"), json::array({"tag", "9-x", "", 1, 6}));
}

// A run writes only the rows that changed; the table ends the same as after a rewrite.
TEST_F(SyncRecords, TheStoredStateWrittenByDifferenceEqualsARewrite) {
    book("b1", "100-f");
    test::exec(core, "INSERT INTO book_tags VALUES ('b1', 'same'), ('b1', 'changed')");
    round(10);  // stores both tags at 10
    test::exec(core, "DELETE FROM book_tags WHERE tag = 'changed'");
    test::exec(core, "INSERT INTO book_tags VALUES ('b1', 'new')");
    core.with_db([](core::Database& db) {
        // Added after the round on purpose, as apply removes state rows that are not in the merge
        // and would have dropped it.
        db.exec("INSERT INTO connect_sync_recs VALUES ('zz|gone', 'zz', NULL, 'h', 0, 1)");
    });
    auto loaded = load(20);
    RecordMap merged = loaded.local_records;
    // The key is in the stored state but not in the merge, so the write by difference has to
    // delete its row.
    merged.erase("zz|gone");  // as if a peer's content left
    merged["col|3"] = live("col", std::nullopt, {{"name", "From a peer"}}, 15);
    const std::unordered_set<std::string> from_peers = {"col|3"};
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        // The hints are pointers, so loaded and from_peers must outlive the call. The count is 1
        // for the new collection: the live tags match their local hashes, and the tombstone of the
        // removed tag has no hash here.
        EXPECT_EQ(apply_sync_records(db, merged, loaded.local_hashes, books_by_fp, ApplyHints{&loaded.stored, &from_peers}), 1u);
        tx.commit();
    });
    const json hinted = test::query_rows(core, "SELECT * FROM connect_sync_recs ORDER BY k");
    // The same merge without hints gives the reference result; the table must not differ from what
    // the hinted call left.
    apply(merged, loaded.local_hashes);
    EXPECT_EQ(test::query_rows(core, "SELECT * FROM connect_sync_recs ORDER BY k"), hinted);
    // Three tags, of which one is a tombstone, plus the peer's collection. The erased row is not
    // among them.
    EXPECT_EQ(hinted.size(), 4u);
    EXPECT_EQ(stored("tag|100-f|changed")[3], 1);
    EXPECT_EQ(stored("col|3")[2], record_hash({{"name", "From a peer"}}));
}

TEST_F(SyncRecords, AFailingStatementRollsEverythingBack) {
    book("b1", "100-f");
    core.with_db([](core::Database& db) { ensure_sync_recs_table(db); });
    test::exec(core, "INSERT INTO connect_sync_recs VALUES ('col|1', 'col', NULL, 'h', 0, 1)");
    // Makes the highlight insert fail midway, after the collection has already been written in the
    // same transaction.
    test::exec(core,
               "CREATE TRIGGER refuse BEFORE INSERT ON annot_highlights BEGIN SELECT RAISE(ABORT, 'refused'); END");
    RecordMap m;
    m["col|5"] = live("col", std::nullopt, {{"name", "New"}}, 9);  // applied before the highlight
    m["hl|100-f|text|1|2|3|4"] = live("hl", "100-f", json::object(), 9);
    EXPECT_THROW(apply(m), core::DbError);
    // Zero shows that the collection written before the failure was undone. The state table
    // likewise still holds only its earlier row, so the next run compares against a state that
    // fits the data.
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM collections"), 0);
    EXPECT_EQ(test::query_rows(core, "SELECT k FROM connect_sync_recs"), json::parse(R"([["col|1"]])"));
}

}  // namespace
}  // namespace orvel::connect::sync
