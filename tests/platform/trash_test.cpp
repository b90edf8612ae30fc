/*
 * Checks moving files to the trash: into a given home trash on the same device, into a trash at
 * the top of the mount on another one, and the choice of that top folder. The first two tests call
 * move_to_trash, which gives back an error text or nothing, and then read the files and info
 * folders it filled. The cross-device test works in the real /dev/shm and has to clear away its
 * own entry.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/trash.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

// Gives 0 when stat fails, so two paths that both cannot be read count as one device.
dev_t device_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

TEST(DesktopTrash, SameDeviceGoesToTheHomeTrashWithoutReplacing) {
    test::TempDir dir;
    const auto home = dir / "Trash";
    // Each move takes the file away, so the same name can be written again; the contents 0, 1 and
    // 2 tell which move got which name.
    for (int i = 0; i < 3; ++i) {
        test::write_file(dir / "my book.epub", std::to_string(i));
        ASSERT_EQ(platform::move_to_trash(dir / "my book.epub", home), std::nullopt);
    }
    EXPECT_EQ(test::read_file(home / "files" / "my book.epub"), "0");
    EXPECT_EQ(test::read_file(home / "files" / "my book.2.epub"), "1");
    EXPECT_EQ(test::read_file(home / "files" / "my book.3.epub"), "2");
    const std::string info = test::read_file(home / "info" / "my book.2.epub.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u);
    EXPECT_NE(info.find("my%20book.epub\nDeletionDate="), std::string::npos);
    // The header line with its newline is 13 characters, so the path starts right after it.
    EXPECT_EQ(info.find("Path=/"), 13u) << "absolute path in the home trash";
    struct stat st{};
    ASSERT_EQ(::stat((home / "files").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A missing item fails and leaves no trashinfo behind.
    EXPECT_NE(platform::move_to_trash(dir / "none.epub", home)->find("(os error 2)"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "info" / "none.epub.trashinfo"));
}

TEST(DesktopTrash, OtherDeviceGoesToItsTopdirTrash) {
    test::TempDir home_dir;
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm) || device_of(shm) == device_of(home_dir.path()) || ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no writable folder on another device";
    const test::TempDir on_shm(shm);
    const fs::path folder = on_shm.path();
    test::write_file(folder / "b.epub", "b");
    const fs::path own = shm / (".Trash-" + std::to_string(::getuid()));
    // Noted before the move, so that the clean-up removes the whole folder only when it was not
    // there before.
    const bool had_own = fs::exists(own);
    const auto err = platform::move_to_trash(folder / "b.epub", home_dir / "Trash");
    const std::string name = "b.epub";
    bool found = false;
    std::string info;
    if (!err) {
        // An earlier b.epub may hold the plain name, so numbered ones are tried too; the temporary
        // folder's name in the info tells this test's entry.
        for (int n = 1; n < 100 && !found; ++n) {
            const std::string base = n == 1 ? name : "b." + std::to_string(n) + ".epub";
            const auto f = own / "info" / (base + ".trashinfo");
            if (fs::exists(f) && test::read_file(f).find(folder.filename().string()) != std::string::npos) {
                found = true;
                info = test::read_file(f);
                fs::remove(f);
                fs::remove(own / "files" / base);
            }
        }
    }
    // Cleaning comes before the asserts, since a failed ASSERT leaves the test at once.
    if (!had_own) fs::remove_all(own);
    ASSERT_EQ(err, std::nullopt);
    ASSERT_TRUE(found);
    // Paths in a topdir trash are relative to the mount point.
    EXPECT_NE(info.find("Path=" + folder.filename().string() + "/b.epub\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_dir / "Trash" / "files" / "b.epub"));
}

TEST(DesktopTrash, TopdirTrashChecks) {
    const auto uid = ::getuid();
    const std::string u = std::to_string(uid);
    struct Case { const char* name; int trash_mode; bool link; std::string want; };
    const Case cases[] = {
        {"sticky shared trash", 01777, false, ".Trash/" + u},
        {"shared trash without the sticky bit", 0777, false, ".Trash-" + u},
        {"shared trash as a link", 01777, true, ".Trash-" + u},
        {"no shared trash", -1, false, ".Trash-" + u},
    };
    for (const auto& c : cases) {
        test::TempDir top;
        if (c.trash_mode >= 0) {
            const fs::path real = c.link ? top / "elsewhere" : top / ".Trash";
            // The exact mode needs the chmod, because folders are created subject to the umask.
            fs::create_directories(real);
            ::chmod(real.c_str(), static_cast<mode_t>(c.trash_mode));
            // The target is sticky too, so only being a link rules it out.
            if (c.link) fs::create_directory_symlink(real, top / ".Trash");
        }
        const auto got = platform::topdir_trash_folder(top.path(), uid);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->lexically_relative(top.path()).string(), c.want) << c.name;
        EXPECT_TRUE(fs::is_directory(*got / "files") && fs::is_directory(*got / "info")) << c.name;
    }
}
