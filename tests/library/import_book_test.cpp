/*
 * Tests importing a single path as a book and choosing the download folder. Imports run against
 * real files in a temporary directory, and the returned book is compared with the stored row,
 * mainly for its identity, its owning library folder and its trash or hidden state. Refusals
 * arrive as thrown Failure exceptions, whose text separates an unsupported file from a missing
 * one.
 */
#include "library/import_book.h"

#include <gtest/gtest.h>

#include "app/data_dirs.h"
#include "core/settings.h"
#include "library/scan/scan.h"
#include "support/catalogue.h"
#include "support/test_support.h"

namespace orvel::library {
namespace {

namespace fs = std::filesystem;
using test::book_rows;

class ImportTest : public ::testing::Test {
protected:
    test::TestCore tc;
    core::Core& core = *tc.core;
    test::TempDir dir;
    void add_folder(const fs::path& p) {
        // This registers the folder without going through scan::add_library_folder, so the books
        // in the test come from the explicit imports.
        core.with_db([&](core::Database& db) { scan::register_library_folder(db, p.string()); });
    }
};

TEST_F(ImportTest, SamePathTwiceIsOneBookAndOutsideFilesHaveNoFolder) {
    test::write_file(dir / "Book v2.txt", "x");
    core::Book a = import_book_file(core, (dir / "Book v2.txt").string());
    // The extra "." is removed before the lookup, so both spellings lead to one row with one id.
    core::Book b = import_book_file(core, (dir / "." / "Book v2.txt").string());
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(b.path, (dir / "Book v2.txt").string());
    EXPECT_EQ(b.title, "Book v2");
    EXPECT_EQ(b.series, "Book");
    auto rows = book_rows(core);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second.folder, "");

    // Found later by a folder scan, it gets that folder.
    scan::add_library_folder(core, dir.path().string());
    EXPECT_EQ(book_rows(core).begin()->second.folder, dir.path().string());
}

TEST_F(ImportTest, NestedFoldersGiveTheInnerOneAndAFolderIsNotItsOwn) {
    fs::path outer = dir / "lib", inner = outer / "comics";
    for (auto n : {"1.png", "2.png", "3.png"}) test::write_file(inner / "Pages" / n, "x");
    // The inner folder holds three pictures of its own, so it can be imported as a book while also
    // being a library folder.
    for (auto n : {"1.png", "2.png", "3.png"}) test::write_file(inner / n, "x");
    add_folder(outer);
    add_folder(inner);
    core::Book pages = import_book_file(core, (inner / "Pages").string());
    EXPECT_EQ(pages.format, "folder");
    EXPECT_EQ(pages.kind, "comic");
    EXPECT_EQ(pages.title, "Pages");
    core::Book self = import_book_file(core, inner.string());
    auto rows = book_rows(core);
    // Both folders contain Pages and the deeper one wins. The inner folder itself, imported as a
    // book, belongs to the outer one because a book cannot lie inside itself.
    EXPECT_EQ(rows[(inner / "Pages").string()].folder, inner.string());
    EXPECT_EQ(rows[self.path].folder, outer.string());
}

TEST_F(ImportTest, TrashedAndHiddenBooksComeBackWithTheirState) {
    test::write_file(dir / "a.epub", "x");
    test::write_file(dir / "b.epub", "x");
    core::Book a = import_book_file(core, (dir / "a.epub").string());
    core::Book b = import_book_file(core, (dir / "b.epub").string());
    test::exec(core, "UPDATE books SET deleted_at = 9, progress = 0.4 WHERE id = '" + a.id + "'");
    test::exec(core, "UPDATE books SET hidden = 1 WHERE id = '" + b.id + "'");
    // Importing again restores the trashed book with its reading progress of 0.4 rather than
    // starting it afresh.
    EXPECT_EQ(import_book_file(core, (dir / "a.epub").string()).progress, 0.4);
    import_book_file(core, (dir / "b.epub").string());
    EXPECT_EQ(test::count(core, "SELECT COUNT(*) FROM books WHERE hidden = 0 AND deleted_at IS NULL"), 2);
}

TEST_F(ImportTest, WhatIsNotABookIsRefused) {
    // Two pictures are too few for a picture folder, where three were enough above, and an epub
    // among three pictures rules a folder out as well.
    for (auto n : {"1.png", "2.png"}) test::write_file(dir / "two" / n, "x");
    for (auto n : {"1.png", "2.png", "3.png", "x.epub"}) test::write_file(dir / "mixed" / n, "x");
    test::write_file(dir / "song.mp3", "x");
    test::write_file(dir / "empty.zip", "x");
    for (auto p : {"two", "mixed", "song.mp3", "empty.zip"}) {
        try {
            import_book_file(core, (dir / p).string());
            // Reached when the import did not throw, which is the failure this loop looks for.
            ADD_FAILURE() << p;
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()), "unsupported file") << p;
        }
    }
    try {
        import_book_file(core, (dir / "missing.epub").string());
        ADD_FAILURE();
    } catch (const Failure& e) {
        // Error 2 is the system's "no such file", so a missing path keeps its own message instead
        // of "unsupported file".
        EXPECT_NE(std::string(e.what()).find("(os error 2)"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(book_rows(core).empty());
}

TEST_F(ImportTest, DownloadDirFromTheInterfaceSettingsOrTheDefault) {
    // An empty want stands for the default folder. The cases share one core and run in order, so
    // the one without a setting must come first. A path is used with its surrounding spaces, but a
    // blank one, a wrong type or broken JSON falls back to the default.
    struct Case {
        std::optional<std::string> ui;
        std::string want;
    } cases[] = {
        {std::nullopt, ""},
        {R"({"downloadDir": " /x/y "})", " /x/y "},
        {R"({"downloadDir": "   "})", ""},
        {R"({"downloadDir": 5})", ""},
        {R"([1])", ""},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        if (c.ui) core.with_db([&](core::Database& db) { core::set_setting(db, "ui", *c.ui); });
        fs::path want = c.want.empty() ? app::default_library_folder() : fs::path(c.want);
        EXPECT_EQ(download_dir(core), want) << c.ui.value_or("(none)");
    }
}

}  // namespace
}  // namespace orvel::library
