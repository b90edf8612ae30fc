// Hostile inputs: the markup tokenizer and the text reduction on growing shapes that once made
// them quadratic (time and the ratio of 2x input to 1x input, which stays near 2 when the
// scan is linear), a small EPUB whose package document inflates to megabytes, and the peak
// memory of small books whose chapter or resource inflates to hundreds of megabytes (each
// measured in a child process of its own).
#include <sys/resource.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "formats/epub/container.h"
#include "formats/epub/package.h"
#include "protocol/content.h"
#include "util/markup.h"
#include "util/zip.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

// One input pattern. `make` takes the number of bytes the repeated part should fill and adds any
// opening or closing text on top.
struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
    bool text = false;  // measured through html_to_text instead of the tokenizer
};

// Doubles the input twice and prints the ratio of each time to the one before. Linear work such as
// 5, 10, 20 ms gives 2.00 2.00; quadratic work would give 5, 20, 80 ms and 4.00 4.00.
void measure(const Shape& shape) {
    const std::size_t sizes[] = {600'000, 1'200'000, 2'400'000};
    double times[3];
    for (int i = 0; i < 3; ++i) {
        // Built outside the timed function, so generating the text doesn't count.
        const std::string input = shape.make(sizes[i]);
        times[i] = median_ms(
            [&] {
                if (shape.text) {
                    // Storing the size in a volatile makes the result used, so the optimizer can't
                    // drop the call being timed.
                    volatile auto n = util::html_to_text(input).size();
                    (void)n;
                } else {
                    volatile auto n = util::next_markup_token(input).size();
                    (void)n;
                }
            },
            3);
    }
    // The floor of 0.001 ms keeps the division finite when a run is too fast to register.
    std::printf("%-28s 0.6 MB %8.1f ms  1.2 MB %8.1f ms  2.4 MB %8.1f ms  ratio 2x/1x %.2f %.2f\n", shape.name, times[0],
                times[1], times[2], times[1] / std::max(times[0], 0.001), times[2] / std::max(times[1], 0.001));
}

void add_entry(zip_t* za, const std::string& name, const std::string& data) {
    // libzip reads the data only in zip_close, by which time the caller's string, often a
    // temporary, is gone. The copy comes from malloc because the 1 passed to zip_source_buffer
    // hands it to libzip, which releases it with free.
    void* copy = std::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    if (zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) fail("zip_file_add " + name);
}

// An EPUB whose package document holds a start tag with `bytes` of empty quoted values.
void write_inflating_epub(const fs::path& path, std::size_t bytes) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) fail("zip_open");
    add_entry(za, "mimetype", "application/epub+zip");
    add_entry(za, "META-INF/container.xml",
              "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>");
    std::string opf = "<?xml version=\"1.0\"?><package><metadata><dc:title>T</dc:title></metadata><manifest>";
    opf += "<item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/>";
    // Puts the values in a start tag inside the spine, where a package parser has to pass through
    // them. At three bytes each, 4,000,000 bytes hold about 1.33 million empty values, and such
    // repetition deflates to a few kilobytes.
    opf += "<a " + repeat("'' ", bytes) + "></spine></package>";
    add_entry(za, "content.opf", opf);
    add_entry(za, "c.xhtml", "<html><body><p>x</p></body></html>");
    // The entries are compressed and written here, so a failure to store any of them shows up in
    // this result and not when they were added.
    if (zip_close(za) != 0) fail("zip_close");
}

// A book of two chapters: one of `nul_bytes` NUL bytes, one of text, and a resource of
// `resource_bytes` zero bytes.
void write_inflating_book(const fs::path& path, std::size_t nul_bytes, std::size_t resource_bytes) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) fail("zip_open");
    add_entry(za, "mimetype", "application/epub+zip");
    add_entry(za, "META-INF/container.xml",
              "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>");
    // The NUL chapter comes first in the spine, which makes it chapter 0, the one measure_memory
    // asks for. The video is in the manifest but not in the spine, so it is a resource and not a
    // chapter.
    add_entry(za, "content.opf",
              "<?xml version=\"1.0\"?><package><metadata><dc:title>T</dc:title></metadata><manifest>"
              "<item id=\"n\" href=\"nul.xhtml\" media-type=\"application/xhtml+xml\"/>"
              "<item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/>"
              "<item id=\"v\" href=\"video.mp4\" media-type=\"video/mp4\"/></manifest>"
              "<spine><itemref idref=\"n\"/><itemref idref=\"c\"/></spine></package>");
    // The count-and-character constructor is needed here: a literal holding NULs would be cut at
    // the first one.
    add_entry(za, "nul.xhtml", "<html><body><p>" + std::string(nul_bytes, '\0') + "</p></body></html>");
    add_entry(za, "c.xhtml", "<html><body><p>x</p></body></html>");
    add_entry(za, "video.mp4", std::string(resource_bytes, '\0'));
    if (zip_close(za) != 0) fail("zip_close");
}

// Writes the catalogue row directly instead of importing, so the book file is not opened before
// the call being measured.
void insert_book(core::Core& core, const std::string& id, const fs::path& path) {
    core.with_db([&](core::Database& db) {
        auto st = db.prepare("INSERT INTO books (id, path, title, format, kind, added_at) VALUES (?1, ?2, 't', 'epub', 'text', 0)");
        st.bind_all(id, path.string());
        st.run();
    });
}

// Builds two books and, for each, measures a chapter request and a resource request separately.
// Peak memory is a high-water mark that never falls within a process, so sharing one would let the
// larger case hide the smaller.
void measure_memory(const fs::path& dir) {
    struct Book {
        std::size_t nul_mib, resource_mib;
    };
    // Sizes are in MiB and become bytes with << 20, so 30 means 31,457,280 bytes.
    for (Book b : {Book{255, 255}, Book{30, 15}}) {
        const fs::path path = dir / fmt::format("nul-{}.epub", b.nul_mib);
        write_inflating_book(path, b.nul_mib << 20, b.resource_mib << 20);
        const auto kb = fs::file_size(path) / 1024;
        in_child(fmt::format("get_chapter, {} KB book, {} MiB NUL chapter", kb, b.nul_mib), [&] {
            BenchLibrary lib("hostile-chapter");
            // Each child opens its own library, so the same fixed book id can be inserted every
            // time.
            insert_book(lib.core, "00000000000000b1", path);
            auto r = app::call_command(lib.core, "get_chapter", {{"id", "00000000000000b1"}, {"index", 0}});
            // A refusal is a valid outcome for such a book, so the error text becomes the result
            // and the bench goes on.
            if (!r) return fmt::format("error \"{}\"", r.error());
            return fmt::format("answer of {} bytes", r->dump().size());
        });
        in_child(fmt::format("res/ request, {} KB book, {} MiB entry", kb, b.resource_mib), [&] {
            BenchLibrary lib("hostile-res");
            insert_book(lib.core, "00000000000000b1", path);
            // Calls the content handler directly; the path names the book by its id and then the
            // entry inside the archive.
            auto r = protocol::handle_content(lib.core, {"GET", "res/00000000000000b1/video.mp4", {}});
            return fmt::format("status {}, body of {} bytes", r.status, r.body.size());
        });
    }
}

// An EPUB whose package document ends with `body` inside its spine.
void write_package_epub(const fs::path& path, const std::string& body) {
    int err = 0;
    // ZIP_TRUNCATE discards what the path held before. That matters here because
    // measure_token_memory writes its two inputs to the same file name, one after the other.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) fail("zip_open");
    add_entry(za, "mimetype", "application/epub+zip");
    add_entry(za, "META-INF/container.xml",
              "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>");
    add_entry(za, "content.opf",
              "<?xml version=\"1.0\"?><package><metadata><dc:title>T</dc:title></metadata><manifest>"
              "<item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/>" +
                  body + "</spine></package>");
    add_entry(za, "c.xhtml", "<html><body><p>x</p></body></html>");
    if (zip_close(za) != 0) fail("zip_close");
}

// Runs fn in a child limited to 4 GiB of address space (so a runaway case cannot take the
// machine); an allocation past it is reported instead of the result.
void in_bounded_child(const std::string& label, const std::function<std::string()>& fn) {
    // The return type is spelled out because one branch returns a std::string and the other a
    // literal.
    in_child(label, [&]() -> std::string {
        // Set inside the child, so the bench itself stays unlimited and later cases start fresh.
        // Both the soft and the hard limit are 4,294,967,296 bytes.
        rlimit lim{4ull << 30, 4ull << 30};
        setrlimit(RLIMIT_AS, &lim);
        try {
            return fn();
        } catch (const std::bad_alloc&) {
            // Past the limit the system refuses more address space and operator new throws.
            // Unwinding has freed what fn held by now, which leaves room to build this message.
            return "out of memory at the 4 GiB limit";
        }
    });
}

// Peak memory of the tokenizer and of package parsing on `mib` MiB of stray "<" and of "<a>".
void measure_token_memory(const fs::path& dir, std::size_t mib) {
    struct Input {
        const char* name;
        const char* unit;
    };
    // Two extremes of markup density: at 32 MiB there are 33,554,432 stray "<" characters, or
    // about 11.2 million complete "<a>" tags, so whatever is stored per token is multiplied by
    // millions.
    for (Input in : {Input{"stray <", "<"}, Input{"<a>", "<a>"}}) {
        in_bounded_child(fmt::format("tokenize {} MiB of {}", mib, in.name), [&] {
            // Built in the child, so the input itself counts toward the 4 GiB and the reported
            // peak.
            const std::string input = repeat(in.unit, mib << 20);
            const auto tokens = util::next_markup_token(input);
            return fmt::format("{} tokens", tokens.size());
        });
        const fs::path book = dir / fmt::format("tokens-{}.epub", mib);
        // The 4,096 bytes held back leave room for the XML around the body: at 32 MiB the body is
        // at most 33,550,336 bytes.
        write_package_epub(book, repeat(in.unit, (mib << 20) - 4096));  // within the 32 MiB document limit
        const auto kb = fs::file_size(book) / 1024;
        in_bounded_child(fmt::format("parse package, {} KB EPUB, {} MiB of {}", kb, mib, in.name), [&] {
            auto archive = formats::open_epub_zip(book);
            if (!archive) return std::string("open failed");
            auto package = formats::parse_epub(*archive);
            if (!package) return fmt::format("error \"{}\"", package.error());
            return fmt::format("{} chapter(s)", package->chapters.size());
        });
        // The same book again in another child, so the peak of reading just the metadata can be
        // compared with that of parsing the package.
        in_bounded_child(fmt::format("scan metadata, {} KB EPUB, {} MiB of {}", kb, mib, in.name), [&] {
            auto meta = formats::read_epub_meta(book);
            if (!meta) return fmt::format("error \"{}\"", meta.error());
            return fmt::format("title \"{}\"", meta->title.value_or(""));
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    // "bench_hostile tokens [MiB]": only the token-memory cases.
    if (argc >= 2 && std::string_view(argv[1]) == "tokens") {
        // The process id in the name keeps two benches running at once out of each other's files.
        const fs::path dir = fs::temp_directory_path() / fmt::format("orvel-bench-hostile-{}", ::getpid());
        fs::create_directories(dir);
        // The size is read as a decimal number of MiB; without one the cases run at 32.
        measure_token_memory(dir, argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : 32);
        // Passing an error code keeps a failed clean-up from throwing after the results are out.
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 0;
    }
    // Most shapes leave something open or repeat it endlessly. With 600,000 bytes of unclosed
    // comments there are 120,000 openers; a scanner that searched to the end from each would read
    // about 36 billion bytes, while a linear one reads the input a fixed number of times. The
    // entries ending in `true` go through html_to_text.
    const std::vector<Shape> shapes = {
        {"empty quoted values", [](std::size_t n) { return "<a " + repeat("'' ", n) + ">"; }},
        {"quoted values, no >", [](std::size_t n) { return "<a " + repeat("\"\" ", n); }},
        {"unclosed quote", [](std::size_t n) { return "<a x='" + repeat("y ", n) + ">"; }},
        {"many attributes", [](std::size_t n) { return "<a " + repeat("x=\"1\" ", n) + ">"; }},
        {"names without values", [](std::size_t n) { return "<a " + repeat("name ", n) + ">"; }},
        {"one long name", [](std::size_t n) { return "<a " + repeat("n", n) + ">"; }},
        {"values never closing", [](std::size_t n) { return "<a " + repeat("x='y ", n) + ">"; }},
        {"unclosed comments", [](std::size_t n) { return repeat("<!-- ", n); }},
        {"unclosed declarations", [](std::size_t n) { return repeat("<!x <?y ", n); }},
        {"tags without >", [](std::size_t n) { return repeat("<a </b ", n); }},
        {"stray <", [](std::size_t n) { return repeat("< 1<", n); }},
        {"references", [](std::size_t n) { return repeat("&amp;&eacute&#x41;&bogus;& ", n); }},
        {"text: unclosed heads", [](std::size_t n) { return repeat("<head><script>", n); }, true},
        {"text: < without >", [](std::size_t n) { return repeat("a<b ", n); }, true},
        {"text: closes far", [](std::size_t n) { return repeat("<style>x", n) + "</style>"; }, true},
    };
    for (const auto& shape : shapes) measure(shape);

    const fs::path dir = fs::temp_directory_path() / fmt::format("orvel-bench-hostile-{}", ::getpid());
    fs::create_directories(dir);
    // These are decimal megabytes, unlike the MiB of the memory cases: 4 gives 4,000,000 bytes of
    // quoted values.
    for (std::size_t mb : {4, 32}) {
        const fs::path book = dir / fmt::format("inflating-{}.epub", mb);
        write_inflating_epub(book, mb * 1'000'000);
        const auto file_size = fs::file_size(book);
        // Reading the metadata has to succeed, or the time would describe an early exit.
        double meta_ms = time_ms([&] {
            if (!formats::read_epub_meta(book)) fail("read_epub_meta");
        });
        // Includes opening the archive, as the metadata call above also starts from the path. The
        // outcome of the parse is not checked, so the time stands for a refusal as well as a
        // result.
        double parse_ms = time_ms([&] {
            auto archive = formats::open_epub_zip(book);
            if (!archive) fail("open_epub_zip");
            (void)formats::parse_epub(*archive);
        });
        std::printf("EPUB of %llu KB, package of %zu MB: scan metadata %.1f ms, parse package %.1f ms\n",
                    static_cast<unsigned long long>(file_size / 1024), mb, meta_ms, parse_ms);
    }
    // The memory cases put their books in the same folder, so it is removed only after the last of
    // them.
    measure_memory(dir);
    measure_token_memory(dir, 32);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
