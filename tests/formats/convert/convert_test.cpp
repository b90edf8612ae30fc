/*
 * Checks how a source file is turned into book content by its format word, and how pictures beside
 * a saved page are pulled into the book. Conversion tests write a file into a temporary directory,
 * call convert_document and look at the error text or the chapters. Picture tests pass
 * embed_local_images some HTML, the page's folder and an image list, then check both the returned
 * HTML and the list. That list belongs to the caller and carries the numbering from one call to
 * the next.
 */
#include "formats/convert/convert.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/test_support.h"

namespace orvel::formats {
namespace {

namespace fs = std::filesystem;

TEST(Convert, DispatchesOnTheExactFormatWord) {
    test::TempDir dir;
    test::write_file(dir / "a.md", "");
    // The file exists, so the refusal comes from the format word alone. "MD" is refused while "md"
    // works below: case counts.
    for (const char* format : {"txt", "epub", "MD", ""}) {
        auto r = convert_document(dir / "a.md", format);
        ASSERT_FALSE(r) << format;
        EXPECT_EQ(r.error(), std::string("unsupported file: ") + format);
    }
    // An empty document still gives one chapter.
    auto md = convert_document(dir / "a.md", "md");
    ASSERT_TRUE(md) << md.error();
    ASSERT_EQ(md->chapters.size(), 1u);
    test::write_file(dir / "b.html", "<html><body></body></html>");
    auto html = convert_document(dir / "b.html", "html");
    ASSERT_TRUE(html) << html.error();
    ASSERT_EQ(html->chapters.size(), 1u);

    auto missing = convert_document(dir / "gone.md", "md");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(Convert, SanitizesResourceIds) {
    // One underscore stands for each replaced character, not each byte: the seven Cyrillic letters
    // are 14 bytes of UTF-8, yet with the space they give eight underscores. A leading dot is kept
    // and gets an x in front.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"cover.jpg", "cover.jpg"},
        {"Картина 1", "________1"},
        {".hidden", "x.hidden"},
        {"", "x"},
        {"a b/c_d", "a_b_c_d"},
        {"..x", "x..x"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_resource_id(c.in), c.out) << c.in;
}

// A book folder with pictures, a sub-folder, a secret outside it and links that lead out.
struct ImageFolder {
    // Members are built in the order they are declared, so dir must come before book, and the
    // constructor body can then use them all.
    test::TempDir dir;
    fs::path book = dir / "book";
    std::string png = test::make_picture(3, 3, 3, ".png");
    std::string jpg = test::make_picture(2, 2, 3, ".jpg");
    ImageFolder() {
        fs::create_directories(book / "pics");
        fs::create_directories(book / "page_files");
        test::write_file(book / "pics" / "a.png", png);
        test::write_file(book / "page_files" / "copy.png", png);
        test::write_file(book / "my pic.jpg", jpg);
        test::write_file(book / "plain.webp", "not an image");
        test::write_file(book / "plain.xyz", "not an image either");
        test::write_file(dir / "secret.png", png + "outside");
        // Both links look like paths inside book when only their text is read, so the refusal
        // needs the path resolved through links first. up/secret.png even gets out without a "..".
        fs::create_symlink(dir / "secret.png", book / "link.png");
        fs::create_directory_symlink(dir.path(), book / "up");
    }
};

TEST(Convert, EmbedsOnlyLocalImagesInsideTheFolder) {
    ImageFolder f;
    // Only the src value changes: the query and fragment are cut and %20 is decoded for the
    // lookup, while the tag's own case, spacing and other attributes stay. %2e%2e is refused like
    // "..", so the folder check has to see the decoded path. A file ending in .xyz is still
    // embedded, under .jpg.
    struct Case {
        std::string html;
        std::string expected;  // "" = unchanged
    } cases[] = {
        {"<img src='pics/a.png?v=2#x'>", "<img src=\"img/i0001.png\">"},
        {"<IMG alt=\"x\" SRC = \"my%20pic.jpg\"/>", "<IMG alt=\"x\" SRC = \"img/i0001.jpg\"/>"},
        {"<img src=\"./pics/../pics/a.png\">", "<img src=\"img/i0001.png\">"},
        {"<img src=\"plain.webp\">", "<img src=\"img/i0001.webp\">"},
        {"<img src=\"plain.xyz\">", "<img src=\"img/i0001.jpg\">"},
        {"<img src=\"http://example.com/a.png\">", ""},
        {"<img src=\"data:image/png;base64,AAAA\">", ""},
        {"<img src=\"/etc/passwd\">", ""},
        {"<img src=\"\\\\server\\a.png\">", ""},
        {"<img src=\"../secret.png\">", ""},
        {"<img src=\"../../../../../../etc/passwd\">", ""},
        {"<img src=\"%2e%2e/secret.png\">", ""},
        {"<img src=\"link.png\">", ""},
        {"<img src=\"up/secret.png\">", ""},
        {"<img src=\"pics\">", ""},
        {"<img src=\"missing.png\">", ""},
    };
    for (const auto& c : cases) {
        std::vector<EpubImage> images;
        std::string out = embed_local_images(c.html, f.book, images);
        EXPECT_EQ(out, c.expected.empty() ? c.html : c.expected) << c.html;
        EXPECT_EQ(images.size(), c.expected.empty() ? 0u : 1u) << c.html;
    }
    std::vector<EpubImage> images;
    embed_local_images("<img src=\"pics/a.png\">", f.book, images);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].name, "i0001.png");
    EXPECT_EQ(images[0].media_type, "image/png");
    EXPECT_EQ(images[0].data, f.png);
}

TEST(Convert, ReusesIdenticalImagesAndNumbersAcrossChapters) {
    ImageFolder f;
    std::vector<EpubImage> images;
    std::string one = embed_local_images("<p><img src=\"pics/a.png\"> <img src=\"my%20pic.jpg\"></p>", f.book, images);
    EXPECT_EQ(one, "<p><img src=\"img/i0001.png\"> <img src=\"img/i0002.jpg\"></p>");
    // The same bytes under another name lend the first name; a new picture continues the count.
    test::write_file(f.book / "third.gif", "GIF89a....");
    std::string two = embed_local_images("<img src=\"page_files/copy.png\"><img src='third.gif'>", f.book, images);
    EXPECT_EQ(two, "<img src=\"img/i0001.png\"><img src=\"img/i0003.gif\">");
    EXPECT_EQ(images.size(), 3u);
}

TEST(Convert, RefusesImagesPastTheSizeLimit) {
    test::TempDir dir;
    for (std::uint64_t size : {MAX_LOCAL_IMAGE_BYTES, MAX_LOCAL_IMAGE_BYTES + 1}) {
        const fs::path p = dir / "big.png";
        fs::remove(p);
        test::write_file(p, "");
        // truncate lengthens the empty file without writing its bytes, so on a file system with
        // sparse files even a file at the limit takes little space.
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
        std::vector<EpubImage> images;
        embed_local_images("<img src=\"big.png\">", dir.path(), images);
        // The limit itself is still allowed; one byte more is not, and the picture is left out of
        // the list.
        EXPECT_EQ(images.size(), size == MAX_LOCAL_IMAGE_BYTES ? 1u : 0u) << size;
    }
}

TEST(Convert, RefusesSourcesPastTheSizeLimit) {
    test::TempDir dir;
    const fs::path p = dir / "huge.md";
    test::write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(MAX_SOURCE_DOCUMENT_BYTES + 1)), 0);  // sparse
    for (const char* format : {"md", "html"}) {
        auto r = convert_document(p, format);
        ASSERT_FALSE(r) << format;
        EXPECT_EQ(r.error(), "file too large: " + p.string());
    }
    // A directory can carry the right ending too; the call must report failure, whose wording is
    // left open.
    fs::create_directory(dir / "folder.md");
    EXPECT_FALSE(convert_document(dir / "folder.md", "md"));
}

}  // namespace
}  // namespace orvel::formats
