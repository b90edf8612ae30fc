/*
 * Checks which book follows another, through the next_in_series command on a real catalogue and
 * through library::book_after on plain lists. The command tests cover which books count as
 * neighbours: same series and kind, or same folder when there is no series, and visible ones only.
 * The list tests link the single-step answers into a full order and compare it with a pairwise
 * rule written out here. That rule can contradict itself when some volumes are missing, so they
 * also check that one stable order still comes out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "library/list/series_next.h"
#include "library/privacy/secret.h"
#include "support/test_support.h"
#include "util/natural.h"

using namespace orvel;
using nlohmann::json;

namespace {

core::Book book(std::string id, std::string path, std::optional<double> volume) {
    core::Book b;
    b.id = std::move(id);
    b.path = std::move(path);
    b.volume = volume;
    return b;
}

// The ids in the order book_after walks them, from the one that follows no other.
std::vector<std::string> chain(const std::vector<core::Book>& books) {
    // Maps a book's id to the id of its follower; a book with no follower has no entry.
    std::map<std::string, std::string> next;
    for (const auto& b : books)
        if (auto n = library::book_after(books, b.id)) next[b.id] = n->id;
    std::vector<std::string> order;
    // Only books that nothing leads to start a walk. A closed loop has no such book and drops out,
    // and a book reached from two sides is listed twice, so callers compare the size of the result
    // with the input.
    for (const auto& b : books) {
        bool followed = false;
        for (const auto& [from, to] : next) followed = followed || to == b.id;
        if (followed) continue;
        // The step next[id] runs only after the contains check has passed, so it never inserts an
        // empty entry.
        for (std::string id = b.id;; id = next[id]) {
            order.push_back(id);
            if (!next.contains(id)) break;
        }
    }
    return order;
}

// The member order matters: core refers into tc, so tc has to be built first. The locale is fixed
// to English because one test compares an error message word for word.
struct NextInSeries : ::testing::Test {
    test::TestCore tc;
    core::Core& core = *tc.core;
    test::LocaleScope locale{"en"};
    void TearDown() override { library::set_secret_unlocked(false); }
    void add(const std::string& id, const std::string& path, std::optional<std::string> series = std::nullopt,
             std::optional<double> volume = std::nullopt, const std::string& kind = "text") {
        test::insert_book(core, {.id = id, .path = path, .series = series, .volume = volume, .kind = kind});
    }
    json next(const std::string& id) { return test::call_ok(core, "next_in_series", {{"id", id}}); }
    // Turns a null reply into the text "null", so that the end of a series and a found id can be
    // compared the same way.
    std::string next_id(const std::string& id) {
        auto r = next(id);
        return r.is_null() ? "null" : r["id"].get<std::string>();
    }
    void set(const std::string& sql) { test::exec(core, sql); }
};

}  // namespace

// The three books of volume 2 are ordered by file name alone: Part 9, Part 10, y. Full paths would
// put /b/y.epub first, and plain text order would put Part 10 before Part 9.
TEST_F(NextInSeries, SeriesRunsByVolumeThenFileName) {
    add("v10", "/a/x.epub", "S", 10);
    add("v2", "/b/y.epub", "S", 2);
    add("v1", "/c/z.epub", "S", 1);
    add("v2b", "/d/Part 10.epub", "S", 2);
    add("v2a", "/d/Part 9.epub", "S", 2);
    add("other", "/a/w.epub", "T", 3);
    // Volume 1.5 lies between v1 and the volume 2 books, so this row or the next would become the
    // answer for v1 if it were counted in series S.
    add("comic", "/a/c.cbz", "S", 1.5, "comic");
    add("lower", "/a/v.epub", "s", 1.5);

    EXPECT_EQ(next_id("v1"), "v2a");
    EXPECT_EQ(next_id("v2a"), "v2b");
    EXPECT_EQ(next_id("v2b"), "v2");
    EXPECT_EQ(next_id("v2"), "v10");
    EXPECT_EQ(next_id("v10"), "null");
    // Other kinds and series that differ in letter case are other series.
    EXPECT_EQ(next_id("comic"), "null");
    EXPECT_EQ(next_id("lower"), "null");
    EXPECT_EQ(next_id("other"), "null");

    const json r = next("v1");
    EXPECT_EQ(r["path"], "/d/Part 9.epub");
    EXPECT_EQ(r["volume"], 2);
}

// Volumes decide only when both books have one. Here b has none, so its file name places it
// between a and c.
TEST_F(NextInSeries, BooksWithoutAVolumeGoByFileName) {
    add("a", "/s/a.epub", "S", 1);
    add("b", "/s/b.epub", "S");
    add("c", "/s/c.epub", "S", 2);
    EXPECT_EQ(next_id("a"), "b");
    EXPECT_EQ(next_id("b"), "c");
    EXPECT_EQ(next_id("c"), "null");
}

// Books 3, 4 and 5 would all fall between Book 2 and Book 10, so the answer b10 shows that the
// subfolder, the folders with a similar name and the other kind stay out. The percent sign is
// there because it is a wildcard in an SQL LIKE pattern.
TEST_F(NextInSeries, WithoutASeriesTheFolderIsTheList) {
    add("b2", "/lib/x/Book 2.epub");
    add("b10", "/lib/x/Book 10.epub");
    add("sub", "/lib/x/sub/Book 3.epub");
    add("xy", "/lib/xy/Book 5.epub");
    add("pct", "/lib/x%/Book 4.epub");
    add("pdf", "/lib/x/Book 3.pdf", std::nullopt, std::nullopt, "pdf");
    add("root", "book.epub");

    EXPECT_EQ(next_id("b2"), "b10");
    EXPECT_EQ(next_id("b10"), "null");
    EXPECT_EQ(next_id("sub"), "null");
    EXPECT_EQ(next_id("pct"), "null");
    EXPECT_EQ(next_id("pdf"), "null");
    // A book without a parent folder has no neighbours.
    EXPECT_EQ(next_id("root"), "null");
    // An unknown id is an error, unlike a known book with no follower, which gives null.
    EXPECT_EQ(test::call_err(core, "next_in_series", {{"id", "nobody"}}), "Can’t find the book in your library");
}

// Books are withdrawn one after another, and the changes add up. A withdrawn book is skipped as a
// follower and also gets null when asked about itself, though visible books may come after it.
TEST_F(NextInSeries, OnlyVisibleBooksTakePart) {
    add("a", "/s/1.epub", "S", 1);
    add("b", "/s/2.epub", "S", 2);
    add("c", "/s/3.epub", "S", 3);
    add("d", "/s/4.epub", "S", 4);
    set("UPDATE books SET hidden = 1 WHERE id = 'b'");
    EXPECT_EQ(next_id("a"), "c");
    EXPECT_EQ(next_id("b"), "null");

    set("UPDATE books SET deleted_at = 5 WHERE id = 'c'");
    EXPECT_EQ(next_id("a"), "d");
    EXPECT_EQ(next_id("c"), "null");

    set("UPDATE books SET secret = 1 WHERE id = 'd'");
    EXPECT_EQ(next_id("a"), "null");
    EXPECT_EQ(next_id("d"), "null");
    library::set_secret_unlocked(true);
    // Unlocking brings back only the secret book; the hidden b and the deleted c are still passed
    // over.
    EXPECT_EQ(next_id("a"), "d");
}

TEST(SeriesOrder, AContradictoryRuleStillGivesOneOrder) {
    // By volume A < B, by name B < X < A: the pairwise rule is a cycle.
    std::vector<core::Book> books = {book("A", "/s/c.epub", 1), book("B", "/s/a.epub", 2), book("X", "/s/b.epub", {})};
    // The indexes start sorted, which next_permutation needs in order to go through all six input
    // orders before it returns false.
    std::vector<int> perm = {0, 1, 2};
    std::vector<std::string> first;
    do {
        std::vector<core::Book> list;
        for (int i : perm) list.push_back(books[i]);
        const auto order = chain(list);
        ASSERT_EQ(order.size(), 3u);
        if (first.empty()) first = order;
        EXPECT_EQ(order, first);
    } while (std::next_permutation(perm.begin(), perm.end()));
    // X comes before A by name and A before B by volume; the name rule between B and X is the one
    // that gives way.
    EXPECT_EQ(first, (std::vector<std::string>{"X", "A", "B"}));
}

TEST(SeriesOrder, AgreesWithThePairwiseRuleWhereverItIsConsistent) {
    const std::vector<std::string> names = {"a.epub", "b.epub", "c 2.epub", "c 10.epub", "c 02.epub"};
    const std::vector<std::optional<double>> volumes = {std::nullopt, 1.0, 2.0, 2.5};
    auto name_of = [](const core::Book& b) { return b.path.substr(b.path.rfind('/') + 1); };
    // The expected pairwise rule: differing volumes decide, otherwise the file name in natural
    // order.
    auto less = [&](const core::Book& a, const core::Book& b) {
        if (a.volume && b.volume && *a.volume != *b.volume) return *a.volume < *b.volume;
        return util::natural_cmp(name_of(a), name_of(b)) < 0;
    };
    // A fixed seed repeats the same lists on every run of a build, so a reported round number can
    // be traced.
    std::mt19937 rng(7);
    int consistent = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<core::Book> list;
        const int n = 2 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i)
            list.push_back(book("b" + std::to_string(i), "/d" + std::to_string(i) + "/" + names[rng() % names.size()],
                                volumes[rng() % volumes.size()]));
        auto equiv = [&](const core::Book& a, const core::Book& b) { return !less(a, b) && !less(b, a); };
        // Sorting needs both "less" and "equal" to be transitive. With three books of one file
        // name and volumes 1, none and 2, the middle one equals both others, yet 1 < 2, so such a
        // round is not consistent.
        bool weak_order = true;
        for (const auto& a : list)
            for (const auto& b : list)
                for (const auto& c : list) {
                    if (less(a, b) && less(b, c) && !less(a, c)) weak_order = false;
                    if (equiv(a, b) && equiv(b, c) && !equiv(a, c)) weak_order = false;
                }
        const auto order = chain(list);
        // This holds for contradictory rounds too: no book may be lost or repeated.
        ASSERT_EQ(order.size(), list.size());
        if (!weak_order) continue;
        ++consistent;
        auto expected = list;
        // Must stay behind the weak_order check, as sorting with an inconsistent comparison is
        // undefined behaviour. Ties keep their input order, which is also the order of their ids
        // and folders.
        std::stable_sort(expected.begin(), expected.end(), less);
        std::vector<std::string> ids;
        for (const auto& b : expected) ids.push_back(b.id);
        EXPECT_EQ(order, ids) << "round " << round;
    }
    // Keeps the test from passing with hardly any rounds compared.
    EXPECT_GT(consistent, 500);
}
