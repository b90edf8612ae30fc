/*
 * Checks the cache of loaded books and the list of launch files, each test on a core of its own.
 * Books enter through cache_book and leave through cached_book, while cached_book_ids shows the
 * order, least recently used first. The order is the state that matters here, because a successful
 * lookup moves its entry to the end and so changes which book is dropped next.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/core.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

using Ids = std::vector<std::string>;

}  // namespace

TEST(LoadedBookCache, KeepsTheFourMostRecentlyUsed) {
    test::TestCore tc;
    auto& core = *tc.core;
    for (const char* id : {"A", "B", "C", "D"}) core.cache_book(id, test::placeholder_book());
    // The lookup is part of the setup: the hit moves "A" behind "D", which leaves "B" as the
    // oldest entry and the one that "E" pushes out.
    EXPECT_NE(core.cached_book("A"), nullptr);
    EXPECT_EQ(core.cached_book_ids(), (Ids{"B", "C", "D", "A"}));
    core.cache_book("E", test::placeholder_book());
    EXPECT_EQ(core.cached_book_ids(), (Ids{"C", "D", "A", "E"}));
    EXPECT_EQ(core.cached_book("B"), nullptr);
}

TEST(LoadedBookCache, HitsShareTheSameObjectAndARaceLeavesTheFirstEntry) {
    test::TestCore tc;
    auto& core = *tc.core;
    auto first = test::placeholder_book();
    core.cache_book("A", first);
    core.cache_book("B", test::placeholder_book());
    EXPECT_EQ(core.cached_book("A"), first);
    // A second loader of the same book finishes later: the cached entry stays as it was.
    core.cache_book("A", test::placeholder_book());
    EXPECT_EQ(core.cached_book("A"), first);
    EXPECT_EQ(core.cached_book_ids(), (Ids{"B", "A"}));
}

TEST(LoadedBookCache, EvictionForgetsButHoldersKeepTheirShare) {
    test::TestCore tc;
    auto& core = *tc.core;
    auto book = test::placeholder_book();
    core.cache_book("A", book);
    core.cache_book("B", test::placeholder_book());
    core::evict_cached_book(core, "missing");
    EXPECT_EQ(core.cached_book_ids(), (Ids{"A", "B"}));
    core.evict_book("A");
    EXPECT_EQ(core.cached_book_ids(), (Ids{"B"}));
    EXPECT_EQ(core.cached_book("A"), nullptr);
    // Only the local pointer is left, so eviction gave up the cache's share without destroying a
    // book that is still held elsewhere.
    EXPECT_EQ(book.use_count(), 1);
    core.evict_book("a");  // ids compare exactly
    EXPECT_EQ(core.cached_book_ids(), (Ids{"B"}));
}

TEST(CoreLaunchFiles, HandedOutOnce) {
    test::TestCore tc;
    tc.core->set_launch_files({"/x.epub", "/y"});
    EXPECT_EQ(tc.core->take_launch_files(), (Ids{"/x.epub", "/y"}));
    EXPECT_TRUE(tc.core->take_launch_files().empty());
}
