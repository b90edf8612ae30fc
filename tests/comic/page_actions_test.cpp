// The comic viewer's page menu: save as a file, set as cover, copy to the clipboard.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "app/errors.h"
#include "core/core.h"
#include "platform/clipboard.h"
#include "support/catalogue.h"
#include "support/comic_fixture.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

// One comic with three pages covers the picture cases: page 0 is wide and has no alpha, page 1 is
// narrow with alpha, and page 2 has a picture's name but cannot be decoded. The text book is there
// for the "not a comic" refusal.
struct PageActions : ::testing::Test {
    test::TestCore tc;
    const std::string id = "abc0000000000001";
    const std::string text_id = "abc0000000000002";
    // The widths lie on either side of the 360 pixel thumbnail: 2000 has to shrink and 300 has to
    // stay. Three and four are the channel counts, without and with alpha.
    std::string wide = test::make_picture(2000, 100, 3, ".png");
    std::string narrow = test::make_picture(300, 100, 4, ".png");

    void SetUp() override {
        const fs::path book = tc.dir / "book.cb7";
        test::write_comic_7z(book, {{"1.png", wide}, {"2.png", narrow}, {"3.avif", "not a picture"}});
        test::insert_book(*tc.core, {.id = id, .path = book.string(), .kind = "comic", .format = "cb7"});
        test::write_file(tc.dir / "t.txt", "hello");
        test::insert_book(*tc.core, {.id = text_id, .path = (tc.dir / "t.txt").string(), .format = "txt"});
    }
    // The copy test installs a handler that refers to its own local variables, so it must not stay
    // installed once that test has ended.
    void TearDown() override { platform::set_clipboard_picture_handler(nullptr); }
    fs::path cover() const { return tc.core->folders().covers / (id + ".jpg"); }
};

}  // namespace

TEST_F(PageActions, SavePageWritesTheStoredBytes) {
    const fs::path target = tc.dir / "out" / "page.jpg";
    fs::create_directories(target.parent_path());
    // The target already exists with other contents, so the save has to replace the file and not
    // append to it or refuse.
    test::write_file(target, "older contents");
    test::call_ok(*tc.core, "comic_save_page", {{"id", id}, {"page", 0}, {"path", target.string()}});
    EXPECT_EQ(test::read_file(target), wide);  // PNG bytes under a .jpg name, unchanged

    // The folder of the target is not created on demand; a missing one is reported as an ordinary
    // file error.
    const std::string missing_dir = (tc.dir / "nope" / "p.png").string();
    EXPECT_EQ(test::call_err(*tc.core, "comic_save_page", {{"id", id}, {"page", 0}, {"path", missing_dir}}),
              app::localize_error("No such file or directory (os error 2)"));
    // Pages count from zero, so 3 is the first number past the end of three pages. The target from
    // the earlier save must come through this failure untouched.
    EXPECT_EQ(test::call_err(*tc.core, "comic_save_page", {{"id", id}, {"page", 3}, {"path", target.string()}}),
              app::localize_error("page out of range"));
    EXPECT_EQ(test::read_file(target), wide);
}

TEST_F(PageActions, ArgumentsAndBooksAreChecked) {
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string error;
    };
    // A page has to be a whole number of zero or more: absent, -1 and 1.5 are all refused with a
    // message naming the argument. The last two rows have valid arguments and fail on the book
    // itself.
    const Case cases[] = {
        {"comic_set_cover", {{"id", id}}, "page"},
        {"comic_set_cover", {{"id", id}, {"page", -1}}, "page"},
        {"comic_copy_page", {{"id", id}, {"page", 1.5}}, "page"},
        {"comic_save_page", {{"id", id}, {"page", 0}}, "path"},
        {"comic_copy_page", {{"page", 0}}, "id"},
        {"comic_set_cover", {{"id", "ffff000000000000"}, {"page", 0}}, app::localize_error("book not found")},
        {"comic_set_cover", {{"id", text_id}, {"page", 0}}, app::localize_error("not a comic")},
    };
    for (const auto& c : cases) {
        const std::string err = test::call_err(*tc.core, c.command, c.args);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.command << " " << c.args.dump() << ": " << err;
    }
}

TEST_F(PageActions, SetCoverScalesToThumbnailWidth) {
    test::EventCounter changed("library://changed");
    test::call_ok(*tc.core, "comic_set_cover", {{"id", id}, {"page", 0}});
    EXPECT_EQ(test::picture_info(test::read_file(cover())).width, 360);
    // A ".none" file next to the covers has to disappear once the book gets a real one, which is
    // checked after the next call.
    test::write_file(tc.core->folders().covers / (id + ".none"), "x");
    test::call_ok(*tc.core, "comic_set_cover", {{"id", id}, {"page", 1}});
    // Page 1 is 300 wide, below the 360 limit, and keeps its size: covers are scaled down but
    // never up.
    EXPECT_EQ(test::picture_info(test::read_file(cover())).width, 300);
    EXPECT_FALSE(fs::exists(tc.core->folders().covers / (id + ".none")));
    EXPECT_EQ(changed.count(), 2);

    const std::string before = test::read_file(cover());
    // Page 2 cannot be decoded. The failure must leave the previous cover byte for byte as it was
    // and announce no change.
    EXPECT_FALSE(test::call_err(*tc.core, "comic_set_cover", {{"id", id}, {"page", 2}}).empty());
    EXPECT_EQ(test::read_file(cover()), before);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(PageActions, CopyPageOffersRgbaWithAlpha) {
    // Without a desktop session there is no clipboard: a clear failure.
    EXPECT_NE(test::call_err(*tc.core, "comic_copy_page", {{"id", id}, {"page", 1}}).find("clipboard"), std::string::npos);

    std::vector<platform::ClipboardPicture> seen;
    std::vector<std::string> pixels, pngs;
    int busy = 0;
    platform::set_clipboard_picture_handler([&](const platform::ClipboardPicture& p)
                                                -> std::expected<platform::ClipboardOutcome, std::string> {
        // Busy answers return before anything is recorded, so seen holds only the offers that were
        // accepted.
        if (busy > 0) {
            --busy;
            return platform::ClipboardOutcome::Busy;
        }
        seen.push_back(p);
        // The bytes are copied while the call is still running, so the checks below do not depend
        // on how long the picture's own data lives.
        pixels.emplace_back(p.rgba);
        pngs.emplace_back(p.png);
        return platform::ClipboardOutcome::Done;
    });
    busy = 5;  // five busy answers still end in a copy
    test::call_ok(*tc.core, "comic_copy_page", {{"id", id}, {"page", 1}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].width, 300);
    EXPECT_EQ(seen[0].height, 100);
    ASSERT_EQ(pixels[0].size(), 300u * 100u * 4u);
    // Each pixel takes four bytes in the order R, G, B, A, so index 3 is the alpha of the first
    // pixel. The whole buffer is 300 * 100 * 4 = 120000 bytes.
    EXPECT_EQ(static_cast<unsigned char>(pixels[0][3]), 128);  // the page's own alpha
    EXPECT_EQ(test::picture_info(pngs[0]).width, 300);

    test::call_ok(*tc.core, "comic_copy_page", {{"id", id}, {"page", 0}});
    ASSERT_EQ(pixels.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(pixels[1][3]), 255);  // opaque alpha for pages without one

    // Five busy answers succeeded on the sixth try, so six in a row use up every attempt. The
    // countdown is then back at 0, and the last call below fails because of its page, not the
    // clipboard.
    busy = 6;
    EXPECT_EQ(test::call_err(*tc.core, "comic_copy_page", {{"id", id}, {"page", 1}}),
              app::localize_error("The native clipboard is not accessible due to being held by another party."));
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(test::call_err(*tc.core, "comic_copy_page", {{"id", id}, {"page", 2}}).empty());
}
