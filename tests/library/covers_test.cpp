/*
 * Drives the cover code at two levels: the thumbnail maker is called directly with pictures built
 * in memory, and the cover commands run against a temporary core. After a command, the tests look
 * at the files in the covers folder and at the custom cover's path, or count the announced library
 * changes. Cached covers and custom covers live at separate paths, so several tests plant a cached
 * file first and check that changing the custom cover clears it too.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "app/errors.h"
#include "app/i18n.h"
#include "library/cover_cache.h"
#include "library/cover_thumbnail.h"
#include "library/covers.h"
#include "support/bytes.h"
#include "support/commands.h"
#include "support/test_support.h"
#include "util/base64.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* k_id = "0123456789abcdef";

std::string picture(int w, int h, int bands, const char* suffix) { return test::make_picture(w, h, bands, suffix); }

// A valid PNG whose header claims a size far beyond what a cover may decode to.
std::string oversized_png() {
    // Starting from a real 1x1 PNG keeps the signature and chunk layout valid, so the claimed
    // 60000x60000 size is the part that stands out.
    std::string png = picture(1, 1, 3, ".png");
    // IHDR's width and height sit at offsets 16 and 20; its CRC covers type and data.
    test::put32(png, 16, 60000);
    test::put32(png, 20, 60000);
    // The checksum starts at offset 12 and spans 17 bytes: 4 of chunk type and 13 of IHDR data. It
    // is stored right after them, at 12 + 17 = 29. With a stale checksum the picture could be
    // refused as damaged before its size is looked at.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
    test::put32(png, 29, static_cast<std::uint32_t>(crc));
    return png;
}

// The core reference is initialised from tc, so tc has to be declared before it.
struct Covers : ::testing::Test {
    test::TestCore tc;
    core::Core& core = *tc.core;
    // The picture helpers need vips running; a fatal assertion here keeps the test body from
    // starting without it.
    void SetUp() override { ASSERT_EQ(vips_init("orvel-tests"), 0); }
    fs::path covers() const { return core.folders().covers; }
    fs::path custom() const { return library::custom_cover_path(core.folders().data, k_id); }
};

}  // namespace

TEST_F(Covers, ThumbnailSizes) {
    struct Case {
        int w, h, ew, eh;
    };
    // Width is capped at 360 and height follows in proportion: 361x1000 gives 1000 * 360 / 361 =
    // 997.2, so 997. For 10000x10 the height would be 0.36 and is held at 1. Pictures within the
    // cap, such as 100x80, are not enlarged.
    for (const Case& c : {Case{360, 50, 360, 50}, Case{361, 1000, 360, 997}, Case{10000, 10, 360, 1},
                          Case{100, 80, 100, 80}}) {
        auto thumb = library::make_cover_thumbnail(picture(c.w, c.h, 3, ".png"));
        ASSERT_TRUE(thumb) << thumb.error();
        const auto d = test::picture_info(*thumb);
        EXPECT_TRUE(test::is_jpeg(*thumb));
        EXPECT_EQ(d.width, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ(d.height, c.eh) << c.w << "x" << c.h;
        EXPECT_EQ(d.bands, 3);
    }
}

TEST_F(Covers, FormatsAlphaAndRefusals) {
    // Transparency is dropped; every accepted format gives an RGB JPEG.
    for (const char* suffix : {".png", ".jpg", ".webp", ".gif"}) {
        // JPEG has no alpha channel, so its source gets three bands and the others four. Wrapping
        // ".jpg" in std::string compares the characters rather than two pointers.
        auto thumb = library::make_cover_thumbnail(picture(40, 30, suffix == std::string(".jpg") ? 3 : 4, suffix));
        ASSERT_TRUE(thumb) << suffix << ": " << thumb.error();
        EXPECT_EQ(test::picture_info(*thumb).bands, 3) << suffix;
    }
    EXPECT_FALSE(library::make_cover_thumbnail(""));
    EXPECT_FALSE(library::make_cover_thumbnail("not a picture at all"));
    // Thirty bytes keep the PNG signature but end inside the header chunk, which runs to byte 33,
    // so recognising the format is not enough to be accepted.
    EXPECT_FALSE(library::make_cover_thumbnail(picture(4, 4, 3, ".png").substr(0, 30)));
    auto big = library::make_cover_thumbnail(oversized_png());
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().find("too large"), std::string::npos) << big.error();
    EXPECT_FALSE(library::make_cover_thumbnail_from(oversized_png()));
    EXPECT_TRUE(library::make_cover_thumbnail_from(picture(4, 4, 3, ".png")));
}

TEST_F(Covers, IdRule) {
    EXPECT_TRUE(library::is_cover_id(std::string(64, 'a')));
    EXPECT_TRUE(library::is_cover_id("Ab-9_z"));
    // The bad ids are one character over the limit of 64, empty, or hold a dot, a slash, a
    // backslash or non-ASCII bytes. Since ids become file names, separators and ".." could
    // otherwise point outside the covers folder.
    for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                            std::string("a\\b"), std::string(".."), std::string("\xC3\xA9")}) {
        EXPECT_FALSE(library::is_cover_id(bad)) << bad;
        // The picture sent is valid, so the id alone causes the refusal, and the answer is the
        // "book not found" error.
        EXPECT_EQ(test::call_err(core, "save_cover", {{"id", bad}, {"dataBase64", util::base64_encode(picture(2, 2, 3, ".png"))}}),
                  app::localize_error("book not found"));
        EXPECT_EQ(test::call_err(core, "clear_custom_cover", {{"id", bad}}), app::localize_error("book not found"));
        EXPECT_FALSE(library::has_custom_cover(core, bad));
    }
}

TEST_F(Covers, SaveCoverAcceptsBase64AndDataUrls) {
    const std::string b64 = util::base64_encode(picture(20, 20, 3, ".png"));
    // A leftover .none file must disappear once a real cover has been saved for the same id.
    test::write_file(covers() / (std::string(k_id) + ".none"), "-");
    // White space around the base64 text is tolerated, as are the line breaks put here on both
    // sides.
    EXPECT_EQ(test::call_ok(core, "save_cover", {{"id", k_id}, {"dataBase64", "  \n" + b64 + "\r\n"}}), nullptr);
    EXPECT_TRUE(fs::is_regular_file(covers() / (std::string(k_id) + ".jpg")));
    EXPECT_FALSE(fs::exists(covers() / (std::string(k_id) + ".none")));
    EXPECT_EQ(test::call_ok(core, "save_cover", {{"id", k_id}, {"dataBase64", "data:image/png;base64," + b64}}),
              nullptr);
    EXPECT_TRUE(test::is_jpeg(test::read_file(covers() / (std::string(k_id) + ".jpg"))));

    // Two bytes encode to four characters ending in one "="; dropping it leaves three, which the
    // strict decoder must reject.
    std::string unpadded = util::base64_encode("ab");
    ASSERT_EQ(unpadded.back(), '=');
    unpadded.pop_back();
    EXPECT_NE(test::call_err(core, "save_cover", {{"id", k_id}, {"dataBase64", unpadded}}).find("Invalid"),
              std::string::npos);
    // This text is well-formed base64, so the failure comes from the decoded bytes not being a
    // picture.
    EXPECT_FALSE(app::call_command(core, "save_cover", {{"id", k_id}, {"dataBase64", util::base64_encode("text")}}));
}

TEST_F(Covers, CustomCoverSetAndClear) {
    test::EventCounter changed("library://changed");
    const fs::path src = tc.dir / "pick.jpg";
    // At 800x1200 the width shrinks to 360 and the height to 1200 * 360 / 800 = 540, as checked
    // below.
    test::write_file(src, picture(800, 1200, 3, ".jpg"));
    // An earlier cached cover is planted so that the test can see it removed when the custom one
    // is set.
    test::write_file(covers() / (std::string(k_id) + ".jpg"), "old");
    EXPECT_EQ(test::call_ok(core, "set_custom_cover", {{"id", k_id}, {"path", src.string()}}), nullptr);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(library::has_custom_cover(core, k_id));
    const auto d = test::picture_info(test::read_file(custom()));
    EXPECT_EQ(d.width, 360);
    EXPECT_EQ(d.height, 540);
    EXPECT_FALSE(fs::exists(covers() / (std::string(k_id) + ".jpg")));

    EXPECT_EQ(test::call_ok(core, "clear_custom_cover", {{"id", k_id}}), nullptr);
    EXPECT_FALSE(library::has_custom_cover(core, k_id));
    // Without a custom cover clearing still succeeds and announces.
    EXPECT_EQ(test::call_ok(core, "clear_custom_cover", {{"id", k_id}}), nullptr);
    // One set and two clears make three announcements.
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(Covers, CustomCoverRefusesWhatItCannotUse) {
    test::EventCounter changed("library://changed");
    const std::string unreadable = app::localize_error(app::translate("cover.err.unreadable"));
    const fs::path big = tc.dir / "big.png";
    test::write_file(big, picture(2, 2, 3, ".png"));
    // One byte over the limit is enough to be refused, although the file begins with a valid PNG.
    fs::resize_file(big, library::k_cover_source_limit + 1);  // sparse: nothing that large is written
    const fs::path avif = tc.dir / "pic.avif";
    // The length 24 is passed because the text starts with a zero byte and would otherwise be
    // taken as empty. The literal is split after \x1C so that the "f" of "ftyp" is not read as
    // another hex digit.
    test::write_file(avif, std::string("\0\0\0\x1C" "ftypavif\0\0\0\0avifmif1", 24));
    const fs::path huge = tc.dir / "huge.png";
    test::write_file(huge, oversized_png());
    // The first path is the temporary directory itself, so a folder gets the same message as the
    // unusable pictures.
    for (const fs::path& p : {tc.dir.path(), big, avif, huge})
        EXPECT_EQ(test::call_err(core, "set_custom_cover", {{"id", k_id}, {"path", p.string()}}), unreadable) << p;
    const std::string missing = test::call_err(core, "set_custom_cover", {{"id", k_id}, {"path", (tc.dir / "none.png").string()}});
    // A missing file fails as a missing file (translated for the user), not as an unreadable picture.
    EXPECT_FALSE(missing.empty());
    EXPECT_NE(missing, unreadable) << missing;
    // The refusals leave no custom cover behind and announce no change.
    EXPECT_FALSE(fs::exists(custom()));
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Covers, CacheRoutines) {
    test::write_file(covers() / (std::string(k_id) + ".jpg"), "x");
    test::write_file(covers() / (std::string(k_id) + ".none"), "-");
    fs::create_directories(custom().parent_path());
    test::write_file(custom(), "x");
    // Removing the custom cover takes the cached .jpg and .none files with it, so one call has to
    // clear the three planted files.
    library::remove_custom_cover(core, k_id);
    EXPECT_FALSE(fs::exists(custom()));
    EXPECT_FALSE(fs::exists(covers() / (std::string(k_id) + ".jpg")));
    EXPECT_FALSE(fs::exists(covers() / (std::string(k_id) + ".none")));
    library::delete_cover_cache(core, k_id);  // nothing left: no error
    // This can create a folder at the cover's path because the file there was removed above.
    fs::create_directories(custom());           // a folder is not a cover
    EXPECT_FALSE(library::has_custom_cover(core, k_id));

    // A bare file name and a path in a missing folder both give "-". The third path lies in an
    // existing folder, and its tag must hold a dot and not start with 0, though this test writes
    // no book.epub there.
    EXPECT_EQ(library::file_mtime_tag("book.epub"), "-");
    EXPECT_EQ(library::file_mtime_tag(tc.dir / "missing" / "book.epub"), "-");
    const std::string tag = library::file_mtime_tag(tc.dir / "book.epub");
    ASSERT_NE(tag.find('.'), std::string::npos) << tag;
    EXPECT_NE(tag[0], '0');
}
