/*
 * Checks that random_hex_text writes two hex digits per byte and that ScopedRandomSource replaces
 * its generator for the length of a scope.
 */
#include <gtest/gtest.h>

#include "util/random.h"

using namespace orvel::util;

TEST(Random, SystemGeneratorAndFailureSeam) {
    auto a = random_hex_text(16), b = random_hex_text(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two draws of 16 random bytes are equal with a chance of 1 in 2^128.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    {
        ScopedRandomSource failing([](std::span<unsigned char>) -> std::expected<void, std::string> {
            return std::unexpected("unexpected situation");
        });
        auto r = random_hex_text(8);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "unexpected situation");
        {
            ScopedRandomSource fixed([](std::span<unsigned char> out) -> std::expected<void, std::string> {
                // A byte below 0x10 shows that the leading zero is kept.
                for (auto& c : out) c = 0x0a;
                return {};
            });
            EXPECT_EQ(random_hex_text(2).value(), "0a0a");
        }
        // Overrides nest: when the inner one ends, the failing source is back, and the system
        // generator returns only after the outer scope.
        EXPECT_FALSE(random_hex_text(1));
    }
    EXPECT_TRUE(random_hex_text(1));
}
