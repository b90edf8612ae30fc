/*
 * Checks base64 in both directions against known pairs, then checks that malformed text is refused
 * with an exact message. Offsets in the messages count from 0, and symbols are given as decimal
 * byte values.
 */
#include <gtest/gtest.h>

#include "util/base64.h"

using namespace orvel::util;

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
    struct Case { const char* plain; const char* encoded; };
    for (auto [plain, encoded] : std::initializer_list<Case>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
             {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded).value(), plain);
    }
    // Every byte value makes the round trip, including NUL and those above 127.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
    EXPECT_EQ(base64_decode("iVBORw0KGgo=").value(), "\x89PNG\r\n\x1a\n");
}

TEST(Base64, StrictDecoding) {
    struct Case { const char* in; const char* error; };
    // Unused low bits of the last symbol must be zero. In "Zh==" the h stands for 33, binary
    // 100001, whose low four bits are not zero, so byte 104 at offset 1 is refused; "Zg==" (32)
    // passes.
    for (auto [in, error] : std::initializer_list<Case>{
             {"Zg", "Invalid padding"}, {"Zg=", "Invalid padding"}, {"Zg===", "Invalid padding"},
             {"Zm8", "Invalid padding"}, {"Zm9v=", "Invalid padding"}, {"=", "Invalid padding"},
             {"Z", "Invalid input length."}, {"Zm9vY", "Invalid input length."},
             {"Zh==", "Invalid last symbol 104, offset 1."}, {"Zm9=", "Invalid last symbol 57, offset 2."},
             {"Zm 9v", "Invalid symbol 32, offset 2."}, {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
             {"Zg==Zg==", "Invalid symbol 90, offset 4."}, {"Zm-_", "Invalid symbol 45, offset 2."}}) {
        auto r = base64_decode(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error(), error) << in;
    }
}
