/*
 * Checks which launch arguments are taken as paths to open, and how the program ends when its data
 * folder cannot be created. The first test calls the filter directly on files in a temporary
 * folder; the second runs the built program with its own environment and inspects exit code and
 * error output.
 */
#include <gtest/gtest.h>

#include "app/startup.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;
using orvel::test::TempDir;

TEST(LaunchPaths, OnlyFoldersAndFilesOfKnownFormatsAreAccepted) {
    TempDir dir;
    fs::create_directories(dir / "books");
    test::write_file(dir / "Novel.EPUB", "x");
    test::write_file(dir / "notes.xyz", "x");
    test::write_file(dir / ".epub", "x");
    // Novel.EPUB shows that the extension is matched without regard to case, while .epub is a bare
    // name with no extension. Accepted paths keep their argument order.
    std::vector<std::string> args{"--flag", (dir / "books").string(), (dir / "Novel.EPUB").string(),
                                  (dir / "notes.xyz").string(), (dir / "missing.epub").string(),
                                  (dir / ".epub").string()};
    EXPECT_EQ(app::launch_paths_from_args(args),
              (std::vector<std::string>{(dir / "books").string(), (dir / "Novel.EPUB").string()}));
    EXPECT_TRUE(app::launch_paths_from_args({""}).empty());
}

TEST(Startup, UnwritableDataFolderIsFatalWithTheTranslatedMessage) {
    if (test::program_path().empty()) GTEST_SKIP() << "ORVEL_READER_EXE is not set";
    TempDir dir;
    // A regular file where a parent folder must be: no user, root included, can create it.
    test::write_file(dir / "blocked", "");
    auto r = test::run_program({"--serve", "127.0.0.1:0"},
                               {"XDG_DATA_HOME=" + (dir / "blocked").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                "HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Orvel Reader를 시작하지 못했습니다."), std::string::npos) << r.err;
    // The underlying cause follows the translated message after an empty line.
    EXPECT_NE(r.err.find("\n\nfailed to create"), std::string::npos) << r.err;
}
