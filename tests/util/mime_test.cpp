/*
 * Checks the lookups that turn a file name, leading bytes or a served path into a MIME type, and
 * the one that goes from an image type back to an extension. Each test walks a table of inputs and
 * expected results and prints the input when a row fails. The fallbacks differ: image names fall
 * back to JPEG, sniffing reports no type, and served paths fall back to application/octet-stream.
 */
#include <gtest/gtest.h>

#include "util/mime.h"

using namespace orvel::util;

// The extension needs a dot before it: "webp" and "png" fall back to JPEG, while ".webp" is
// recognised.
TEST(Mime, ImageTypeByName) {
    struct Case { const char* name; const char* mime; };
    for (auto [name, mime] : std::initializer_list<Case>{
             {"x.PNG", "image/png"}, {"a.webp", "image/webp"}, {"webp", "image/jpeg"}, {".webp", "image/webp"},
             {"", "image/jpeg"}, {"x.tiff", "image/jpeg"}, {"p.gif", "image/gif"}, {"i.svg", "image/svg+xml"},
             {"b.BMP", "image/bmp"}, {"c.jpeg", "image/jpeg"}, {"png", "image/jpeg"}}) {
        EXPECT_EQ(image_mime_for_name(name), mime) << name;
    }
}

TEST(Mime, SniffImage) {
    using namespace std::string_literals;
    struct Case { std::string bytes; std::optional<std::string_view> mime; };
    // The s suffix keeps zero bytes inside a string. A WebP header of exactly 12 bytes is refused
    // and a thirteenth byte makes it match, while BMP needs just its two letters.
    for (const auto& [bytes, mime] : std::initializer_list<Case>{
             {"RIFF\x01\x02\x03\x04WEBP"s, std::nullopt},
             {"RIFF\x01\x02\x03\x04WEBPV"s, "image/webp"},
             {"BM", "image/bmp"},
             {"", std::nullopt},
             {"B", std::nullopt},
             {"\xFF\xD8\xFF", "image/jpeg"},
             {"\xFF\xD8\x00", std::nullopt},
             {"\x89PNG\r\n\x1a\n", "image/png"},
             {"GIF89a", "image/gif"},
             {"GIF", std::nullopt},
             {"BMP\x00"s, "image/bmp"},
         }) {
        EXPECT_EQ(sniff_image_mime(bytes), mime) << bytes;
    }
}

TEST(Mime, ExtensionForImageType) {
    struct Case { const char* mime; const char* ext; };
    // The whole text is compared, so the parameter in "image/png; q=1" makes the type unknown and
    // gives jpg.
    for (auto [mime, ext] : std::initializer_list<Case>{
             {"IMAGE/PNG", "png"}, {"image/jpeg", "jpg"}, {"image/svg+xml", "svg"}, {"image/webp", "webp"},
             {"image/gif", "gif"}, {"image/bmp", "bmp"}, {"", "jpg"}, {"image/png; q=1", "jpg"}}) {
        EXPECT_EQ(ext_for_image_mime(mime), ext) << mime;
    }
}

TEST(Mime, ServedTypes) {
    struct Case { const char* path; const char* type; };
    // A path without a dot is looked up whole: "js" finds JavaScript, "noext" finds nothing.
    for (auto [path, type] : std::initializer_list<Case>{
             {"OEBPS/Text/ch1.XHTML", "application/xhtml+xml"}, {"a.htm", "text/html; charset=utf-8"},
             {"s.css", "text/css; charset=utf-8"}, {"f.woff2", "font/woff2"}, {"book.pdf", "application/pdf"},
             {"book.epub", "application/octet-stream"}, {"content.opf", "application/xml"}, {"x.mp3", "audio/mpeg"},
             {"js", "text/javascript"}, {"noext", "application/octet-stream"}, {"a.c", "application/octet-stream"},
             {"a.avif", "image/avif"}, {"dir.v1/file", "application/octet-stream"}}) {
        EXPECT_EQ(mime_for_extension(path), type) << path;
    }
    EXPECT_EQ(ui_content_type("/assets/index-abc.js"), "text/javascript");
    EXPECT_EQ(ui_content_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(ui_content_type("/manifest.json"), "application/json");
    EXPECT_EQ(ui_content_type("/favicon.ico"), "image/x-icon");
    EXPECT_EQ(ui_content_type("/x.bin"), "application/octet-stream");
}
