// The page and hq routes on real comics: pages as stored, enlarged pages and their cache.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "core/core.h"
#include "protocol/content.h"
#include "support/comic_fixture.h"
#include "support/test_support.h"
#include "support/open_test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

// Runs the page and hq routes in process on a small four-page comic and checks status, headers,
// picture size and the cache folder. The fixture writes the archive and inserts its book row
// before each test, so no test sees another's cache. Requests go straight to
// protocol::handle_content, and answered pictures are decoded again with libvips to measure them.
// The size struct starts at -1, which stands for bytes that are not a picture.
struct Size {
    int w = -1, h = -1, bands = -1;
};

// libvips reads from the caller's buffer without copying it, so the image is released before
// returning, while bytes is still alive.
Size picture_size(const std::string& bytes) {
    VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!img) return {};
    Size s{vips_image_get_width(img), vips_image_get_height(img), vips_image_get_bands(img)};
    g_object_unref(img);
    return s;
}

std::string header(const protocol::ContentResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<none>";
}

struct ComicRoutes : ::testing::Test {
    test::TestCore tc;
    // One id ties three things together: the book row, the request paths and the cache folder
    // under "hq".
    const std::string id = "c0ffee00c0ffee00";
    std::string wide = test::make_picture(1000, 500, 3, ".png");
    std::string clear = test::make_picture(300, 100, 4, ".png");
    std::string small_jpeg = test::make_picture(200, 300, 3, ".jpg");

    void SetUp() override {
        const fs::path book = tc.dir / "book.cbz";
        // Pages are numbered from 0, so "01.png" is page 0. The gif counts as page 3 by its name
        // although it cannot be decoded, which the hq error case relies on.
        test::write_comic_zip(book, {{"01.png", wide}, {"02.png", clear}, {"03.jpeg", small_jpeg}, {"04.gif", "GIF89a not really"}});
        test::insert_book(*tc.core, {.id = id, .path = book.string(), .format = "cbz", .kind = "comic"});
    }
    protocol::ContentResponse get(const std::string& path) {
        return protocol::handle_content(*tc.core, protocol::ContentRequest{"GET", path, {}});
    }
    // With an empty name the path ends in a slash, and its parent_path() is then the book's cache
    // folder itself.
    fs::path hq_file(const std::string& name) { return tc.core->folders().local / "hq" / id / name; }
};

}  // namespace

TEST_F(ComicRoutes, PagesAsStored) {
    auto r = get("page/" + id + "/0");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, wide);
    EXPECT_EQ(header(r, "Content-Type"), "image/png");
    EXPECT_EQ(header(get("page/" + id + "/2"), "Content-Type"), "image/jpeg");
    // The book has pages 0 to 3, so 4 is the first index past the end.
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
    // The asked width is clamped to 64..4096, and the cache file carries the clamped value: 99999
    // gives "2_4096.jpg". A page at least that wide is passed through in its own type; a narrower
    // one is enlarged to JPEG. Rows "3" and "3/abc" report the width, not the undecodable page.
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
        EXPECT_EQ(header(r, "Content-Type"), c.body_or_type);
        EXPECT_EQ(header(r, "Cache-Control"), "max-age=31536000, immutable");
        const Size s = picture_size(r.body);
        EXPECT_EQ(s.w, c.width);
        if (!c.cache_file.empty()) {
            EXPECT_EQ(test::read_file(hq_file(c.cache_file)), r.body);
        }
    }
    // Heights follow the width in proportion; transparency is gone.
    EXPECT_EQ(picture_size(get("hq/" + id + "/0/1600").body).h, 800);
    const Size clear_big = picture_size(get("hq/" + id + "/1/600").body);
    // The 300 x 100 page doubled to 600 wide is 200 high, and its four bands become three.
    EXPECT_EQ(clear_big.h, 200);
    EXPECT_EQ(clear_big.bands, 3);
    // Pass-through answers leave no cache file; no half-written files are left either.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(hq_file("").parent_path())) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0_1600.jpg", "1_600.jpg", "2_4096.jpg"}));
}

TEST_F(ComicRoutes, CachedEnlargementIsAnsweredWithoutTheBook) {
    // The width has to exceed the page's own 1000, or the answer would be a pass-through that
    // leaves nothing in the cache.
    auto first = get("hq/" + id + "/0/1536");
    ASSERT_EQ(first.status, 200);
    // The cache is looked at first: even with the book gone the page is answered.
    fs::remove(tc.dir / "book.cbz");
    tc.core->with_db([&](core::Database& db) { db.prepare("DELETE FROM books").run(); });
    auto again = get("hq/" + id + "/0/1536");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
}
