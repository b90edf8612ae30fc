/*
 * Checks how the window icon is made, both from raw BGRA pixels with a separate mask and from the
 * embedded PNG. Both ways end in RGBA bytes with straight alpha and the top row first, four bytes
 * to a pixel. Failures come back as an IconError in the result, so the tests look at the result
 * before they read pixels.
 */
#include <gtest/gtest.h>

#include "config/window_icon.h"
#include "support/test_support.h"

#include <vips/vips.h>

using namespace orvel;
using namespace orvel::config;

TEST(WindowIcon, SizeFallbackAndBufferSize) {
    EXPECT_EQ(icon_side(0), 32u);
    EXPECT_EQ(icon_side(-5), 32u);
    EXPECT_EQ(icon_side(40), 40u);
    EXPECT_EQ(pixel_buffer_size(40, 40).value(), 6400u);
    EXPECT_EQ(pixel_buffer_size(0, 10).value(), 0u);
    // At 4 bytes a pixel this is 2^64 - 2^34 + 4 bytes, which still fits an unsigned 64-bit size.
    auto huge = pixel_buffer_size(0x7fffffff, 0x7fffffff);
    EXPECT_TRUE(huge);  // 2^62 - 2^32 + 1 pixels: below the limit
    auto negative = pixel_buffer_size(-1, 10);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().code, k_e_invalidarg);
}

TEST(WindowIcon, PixelConversions) {
    std::vector<std::uint8_t> px{0x10, 0x20, 0x30, 0x40};
    bgra_to_rgba(px);
    EXPECT_EQ(px, (std::vector<std::uint8_t>{0x30, 0x20, 0x10, 0x40}));

    // One non-zero alpha anywhere: the mask is not read and every other alpha stays.
    std::vector<std::uint8_t> colour{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0x80};
    bool mask_read = false;
    // The mask comes from a callback, so it is fetched only when needed. Had this all-black mask
    // been used, the three pixels would have come out opaque.
    auto icon = icon_from_bgra(colour, 3, 1, [&]() -> std::expected<std::vector<std::uint8_t>, IconError> {
        mask_read = true;
        return std::vector<std::uint8_t>(12, 0);
    });
    ASSERT_TRUE(icon);
    EXPECT_FALSE(mask_read);
    EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0x80}));

    // No alpha at all: black mask pixels are opaque, others transparent.
    std::vector<std::uint8_t> opaque{1, 2, 3, 0, 4, 5, 6, 0};
    auto masked = icon_from_bgra(opaque, 2, 1, [] {
        return std::expected<std::vector<std::uint8_t>, IconError>(std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 0});
    });
    ASSERT_TRUE(masked);
    EXPECT_EQ(masked->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));

    // The alpha bytes are all 0 again, so the mask is asked for, and its error must come through
    // as the result.
    auto failed = icon_from_bgra(opaque, 2, 1, [] {
        return std::expected<std::vector<std::uint8_t>, IconError>(std::unexpected(IconError{k_e_fail, "no mask"}));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no mask");
}

TEST(WindowIcon, TheEmbeddedPngDecodesAtAnySize) {
    // The embedded bytes are the committed picture.
    auto committed = test::read_file(std::filesystem::path(ORVEL_SOURCE_DIR) / "config/icon/icon.png");
    auto embedded = embedded_icon_png();
    // The sizes must agree first, because memcmp reads embedded.size() bytes from both buffers.
    ASSERT_EQ(committed.size(), embedded.size());
    EXPECT_EQ(0, std::memcmp(committed.data(), embedded.data(), embedded.size()));

    for (std::uint32_t side : {16u, 40u, 48u, 256u}) {
        auto icon = decode_icon_png(embedded, side, side);
        ASSERT_TRUE(icon) << icon.error().message;
        EXPECT_EQ(icon->width, side);
        EXPECT_EQ(icon->height, side);
        ASSERT_EQ(icon->rgba.size(), std::size_t{side} * side * 4);
        // The corners of the rounded square are transparent, the middle is opaque.
        EXPECT_LT(icon->rgba[3], 16);
        // Row side / 2, column side / 2, 4 bytes a pixel: for side 16 that is (8 * 16 + 8) * 4 =
        // 544, with the alpha at 547.
        std::size_t mid = (std::size_t{side} / 2 * side + side / 2) * 4;
        EXPECT_EQ(icon->rgba[mid + 3], 255);
    }
    auto icon = load_default_window_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4);

    const std::uint8_t junk[] = {1, 2, 3};
    EXPECT_FALSE(decode_icon_png(junk, 32, 32));
}

TEST(WindowIcon, StraightAlphaAndTopRowFirst) {
    // A 2 x 2 picture: a half-transparent red and an opaque green pixel on the top row, blue below.
    const std::uint8_t pixels[] = {255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    ASSERT_EQ(vips_init("orvel-tests"), 0);
    // libvips does not copy this memory, so pixels has to outlive the image.
    VipsImage* img = vips_image_new_from_memory(pixels, sizeof pixels, 2, 2, 4, VIPS_FORMAT_UCHAR);
    ASSERT_TRUE(img);
    img->Type = VIPS_INTERPRETATION_sRGB;
    void* png = nullptr;
    size_t len = 0;
    // The trailing nullptr ends the option list. The buffer now belongs to the caller, who frees
    // it with g_free once it is decoded.
    ASSERT_EQ(vips_pngsave_buffer(img, &png, &len, nullptr), 0);
    g_object_unref(img);
    auto icon = decode_icon_png({static_cast<std::uint8_t*>(png), len}, 2, 2);
    g_free(png);
    ASSERT_TRUE(icon) << icon.error().message;
    // Premultiplied output would turn the half-transparent red from 255 into about 128, and a
    // bottom-up picture would start with blue.
    EXPECT_EQ(icon->rgba, std::vector<std::uint8_t>(pixels, pixels + sizeof pixels));
}
