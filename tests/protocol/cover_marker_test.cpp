#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/covers.h"
#include "core/book.h"
#include "core/core.h"
#include "formats/loader.h"
#include "protocol/cover.h"
#include "support/catalogue.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

// A comic the running build could not read keeps no cover only as long as the same reader is
// asked: a verdict written by another comic reader (an earlier build without comic reading)
// is looked at again and rewritten.
TEST(NoCoverMarker, ComicVerdictsBelongToTheReaderThatMadeThem) {
    test::TestCore tc;
    const std::string id = "00000000000000c1";
    const fs::path book = tc.dir / "c.cbz";
    test::write_file(book, "not an archive this build reads");
    test::insert_book(*tc.core, {.id = id, .path = book.string(), .kind = "comic", .format = "cbz"});
    const fs::path marker = tc.core->folders().covers / (id + ".none");

    EXPECT_FALSE(protocol::load_cover(*tc.core, id));
    ASSERT_TRUE(fs::exists(marker));
    const std::string stamp = test::read_file(marker);
    EXPECT_EQ(stamp, protocol::no_cover_stamp(core::book_by_id(*tc.core, id)));
    const std::string generation = fmt::format("comic-reader {} ", formats::comic_reader_generation());
    ASSERT_TRUE(stamp.starts_with(generation)) << stamp;

    // The same file judged by another reader generation, or by a build whose markers named
    // no reader at all: neither verdict holds.
    const std::string file_part = stamp.substr(generation.size());
    for (const std::string& old : {fmt::format("comic-reader {} {}", formats::comic_reader_generation() + 1, file_part),
                                   file_part}) {
        test::write_file(marker, old);
        EXPECT_FALSE(protocol::load_cover(*tc.core, id));
        EXPECT_EQ(test::read_file(marker), stamp) << old;
    }
}
