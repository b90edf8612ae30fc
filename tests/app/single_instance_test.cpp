#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/shell_hooks.h"
#include "app/single_instance.h"
#include "core/schema.h"
#include "test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

// The test process is the running instance; the built program is launched a second time.
TEST(SingleInstance, ASecondLaunchHandsItsPathsToTheRunningInstance) {
    if (test::program_path().empty()) GTEST_SKIP() << "ORVEL_READER_EXE is not set";
    test::TempDir dir;
    fs::path run = dir / "run", xdg = dir / "xdg", cache = dir / "cache";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    core::Folders folders{xdg / "com.orvel.reader", cache / "com.orvel.reader", cache / "c", cache / "e"};
    fs::create_directories(folders.data);
    core::Core core(folders, core::open_library_db(":memory:"));

    std::mutex mu;
    std::vector<std::string> events;
    int forwarded = 0;
    int sink = app::add_event_sink([&](const std::string& name, const std::string& payload) {
        std::lock_guard lock(mu);
        if (name == "app://open-files") events.push_back(payload);
    });
    app::ShellHooks saved = app::shell_hooks();
    app::update_shell_hooks([&](app::ShellHooks& h) {
        h.bring_main_window_forward = [&] {
            std::lock_guard lock(mu);
            ++forwarded;
        };
    });

    {
        test::ScopedEnv env("XDG_RUNTIME_DIR", run.string());
        ASSERT_FALSE(app::hand_over_to_running_instance(core));  // this process runs first
    }

    fs::create_directories(dir / "books");
    test::write_file(dir / "Novel.EPUB", "x");
    test::write_file(dir / ".epub", "x");
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + run.string(), "XDG_DATA_HOME=" + xdg.string(),
                                       "XDG_CACHE_HOME=" + cache.string(), "HOME=" + dir.path().string(),
                                       "DISPLAY=", "WAYLAND_DISPLAY="};
    auto r = test::run_program({"--flag", (dir / "missing.epub").string(), (dir / "books").string(),
                                (dir / "Novel.EPUB").string(), (dir / ".epub").string()},
                               env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto bare = test::run_program({}, env);
    EXPECT_EQ(bare.exit_code, 0) << bare.err;

    app::remove_event_sink(sink);
    app::update_shell_hooks([&](app::ShellHooks& h) { h = saved; });
    std::lock_guard lock(mu);
    EXPECT_EQ(forwarded, 2);
    ASSERT_EQ(events.size(), 1u);  // the launch without paths brings the window forward only
    EXPECT_EQ(nlohmann::json::parse(events[0]),
              (nlohmann::json{(dir / "books").string(), (dir / "Novel.EPUB").string()}));
}

TEST(SingleInstance, DataFoldersHaveTheirOwnKeys) {
    EXPECT_EQ(app::single_instance_key("/a"), app::single_instance_key("/a"));
    EXPECT_NE(app::single_instance_key("/a"), app::single_instance_key("/b"));
    EXPECT_EQ(app::single_instance_key("/a").size(), 16u);
}
