#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/data_dirs.h"
#include "app/events.h"
#include "app/i18n.h"
#include "app/shell_hooks.h"
#include "app/single_instance.h"
#include "core/schema.h"
#include "platform/single_instance.h"
#include "support/test_support.h"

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
        ASSERT_EQ(app::hand_over_to_running_instance(core), std::nullopt);  // this process runs first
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

namespace {

// Holds an instance lock the way a running instance does, from a descriptor of its own.
struct HeldLock {
    int fd = -1;
    explicit HeldLock(const fs::path& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A socket at `path` that accepts launches and drops them without an answer.
struct MuteListener {
    int fd = -1;
    std::thread thread;
    explicit MuteListener(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        thread = std::thread([l = fd] {
            for (;;) {
                int c = ::accept(l, nullptr, nullptr);
                if (c < 0) return;
                ::close(c);
            }
        });
    }
    ~MuteListener() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

}  // namespace

// The lock is held but the hand-over fails: the later launch neither hands over nor becomes a
// second instance; once the running one ends, the lock is taken over.
TEST(SingleInstance, AFailingHandOverNeverGivesASecondInstance) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    fs::path folder = dir / "instance";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    platform::LaunchRequest mine{{"orvel-reader", "/x/book.epub"}, "/"};
    int handled = 0;
    auto handler = [&](platform::LaunchRequest) { ++handled; };

    HeldLock held(folder / "k.lock");
    {
        // Nobody listens. (That it retries for its whole patience first is measured in
        // bench/waits.cpp; the last case below shows that it retries.)
        EXPECT_EQ(platform::claim_single_instance(folder, "k", mine, handler, 300ms), platform::InstanceRole::Unreachable);
    }
    {
        // The socket takes the connection and drops it without an acknowledgement.
        MuteListener mute(folder / "k.sock");
        EXPECT_EQ(platform::claim_single_instance(folder, "k", mine, handler, 300ms), platform::InstanceRole::Unreachable);
    }
    {
        // The running instance ends while the later launch retries: it becomes the instance.
        std::thread ender([&] {
            std::this_thread::sleep_for(200ms);
            held.release();
        });
        EXPECT_EQ(platform::claim_single_instance(folder, "k", mine, handler, 3s), platform::InstanceRole::Primary);
        ender.join();
    }
    EXPECT_EQ(handled, 0);
}

// The program launched beside an instance that holds the lock and does not answer ends with a
// message instead of running.
TEST(SingleInstance, ASecondLaunchWithAFailingHandOverEndsWithAMessage) {
    if (test::program_path().empty()) GTEST_SKIP() << "ORVEL_READER_EXE is not set";
    test::TempDir dir;
    fs::path run = dir / "run", xdg = dir / "xdg", cache = dir / "cache";
    fs::path folder = run / (std::string(".") + app::k_app_identifier);
    fs::create_directories(folder);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const std::string key = app::single_instance_key((xdg / app::k_app_identifier).string());
    HeldLock held(folder / (key + ".lock"));

    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + run.string(), "XDG_DATA_HOME=" + xdg.string(),
                                       "XDG_CACHE_HOME=" + cache.string(), "HOME=" + dir.path().string(),
                                       "DISPLAY=", "WAYLAND_DISPLAY="};
    auto r = test::run_program({}, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(app::translate("app.alreadyRunning")), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No display"), std::string::npos) << r.err;  // it did not go on to start
}
