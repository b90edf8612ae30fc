// Comic conversion: pages per second for a 200-page comic of 2,000 × 3,000 JPEG pages shrunk
// to WebP with 8 pages at work at once and with one, the output's size against the source's,
// and a plain CBZ repack for comparison. Prints one result per line, with the machine's load.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips.h>

#include "tests/support/comic_fixture.h"
#include "bench_support.h"
#include "comic/convert_job.h"
#include "comic/convert_zip.h"
#include "formats/comic/comic.h"
#include "formats/loader.h"
#include "util/vips_support.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Something like a scanned page: paper grain, a few dark panels' worth of ink and shading,
// saved as a JPEG of quality 90.
std::string scan_like_page(int seed) {
    // libvips computes pixels on demand: these calls mostly describe a chain of operations, and
    // saving the JPEG pulls the picture through it.
    VipsImage* noise = nullptr;
    vips_gaussnoise(&noise, 2000, 3000, "sigma", 40.0, "mean", 128.0, "seed", seed, nullptr);
    VipsImage* blurred = nullptr;
    vips_gaussblur(noise, &blurred, 6.0, nullptr);
    VipsImage* ink = nullptr;
    // Maps v to 6v - 600: the mean of 128 becomes 168, and each level of difference grows to six.
    // Values under 100 or over 142.5 leave the 0 to 255 range and are clipped by the cast below.
    vips_linear1(blurred, &ink, 6.0, -600.0, nullptr);  // stretch into large flat areas and edges
    VipsImage* grain = nullptr;
    // Added after the blur so that the grain stays sharp. The shifted seed gives it a pattern
    // unrelated to the first noise.
    vips_gaussnoise(&grain, 2000, 3000, "sigma", 6.0, "mean", 0.0, "seed", seed + 1000, nullptr);
    VipsImage* sum = nullptr;
    vips_add(ink, grain, &sum, nullptr);
    VipsImage* page = nullptr;
    vips_cast_uchar(sum, &page, nullptr);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(page, &buf, &len, "Q", 90, nullptr) != 0) fail(util::vips_failure("jpeg"));
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    // Released only after the save, when nothing more has to be computed from them.
    for (VipsImage* i : {noise, blurred, ink, grain, sum, page}) g_object_unref(i);
    return out;
}

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;  // the process's user and system time: what a loaded machine hides
    std::uint64_t bytes = 0;
};

// Adds user and system time over all threads of the process, so only the difference of two
// readings means something. With several pages at work it can exceed the elapsed time: eight busy
// threads use about eight CPU seconds per second.
double cpu_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes the whole comic once to a new file, measures it and deletes the file. Opening the output
// is outside the timing; converting, writing and finishing the archive are inside. Any outcome but
// Done ends in fail, so a partial run never yields figures.
Run convert(const std::shared_ptr<const formats::comic::Comic>& comic, const fs::path& out, bool webp,
            std::size_t parallel) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create the output");
    comic::StoredZipWriter zip(fd);
    // Nothing sets this; the call below just needs a flag to watch.
    std::atomic<bool> cancel{false};
    const auto t0 = Clock::now();
    const double c0 = cpu_now();
    const auto r = comic::write_comic_pages(comic, zip, {webp, parallel}, cancel, nullptr);
    if (r.outcome != comic::PagesOutcome::Done) fail("conversion failed: " + r.error);
    if (auto f = zip.finish(); !f) fail("finish failed: " + f.error());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The size is read after finish, when the archive is complete, and before the file is removed.
    Run run{s, cpu_now() - c0, fs::file_size(out)};
    fs::remove(out);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each result as soon as it is printed, also when the output goes to a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!util::ensure_vips()) fail("libvips did not start");
    // Pages of the one-page-at-a-time run (all 200 by default; fewer on a crowded machine).
    const int single_pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("machine: %u hardware threads, page pool %zu, load average %.2f %.2f %.2f\n",
                std::thread::hardware_concurrency(), comic::page_pool_size(), load[0], load[1], load[2]);

    BenchLibrary lib("comic-convert");
    constexpr int k_pages = 200;
    constexpr int k_distinct = 8;
    std::vector<std::string> distinct;
    for (int i = 0; i < k_distinct; ++i) distinct.push_back(scan_like_page(i + 1));
    std::vector<test::ComicEntry> entries;
    // Eight drawings fill 200 pages, each used 25 times, which spares drawing 200. Pages 0 and 8
    // hold the same bytes under different names.
    for (int i = 0; i < k_pages; ++i) entries.push_back({fmt::format("vol/{:03}.jpg", i), distinct[i % k_distinct]});
    const fs::path source = lib.dir / "Source.cbz";
    test::write_comic_zip(source, entries);
    const std::uint64_t source_size = fs::file_size(source);
    std::printf("source: %d pages of 2000x3000 JPEG, %.1f MB\n", k_pages, source_size / 1048576.0);

    // Loaded once and shared by all the runs, so reading the archive's page list is in none of the
    // timings.
    auto loaded = formats::load_comic(source, "cbz", {});
    if (!loaded) fail("load failed: " + loaded.error());
    std::shared_ptr<const formats::comic::Comic> comic = *loaded;

    const Run plain = convert(comic, lib.dir / "plain.cbz", false, 0);
    std::printf("cbz repack: %.0f pages/s (%.2f s, %.3f CPU s per page)\n", k_pages / plain.seconds, plain.seconds,
                plain.cpu_seconds / k_pages);
    const Run r8 = convert(comic, lib.dir / "webp.cbz", true, 8);
    std::printf("webp, 8 pages at once: %.1f pages/s (%.1f s), %.2f CPU s per page, output %.1f MB = %.3f of the source\n",
                k_pages / r8.seconds, r8.seconds, r8.cpu_seconds / k_pages, r8.bytes / 1048576.0,
                static_cast<double>(r8.bytes) / static_cast<double>(source_size));

    std::shared_ptr<const formats::comic::Comic> part = comic;
    if (single_pages < k_pages) {
        // The loaded comic is shared and const, so the shorter one is a copy. Pages and entries
        // are cut to the same length to stay in step.
        auto fewer = std::make_shared<formats::comic::Comic>(*comic);
        fewer->pages.resize(static_cast<std::size_t>(single_pages));
        fewer->entries.resize(static_cast<std::size_t>(single_pages));
        part = fewer;
    }
    const Run r1 = convert(part, lib.dir / "webp1.cbz", true, 1);
    // Scales the source size to the pages converted: 40 pages give 0.2, so their output is set
    // against a fifth of the source. With the eight drawings repeating, multiples of 8 match best.
    const double share = static_cast<double>(single_pages) / k_pages;
    std::printf("webp, 1 page at once (%d pages): %.2f pages/s (%.1f s), %.2f CPU s per page, output %.3f of the source\n",
                single_pages, single_pages / r1.seconds, r1.seconds, r1.cpu_seconds / single_pages, static_cast<double>(r1.bytes) / (static_cast<double>(source_size) * share));
    // A second reading shows whether the load changed during the runs; it also contains the load
    // the benchmark made itself.
    getloadavg(load, 3);
    std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
