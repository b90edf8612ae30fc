// The page and hq routes on real comics: pages as stored, enlarged pages and their cache.
#include <gtest/gtest.h>

#include "core/core.h"
#include "protocol/content.h"
#include "support/catalogue.h"
#include "support/comic_fixture.h"
#include "support/content.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

struct ComicRoutes : ::testing::Test {
    test::TestCore tc;
    const std::string id = "c0ffee00c0ffee00";
    std::string wide = test::make_picture(1000, 500, 3, ".png");
    std::string clear = test::make_picture(300, 100, 4, ".png");
    std::string small_jpeg = test::make_picture(200, 300, 3, ".jpg");

    void SetUp() override {
        const fs::path book = tc.dir / "book.cbz";
        test::write_comic_zip(book, {{"01.png", wide}, {"02.png", clear}, {"03.jpeg", small_jpeg}, {"04.gif", "GIF89a not really"}});
        test::insert_book(*tc.core, {.id = id, .path = book.string(), .kind = "comic", .format = "cbz"});
    }
    protocol::ContentResponse get(const std::string& path) { return test::get_content(*tc.core, path); }
    fs::path hq_file(const std::string& name) { return tc.core->folders().local / "hq" / id / name; }
};

}  // namespace

TEST_F(ComicRoutes, PagesAsStored) {
    auto r = get("page/" + id + "/0");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, wide);
    EXPECT_EQ(test::header_of(r, "Content-Type"), "image/png");
    EXPECT_EQ(test::header_of(get("page/" + id + "/2"), "Content-Type"), "image/jpeg");
    auto past = get("page/" + id + "/4");
    EXPECT_EQ(past.status, 404);
    EXPECT_EQ(past.body, "page out of range");
}

TEST_F(ComicRoutes, EnlargedPages) {
    struct Case {
        std::string rest;
        int status;
        std::string body_or_type;  // error text, or content type
        int width;                 // answered width (-1: not a picture)
        std::string cache_file;    // "" when nothing is cached
    };
    const Case cases[] = {
        {"0/800", 200, "image/png", 1000, ""},        // wide enough: unchanged
        {"0/1600", 200, "image/jpeg", 1600, "0_1600.jpg"},
        {"2/10", 200, "image/jpeg", 200, ""},         // clamped to 64, still wide enough
        {"2/99999", 200, "image/jpeg", 4096, "2_4096.jpg"},
        {"1/600", 200, "image/jpeg", 600, "1_600.jpg"},
        {"3", 404, "cannot parse integer from empty string", -1, ""},
        {"3/abc", 404, "invalid digit found in string", -1, ""},
        {"9/1000", 404, "page out of range", -1, ""},
        {"3/2000", 404, "The image format could not be determined", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        auto r = get("hq/" + id + "/" + c.rest);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, c.body_or_type);
            continue;
        }
        EXPECT_EQ(test::header_of(r, "Content-Type"), c.body_or_type);
        EXPECT_EQ(test::header_of(r, "Cache-Control"), "max-age=31536000, immutable");
        const auto s = test::picture_info(r.body);
        EXPECT_EQ(s.width, c.width);
        if (!c.cache_file.empty()) {
            EXPECT_EQ(test::read_file(hq_file(c.cache_file)), r.body);
        }
    }
    // Heights follow the width in proportion; transparency is gone.
    EXPECT_EQ(test::picture_info(get("hq/" + id + "/0/1600").body).height, 800);
    const auto clear_big = test::picture_info(get("hq/" + id + "/1/600").body);
    EXPECT_EQ(clear_big.height, 200);
    EXPECT_EQ(clear_big.bands, 3);
    // Pass-through answers leave no cache file; no half-written files are left either.
    EXPECT_EQ(test::file_names(hq_file("").parent_path()),
              (std::vector<std::string>{"0_1600.jpg", "1_600.jpg", "2_4096.jpg"}));
}

TEST_F(ComicRoutes, CachedEnlargementIsAnsweredWithoutTheBook) {
    auto first = get("hq/" + id + "/0/1536");
    ASSERT_EQ(first.status, 200);
    // The cache is looked at first: even with the book gone the page is answered.
    fs::remove(tc.dir / "book.cbz");
    tc.core->with_db([&](core::Database& db) { db.prepare("DELETE FROM books").run(); });
    auto again = get("hq/" + id + "/0/1536");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
}
