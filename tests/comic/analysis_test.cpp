// Content margins and panels of comic pages drawn here, and the per-page cache behind the command.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "app/errors.h"
#include "core/core.h"
#include "comic/analysis.h"
#include "support/test_support.h"
#include "util/vips_support.h"
#include "support/catalogue.h"
#include "support/comic_fixture.h"
#include "support/commands.h"

using namespace orvel;
using comic::PageAnalysis;
namespace fs = std::filesystem;

namespace {

using Quad = std::array<float, 4>;

// A grey page: white, with dark rectangles [x0, x1) × [y0, y1).
struct Drawn {
    std::uint32_t w, h;
    std::vector<std::uint8_t> px;
    Drawn(std::uint32_t width, std::uint32_t height, std::uint8_t paper = 255) : w(width), h(height), px(width * height, paper) {}
    Drawn& fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t v = 0) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) px[y * w + x] = v;
        return *this;
    }
    PageAnalysis analyse() const { return comic::analyze_luma(px.data(), w, h, w, h); }
    // `stored_turned`: stored a quarter turn anticlockwise, with the EXIF orientation (6) that
    // turns it back.
    std::string encode(const char* suffix, bool stored_turned = false) const {
        util::ensure_vips();
        VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), static_cast<int>(w), static_cast<int>(h), 1,
                                                         VIPS_FORMAT_UCHAR);
        if (stored_turned) {
            VipsImage* turned = nullptr;
            if (vips_rot(img, &turned, VIPS_ANGLE_D270, nullptr) != 0) throw std::runtime_error("rotate failed");
            g_object_unref(img);
            img = turned;
            vips_image_set_int(img, VIPS_META_ORIENTATION, 6);
        }
        void* buf = nullptr;
        std::size_t len = 0;
        const int rc = vips_image_write_to_buffer(img, suffix, &buf, &len, nullptr);
        g_object_unref(img);
        if (rc != 0) throw std::runtime_error("encode failed");
        std::string out(static_cast<const char*>(buf), len);
        g_free(buf);
        return out;
    }
};

// [x, y, w, h] of a pixel rectangle as fractions of the page.
Quad frac(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint32_t w, std::uint32_t h) {
    return {static_cast<float>(x0) / static_cast<float>(w), static_cast<float>(y0) / static_cast<float>(h),
            static_cast<float>(x1 - x0) / static_cast<float>(w), static_cast<float>(y1 - y0) / static_cast<float>(h)};
}

// Two columns and three rows of filled panels on a 320 × 480 page, 16 px margins and gutters.
Drawn grid_page() {
    Drawn d(320, 480);
    for (auto [y0, y1] : {std::pair{16u, 152u}, {168u, 304u}, {320u, 464u}})
        for (auto [x0, x1] : {std::pair{16u, 152u}, {168u, 304u}}) d.fill(x0, y0, x1, y1);
    return d;
}

}  // namespace

TEST(ComicAnalysis, MarginsAndPanelsOfDrawnPages) {
    struct Case {
        const char* name;
        Drawn page;
        std::optional<Quad> crop;
        std::vector<Quad> ltr, rtl;
    };
    const auto g = [](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
        return frac(x0, y0, x1, y1, 320, 480);
    };
    const Quad tl = g(16, 16, 152, 152), tr = g(168, 16, 304, 152), ml = g(16, 168, 152, 304), mr = g(168, 168, 304, 304),
               bl = g(16, 320, 152, 464), br = g(168, 320, 304, 464);
    std::vector<Case> cases;
    // Content from x 10 to 189 and y 10 to 289: one pixel of margin is kept on every side.
    cases.push_back({"known margins", Drawn(200, 300).fill(10, 10, 190, 290), Quad{0.045f, 0.03f, 0.045f, 0.03f}, {}, {}});
    cases.push_back({"2x3 grid", grid_page(), Quad{15.f / 320, 15.f / 480, 15.f / 320, 15.f / 480},
                     {tl, tr, ml, mr, bl, br}, {tr, tl, mr, ml, br, bl}});
    // A wide panel above two small ones comes first in both orders.
    cases.push_back({"wide top panel", Drawn(320, 480).fill(16, 16, 304, 200).fill(16, 216, 152, 464).fill(168, 216, 304, 464),
                     Quad{15.f / 320, 15.f / 480, 15.f / 320, 15.f / 480},
                     {g(16, 16, 304, 200), g(16, 216, 152, 464), g(168, 216, 304, 464)},
                     {g(16, 16, 304, 200), g(168, 216, 304, 464), g(16, 216, 152, 464)}});
    // Art to every edge with a white strip across: no margin to crop, no panels to step through.
    cases.push_back({"borderless", Drawn(200, 300, 0).fill(0, 145, 200, 156, 255), std::nullopt, {}, {}});
    cases.push_back({"blank", Drawn(200, 300), std::nullopt, {}, {}});
    cases.push_back({"one tone", Drawn(200, 300, 90), std::nullopt, {}, {}});
    cases.push_back({"too thin to measure", Drawn(480, 6).fill(100, 1, 300, 5), std::nullopt, {}, {}});
    // 1 % margins are not worth cropping; a small picture on a big page leaves too little.
    cases.push_back({"thin margins", Drawn(400, 400).fill(4, 4, 396, 396), std::nullopt, {}, {}});
    cases.push_back({"small picture", Drawn(400, 400).fill(150, 150, 250, 250), std::nullopt, {}, {}});
    // A speck under 2 % of the content joins the nearest panel; one panel then remains.
    cases.push_back({"speck", Drawn(320, 480).fill(16, 16, 304, 400).fill(150, 440, 160, 450),
                     Quad{15.f / 320, 15.f / 480, 15.f / 320, 29.f / 480}, {}, {}});
    // Outlines only: a row inside the frames holds too few ink pixels to count.
    Drawn outlines(200, 300);
    for (auto [y0, y1] : {std::pair{20u, 140u}, {160u, 280u}})
        for (auto [x0, x1] : {std::pair{5u, 98u}, {102u, 195u}}) {
            outlines.fill(x0, y0, x1, y0 + 1).fill(x0, y1 - 1, x1, y1).fill(x0, y0, x0 + 1, y1).fill(x1 - 1, y0, x1, y1);
        }
    cases.push_back({"outlines", outlines, Quad{4.f / 200, 19.f / 300, 4.f / 200, 19.f / 300}, {}, {}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PageAnalysis a = c.page.analyse();
        EXPECT_EQ(a.width, c.page.w);
        EXPECT_EQ(a.height, c.page.h);
        EXPECT_EQ(a.crop, c.crop);
        EXPECT_EQ(a.panels_ltr, c.ltr);
        EXPECT_EQ(a.panels_rtl, c.rtl);
    }
}

TEST(ComicAnalysis, AnalysisSizeAndGutterWidths) {
    EXPECT_EQ(comic::analysis_size(480, 300), (std::array<std::uint32_t, 2>{480, 300}));
    EXPECT_EQ(comic::analysis_size(481, 300), (std::array<std::uint32_t, 2>{480, 299}));
    EXPECT_EQ(comic::analysis_size(2000, 3000), (std::array<std::uint32_t, 2>{320, 480}));
    EXPECT_EQ(comic::analysis_size(100000, 1), (std::array<std::uint32_t, 2>{480, 1}));

    // On 320 × 480 a horizontal gutter needs 6 blank rows and a vertical one 4 blank columns.
    const auto panels = [](std::uint32_t row_gap, std::uint32_t col_gap) {
        Drawn d(320, 480);
        d.fill(16, 16, 150, 200).fill(150 + col_gap, 16, 304, 200).fill(16, 200 + row_gap, 304, 464);
        return d.analyse().panels_ltr.size();
    };
    EXPECT_EQ(panels(6, 4), 3u);
    EXPECT_EQ(panels(5, 4), 0u);  // no row gutter: one panel, so none to step through
    EXPECT_EQ(panels(6, 3), 2u);  // the top strip has no column gutter
}

TEST(ComicAnalysis, DecodesPagesAtABoundedSize) {
    // 2000 × 3000 with 100/150 px margins: measured at 320 × 480 whatever the format.
    Drawn big(2000, 3000);
    big.fill(100, 150, 1900, 2850);
    for (const char* suffix : {".jpg", ".png"}) {
        SCOPED_TRACE(suffix);
        auto a = comic::analyze_page_bytes(big.encode(suffix));
        ASSERT_TRUE(a.has_value()) << a.error();
        EXPECT_EQ(a->width, 2000u);
        EXPECT_EQ(a->height, 3000u);
        ASSERT_TRUE(a->crop.has_value());
        const Quad want{15.f / 320, 23.f / 480, 15.f / 320, 23.f / 480};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR((*a->crop)[i], want[i], 1.5f / 320) << i;
    }
    // 481 × 300 reports its own size although it is measured at 480 × 299.
    auto odd = comic::analyze_page_bytes(Drawn(481, 300).fill(40, 40, 440, 260).encode(".png"));
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->width, 481u);
    EXPECT_EQ(odd->height, 300u);

    EXPECT_EQ(comic::analyze_page_bytes("not a picture").error(), "The image format could not be determined");
}

// A page stored on its side with an EXIF orientation is measured as it is shown: upright.
TEST(ComicAnalysis, PagesAreMeasuredTurnedByTheirOrientation) {
    const Drawn upright = grid_page();
    const PageAnalysis want = upright.analyse();
    Drawn big(1600, 2400);
    for (auto [y0, y1] : {std::pair{80u, 760u}, {840u, 1520u}, {1600u, 2320u}})
        for (auto [x0, x1] : {std::pair{80u, 760u}, {840u, 1520u}}) big.fill(x0, y0, x1, y1);
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t width, height;
    } cases[] = {
        {"small", upright.encode(".jpg", true), 320, 480},
        {"decoded shrunk", big.encode(".jpg", true), 1600, 2400},
    };
    for (const auto& c : cases) {
        auto a = comic::analyze_page_bytes(c.bytes);
        ASSERT_TRUE(a.has_value()) << c.what << ": " << a.error();
        EXPECT_EQ(a->width, c.width) << c.what;
        EXPECT_EQ(a->height, c.height) << c.what;
        ASSERT_EQ(a->panels_ltr.size(), want.panels_ltr.size()) << c.what;
        for (std::size_t p = 0; p < want.panels_ltr.size(); ++p)
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(a->panels_ltr[p][i], want.panels_ltr[p][i], 0.02f) << c.what << " panel " << p;
    }
}

TEST(ComicAnalysis, JsonFormRoundTrips) {
    const PageAnalysis margins = Drawn(200, 300).fill(10, 10, 190, 290).analyse();
    EXPECT_EQ(comic::analysis_json(margins),
              R"({"width":200,"height":300,"crop":[0.045,0.03,0.045,0.03],"panelsLtr":[],"panelsRtl":[]})");
    const PageAnalysis grid = grid_page().analyse();
    EXPECT_EQ(comic::parse_analysis_json(comic::analysis_json(grid)), grid);

    EXPECT_TRUE(comic::parse_analysis_json(
        R"({"extra":1,"width":1,"height":2,"crop":null,"panelsLtr":[],"panelsRtl":[[0,0,0.5,1]]})"));
    for (const char* bad : {R"({"width":1,"height":2,"crop":null,"panelsLtr":[]})",
                            R"({"width":-1,"height":2,"crop":null,"panelsLtr":[],"panelsRtl":[]})",
                            R"({"width":1,"height":2,"crop":[1,2],"panelsLtr":[],"panelsRtl":[]})", "[]", "{"})
        EXPECT_FALSE(comic::parse_analysis_json(bad)) << bad;
}

namespace {

struct AnalyzeCommand : ::testing::Test {
    test::TestCore tc;
    const std::string id = "cafe000000000001";
    const std::string text_id = "cafe000000000002";
    Drawn grid = grid_page();

    void SetUp() override {
        const fs::path book = tc.dir / "grid.cbz";
        test::write_comic_zip(book, {{"01.png", grid.encode(".png")}, {"02.jpg", Drawn(200, 300).encode(".jpg")},
                                     {"03.avif", "not a picture"}});
        test::insert_book(*tc.core, {.id = id, .path = book.string(), .kind = "comic", .format = "cbz"});
        test::write_file(tc.dir / "t.txt", "hello");
        test::insert_book(*tc.core, {.id = text_id, .path = (tc.dir / "t.txt").string(), .format = "txt"});
    }
    std::optional<std::pair<std::int64_t, std::string>> row(int page) {
        return tc.core->with_db([&](core::Database& db) -> std::optional<std::pair<std::int64_t, std::string>> {
            auto st = db.prepare("SELECT version, data FROM comic_analysis WHERE book_id = ?1 AND page = ?2");
            st.bind_all(id, page);
            if (!st.step()) return std::nullopt;
            return std::pair{st.int64(0), st.text(1)};
        });
    }
    void put_row(int page, int version, const std::string& data) {
        tc.core->with_db([&](core::Database& db) {
            db.prepare("INSERT OR REPLACE INTO comic_analysis (book_id, page, version, data) VALUES (?1, ?2, ?3, ?4)")
                .bind_all(id, page, version, data)
                .run();
        });
    }
};

}  // namespace

TEST_F(AnalyzeCommand, AnswersAndCachesThePage) {
    const auto answer = test::call_ok(*tc.core, "comic_analyze", {{"id", id}, {"page", 0}});
    EXPECT_EQ(answer.dump(), comic::analysis_json(grid.analyse()));
    ASSERT_TRUE(row(0));
    EXPECT_EQ(row(0)->first, 1);
    EXPECT_EQ(row(0)->second, answer.dump());

    // A current row is answered as stored, without reading the page.
    const std::string planted = R"({"width":7,"height":9,"crop":null,"panelsLtr":[],"panelsRtl":[]})";
    put_row(0, 1, planted);
    EXPECT_EQ(test::call_ok(*tc.core, "comic_analyze", {{"id", id}, {"page", 0}}).dump(), planted);
    // Rows of another version, or unreadable ones, are computed again and replaced.
    for (auto [version, data] : {std::pair{2, planted}, {1, std::string("{not json")}}) {
        put_row(0, version, data);
        EXPECT_EQ(test::call_ok(*tc.core, "comic_analyze", {{"id", id}, {"page", 0}}).dump(), answer.dump());
        EXPECT_EQ(row(0)->first, 1);
        EXPECT_EQ(row(0)->second, answer.dump());
    }
    // A blank page is no failure.
    EXPECT_EQ(test::call_ok(*tc.core, "comic_analyze", {{"id", id}, {"page", 1}}).dump(),
              R"({"width":200,"height":300,"crop":null,"panelsLtr":[],"panelsRtl":[]})");
}

TEST_F(AnalyzeCommand, FailuresAreReportedAndNotCached) {
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"id", id}}, "page"},
        {{{"id", id}, {"page", -1}}, "page"},
        {{{"id", id}, {"page", 0.5}}, "page"},
        {{{"id", id}, {"page", "0"}}, "page"},
        {{{"page", 0}}, "id"},
        {{{"id", id}, {"page", 3}}, app::localize_error("page out of range")},
        {{{"id", id}, {"page", 2}}, "The image format could not be determined"},
        {{{"id", "ffff000000000000"}, {"page", 0}}, app::localize_error("book not found")},
        {{{"id", text_id}, {"page", 0}}, app::localize_error("not a comic")},
    };
    for (const auto& c : cases) {
        const std::string err = test::call_err(*tc.core, "comic_analyze", c.args);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.args.dump() << ": " << err;
    }
    EXPECT_FALSE(row(2));
    EXPECT_FALSE(row(3));
}
