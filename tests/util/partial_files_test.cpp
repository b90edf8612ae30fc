#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"
#include "util/partial_files.h"

using namespace orvel;
namespace fs = std::filesystem;

// What a killed writer left registered goes at start-up; another program's partial files, and
// whatever a registration names that is not a partial file of ours, stay.
TEST(PartialFiles, StartUpRemovesWhatAKilledWriterLeft) {
    test::TempDir dir;
    const fs::path registry = dir / "data" / "partial";
    const fs::path folder = dir / "Comics";
    fs::create_directories(folder);
    const fs::path ours = folder / "Vol 1 (WebP).cbz.part";
    const fs::path finished = folder / "Vol 2.cbz.part";
    const fs::path theirs = folder / "download.cbz.part";
    const fs::path keep = folder / "Vol 3.cbz";
    for (const auto& p : {ours, finished, theirs, keep}) test::write_file(p, "x");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed while writing: no destructor runs.
        new util::PartialFileRegistration(registry, ours);
        new util::PartialFileRegistration(registry, keep);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    { util::PartialFileRegistration done(registry, finished); }  // a writer that finished
    fs::create_symlink(theirs, folder / "link.part");
    test::write_file(registry / "link.path", (folder / "link.part").string());

    util::remove_stale_partial_files(registry);
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(finished));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_TRUE(fs::is_symlink(folder / "link.part"));
    EXPECT_TRUE(fs::is_empty(registry));
    util::remove_stale_partial_files(dir / "nothing here");
}
