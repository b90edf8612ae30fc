// The clean-up of an exported wiki book holding 100 MB of pictures: the pictures are copied
// without being decompressed, so the time should stay well under a second. Prints one result per line.
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "web/export_clean.h"
#include "web/wiki_page.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

constexpr int k_pictures = 50;
// 50 pictures of this size make the 100 MB. The size is a multiple of 8, so the filling loop
// leaves no zero bytes at the end.
constexpr std::size_t k_picture_bytes = 2'000'000;

void write_export(const fs::path& path) {
    // A fixed seed gives the same pictures on every run, so results can be compared.
    std::mt19937_64 rng(7);
    std::vector<std::string> keep;
    // libzip does not copy the buffer and reads it no earlier than zip_close, so the data is
    // parked in keep until then. The final 0 of zip_source_buffer tells libzip not to free it.
    auto add = [&](zip_t* z, const std::string& name, std::string data, zip_int32_t method) {
        keep.push_back(std::move(data));
        zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (i < 0) fail(zip_strerror(z));
        // Level 1 is the fastest deflate setting; writing the export is preparation and is not
        // measured.
        zip_set_file_compression(z, i, method, 1);
    };
    // The list must not grow while entries are added: moving a short string moves its characters
    // too, and libzip would be left with a stale pointer. One entry is added per picture and six
    // more besides, so 58 places hold all 56.
    keep.reserve(k_pictures + 8);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) fail("cannot create the export");
    // The EPUB container format wants this entry first and uncompressed.
    add(z, "mimetype", "application/epub+zip", ZIP_CM_STORE);
    std::string manifest, page = "<html><body>";
    for (int n = 0; n < k_pictures; ++n) {
        std::string data(k_picture_bytes, '\0');
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t r = rng();
            // Random bytes hardly compress, like the contents of a real JPEG, so the file stays
            // near 100 MB although the pictures are marked as deflated.
            std::memcpy(data.data() + i, &r, 8);
        }
        add(z, fmt::format("OEBPS/images/p{}.jpg", n), std::move(data), ZIP_CM_DEFLATE);
        manifest += fmt::format(R"(<item id="p{0}" href="images/p{0}.jpg" media-type="image/jpeg"/>)", n);
        page += fmt::format(R"(<p>Part {0}</p><img src="images/p{0}.jpg"/>)", n);
    }
    page += R"(<img src="images/Wikisource-logo.png"/><section data-mw-section-id="1"><div class="licenseContainer">PD</div></section></body></html>)";
    add(z, "OEBPS/c1.xhtml", page, ZIP_CM_DEFLATE);
    add(z, "OEBPS/main.css", "@font-face { src: url(f.otf); }\nbody{}", ZIP_CM_DEFLATE);
    add(z, "OEBPS/fonts/f.otf", std::string(200'000, 'f'), ZIP_CM_DEFLATE);
    add(z, "OEBPS/images/Wikisource-logo.png", std::string(5'000, 'l'), ZIP_CM_DEFLATE);
    add(z, "OEBPS/content.opf",
        "<package><manifest>" + manifest +
            R"(<item id="f" href="fonts/f.otf" media-type="font/otf"/><item id="l" href="images/Wikisource-logo.png" media-type="image/png"/></manifest></package>)",
        ZIP_CM_DEFLATE);
    // The entries are compressed and written here, so most failures of the whole export show up at
    // this call.
    if (zip_close(z) != 0) fail(zip_strerror(z));
}

}  // namespace

int main() {
    // The process id keeps two benches running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / fmt::format("orvel-bench-wiki-clean-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path original = dir / "export.epub", work = dir / "work.epub";
    write_export(original);
    std::vector<double> times;
    double peak = 0;
    for (int run = 0; run < 5; ++run) {
        // The clean-up gets just this one path and changes the file in place, so every run needs a
        // fresh copy. Copying stays outside both the timing and the memory measurement.
        fs::copy_file(original, work, fs::copy_options::overwrite_existing);
        peak = std::max(peak, peak_above_mb([&] {
            times.push_back(time_ms([&] {
                if (auto r = web::clean_export_epub(work); !r) fail(r.error());
            }));
        }));
    }
    std::printf("clean_export_epub, %d pictures of %zu bytes (%.0f MB): median %.1f ms, max %.1f ms, peak +%.1f MB\n",
                k_pictures, k_picture_bytes, fs::file_size(original) / 1e6, percentile(times, 0.5),
                percentile(times, 1.0), peak);
    // A page anyone could write: thousands of licence boxes in one long section.
    std::string page = R"(<section data-mw-section-id="0">)" + repeat("<p>text text text</p>", 200'000);
    // All the boxes sit in one section behind 4.2 MB of paragraphs. Code that went back to the
    // start of the section for every box would read at least 10,000 times 4.2 MB, or 42 GB.
    for (int i = 0; i < 10'000; ++i) page += R"(<div class="licenseContainer"><div>PD</div></div><p>x</p>)";
    page += "</section>";
    const double boxes = median_ms([&] { (void)web::remove_licence_boxes(page); }, 1);
    std::printf("remove_licence_boxes, %.1f MB page with 10,000 boxes: %.1f ms\n", page.size() / 1e6, boxes);
    // With an error code, a failed removal does not throw and the bench still ends normally.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
