/*
 * Checks how the program picks its data, cache, web view and book folders from its own path and
 * the environment. A marker file beside the program selects a portable layout next to it;
 * otherwise the per-user XDG folders apply. The web view folder is shared state: the tests call
 * data_dirs_for first, then look at the environment variable and at webview_profile_folder for
 * what it left behind.
 */
#include <gtest/gtest.h>

#include "app/data_dirs.h"
#include "shell/webview_profile.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;

TEST(DataDirs, PortableMarkerFilesSelectPortableMode) {
    // `files` are created empty and `dirs` as folders, so a row can tell a marker file from a
    // folder of the same name.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        bool portable;
    };
    const Case cases[] = {
        {"portable.txt, empty", {"portable.txt"}, {}, true},
        {"portable", {"portable"}, {}, true},
        {"both markers", {"portable", "portable.txt"}, {}, true},
        {"a folder named portable", {}, {"portable"}, false},
        {"nothing", {}, {}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) test::write_file(dir / f, "");
        for (const auto& d : c.dirs) fs::create_directories(dir / d);
        // No file is created at this path. The answer depends on what lies beside it.
        auto exe = dir / "orvel-reader";
        auto layout = app::portable_dirs_for(exe);
        EXPECT_EQ(layout.has_value(), c.portable) << c.name;
        // A failed EXPECT does not stop the test, so this guard keeps an empty layout from being
        // dereferenced.
        if (layout) {
            EXPECT_EQ(layout->data, dir / "OrvelData");
            EXPECT_EQ(layout->local, dir / "OrvelData" / "cache");
            EXPECT_EQ(layout->webview, dir / "OrvelData" / "webview");
            EXPECT_EQ(app::default_library_folder_for(exe), dir / "Orvel Books");
        }
    }
    // Without a known program path there is no folder to search for markers, so portable mode is
    // off.
    EXPECT_FALSE(app::portable_dirs_for(std::nullopt));
}

TEST(DataDirs, PortableModeSetsTheWebViewProfileFolder) {
    TempDir dir;
    test::write_file(dir / "portable", "");
    // Starting without the variable means that the value read back below was set by data_dirs_for.
    ScopedEnv env("WEBVIEW2_USER_DATA_FOLDER", std::nullopt);
    auto d = app::data_dirs_for(dir / "orvel-reader");
    EXPECT_EQ(d.data, dir / "OrvelData");
    EXPECT_EQ(d.local, dir / "OrvelData" / "cache");
    EXPECT_STREQ(std::getenv("WEBVIEW2_USER_DATA_FOLDER"), (dir / "OrvelData" / "webview").c_str());
    // The desktop web view's data manager is given folders inside OrvelData.
    EXPECT_EQ(app::webview_profile_folder(), dir / "OrvelData" / "webview");
    auto web = shell::webview_folders(app::webview_profile_folder());
    // Stops here when there are no folders, since the next lines dereference the result.
    ASSERT_TRUE(web);
    EXPECT_EQ(web->data, dir / "OrvelData" / "webview");
    EXPECT_EQ(web->cache, dir / "OrvelData" / "webview" / "cache");
}

TEST(DataDirs, PerUserModeUsesXdgFoldersAndLeavesTheVariableAlone) {
    TempDir dir;
    // These three variables point into the temporary folder, so the expected paths do not depend
    // on the account that runs the test.
    ScopedEnv data("XDG_DATA_HOME", (dir / "share").string());
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    ScopedEnv home("HOME", (dir / "home").string());
    ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv wv("WEBVIEW2_USER_DATA_FOLDER", "kept");
    auto d = app::data_dirs_for(dir / "bin" / "orvel-reader");
    EXPECT_EQ(d.data, dir / "share" / "com.orvel.reader");
    EXPECT_EQ(d.local, dir / "cache" / "com.orvel.reader");
    EXPECT_STREQ(std::getenv("WEBVIEW2_USER_DATA_FOLDER"), "kept");
    // A value the environment brought along is not a profile folder of the program's choosing:
    // the web view keeps WebKit's per-user defaults.
    EXPECT_EQ(app::webview_profile_folder(), std::nullopt);
    EXPECT_FALSE(shell::webview_folders(app::webview_profile_folder()));
    EXPECT_EQ(app::default_library_folder_for(dir / "bin" / "orvel-reader"), dir / "home" / "Documents" / "Orvel Books");

    // Without XDG variables the defaults below HOME apply.
    ScopedEnv d2("XDG_DATA_HOME", std::nullopt);
    ScopedEnv c2("XDG_CACHE_HOME", std::nullopt);
    auto d3 = app::data_dirs_for(std::nullopt);
    EXPECT_EQ(d3.data, dir / "home" / ".local" / "share" / "com.orvel.reader");
    EXPECT_EQ(d3.local, dir / "home" / ".cache" / "com.orvel.reader");
}
