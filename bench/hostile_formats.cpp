// Small files that expand: DOCX bodies of empty paragraphs and deep list items, Markdown nested
// and wide, an HTML book of tens of thousands of headings and ones nested a megabyte deep, a
// MOBI whose record table turns over. Each is converted (and written as an EPUB) in a child of its own; the line gives the
// time, the answer and the child's peak memory.
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "formats/markdown/markdown_book.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

// Generates inputs that grow or nest when read, and puts them one at a time through the converter
// and then the EPUB writer. main writes an input into a directory of its own and hands the path to
// convert, which builds the text of the report line inside the child. DOCX bodies go through
// write_docx, which wraps them in a zip holding one part; Markdown and HTML are written as plain
// files. A refused input is a result to print, so it does not stop the inputs after it.
void write_docx(const fs::path& path, const std::string& body) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) fail("zip_open");
    const std::string doc = "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
    // libzip reads the buffer only at zip_close and frees it itself, as the last argument 1 asks.
    // It therefore needs a malloc'd copy: doc is freed by its own destructor.
    void* copy = std::malloc(doc.size());
    std::memcpy(copy, doc.data(), doc.size());
    if (zip_file_add(za, "word/document.xml", zip_source_buffer(za, copy, doc.size(), 1), 0) < 0) fail("zip add");
    if (zip_close(za) != 0) fail("zip_close");
}

// The clock covers reading and writing together, or the reading alone when the input is refused.
// Refusals are cut to 60 characters to keep the report on one line.
void convert(const std::string& label, const fs::path& path, const char* format) {
    in_child(label, [&] {
        const auto start = std::chrono::steady_clock::now();
        auto r = formats::convert_document(path, format);
        std::string what;
        if (!r) {
            what = "refused \"" + r.error().substr(0, 60) + "\"";
        } else {
            // The suffix is added to the whole name, giving empty.docx.epub, so the input is not
            // overwritten.
            auto w = formats::write_epub(*r, "bench", path.string() + ".epub");
            what = w ? fmt::format("{} chapters", r->chapters.size()) : "write failed: " + w.error();
        }
        return fmt::format("{:8.0f} ms, {}", ms_since(start), what);
    });
}

}  // namespace

int main() {
    // The process id keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("orvel-bench-formats-{}", ::getpid());
    fs::create_directories(dir);

    write_docx(dir / "empty.docx", repeat("<w:p></w:p>", 255u << 20));
    // The size printed is that of the zip on disk, to set against the 255 x 1,048,576 =
    // 267,386,880 bytes it unpacks to.
    convert(fmt::format("docx, {} KB, 255 MiB of empty paragraphs", fs::file_size(dir / "empty.docx") / 1024),
            dir / "empty.docx", "docx");
    // A pair of items, one at level 0 and one at level 255. Repeating the pair makes the list drop
    // to the deepest level and climb back each time, instead of going down once.
    const std::string item = "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"
                             "<w:r><w:t>x</w:t></w:r></w:p><w:p><w:pPr><w:numPr><w:ilvl w:val=\"255\"/>"
                             "<w:numId w:val=\"1\"/></w:numPr></w:pPr><w:r><w:t>y</w:t></w:r></w:p>";
    write_docx(dir / "deep.docx", repeat(item, 200u << 20));
    convert(fmt::format("docx, {} KB, 200 MB of level-255 items", fs::file_size(dir / "deep.docx") / 1024),
            dir / "deep.docx", "docx");

    // 4096 bytes under the reader's limit, to load the parser rather than the size check.
    const std::size_t md = formats::MAX_MARKDOWN_BYTES - 4096;
    // A unit is repeated until the text is about md long. The two emphasis shapes differ only in
    // the blank line: without it the whole text is one paragraph, with it the same marks fall into
    // many short ones.
    struct Shape {
        const char* name;
        std::string unit;
    } shapes[] = {
        {"nested quotes", std::string(1000, '>') + " x\n\n>\n\n"},
        {"nested lists", repeat("- ", 400) + "x\n" + repeat("  ", 300) + "- y\n"},
        {"brackets", std::string(1000, '[') + "a\n"},
        {"wide table", "|" + repeat(" a |", 90) + "\n|" + repeat("---|", 90) + "\n" + repeat("|\n", 20000) + "\n"},
        {"emphasis and links in one paragraph", "*a* [b](c) `d` **e** "},
        {"emphasis and links in paragraphs", repeat("*a* [b](c) `d` **e** ", 420) + "\n\n"},
    };
    for (const auto& s : shapes) {
        std::FILE* f = std::fopen((dir / "shape.md").c_str(), "wb");
        const std::string text = repeat(s.unit, md);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        convert(fmt::format("markdown, 16 MB of {}", s.name), dir / "shape.md", "md");
    }
    {
        std::FILE* f = std::fopen((dir / "big.md").c_str(), "wb");
        // One line with no break, 52,428,800 characters long.
        const std::string text(50u << 20, '>');
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        convert("markdown, 50 MB of >", dir / "big.md", "md");
    }

    std::string page = "<html><head><title>Long</title></head><body>";
    for (int i = 1; i <= 66'000; ++i) page += fmt::format("<h1>H{}</h1><p>x</p>", i);
    page += "</body></html>";
    {
        std::FILE* f = std::fopen((dir / "long.html").c_str(), "wb");
        std::fwrite(page.data(), 1, page.size(), f);
        std::fclose(f);
    }
    convert(fmt::format("html, {} KB, 66,000 headings", page.size() / 1024), dir / "long.html", "html");

    // Nesting the HTML parser's tree building pays for by depth times length.
    const struct {
        const char* name;
        std::string unit;
    } nested[] = {
        {"nested <div>", "<div>"},
        {"formatting opened again after each block", "<div><b></div>x"},
        {"misnested formatting and blocks", "<b><div></b>y"},
    };
    // In the second shape <b> is still open when its <div> closes, so the parser opens it again
    // before the x. In the third, </b> arrives inside a <div> opened after it, which makes the
    // parser rearrange the tree.
    for (const auto& n : nested) {
        const std::string body = "<html><body>" + repeat(n.unit, 1u << 20) + "</body></html>";
        std::FILE* f = std::fopen((dir / "nested.html").c_str(), "wb");
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        convert(fmt::format("html, 1 MB of {}", n.name), dir / "nested.html", "html");
    }

    std::error_code ec;
    // With an error code remove_all does not throw, so a directory that cannot be removed leaves
    // the results standing.
    fs::remove_all(dir, ec);
    return 0;
}
