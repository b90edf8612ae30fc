// Comics: page list of a 5,000-page CBZ, first page served by the page route after opening a
// CBZ, a 1,000-page CBR and a 1,000-page CB7, time until their extraction is complete, and
// throughput of the hq route enlarging pages to 2,000 pixels. Prints one result per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vips/vips.h>

#include "tests/support/comic_fixture.h"
#include "bench_support.h"
#include "core/core.h"
#include "formats/comic/comic.h"
#include "formats/comic/extract.h"
#include "formats/comic/page_list.h"
#include "formats/loader.h"
#include "protocol/content.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes comic archives into a temporary library, adds a catalogue row for each and asks the
// content handler for pages directly, so no network transport is in the figures. CBZ listing is
// timed on the loader alone, then through the page route. The CBR and CB7 runs time the first page
// and then wait for the extraction that goes on behind it. The hq run needs real pictures, since
// it enlarges them, while the other runs make do with fake page bytes.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Page-sized bytes behind a JPEG signature: the page route serves them without decoding. Part
// noise, part repetition, so that 7z compresses them about as much as it does real scans.
std::string fake_page(std::mt19937& rng, std::size_t size) {
    std::string s("\xFF\xD8\xFF\xE0", 4);
    s.reserve(size);
    while (s.size() < size) {
        const char c = static_cast<char>(rng() & 0xFF);
        // Runs of 1 to 6 equal bytes give the compressor something to shorten.
        const std::size_t run = 1 + rng() % 6;
        s.append(run, c);
    }
    // The last run can overshoot by up to five bytes: at 4,095 of 4,096, a run of 6 ends at 4,101
    // and is cut back here.
    s.resize(size);
    return s;
}

// In page order, as archivers write them; `shuffled` puts the archive order out of page order
// (the first page may then come last).
std::vector<test::ComicEntry> pages(int count, std::size_t size, bool shuffled = false) {
    // The fixed seed gives the same bytes on every run, so figures from different runs compare the
    // same input.
    std::mt19937 rng(7);
    std::vector<test::ComicEntry> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back({fmt::format("vol/{:04}.jpg", i), fake_page(rng, size)});
    // Names were given before the shuffle and travel with their bytes, so vol/0000.jpg is still
    // the first page by name wherever it lands in the archive.
    if (shuffled) std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// The id doubles as the title, since ?1 is bound to both columns. The row has to exist before a
// page is requested, because the routes name the book by id alone.
void add_book(core::Core& core, const std::string& id, const fs::path& path, const std::string& format) {
    core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, title, format, kind, size, added_at) VALUES (?1, ?2, ?1, ?3, 'comic', 1, 1)")
            .bind_all(id, path.string(), format)
            .run();
    });
}

protocol::ContentResponse get(core::Core& core, const std::string& path) {
    return protocol::handle_content(core, protocol::ContentRequest{"GET", path, {}});
}

// Noise keeps the JPEG from compressing to almost nothing. The cast clips the floating-point noise
// to 0 to 255. Each libvips operation holds its own reference to its input, so the source can be
// released right after the call; the encoded buffer belongs to the caller and is copied before
// g_free.
std::string picture(int w, int h) {
    VipsImage* noise = nullptr;
    if (vips_gaussnoise(&noise, w, h, "mean", 128.0, "sigma", 40.0, nullptr) != 0) fail("gaussnoise");
    VipsImage* grey = nullptr;
    vips_cast_uchar(noise, &grey, nullptr);
    g_object_unref(noise);
    void* buf = nullptr;
    std::size_t len = 0;
    vips_jpegsave_buffer(grey, &buf, &len, "Q", 85, nullptr);
    g_object_unref(grey);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

void bench_cbz(BenchLibrary& lib) {
    const fs::path file = lib.dir / "big.cbz";
    test::write_comic_zip(file, pages(5000, 4096, true));
    std::vector<double> list_ms;
    for (int i = 0; i < 7; ++i) {
        const auto t = Clock::now();
        auto loaded = formats::load_comic(file, "cbz", {});
        list_ms.push_back(ms_since(t));
        if (!loaded || (*loaded)->pages.size() != 5000) fail("cbz load");
    }
    std::sort(list_ms.begin(), list_ms.end());
    // Seven samples, sorted, so index 3 is the median and one slow first load does not move it.
    std::printf("cbz_5000_page_list_ms: %.2f\n", list_ms[list_ms.size() / 2]);

    add_book(lib.core, "cb2000000000000a", file, "cbz");
    const auto t = Clock::now();
    auto r = get(lib.core, "page/cb2000000000000a/0");
    if (r.status != 200) fail("cbz page: " + r.body);
    std::printf("cbz_5000_first_page_after_open_ms: %.2f\n", ms_since(t));
}

// Each call needs an id of its own: the extraction folder is named after it, and a reused id would
// find the pages of an earlier run already there.
void bench_extracted(BenchLibrary& lib, const std::string& format, const std::string& id, bool shuffled) {
    const std::string label = format + (shuffled ? "_shuffled" : "");
    const fs::path file = lib.dir / (label + "." + format);
    auto entries = pages(1000, 60 * 1024, shuffled);
    // Any format other than "cbr" is written as 7z.
    if (format == "cbr") test::write_comic_rar(file, entries);
    else test::write_comic_7z(file, entries);
    add_book(lib.core, id, file, format);

    const auto t = Clock::now();
    auto r = get(lib.core, "page/" + id + "/0");
    if (r.status != 200) fail(format + " page: " + r.body);
    std::printf("%s_1000_first_page_after_open_ms: %.2f\n", label.c_str(), ms_since(t));
    const fs::path cache = lib.core.folders().extract / id;
    while (formats::comic::extraction_running(cache)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No extraction running can also mean that it stopped early; the marker tells a completed one
    // apart.
    if (!fs::exists(cache / formats::comic::k_done_marker)) fail(format + " extraction did not complete");
    // Counted from the same start as the first page, so this figure includes that one. The wait
    // above polls every millisecond, which limits how finely the end is seen.
    std::printf("%s_1000_extraction_complete_ms: %.2f\n", label.c_str(), ms_since(t));

    auto last = get(lib.core, "page/" + id + "/999");
    if (last.status != 200) fail(format + " last page: " + last.body);
}

void bench_hq(BenchLibrary& lib) {
    const int count = 24;
    std::vector<test::ComicEntry> entries;
    for (int i = 0; i < count; ++i) entries.push_back({fmt::format("{:02}.jpg", i), picture(1000, 1500)});
    const fs::path file = lib.dir / "hq.cbz";
    test::write_comic_zip(file, entries);
    const std::string id = "cb2000000000000d";
    add_book(lib.core, id, file, "cbz");
    (void)get(lib.core, "page/" + id + "/0");  // opened once, as the viewer would have

    const auto t = Clock::now();
    std::vector<std::thread> workers;
    std::atomic<int> next{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            // fetch_add hands each page to one worker, so no page is enlarged twice. Each worker
            // leaves on its first number past the end, so after 24 pages the counter stands at 28.
            for (int n; (n = next.fetch_add(1)) < count;) {
                auto r = get(lib.core, fmt::format("hq/{}/{}/2000", id, n));
                if (r.status != 200) fail("hq: " + r.body);
            }
        });
    for (auto& w : workers) w.join();
    const double secs = ms_since(t) / 1000.0;
    std::printf("hq_2000px_enlarged_pages_per_s_4_threads: %.1f\n", count / secs);

    // The same 24 addresses as above, ten times over on one thread: 240 requests for pages already
    // enlarged. Its rate is therefore not a four-thread figure like the one before.
    const auto t2 = Clock::now();
    for (int round = 0; round < 10; ++round)
        for (int n = 0; n < count; ++n)
            if (get(lib.core, fmt::format("hq/{}/{}/2000", id, n)).status != 200) fail("hq cached");
    std::printf("hq_2000px_cached_pages_per_s: %.0f\n", count * 10 / (ms_since(t2) / 1000.0));
}

}  // namespace

// libvips has to be started before bench_hq draws its pictures.
int main() {
    if (vips_init("orvel-bench") != 0) fail("vips");
    BenchLibrary lib("comic");
    fs::create_directories(lib.core.folders().extract);
    bench_cbz(lib);
    bench_extracted(lib, "cbr", "cb2000000000000b", false);
    bench_extracted(lib, "cb7", "cb2000000000000c", false);
    bench_extracted(lib, "cbr", "cb2000000000000e", true);
    bench_extracted(lib, "cb7", "cb2000000000000f", true);
    bench_hq(lib);
    return 0;
}
