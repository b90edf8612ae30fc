// Converting large documents: a 5 MB Markdown file, a 5 MB HTML file with 200 local images and
// a 10 MB DOCX package (10 MB of document markup, 100 pictures), a 10 MB FB2 file with 100
// inline pictures and a MOBI book of 4.5 MB of text.
// For each: the first load (conversion, writing the EPUB, opening it), the second load (the
// converted EPUB from the cache) and the peak resident memory so far. The MOBI book is also
// converted by calibre's ebook-convert in the same run where that is installed.
// Then hostile pages: growing counts of tags that open and never close, converted directly; each
// doubling should about double the time (a ratio near 2, not 4 or more). PCRE2's JIT hides
// much of the cost of a plain pattern pass; its interpreter, used where the JIT is not available,
// does not, so run this both ways.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <zip.h>

#include "bench_support.h"
#include "app/runtime.h"
#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "formats/loader.h"
#include "util/base64.h"
#include "tests/support/mobi_fixture.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

// Generates large documents in several formats in a scratch library, then times how
// formats::load_book and formats::convert_document handle them. The generators draw from one
// random generator that main passes along, so their order fixes the contents: adding or moving a
// draw changes the files made after it. run measures whole loads through the library's folders,
// while run_hostile calls the converter directly on pages it rewrites for each count. Inputs are
// written outside the timed lambdas, and a conversion that returns an error goes to fail, so
// printed times belong to successful work.
constexpr std::size_t k_bytes = 5u * 1024 * 1024;
constexpr int k_images = 200;

// Joins n random words with single spaces and puts none at the ends, so callers add their own
// separators; n = 0 gives an empty string. The list has 16 words averaging about 4.6 letters, so
// 70 words come to roughly 390 bytes.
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
        // The size is checked before each section as well as each chapter, so the text passes 5
        // MiB by at most about one section.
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
            // Pictures go on even paragraphs, ten to a full part, so the 200 are placed within the
            // first 20 parts, far below the size limit. The src folder has to match the Big_files
            // directory main creates beside the page.
            if (img < k_images && p % 2 == 0) h += fmt::format("<p><img src=\"Big_files/pic{}.png\" alt=\"\"></p>\n", img++ % k_images);
        }
    }
    while (img < k_images) h += fmt::format("<img src=\"Big_files/pic{}.png\">\n", img++);
    return h + "</body></html>";
}

// Word's shapes: styled headings, runs with properties, list items, a table per chapter, and
// pictures of 100 KB of random bytes (stored, as Word's PNGs barely compress).
std::string docx_document(std::mt19937& rng, int pictures) {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document "
                    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><w:body>";
    int pic = 0;
    // The limit is 10 MiB of markup and is checked between chapters, so the last chapter is
    // finished even when it crosses the limit.
    for (int ch = 1; d.size() < 2 * k_bytes; ++ch) {
        d += fmt::format("<w:p w:rsidR=\"00A1B2C3\"><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Chapter {}</w:t></w:r></w:p>", ch);
        for (int p = 0; p < 30; ++p) {
            d += "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00D4E5F6\"><w:pPr><w:spacing w:after=\"120\"/></w:pPr>"
                 "<w:r w:rsidRPr=\"00112233\"><w:rPr><w:rFonts w:ascii=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr><w:t xml:space=\"preserve\">" +
                 words(rng, 40) + " </w:t></w:r><w:r><w:rPr><w:b/><w:i/></w:rPr><w:t>marked</w:t></w:r></w:p>";
            // True for p = 0, 10 and 20, which gives three list items per chapter. Their numId 1
            // refers to the num entry that write_docx puts in numbering.xml.
            if (p % 10 == 0)
                d += "<w:p><w:pPr><w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr><w:r><w:t>" +
                     words(rng, 8) + "</w:t></w:r></w:p>";
        }
        d += "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/></w:tblPr><w:tr><w:tc><w:p><w:r><w:t>one</w:t></w:r></w:p></w:tc>"
             "<w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
        // One picture per chapter until they run out. A chapter is well under 100 KB, so 10 MiB
        // holds more than enough chapters for 100 pictures. The ids rIdP0, rIdP1 and so on have to
        // match those in the relationships part.
        if (pic < pictures)
            d += fmt::format("<w:p><w:r><w:drawing><a:graphic><a:graphicData><a:blip r:embed=\"rIdP{}\"/></a:graphicData></a:graphic></w:drawing></w:r></w:p>", pic++);
    }
    return d + "</w:body></w:document>";
}

void write_docx(const fs::path& path, std::mt19937& rng) {
    constexpr int k_pictures = 100;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) fail("cannot write the DOCX file");
    std::vector<std::string> keep;
    keep.reserve(k_pictures + 4);
    auto add = [&](const std::string& name, std::string data, bool store) {
        // The 0 passed to zip_source_buffer means libzip neither copies nor frees the bytes, and
        // it reads them at zip_close. The strings therefore have to live in keep until then, and
        // the pointer is taken after the move into it.
        keep.push_back(std::move(data));
        zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
        zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (i < 0) fail("cannot add " + name);
        if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    };
    add("word/document.xml", docx_document(rng, k_pictures), false);
    add("word/styles.xml", "<w:styles><w:style w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style></w:styles>", false);
    add("word/numbering.xml", "<w:numbering><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>", false);
    std::string rels = "<Relationships>";
    // The Id ties a picture in the document to its file: rIdP7 leads to media/image7.png, a path
    // relative to the word folder.
    for (int i = 0; i < k_pictures; ++i) {
        rels += fmt::format("<Relationship Id=\"rIdP{}\" Target=\"media/image{}.png\"/>", i, i);
        std::string png = "\x89PNG\r\n\x1a\n";
        png.resize(100'000);
        // Starts at 8 to leave the signature in place; resize filled the rest with zeros, which
        // would compress to almost nothing.
        for (std::size_t k = 8; k < png.size(); ++k) png[k] = static_cast<char>(rng());
        add(fmt::format("word/media/image{}.png", i), std::move(png), true);
    }
    add("word/_rels/document.xml.rels", rels + "</Relationships>", false);
    add("docProps/core.xml", "<cp:coreProperties><dc:title>Big Report</dc:title><dc:creator>Bench</dc:creator></cp:coreProperties>", false);
    // Has to run while keep is still in scope, because this is where the entry data is read and
    // written out.
    if (zip_close(za) != 0) fail("cannot write the DOCX file");
}

std::string fb2(std::mt19937& rng) {
    constexpr std::size_t fb2_bytes = 10u * 1024 * 1024;
    constexpr int fb2_images = 100;
    std::string f =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><FictionBook xmlns:l=\"http://www.w3.org/1999/xlink\">"
        "<description><title-info><author><first-name>Bench</first-name><last-name>Writer</last-name></author>"
        "<book-title>Big Novel</book-title><lang>en</lang><coverpage><image l:href=\"#pic0.png\"/></coverpage>"
        "</title-info></description><body><title><p>Big Novel</p></title>";
    // Built before the text so that its size is known when the chapter loop decides how much to
    // write; it is appended after the bodies.
    std::string binaries;
    for (int i = 0; i < fb2_images; ++i) {
        // The number at the end keeps the pictures distinct: 0 and 26 are both filled with the
        // letter a, but one ends in 0 and the other in 26.
        std::string bytes = "\x89PNG\r\n\x1a\n" + std::string(40000, static_cast<char>('a' + i % 26)) + std::to_string(i);
        binaries += fmt::format("<binary id=\"pic{}.png\" content-type=\"image/png\">", i);
        std::string b64 = util::base64_encode(bytes);
        // Breaks the base64 text into lines of 76 characters; substr shortens the last one by
        // itself. A picture of about 40,000 bytes becomes about 54,000 here, so the 100 pictures
        // take about 5.4 million bytes.
        for (std::size_t at = 0; at < b64.size(); at += 76) binaries += b64.substr(at, 76) + "\n";
        binaries += "</binary>\n";
    }
    // Counts the pictures towards the 10 MiB, which leaves about 5 million bytes of text, around
    // 270 chapters.
    for (int ch = 1; f.size() + binaries.size() < fb2_bytes; ++ch) {
        f += fmt::format("<section><title><p>Chapter {}</p></title><epigraph><p>{}</p></epigraph>\n", ch, words(rng, 12));
        for (int p = 0; p < 40; ++p) {
            f += "<p>" + words(rng, 70) + " <emphasis>marked</emphasis><a l:href=\"#n1\" type=\"note\">1</a></p>\n";
            // Chapter ch shows picture ch - 1, so chapter 1 repeats the cover picture pic0 and
            // chapter 100 shows the last one, pic99.
            if (p == 20 && ch <= fb2_images) f += fmt::format("<image l:href=\"#pic{}.png\"/>\n", ch - 1);
        }
        f += "</section>\n";
    }
    // The note links in the text point to this single section, so its id has to stay n1.
    f += "</body><body name=\"notes\"><section id=\"n1\"><title><p>1</p></title><p>A note.</p></section></body>";
    return f + binaries + "</FictionBook>";
}

// Loads one book repeatedly and prints its line. The first call has to meet a book not yet
// converted in these folders, or the conversion figure would measure the cache. Peak memory does
// not fall again, so a document's figure includes what earlier ones needed, and the order of the
// calls in main matters when comparing them.
void run(const core::Folders& folders, const char* label, const formats::BookFile& book) {
    double first = time_ms([&] {
        if (auto r = formats::load_book(folders, book); !r) fail(r.error());
    });
    double second = median_ms([&] {
        if (auto r = formats::load_book(folders, book); !r) fail(r.error());
    });
    // Loads once more outside the timers, just to count chapters. The first star takes the value
    // out of the result, the second follows the pointer in it.
    auto loaded = formats::load_book(folders, book);
    if (!loaded) fail(loaded.error());
    std::printf("%s: %zu chapters; first open (conversion) %.1f ms, second open (cache) %.2f ms, peak memory %.1f MB\n",
                label, formats::chapter_count(**loaded), first, second, peak_mb());
}

// Mobipocket markup as Kindle tools write it: headings, paragraphs and page breaks, cut into
// uncompressed text records (the test writer's PalmDOC compressor is too slow for 4.5 MB).
std::string mobi_markup(std::mt19937& rng, std::size_t bytes) {
    std::string m = "<html><head><guide></guide></head><body>";
    for (int ch = 1; m.size() < bytes; ++ch) {
        m += fmt::format("<h2>Chapter {}</h2>", ch);
        // Checks the size before each paragraph too, so the markup passes the requested size by no
        // more than a paragraph and the closing tags.
        for (int p = 0; p < 40 && m.size() < bytes; ++p)
            m += "<p height=\"1em\" width=\"0pt\">" + words(rng, 70) + " <b>marked</b> <i>words</i>.</p>";
        m += "<mbp:pagebreak/>";
    }
    return m + "</body></html>";
}

// The time of calibre's conversion of the same file, or a negative value when it is not installed.
double ebook_convert_ms(const fs::path& in, const fs::path& out) {
    // The shell's command -v exits with a non-zero status when the program is not on the path, and
    // this is tested before the timer starts.
    if (std::system("command -v ebook-convert > /dev/null 2>&1") != 0) return -1;
    const std::string cmd = fmt::format("ebook-convert '{}' '{}' > /dev/null 2>&1", in.string(), out.string());
    // Covers the whole external process, including its start, whereas the times from run are taken
    // inside this process.
    double ms = time_ms([&] {
        if (std::system(cmd.c_str()) != 0) fail("ebook-convert failed");
    });
    return ms;
}

// Replaces any earlier content, which run_hostile relies on when it reuses one file name. The
// length comes from the string's size, so zero bytes, as in the MOBI book, are written like
// others.
void write_file(const fs::path& path, const std::string& s) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// One start that never closes, repeated; each carries a little text so the page is long enough
// to be split into chapters, and an unrelated end tag so the closer's characters occur in the page.
struct Hostile {
    const char* label;
    const char* unit;
    const char* tail;  // after the repeats
};

void run_hostile(const fs::path& dir) {
    // Most rows repeat a start tag without its end. The last two repeat complete tags instead, to
    // show the cost of sheer numbers, and the image row names a file that is not there. The h1
    // pair in the third row comes after the repeats, at the very end of the page.
    static const Hostile kinds[] = {
        {"<script", "<script>ab </b>", ""},
        {"<h1", "<h1>ab </b>", ""},
        {"<h2 after two h1", "<h2>ab </b>", "<h1>a</h1><h1>b</h1>"},
        {"<head", "<head>ab </b>", ""},
        {"<body", "<body>ab </b>", ""},
        {"<title", "<title>ab </b>", ""},
        {"<meta", "<meta ab ", ""},
        {"<html lang", "<html lang=ab ", ""},
        {"<img src", "<img src=ab ", ""},
        {"bare <", "< ab ", ""},
        {"closed <meta> tags", "<meta name=k content=v>ab ", ""},
        {"closed <img> without file", "<img src=\"none.png\">ab ", ""},
    };
    for (const auto& k : kinds) {
        double prev = 0;
        std::string line = fmt::format("hostile {}:", k.label);
        // Two series of doublings, 1000 to 4000 and 10000 to 40000. The step from 4000 to 10000 is
        // a factor of 2.5, so it would not compare with the others.
        for (int n : {1000, 2000, 4000, 10000, 20000, 40000}) {
            std::string page;
            for (int i = 0; i < n; ++i) page += k.unit;
            page += k.tail;
            const fs::path file = dir / "hostile.html";
            write_file(file, page);
            double ms = time_ms([&] {
                if (auto r = formats::convert_document(file, "html"); !r) fail(r.error());
            });
            line += fmt::format(" {}k {:.1f} ms", n / 1000, ms);
            // Prints a ratio just for counts that double the one before. For example, 10 ms at
            // 2000 and 21 ms at 4000 prints x2.10, near linear; quadratic work would print about
            // x4.
            if (n == 2000 || n == 4000 || n == 20000 || n == 40000) line += fmt::format(" (x{:.2f})", ms / prev);
            prev = ms;
            // Ends this row and goes on with the next kind. With quadratic growth, 2.5 s at 20000
            // would mean about 10 s at 40000.
            if (ms > 2000) {
                line += " (stopped: over 2 s)";
                break;
            }
        }
        std::printf("%s\n", line.c_str());
        // Shows the finished row at once even when output goes to a pipe, since the next row may
        // take seconds.
        std::fflush(stdout);
    }
    // Runs of img starts without a src, each run closed by ">" and followed by one real image:
    // every image should be embedded, and the time should grow with the number of runs.
    write_file(dir / "pic.png", "\x89PNG\r\n\x1a\n" + std::string(100, 'p'));
    std::string line = "hostile img runs (2000 starts each):";
    double prev = 0;
    // The total of unfinished starts doubles too: 50,000, then 100,000, then 200,000.
    for (int runs : {25, 50, 100}) {
        std::string page;
        for (int r = 0; r < runs; ++r) {
            for (int i = 0; i < 2000; ++i) page += "<img src=ab ";
            page += "><img src=\"pic.png\">";
        }
        const fs::path file = dir / "hostile.html";
        write_file(file, page);
        std::size_t embedded = 0;
        double ms = time_ms([&] {
            auto r = formats::convert_document(file, "html");
            if (!r) fail(r.error());
            // The page itself refers to pic.png, so a quoted path beginning with img/ comes from
            // the converter. Searching again from at + 1 moves past the match just counted. This
            // scan is inside the timed part and adds a little to it.
            for (const auto& ch : r->chapters)
                for (std::size_t at = ch.html.find("\"img/"); at != std::string::npos; at = ch.html.find("\"img/", at + 1)) ++embedded;
        });
        line += fmt::format(" {} runs {:.1f} ms ({} of {} images embedded)", runs, ms, embedded, runs);
        // prev is still 0 for the first count, which has nothing to be compared with.
        if (prev > 0) line += fmt::format(" (x{:.2f})", ms / prev);
        prev = ms;
        if (ms > 2000) {
            line += " (stopped: over 2 s)";
            break;
        }
    }
    std::printf("%s\n", line.c_str());
}

}  // namespace

int main() {
    BenchLibrary lib("convert");
    // One generator for all the documents, used in the order Markdown, HTML, DOCX, FB2, MOBI.
    std::mt19937 rng(7);
    const fs::path md = lib.dir / "big.md";
    const fs::path page = lib.dir / "Big.html";
    {
        std::FILE* f = std::fopen(md.c_str(), "wb");
        std::string s = markdown(rng);
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
        // Has to exist before the pictures are opened for writing, and its name is the one html
        // puts in the src values.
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
    const fs::path docx = lib.dir / "big.docx";
    write_docx(docx, rng);
    // 1048576 bytes to the MB here, unlike the round decimal sizes used for some inputs.
    std::printf("files: DOCX %.1f MB\n", fs::file_size(docx) / 1048576.0);
    std::printf("files: Markdown %.1f MB, HTML %.1f MB with %d images\n", fs::file_size(md) / 1048576.0,
                fs::file_size(page) / 1048576.0, k_images);
    const auto& folders = lib.core.folders();
    {
        // Where the DOCX first open goes: reading the package, then writing the EPUB.
        formats::EpubContent content;
        double read = time_ms([&] {
            auto c = formats::convert_document(docx, "docx");
            if (!c) fail(c.error());
            content = std::move(*c);
        });
        double write = time_ms([&] {
            if (auto w = formats::write_epub(content, "bench", lib.dir / "split.epub"); !w) fail(w.error());
        });
        std::printf("docx 10 MB: convert_document %.1f ms, write_epub %.1f ms\n", read, write);
    }
    // Ids differ from one document to the next, so a first load cannot be answered with another
    // document's converted copy.
    run(folders, "docx 10 MB", {"3333333333333333", docx, "docx"});
    const fs::path novel = lib.dir / "big.fb2";
    {
        std::string s = fb2(rng);
        std::FILE* f = std::fopen(novel.c_str(), "wb");
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
    }
    std::printf("file: FB2 %.1f MB with 100 pictures\n", fs::file_size(novel) / 1048576.0);
    run(folders, "fb2 10 MB + 100 pictures", {"4444444444444444", novel, "fb2"});
    {
        test::MobiSpec spec;
        spec.full_name = "Big Mobi Novel";
        // Selects the uncompressed records that mobi_markup is written for.
        spec.compression = 1;
        // A decimal size, so the line below prints about 4.3 MB for it.
        spec.text = mobi_markup(rng, 4'500'000);
        spec.exth = {{100, "Bench Writer"}, {503, "Big Mobi Novel"}};
        const fs::path mobi = lib.dir / "big.mobi";
        write_file(mobi, test::mobi_book(spec));
        std::printf("file: MOBI %.1f MB of text\n", spec.text.size() / 1048576.0);
        run(folders, "mobi 4.5 MB", {"5555555555555555", mobi, "mobi"});
        // A negative time means the program is absent, so the comparison is left out and the
        // benchmark carries on.
        if (double ms = ebook_convert_ms(mobi, lib.dir / "calibre.epub"); ms >= 0)
            std::printf("mobi 4.5 MB: ebook-convert %.1f ms\n", ms);
        else
            std::printf("mobi 4.5 MB: ebook-convert not installed, no anchor\n");
    }
    run(folders, "markdown 5 MB", {"1111111111111111", md, "md"});
    run(folders, "html 5 MB + 200 images", {"2222222222222222", page, "html"});
    run_hostile(lib.dir);
    // Called while lib is still alive; its destructor runs after main returns.
    app::shutdown_runtime();
    return 0;
}
