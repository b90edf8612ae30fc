// Comic page analysis: time per 2,000 × 3,000 page (JPEG and PNG scans with a panel grid and
// grain), from the page's bytes to margins and panels, and the cost of a cached answer through
// the command. Prints one result per line.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips.h>

#include "tests/support/comic_fixture.h"
#include "bench_support.h"
#include "comic/analysis.h"
#include "util/vips_support.h"

using namespace orvel;
using namespace orvel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A scanned-looking page: paper with grain, six dark panels with lighter art inside.
std::string scan(int w, int h, const char* suffix, int seed) {
    // main calls this function before anything else that uses libvips, so the library is started
    // here.
    util::ensure_vips();
    VipsImage* noise = nullptr;
    // The seed makes the grain repeatable: the same seed and size give the same page before
    // encoding.
    if (vips_gaussnoise(&noise, w, h, "mean", 235.0, "sigma", 6.0, "seed", seed, nullptr) != 0) fail("gaussnoise");
    VipsImage* page = nullptr;
    vips_cast_uchar(noise, &page, nullptr);
    g_object_unref(noise);
    // Margins and gutters share one width. At 2,000 × 3,000, g is 50, pw is (2000 - 150) / 2 = 925
    // and ph is (3000 - 200) / 3 = 933, so the rows start at 50, 1033 and 2016 and the last ends
    // at 2949, one pixel more than g from the edge.
    const int g = w / 40;
    const int pw = (w - 3 * g) / 2;
    const int ph = (h - 4 * g) / 3;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) {
            // The rows get darker to lighter ink, 40, 60 and 80, all far below the paper's 235.
            // Drawing changes the page in place.
            double ink[] = {40.0 + 20 * r};
            vips_draw_rect(page, ink, 1, g + c * (pw + g), g + r * (ph + g), pw, ph, "fill", TRUE, nullptr);
            double art[] = {150.0};
            // The art starts a quarter of the way in and is half the panel wide and a third high,
            // so dark ink surrounds it on all sides and the panel's outline stays whole.
            vips_draw_rect(page, art, 1, g + c * (pw + g) + pw / 4, g + r * (ph + g) + ph / 4, pw / 2, ph / 3, "fill", TRUE, nullptr);
        }
    void* buf = nullptr;
    std::size_t len = 0;
    // The suffix picks the encoder and carries its options, as in ".jpg[Q=85]".
    if (vips_image_write_to_buffer(page, suffix, &buf, &len, nullptr) != 0) fail("encode");
    g_object_unref(page);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

// Times each page separately and pools the samples of all rounds. The list must not be empty,
// since the mean and the percentile divide by or index into the samples. The printed names carry
// 2000x3000 as fixed text, so pages of another size would be mislabelled.
void measure(const char* label, const std::vector<std::string>& pages) {
    // One round to warm the decoder, then the timed rounds.
    for (const auto& p : pages)
        if (!comic::analyze_page_bytes(p)) fail("analysis failed");
    const int rounds = 3;
    std::vector<double> times;
    std::size_t panels = 0;
    for (int r = 0; r < rounds; ++r)
        for (const auto& p : pages) {
            const auto t = Clock::now();
            auto a = comic::analyze_page_bytes(p);
            times.push_back(ms_since(t));
            if (!a) fail(a.error());
            panels += a->panels_ltr.size();
        }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double v : times) sum += v;
    std::printf("comic_analysis_%s_2000x3000_mean_ms %.2f\n", label, sum / static_cast<double>(times.size()));
    // With 8 pages and 3 rounds there are 24 samples, and 24 * 95 / 100 is index 22, the second
    // slowest.
    std::printf("comic_analysis_%s_2000x3000_p95_ms %.2f\n", label, times[times.size() * 95 / 100]);
    std::printf("comic_analysis_%s_panels_per_page %.1f\n", label, static_cast<double>(panels) / static_cast<double>(times.size()));
}

}  // namespace

int main() {
    constexpr int k_pages = 8;
    std::vector<std::string> jpegs, pngs;
    for (int i = 0; i < k_pages; ++i) {
        jpegs.push_back(scan(2000, 3000, ".jpg[Q=85]", i + 1));
        // The same seed as the JPEG, so both formats encode the same drawing and differ only in
        // coding.
        pngs.push_back(scan(2000, 3000, ".png[compression=6]", i + 1));
    }
    std::printf("comic_analysis_jpeg_page_kb %.0f\n", static_cast<double>(jpegs[0].size()) / 1024.0);
    measure("jpeg", jpegs);
    measure("png", pngs);

    // The measuring alone, on a 320 × 480 grey page with six panels: what follows the decode.
    {
        // Panels of 148 × 149 start at x 8 and 164 and at y 8, 165 and 322, which leaves gutters
        // of 8 pixels and 9 rows of paper at the bottom.
        std::vector<std::uint8_t> luma(320 * 480, 235);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 2; ++c)
                for (int y = 8 + r * 157; y < 8 + r * 157 + 149; ++y)
                    for (int x = 8 + c * 156; x < 8 + c * 156 + 148; ++x) luma[static_cast<std::size_t>(y) * 320 + x] = 40;
        constexpr int k_rounds = 200;
        const auto t = Clock::now();
        std::size_t panels = 0;
        for (int i = 0; i < k_rounds; ++i) panels += comic::analyze_luma(luma.data(), 320, 480, 2000, 3000).panels_ltr.size();
        std::printf("comic_analysis_measure_only_320x480_ms %.3f\n", ms_since(t) / k_rounds);
        // Adding up the panels gives the timed calls a result that is used, and checks it: 200
        // rounds of six panels make 1,200.
        if (panels != 6u * k_rounds) fail("unexpected panels");
    }

    // Through the command: the first call analyses and stores, later calls answer from the table.
    BenchLibrary lib("comic-analysis");
    std::vector<test::ComicEntry> entries;
    for (int i = 0; i < k_pages; ++i) entries.push_back({fmt::format("{:03}.jpg", i), jpegs[static_cast<std::size_t>(i)]});
    const auto path = lib.dir / "scans.cbz";
    test::write_comic_zip(path, entries);
    lib.core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, title, format, kind, size, added_at) VALUES ('b000000000000001', ?1, 'x', 'cbz', 'comic', 1, 1)")
            .bind_all(path.string())
            .run();
    });
    // Each page is asked for once here, so no call finds a stored answer for its page. Work done
    // once per book is spread over the eight calls.
    auto t = Clock::now();
    for (int i = 0; i < k_pages; ++i)
        if (!app::call_command(lib.core, "comic_analyze", {{"id", "b000000000000001"}, {"page", i}})) fail("command failed");
    std::printf("comic_analyze_command_first_call_ms %.2f\n", ms_since(t) / k_pages);
    t = Clock::now();
    constexpr int k_cached = 200;
    // The page number wraps at 8, so each page stored by the loop above is asked for 25 times.
    for (int i = 0; i < k_cached; ++i)
        if (!app::call_command(lib.core, "comic_analyze", {{"id", "b000000000000001"}, {"page", i % k_pages}})) fail("command failed");
    std::printf("comic_analyze_command_cached_ms %.3f\n", ms_since(t) / k_cached);
    return 0;
}
