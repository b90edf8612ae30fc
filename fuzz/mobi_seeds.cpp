// Writes a seed corpus for fuzz_mobi into the folder it is given: random bytes almost never
// make a Palm database whose record table, record 0 and MOBI header agree, so the fuzzer starts
// from small books of each kind the reader knows and mutates those.
//
//     build-fuzz/fuzz/mobi_seeds seeds/mobi && build-fuzz/fuzz/fuzz_mobi corpus/mobi seeds/mobi
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/mobi_fixture.h"

namespace {

using orvel::test::MobiSpec;

// A 1x1 PNG: image records hold pictures, and one record that is not one.
const std::string k_png(
    "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1F\x15\xC4\x89\0\0\0\rIDATx\x9C"
    "c\xF8\x0F\0\0\x01\x01\x01\0\x18\xDD\x8D\xB0\0\0\0\0IEND\xAE" "B`\x82",
    67);

std::string xhtml_doc(std::string_view title, std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
           std::string(title) +
           "</title><link href=\"kindle:flow:0001?mime=text/css\" rel=\"stylesheet\" type=\"text/css\"/></head>"
           "<body aid=\"0\">" + std::string(body) + "</body></html>";
}

// Mobipocket markup: a guide, page breaks, recindex pictures and filepos links, in records
// small enough that the book has several.
MobiSpec old_style() {
    MobiSpec s;
    s.full_name = "The Tale";
    s.text = "<html><head><guide><reference title=\"Contents\" type=\"toc\" filepos=0000000200 /></guide></head><body>"
             "<p align=\"center\"><b>The Tale</b></p><img recindex=\"00001\"/><mbp:pagebreak/><h2>Contents</h2>"
             "<p><a filepos=0000000300 >One</a></p><mbp:pagebreak/><h2>One</h2><p>Caf\xC3\xA9 \xE2\x80\x94 "
             "<img recindex=\"00002\" /> the end.</p></body></html>";
    s.record_size = 128;
    s.extra_flags = 3;
    s.images = {k_png, "not an image"};
    s.exth = {{100, "Ann Author"}, {503, "The Tale"}, {201, orvel::test::be32_bytes(0)}};
    return s;
}

// KF8: two documents, a style sheet flow and an SVG flow cut by the flow table, embedded pictures.
MobiSpec kf8() {
    const std::string main =
        xhtml_doc("Part One", "<h1 aid=\"1\">Chapter One</h1><p>First <img src=\"kindle:embed:0001?mime=image/png\" "
                              "alt=\"pic\"/> text.</p>") +
        xhtml_doc("Part Two", "<div><img src=\"kindle:flow:0002?mime=image/svg+xml\" alt=\"\"/></div><p>Second.</p>");
    const std::string css = "p { margin: 0 }";
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                            "width=\"1\" height=\"1\"><image width=\"1\" height=\"1\" "
                            "xlink:href=\"kindle:embed:0001?mime=image/png\"/></svg>";
    MobiSpec s;
    s.version = 8;
    s.full_name = "KF8 Book";
    s.text = main + css + svg;
    s.extra_flags = 3;
    const auto m = static_cast<std::uint32_t>(main.size()), c = static_cast<std::uint32_t>(css.size());
    s.fdst = {{0, m}, {m, m + c}, {m + c, m + c + static_cast<std::uint32_t>(svg.size())}};
    s.images = {k_png};
    s.exth = {{100, "K. Author"}, {201, orvel::test::be32_bytes(0)}};
    return s;
}

// A PalmDOC text without a MOBI header, in Windows-1252.
MobiSpec palm_text() {
    MobiSpec s;
    s.type = "TEXt";
    s.creator = "REAd";
    s.mobi_header = false;
    s.encoding = 1252;
    s.text = "Plain text, caf\xE9.\n\nA second paragraph.";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    MobiSpec uncompressed = old_style();
    uncompressed.compression = 1;
    const std::pair<const char*, std::string> books[] = {
        {"old.mobi", orvel::test::mobi_book(old_style())},
        {"plain.mobi", orvel::test::mobi_book(uncompressed)},
        {"kf8.azw3", orvel::test::mobi_book(kf8())},
        {"hybrid.mobi", orvel::test::hybrid_book(old_style(), kf8())},
        {"text.pdb", orvel::test::mobi_book(palm_text())},
    };
    for (const auto& [name, bytes] : books) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            return 1;
        }
    }
    return 0;
}
