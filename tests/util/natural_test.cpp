/*
 * Checks that names sort as people read them, with digit runs compared by value and letter case
 * ignored until a tie must be broken.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "util/natural.h"

using namespace orvel::util;

TEST(NaturalCmp, Order) {
    struct Case { const char* a; const char* b; int want; };
    // Byte order breaks ties, so "a01" precedes "a1" and "Ω" precedes "ω". The numbers of 23 and
    // 24 digits do not fit in 64 bits, yet must still compare by value.
    for (auto [a, b, want] : std::initializer_list<Case>{
             {"page2", "page10", -1}, {"Vol 03", "vol 3", -1}, {"same", "same", 0}, {"", "a", -1},
             {"a", "ab", -1}, {"b", "a10", 1}, {"a2", "a10", -1}, {"File", "file", -1}, {"a01", "a1", -1},
             {"0", "00", -1}, {"5", "a", -1}, {" ", "5", -1}, {"007", "7", -1}, {"x9", "x009", 1},
             {"Éclair", "eclair", 1}, {"éa", "Éb", -1}, {"ß", "t", 1}, {"chapter 1.10", "chapter 1.9", 1},
             {"99999999999999999999999", "100000000000000000000000", -1}, {"", "", 0},
             {"가2", "가10", -1}, {"Ω", "ω", -1}}) {
        int got = [&] { auto r = natural_cmp(a, b); return r < 0 ? -1 : r > 0 ? 1 : 0; }();
        EXPECT_EQ(got, want) << a << " vs " << b;
        // Swapping the arguments must flip the sign, or a sort would have no consistent order.
        int back = [&] { auto r = natural_cmp(b, a); return r < 0 ? -1 : r > 0 ? 1 : 0; }();
        EXPECT_EQ(back, -want) << b << " vs " << a;
    }
}

TEST(NaturalCmp, SortsComicPages) {
    std::vector<std::string> pages{"p10.jpg", "P2.jpg", "p1.jpg", "p02.jpg", "cover.jpg", "p1.png"};
    std::stable_sort(pages.begin(), pages.end(), NaturalLess{});
    EXPECT_EQ(pages, (std::vector<std::string>{"cover.jpg", "p1.jpg", "p1.png", "P2.jpg", "p02.jpg", "p10.jpg"}));
}
