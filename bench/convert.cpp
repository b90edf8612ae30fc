// Converting large documents: a 5 MB Markdown file, a 5 MB HTML file with 200 local images and
// a 10 MB FB2 file with 100 inline pictures.
// For each: the first load (conversion, writing the EPUB, opening it), the second load (the
// converted EPUB from the cache) and the peak resident memory so far.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "app/runtime.h"
#include "formats/loader.h"
#include "util/base64.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_bytes = 5u * 1024 * 1024;
constexpr int k_images = 200;

std::string words(std::mt19937& rng, int n) {
    static const char* w[] = {"the", "reader", "opens", "a", "book", "and", "turns", "pages", "of", "quiet",
                              "light", "where", "nothing", "changed", "river", "stone"};
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += w[rng() % std::size(w)];
    }
    return out;
}

std::string markdown(std::mt19937& rng) {
    std::string md = "---\ntitle: Big Handbook\nauthor: Bench\n---\n";
    for (int ch = 1; md.size() < k_bytes; ++ch) {
        md += fmt::format("# Chapter {}\n\n", ch);
        for (int s = 0; s < 10 && md.size() < k_bytes; ++s) {
            md += fmt::format("## Section {}.{}\n\n", ch, s);
            for (int p = 0; p < 5; ++p) md += words(rng, 60) + " *with* **marks** and `code`.\n\n";
            md += "| Option | Value |\n|:--|--:|\n| one | 1 |\n| two | 2 |\n\n";
            md += "```cpp\nint main() { return 0; }\n```\n\n- [x] done\n- [ ] open\n\n";
        }
    }
    return md;
}

std::string html(std::mt19937& rng) {
    std::string h = "<!DOCTYPE html><html lang=\"en\"><head><title>Big Page</title><script>x()</script></head><body>";
    int img = 0;
    for (int ch = 1; h.size() < k_bytes; ++ch) {
        h += fmt::format("<h1>Part {}</h1>\n", ch);
        for (int p = 0; p < 20 && h.size() < k_bytes; ++p) {
            h += "<p>" + words(rng, 80) + "</p>\n";
            if (img < k_images && p % 2 == 0) h += fmt::format("<p><img src=\"Big_files/pic{}.png\" alt=\"\"></p>\n", img++ % k_images);
        }
    }
    while (img < k_images) h += fmt::format("<img src=\"Big_files/pic{}.png\">\n", img++);
    return h + "</body></html>";
}

std::string fb2(std::mt19937& rng) {
    constexpr std::size_t fb2_bytes = 10u * 1024 * 1024;
    constexpr int fb2_images = 100;
    std::string f =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><FictionBook xmlns:l=\"http://www.w3.org/1999/xlink\">"
        "<description><title-info><author><first-name>Bench</first-name><last-name>Writer</last-name></author>"
        "<book-title>Big Novel</book-title><lang>en</lang><coverpage><image l:href=\"#pic0.png\"/></coverpage>"
        "</title-info></description><body><title><p>Big Novel</p></title>";
    std::string binaries;
    for (int i = 0; i < fb2_images; ++i) {
        std::string bytes = "\x89PNG\r\n\x1a\n" + std::string(40000, static_cast<char>('a' + i % 26)) + std::to_string(i);
        binaries += fmt::format("<binary id=\"pic{}.png\" content-type=\"image/png\">", i);
        std::string b64 = util::base64_encode(bytes);
        for (std::size_t at = 0; at < b64.size(); at += 76) binaries += b64.substr(at, 76) + "\n";
        binaries += "</binary>\n";
    }
    for (int ch = 1; f.size() + binaries.size() < fb2_bytes; ++ch) {
        f += fmt::format("<section><title><p>Chapter {}</p></title><epigraph><p>{}</p></epigraph>\n", ch, words(rng, 12));
        for (int p = 0; p < 40; ++p) {
            f += "<p>" + words(rng, 70) + " <emphasis>marked</emphasis><a l:href=\"#n1\" type=\"note\">1</a></p>\n";
            if (p == 20 && ch <= fb2_images) f += fmt::format("<image l:href=\"#pic{}.png\"/>\n", ch - 1);
        }
        f += "</section>\n";
    }
    f += "</body><body name=\"notes\"><section id=\"n1\"><title><p>1</p></title><p>A note.</p></section></body>";
    return f + binaries + "</FictionBook>";
}

void run(const core::Folders& folders, const char* label, const formats::BookFile& book) {
    double first = time_ms([&] {
        if (auto r = formats::load_book(folders, book); !r) fail(r.error());
    });
    double second = median_ms([&] {
        if (auto r = formats::load_book(folders, book); !r) fail(r.error());
    });
    auto loaded = formats::load_book(folders, book);
    if (!loaded) fail(loaded.error());
    std::printf("%s: %zu chapters; first open (conversion) %.1f ms, second open (cache) %.2f ms, peak memory %.1f MB\n",
                label, formats::chapter_count(**loaded), first, second, peak_mb());
}

}  // namespace

int main() {
    BenchLibrary lib("convert");
    std::mt19937 rng(7);
    const fs::path md = lib.dir / "big.md";
    const fs::path page = lib.dir / "Big.html";
    {
        std::FILE* f = std::fopen(md.c_str(), "wb");
        std::string s = markdown(rng);
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
        fs::create_directories(lib.dir / "Big_files");
        for (int i = 0; i < k_images; ++i) {
            // Distinct small PNG-signed files, so none is shared.
            std::string bytes = "\x89PNG\r\n\x1a\n" + std::string(20000, static_cast<char>('a' + i % 26)) + std::to_string(i);
            std::FILE* g = std::fopen((lib.dir / "Big_files" / fmt::format("pic{}.png", i)).c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), g);
            std::fclose(g);
        }
        std::string h = html(rng);
        std::FILE* p = std::fopen(page.c_str(), "wb");
        std::fwrite(h.data(), 1, h.size(), p);
        std::fclose(p);
    }
    const fs::path novel = lib.dir / "big.fb2";
    {
        std::string s = fb2(rng);
        std::FILE* f = std::fopen(novel.c_str(), "wb");
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
    }
    std::printf("file: FB2 %.1f MB with 100 pictures\n", fs::file_size(novel) / 1048576.0);
    std::printf("files: Markdown %.1f MB, HTML %.1f MB with %d images\n", fs::file_size(md) / 1048576.0,
                fs::file_size(page) / 1048576.0, k_images);
    const auto& folders = lib.core.folders();
    run(folders, "fb2 10 MB + 100 pictures", {"3333333333333333", novel, "fb2"});
    run(folders, "markdown 5 MB", {"1111111111111111", md, "md"});
    run(folders, "html 5 MB + 200 images", {"2222222222222222", page, "html"});
    app::shutdown_runtime();
    return 0;
}
