/*
 * Checks the last step of a download, in which a finished temporary file is moved to its final
 * name in the target folder and then imported as a book. That order shapes the failures: a failed
 * move removes the temporary file and imports nothing, while a failed import leaves the moved file
 * in place. The progress object carries the final name back to the caller. Importing into the
 * default library folder also registers that folder, which is why HOME points into a temporary
 * directory.
 */
#include "net/download_file.h"

#include <gtest/gtest.h>

#include "app/data_dirs.h"
#include "core/core.h"
#include "library/scan/scan.h"
#include "support/test_support.h"
#include "util/failure.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

class DownloadFileTest : public ::testing::Test {
protected:
    test::TestCore tc;
    core::Core& core = *tc.core;
    // Has to be declared before home, which is built from it and restored before the directory
    // goes away.
    test::TempDir dir;
    // The default library folder lies below this HOME.
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    // Unset, so that a value from the machine running the tests has no say in the default folder.
    test::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};

    // A finished transfer's temporary file in the folder, as the download engine leaves it.
    fs::path temp_file(const fs::path& folder, const std::string& name, const std::string& content) {
        fs::path p = folder / ("." + name + ".dl-1.part");
        test::write_file(p, content);
        return p;
    }
    std::vector<std::string> folders() {
        return core.with_db([](core::Database& db) { return library::scan::list_folder_paths(db); });
    }
};

TEST_F(DownloadFileTest, ATakenNameGetsTheNextNumberAndTheFileIsImported) {
    fs::path folder = dir / "downloads";
    test::write_file(folder / "Saga v1.txt", "already here");
    net::DownloadProgress progress{"Saga v1.txt"};
    fs::path temp = temp_file(folder, "Saga v1.txt", "new text");
    core::Book book = net::create_download_file(core, progress, temp, folder, "Saga v1.txt");

    // The number goes before the extension and starts at 2; the title below follows the new file
    // name.
    EXPECT_EQ(progress.file_name, "Saga v1 (2).txt");
    EXPECT_EQ(book.path, (fs::canonical(folder) / "Saga v1 (2).txt").string());
    EXPECT_EQ(test::read_file(folder / "Saga v1 (2).txt"), "new text");
    EXPECT_EQ(test::read_file(folder / "Saga v1.txt"), "already here");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(book.title, "Saga v1 (2)");
    // Not the default library folder: nothing is registered.
    EXPECT_TRUE(folders().empty());
}

TEST_F(DownloadFileTest, TheDefaultLibraryFolderIsRegisteredOnce) {
    fs::path folder = app::default_library_folder();
    ASSERT_EQ(folder, dir / "home" / "Documents" / "Orvel Books");
    fs::create_directories(folder);
    std::string canonical = fs::canonical(folder).string();
    for (const char* name : {"One.epub", "Two.txt"}) {
        net::DownloadProgress progress;
        // The second round finds the folder registered and adds no further entry. An .epub that
        // holds just x is still taken as a book.
        core::Book book = net::create_download_file(core, progress, temp_file(folder, name, "x"), folder, name);
        EXPECT_EQ(progress.file_name, name);
        EXPECT_EQ(book.path, (fs::path(canonical) / name).string());
        EXPECT_EQ(folders(), std::vector<std::string>{canonical}) << name;
    }
}

TEST_F(DownloadFileTest, AFailedMoveRemovesTheTemporaryFile) {
    fs::path temp = temp_file(dir.path(), "Lost.epub", "x");
    net::DownloadProgress progress{"Lost.epub"};
    try {
        net::create_download_file(core, progress, temp, dir / "no such folder", "Lost.epub");
        // FAIL returns from the test, so the checks after the try block run just when the expected
        // Failure was caught.
        FAIL() << "the move should fail";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("(os error"), std::string::npos) << f.what();
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(progress.file_name, "Lost.epub");
    EXPECT_EQ(core.with_db([](core::Database& db) { return library::scan::count_visible_books(db); }), 0);
}

TEST_F(DownloadFileTest, AFileThatIsNoBookStaysUnderItsFinalName) {
    fs::path folder = dir / "downloads";
    net::DownloadProgress progress;
    // The file type is judged at the import, after the move and after the final name was reported.
    EXPECT_THROW(net::create_download_file(core, progress, temp_file(folder, "notes.xyz", "x"), folder, "notes.xyz"),
                 Failure);
    EXPECT_EQ(progress.file_name, "notes.xyz");
    EXPECT_TRUE(fs::exists(folder / "notes.xyz"));
}

TEST_F(DownloadFileTest, ANameWithSeparatorsStaysInTheFolder) {
    fs::path folder = dir / "downloads";
    // Joined to the folder as they stand, the first name would land beside it, at the path checked
    // below, and the second would replace it altogether, as operator/ does with an absolute right
    // side.
    for (const char* wanted : {"../escape.txt", "/tmp/abs.txt"}) {
        net::DownloadProgress progress;
        core::Book book = net::create_download_file(core, progress, temp_file(folder, "x.txt", "x"), folder, wanted);
        EXPECT_EQ(fs::path(book.path).parent_path(), fs::canonical(folder)) << wanted;
        EXPECT_EQ(progress.file_name.find('/'), std::string::npos) << wanted;
    }
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

}  // namespace
