/*
 * Builds small directory trees in a temporary folder and checks which books, image folders and
 * errors walk_library_folder returns for them. The walks read the real disk, except that one test
 * passes its own lister to make a single folder fail. The last tests pin the bounds of
 * metadata_workers and the choice owning_folder makes between nested folders.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "library/scan/scan.h"
#include "support/test_support.h"

namespace orvel::library::scan {
namespace {

namespace fs = std::filesystem;

// Sorting makes the comparison independent of walk order. The order is by byte, so "Comic" comes
// before "a.epub".
std::vector<std::string> names(const WalkResult& r, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(f.path.lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WalkLibraryFolder, FindsBooksAndImageFoldersSkippingHiddenNamesAndLinks) {
    test::TempDir dir;
    fs::path lib = dir / "lib";
    test::write_file(lib / "a.epub", "x");
    test::write_file(lib / ".b.epub", "x");
    test::write_file(lib / "notes.doc", "x");
    test::write_file(lib / ".git" / "c.epub", "x");
    test::write_file(lib / "sub" / "deep" / "d.txt", "x");
    for (auto n : {"1.png", "2.png", "3.jpg"}) test::write_file(lib / "Comic" / n, "x");
    // A real book behind the directory link: following linked-dir would add it to the result.
    test::write_file(dir / "outside" / "e.epub", "x");
    fs::create_symlink(lib / "a.epub", lib / "link.epub");
    fs::create_directory_symlink(dir / "outside", lib / "linked-dir");

    WalkResult r = walk_library_folder(lib);
    EXPECT_EQ(names(r, lib), (std::vector<std::string>{"Comic", "a.epub", "sub/deep/d.txt"}));
    EXPECT_TRUE(r.unreadable.empty());
    for (const auto& f : r.files)
        if (f.path.filename() == "Comic") {
            EXPECT_EQ(f.format, "folder");
        }
}

TEST(WalkLibraryFolder, TheFolderItselfMayBeAComicAndMayBeHidden) {
    test::TempDir dir;
    // The hidden-name rule applies below the starting folder, not to that folder's own name.
    fs::path lib = dir / ".Hidden Comic";
    for (auto n : {"1.png", "2.png", "3.png"}) test::write_file(lib / n, "x");
    WalkResult r = walk_library_folder(lib);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].path, lib);
}

TEST(WalkLibraryFolder, UnreadableFoldersAreReportedAndNestedLibraryFoldersSkipped) {
    test::TempDir dir;
    fs::path lib = dir / "lib";
    test::write_file(lib / "a.epub", "x");
    test::write_file(lib / "locked" / "b.epub", "x");
    test::write_file(lib / "Inner" / "c.epub", "x");
    // Fails for "locked" only and passes other folders to the real list_dir, so the error does not
    // depend on the permissions of the user running the test.
    ListDir lister = [&](const fs::path& d, std::vector<DirEntry>& out) -> std::error_code {
        if (d == lib / "locked") return std::make_error_code(std::errc::permission_denied);
        return list_dir(d, out);
    };
    WalkResult r = walk_library_folder(lib, lister, {(lib / "Inner").string()});
    EXPECT_EQ(names(r, lib), (std::vector<std::string>{"a.epub"}));
    EXPECT_EQ(r.unreadable, (std::vector<std::string>{(lib / "locked").string()}));
}

TEST(MetadataWorkers, AtMostEightAndNeverMoreThanFiles) {
    EXPECT_EQ(metadata_workers(1), 1u);
    EXPECT_LE(metadata_workers(1000), 8u);
    EXPECT_GE(metadata_workers(1000), 1u);
    // No files means no workers, so the lower bound of one holds only when there is work.
    EXPECT_EQ(metadata_workers(0), 0u);
}

TEST(OwningFolder, LongestContainingFolderThatIsNotThePathItself) {
    std::vector<std::string> folders{"/b", "/b/c", "/B/C", "/x"};
    EXPECT_EQ(owning_folder(folders, "/b/c/d.epub"), "/b/c");  // letter case matters
    EXPECT_EQ(owning_folder(folders, "/B/C/d.epub"), "/B/C");
    EXPECT_EQ(owning_folder(folders, "/b/e.epub"), "/b");
    EXPECT_EQ(owning_folder(folders, "/b/c"), "/b");
    EXPECT_EQ(owning_folder(folders, "/y/z.epub"), "");
}

}  // namespace
}  // namespace orvel::library::scan
