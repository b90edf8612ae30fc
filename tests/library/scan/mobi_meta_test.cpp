/*
 * Builds small MOBI books byte by byte and checks which title and author read_mobi_meta takes from
 * their headers. build_mobi turns a MobiShape into a whole file; one test varies the shape, one
 * overwrites single fields of a good book, and one stretches the file to a huge size. libmobi
 * reads some of the same books as a second opinion on the layout. The damaged books also go
 * through read_book_metadata, where the file name is the last resort. The patch offsets follow
 * build_mobi's layout, so the two must change together.
 */
#include "library/scan/mobi_meta.h"

#include <gtest/gtest.h>
#include <mobi.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/scan/metadata.h"
#include "support/bytes.h"
#include "support/test_support.h"
#include "util/markup.h"

namespace orvel::library::scan {
namespace {

namespace fs = std::filesystem;

using test::be32_bytes;
using test::put16;
using test::put32;

// One EXTH record without its 8-byte head, which build_mobi adds. In these tests type 503 carries
// the updated title and type 100 an author.
struct Exth {
    std::uint32_t type;
    std::string data;
};

// The defaults give a readable book without EXTH. The database name differs from the full name by
// its underscores, so a result shows which of the two it came from.
struct MobiShape {
    std::string database_name = "The_Quiet_Harbour";
    // Must be exactly eight characters: it replaces eight bytes of the database header, and
    // another length would shift every field after it.
    std::string kind = "BOOKMOBI";
    // When false, record 0 is just the 16-byte PalmDOC header, and encoding, full_name and exth
    // have no effect.
    bool mobi_header = true;
    std::uint32_t encoding = 65001;
    std::string full_name = "The Quiet Harbour";
    std::vector<Exth> exth;
};

// A book laid out as Kindle tools write it: the database header and record list, record 0 with
// the PalmDOC header, a 232-byte MOBI header, the EXTH block (padded to four bytes) and the
// full name, then one uncompressed text record and the end-of-file record.
std::string build_mobi(const MobiShape& b) {
    std::string rec0(16, '\0');
    put16(rec0, 0, 1);     // no compression
    put32(rec0, 4, 5);     // text length
    put16(rec0, 8, 1);     // one text record
    put16(rec0, 10, 4096); // record size
    if (b.mobi_header) {
        std::string mh(232, '\0');
        mh.replace(0, 4, "MOBI");
        put32(mh, 4, 232);
        put32(mh, 8, 2);  // book
        put32(mh, 12, b.encoding);
        put32(mh, 16, 0x1234);
        put32(mh, 20, 6);  // file version
        put32(mh, 92, 2);  // first image record (after the text)
        // Zero means that no EXTH block follows. The field lies at 16 + 112 = 128 in record 0,
        // where a later test clears it.
        put32(mh, 112, b.exth.empty() ? 0 : 0x50);
        rec0 += mh;
        if (!b.exth.empty()) {
            std::string block = "EXTH";
            std::string body;
            for (const auto& e : b.exth) {
                body += be32_bytes(e.type);
                // The length counts the record's own type and length fields, so the 9 bytes of
                // "Mina Park" are stored as 17.
                body += be32_bytes(static_cast<std::uint32_t>(e.data.size() + 8));
                body += e.data;
            }
            // The 12 bytes are the magic, this length and the count; padding is not counted. A
            // single record holding "Title" gives 12 + 8 + 5 = 25, and the block is then padded to
            // 28.
            block += be32_bytes(static_cast<std::uint32_t>(12 + body.size()));
            block += be32_bytes(static_cast<std::uint32_t>(b.exth.size()));
            block += body;
            while (block.size() % 4) block.push_back('\0');
            rec0 += block;
        }
        // Offset and length of the full name, counted from the start of record 0. They can be
        // filled in only after the EXTH block, which moves the name; without one it starts at 16 +
        // 232 = 248.
        put32(rec0, 84, static_cast<std::uint32_t>(rec0.size()));
        put32(rec0, 88, static_cast<std::uint32_t>(b.full_name.size()));
        rec0 += b.full_name;
        rec0.append(2, '\0');
        rec0.append(1024, '\0');  // the padding Kindle tools leave
    }
    std::vector<std::string> records{rec0, "hello", std::string("\xE9\x8E\x0D\x0A", 4)};

    std::string out(78, '\0');
    // The name field has 32 bytes, so at most 31 are used and a closing zero remains. Exactly as
    // many bytes are replaced as are put in, which keeps the header at 78.
    out.replace(0, std::min<std::size_t>(b.database_name.size(), 31), b.database_name.substr(0, 31));
    out.replace(60, 8, b.kind);
    put16(out, 76, static_cast<std::uint16_t>(records.size()));
    // Data starts after the header, 8 bytes for each list entry and a 2-byte gap: 78 + 24 + 2 =
    // 104 for three records.
    std::size_t offset = 78 + 8 * records.size() + 2;
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += be32_bytes(static_cast<std::uint32_t>(offset));
        out += be32_bytes(static_cast<std::uint32_t>(2 * i));
        offset += records[i].size();
    }
    out.append(2, '\0');
    for (const auto& r : records) out += r;
    return out;
}

// Empty when libmobi cannot load the file or finds no title. The title it returns belongs to the
// caller and is released with free, while the unique_ptr releases the book on each return path.
std::optional<std::string> libmobi_title(const fs::path& p) {
    std::unique_ptr<MOBIData, decltype(&mobi_free)> m(mobi_init(), &mobi_free);
    if (mobi_load_filename(m.get(), p.c_str()) != MOBI_SUCCESS) return std::nullopt;
    char* t = mobi_meta_get_title(m.get());
    if (!t) return std::nullopt;
    std::string s = util::collapse_whitespace(t);
    std::free(t);
    return s;
}

// The title is taken from EXTH 503, then from the full name, then from the database name. A 503
// that is present but blank ends the search with no title. The first of two authors wins, and runs
// of white space shrink to one space.
TEST(MobiMeta, TitleAndAuthorFromTheHeaders) {
    struct Case {
        const char* name;
        MobiShape shape;
        std::optional<std::string> title;
        std::optional<std::string> author;
    } cases[] = {
        {"updated title and author",
         {.exth = {{101, "Harbour Press"}, {100, "Mina  Park"}, {100, "Second Author"}, {503, " The Quiet\nHarbour: A Novel "}, {524, "en"}}},
         "The Quiet Harbour: A Novel", "Mina Park"},
        {"full name without EXTH", {}, "The Quiet Harbour", std::nullopt},
        {"full name when EXTH has no title", {.exth = {{100, "Mina Park"}}}, "The Quiet Harbour", "Mina Park"},
        {"Korean UTF-8", {.full_name = "조용한 항구", .exth = {{503, "조용한 항구"}, {100, "박미나"}}}, "조용한 항구", "박미나"},
        {"Windows-1252", {.encoding = 1252, .full_name = "Caf\xE9", .exth = {{100, "Ren\xE9 Dupr\xE9"}}}, "Café", "René Dupré"},
        {"blank updated title", {.exth = {{503, "   "}}}, std::nullopt, std::nullopt},
        {"database name of a PalmDOC book", {.kind = "TEXtREAd", .mobi_header = false}, "The_Quiet_Harbour", std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::path p = dir / "book.mobi";
        test::write_file(p, build_mobi(c.shape));
        auto m = read_mobi_meta(p);
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->title, c.title) << c.name;
        EXPECT_EQ(m->author, c.author) << c.name;
        // The books are shaped as libmobi expects them.
        if (c.shape.encoding == 65001 && c.shape.mobi_header && c.title) {
            // Compared only for UTF-8 books with a MOBI header and an expected title, which leaves
            // out the Windows-1252, blank-title and PalmDOC rows.
            EXPECT_EQ(libmobi_title(p), c.title) << c.name;
        }
    }
}

TEST(MobiMeta, BrokenAndHostileHeadersFailCleanly) {
    MobiShape good{.exth = {{503, "Title"}, {100, "Author"}}};
    const std::string book = build_mobi(good);
    // Record 0 starts at 104 and the EXTH block at 104 + 248 = 352. Within the block, +4 is its
    // length, +8 the record count, +12 the first record's type and +16 that record's length.
    const std::size_t rec0 = 78 + 8 * 3 + 2;
    const std::size_t exth = rec0 + 16 + 232;
    struct Case {
        const char* name;
        std::string bytes;
        // False means that read_mobi_meta returns nothing at all; true with another title means
        // that it fell back to a weaker source.
        bool readable;
        std::optional<std::string> title;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", "", false, {}});
    cases.push_back({"cut inside the database header", book.substr(0, 60), false, {}});
    cases.push_back({"cut inside record 0", book.substr(0, rec0 + 100), false, {}});
    cases.push_back({"not a book database", [&] { auto b = book; b.replace(60, 8, "DATAxxxx"); return b; }(), false, {}});
    cases.push_back({"no records", [&] { auto b = book; put16(b, 76, 0); return b; }(), false, {}});
    cases.push_back({"record 0 past the end", [&] { auto b = book; put32(b, 78, 0x7FFFFFF0); return b; }(), false, {}});
    // Byte 86 is 78 + 8, the offset of record 1. The value 10 lies before record 0 at 104, so
    // record 0 would have a negative length.
    cases.push_back({"record 1 before record 0", [&] { auto b = book; put32(b, 86, 10); return b; }(), false, {}});
    // A list that long would take 524,280 bytes, far more than the file has, but the first entries
    // are intact and the title is still found.
    cases.push_back({"65535 records declared", [&] { auto b = book; put16(b, 76, 0xFFFF); return b; }(), true, "Title"});
    // The first record is the 503 title, so its impossible length costs the title and the full
    // name takes over.
    cases.push_back({"EXTH record longer than the block", [&] {
                         auto b = book;
                         put32(b, exth + 12 + 4, 0xFFFFFFF0);
                         return b;
                     }(), true, "The Quiet Harbour"});
    cases.push_back({"EXTH count and length huge", [&] {
                         auto b = book;
                         put32(b, exth + 4, 0xFFFFFFFF);
                         put32(b, exth + 8, 0xFFFFFFFF);
                         return b;
                     }(), true, "Title"});
    // A length of 0 is less than the record's own 8-byte head and would keep a reader on the same
    // spot for ever, so reading the block must stop here.
    cases.push_back({"EXTH record of length 0", [&] {
                         auto b = book;
                         put32(b, exth + 12 + 4, 0);
                         return b;
                     }(), true, "The Quiet Harbour"});
    // The EXTH block is found through this header length, so a false one hides it and leaves the
    // full name.
    cases.push_back({"MOBI header longer than record 0", [&] {
                         auto b = book;
                         put32(b, rec0 + 20, 0xFFFFFF00);
                         return b;
                     }(), true, "The Quiet Harbour"});
    // Offset plus length no longer fits in 32 bits, so a bounds check done in that width would
    // wrap around. With the EXTH flags cleared as well, only the database name is left.
    cases.push_back({"full name far outside", [&] {
                         auto b = book;
                         put32(b, rec0 + 84, 0xFFFFFFF0);
                         put32(b, rec0 + 88, 0xFFFFFFF0);
                         put32(b, rec0 + 128, 0);  // and no EXTH
                         return b;
                     }(), true, "The_Quiet_Harbour"});
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::path p = dir / "My Book v2.mobi";
        test::write_file(p, c.bytes);
        auto m = read_mobi_meta(p);
        EXPECT_EQ(m.has_value(), c.readable) << c.name;
        if (m && c.readable) {
            EXPECT_EQ(m->title, c.title) << c.name;
        }
        // The scan still catalogues every one of them, from the name when nothing else is usable.
        core::ScannedFile f{p, "mobi", "text", c.bytes.size(), 0, false};
        auto meta = read_book_metadata(f, std::nullopt);
        ASSERT_TRUE(meta) << c.name;
        EXPECT_EQ(meta->title, c.title.value_or("My Book v2")) << c.name;
    }
}

// A book far larger than any whole read would allow still gives its metadata: only the headers
// are read.
TEST(MobiMeta, LargeBookReadsOnlyItsHeaders) {
    test::TempDir dir;
    fs::path p = dir / "big.azw3";
    test::write_file(p, build_mobi({.exth = {{503, "Big Book"}, {100, "Author"}}}));
    ASSERT_EQ(::truncate(p.c_str(), 1ll << 30), 0);  // sparse: the last record grows to 1 GiB
    auto m = read_mobi_meta(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "Big Book");
    EXPECT_EQ(m->author, "Author");
}

}  // namespace
}  // namespace orvel::library::scan
