// Opening and reading large books: an EPUB of 3,000 spine items and a 50 MB plain-text file.
// For each: open_book (first opening and a cached one), get_chapter, search_book for a common
// and a rare word, and the peak resident memory so far. Prints one result per line.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "bench_support.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "core/core.h"
#include "core/schema.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

constexpr int k_spine_items = 3000;
// The unsigned product is 52,428,800, which write_big_text treats as a lower bound: the file ends
// with the first whole part that reaches it.
constexpr std::size_t k_text_bytes = 50u * 1024 * 1024;
// Appears once, near the end of each book, so the search reads every chapter.
constexpr const char* k_rare = "zyzzyva";

// Prose of about `bytes` bytes, in lines of a dozen words.
std::string prose(std::size_t bytes, std::mt19937& rng) {
    static const char* words[] = {"the", "river", "of", "a", "quiet", "morning", "and", "light", "over",
                                  "stones", "she", "walked", "to", "old", "house", "where", "nothing", "changed"};
    std::string out;
    // The loop stops at the first size that reaches `bytes`. The longest word has 7 letters plus
    // its separator, so the overshoot is at most 7 bytes and the spare 100 rule out a
    // reallocation.
    out.reserve(bytes + 100);
    int n = 0;
    while (out.size() < bytes) {
        out += words[rng() % std::size(words)];
        // The counter goes up before the test, so words 12, 24 and so on are followed by a newline
        // and the others by a space. The result therefore always ends in a separator, never in a
        // bare word.
        out += ++n % 12 == 0 ? '\n' : ' ';
    }
    return out;
}

// libzip reads a buffer source only when zip_close writes the archive, long after `data` is gone,
// so each entry needs a heap copy that lives until then.
void add_entry(zip_t* za, const std::string& name, std::string data) {
    void* copy = std::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    // The final 1 hands the copy to libzip, which releases it with free(). It must therefore come
    // from malloc, and must not be freed here.
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
        std::fprintf(stderr, "zip: cannot add %s\n", name.c_str());
        std::exit(1);
    }
}

// Entries pile up in memory until zip_close, so building the book raises the process's peak before
// anything is measured. main prints that peak for comparison.
void write_big_epub(const fs::path& path, std::mt19937& rng) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) std::exit(1);
    add_entry(za, "mimetype", "application/epub+zip");
    add_entry(za, "META-INF/container.xml",
              "<?xml version=\"1.0\"?><container version=\"1.0\" "
              "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
              "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>");
    std::string manifest = "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
    std::string spine, nav;
    // Manifest, spine and navigation grow in step with the chapter files. Ids count from 0 and
    // titles from 1: i = 0 gives id c0, file text/c0.xhtml and "Chapter 1".
    for (int i = 0; i < k_spine_items; ++i) {
        const std::string id = fmt::format("c{}", i);
        manifest += fmt::format("<item id=\"{0}\" href=\"text/{0}.xhtml\" media-type=\"application/xhtml+xml\"/>", id);
        spine += fmt::format("<itemref idref=\"{}\"/>", id);
        nav += fmt::format("<li><a href=\"text/{}.xhtml\">Chapter {}</a></li>", id, i + 1);
        std::string body = fmt::format("<h2>Chapter {}</h2>\n", i + 1);
        std::string text = prose(4000, rng);
        // Item 2998 of 0 to 2999, titled "Chapter 2999". The leading space keeps the word apart
        // from whatever comes before it.
        if (i == k_spine_items - 2) text += std::string(" ") + k_rare;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // A last line without a newline runs to the end of the text, and start then becomes
            // size + 1, which ends the loop. When the text ends in a newline, start equals size
            // and no empty paragraph is added.
            if (end == std::string::npos) end = text.size();
            body += "<p>" + text.substr(start, end - start) + "</p>\n";
            start = end + 1;
        }
        add_entry(za, "OEBPS/text/" + id + ".xhtml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
                      id + "</title></head><body>" + body + "</body></html>");
    }
    // Added after the loop because the lists are complete only now. The links are relative to
    // OEBPS/, so text/c0.xhtml means the entry OEBPS/text/c0.xhtml.
    add_entry(za, "OEBPS/nav.xhtml",
              "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
              "xmlns:epub=\"http://www.idpf.org/2007/ops\"><body><nav epub:type=\"toc\"><ol>" +
                  nav + "</ol></nav></body></html>");
    add_entry(za, "OEBPS/content.opf",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
              "version=\"3.0\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Big</dc:title>"
              "<dc:language>en</dc:language></metadata><manifest>" +
                  manifest + "</manifest><spine>" + spine + "</spine></package>");
    if (zip_close(za) != 0) std::exit(1);
}

void write_big_text(const fs::path& path, std::mt19937& rng) {
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    for (int chapter = 1; written < k_text_bytes; ++chapter) {
        std::string part = fmt::format("Chapter {}\n\n", chapter) + prose(100 * 1024, rng);
        // True for the part that crosses the limit, which is also the last. Each part takes a
        // little over 102,400 bytes, so that is the 512th. The test must come before the write,
        // while the part can still be extended.
        if (written + part.size() >= k_text_bytes) part += std::string(" ") + k_rare + "\n";
        out << part << '\n';
        // The extra 1 counts the newline written after the part.
        written += part.size() + 1;
    }
}

void run_book(core::Core& core, const char* label, const std::string& id) {
    nlohmann::ordered_json opened;
    // Timed once and before anything else touches the book, since a repeat would measure the
    // cached case.
    const double first = time_ms([&] { opened = call(core, "open_book", {{"id", id}}); });
    const double cached = median_ms([&] { call(core, "open_book", {{"id", id}}); }, 5);
    const std::size_t chapters = opened["chapterCount"].get<std::size_t>();
    std::printf("%s: open_book first: %.1f ms (%zu chapters)\n", label, first, chapters);
    std::printf("%s: open_book cached: %.1f ms\n", label, cached);

    // The fixed seed repeats the same sequence of chapter picks on every run. The modulus keeps
    // each index between 0 and chapters - 1, so the book must have at least one chapter.
    std::mt19937 rng(11);
    const double chapter = median_ms(
        [&] { call(core, "get_chapter", {{"id", id}, {"index", rng() % chapters}}); }, 201);
    std::printf("%s: get_chapter median: %.3f ms\n", label, chapter);

    std::size_t hits = 0;
    // `hits` is overwritten by each repetition, so the count printed is that of the last one.
    const double common = median_ms([&] { hits = call(core, "search_book", {{"id", id}, {"query", "the"}}).size(); }, 5);
    std::printf("%s: search_book common word: %.1f ms (%zu hits)\n", label, common, hits);
    const double rare = median_ms([&] { hits = call(core, "search_book", {{"id", id}, {"query", k_rare}}).size(); }, 3);
    std::printf("%s: search_book rare word: %.1f ms (%zu hits)\n", label, rare, hits);
    std::printf("%s: peak memory so far: %.1f MB\n", label, peak_mb());
}

}  // namespace

int main() {
    bench::BenchLibrary lib("open");
    const fs::path& dir = lib.dir;
    core::Core& core = lib.core;

    // Both writers draw from this one generator, the EPUB first, so changing the EPUB's size or
    // word list also changes the prose of the text file.
    std::mt19937 rng(3);
    const fs::path epub = dir / "big.epub", text = dir / "big.txt";
    write_big_epub(epub, rng);
    write_big_text(text, rng);
    std::printf("files: EPUB %.1f MB, text %.1f MB; peak memory after writing them: %.1f MB\n",
                fs::file_size(epub) / 1048576.0, fs::file_size(text) / 1048576.0, peak_mb());
    // The rows go straight into the table. Their ids must match those given to run_book below, and
    // the size column holds 1, not the file's byte count.
    core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, title, format, kind, size, added_at) VALUES "
                   "('bigepub', ?1, 'Big', 'epub', 'text', 1, 0), ('bigtext', ?2, 'Big text', 'txt', 'text', 1, 0)")
            .bind_all(epub.string(), text.string())
            .run();
    });

    // The peak never falls, so the figure printed for the text book also covers the EPUB's run and
    // the writing of both files. Swapping the two calls would change what each figure means.
    run_book(core, "epub 3000 items", "bigepub");
    run_book(core, "text 50 MB", "bigtext");

    // Called while `lib`, and the core it holds, still exist; they are destroyed only when main
    // returns.
    app::shutdown_runtime();
    return 0;
}
