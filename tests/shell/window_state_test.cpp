/*
 * Checks that a window's size, position and maximized flag survive a save and load through a JSON
 * file keyed by window name, that unusable content loads as nothing, and that the file's path
 * follows XDG_DATA_HOME. Saves go through the same path that loads read, so the two sides are
 * checked against each other, including that one window's save leaves another's entry alone.
 */
#include <gtest/gtest.h>

#include "shell/window_state.h"
#include "support/test_support.h"

using namespace orvel;
using shell::WindowState;

TEST(WindowState, RoundTripKeepsOtherWindows) {
    test::TempDir dir;
    // Neither folder in this path exists yet, so the first save has to create both.
    auto file = dir / "deep/folder/.window-state.json";
    EXPECT_FALSE(shell::load_window_state(file, "main"));
    WindowState a{1400, 900, 120, -40, true};
    ASSERT_TRUE(shell::save_window_state(file, "main", a));
    WindowState b{300, 360, std::nullopt, std::nullopt, false};
    ASSERT_TRUE(shell::save_window_state(file, "other", b));
    EXPECT_EQ(shell::load_window_state(file, "main"), a);
    EXPECT_EQ(shell::load_window_state(file, "other"), b);
    EXPECT_FALSE(shell::load_window_state(file, "third"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    auto text = test::read_file(file);
    EXPECT_NE(text.find("\"maximized\": true"), std::string::npos);
}

TEST(WindowState, UnusableFilesRestoreNothing) {
    test::TempDir dir;
    auto file = dir / ".window-state.json";
    struct Case {
        const char* text;
        bool usable;
    } cases[] = {
        {"", false},
        {"not json", false},
        {"[]", false},
        {R"({"main": 5})", false},
        {R"({"main": {"width": 0, "height": 600}})", false},
        {R"({"main": {"width": 800}})", false},
        {R"({"main": {"width": "800", "height": 600}})", false},
        {R"({"main": {"width": 1e9, "height": 600}})", false},
        {R"({"main": {"width": 800, "height": 600}})", true},
        {R"({"main": {"width": 800, "height": 600, "x": 10, "maximized": "yes"}})", true},
    };
    for (const auto& c : cases) {
        test::write_file(file, c.text);
        auto s = shell::load_window_state(file, "main");
        EXPECT_EQ(s.has_value(), c.usable) << c.text;
        // The last table row gets here with x but no y and a string for maximized: the size is
        // kept, and the two fields that cannot be used fall back to unset and false.
        if (s) {
            EXPECT_FALSE(s->x);  // a position needs both coordinates
            EXPECT_FALSE(s->maximized);
        }
    }
    // A broken file is replaced by the next save.
    test::write_file(file, "{broken");
    ASSERT_TRUE(shell::save_window_state(file, "main", WindowState{1280, 820, 0, 0, false}));
    EXPECT_EQ(shell::load_window_state(file, "main"), (WindowState{1280, 820, 0, 0, false}));
    // Oversized files are not read.
    test::write_file(file, std::string(100 * 1024, ' ') + R"({"main": {"width": 800, "height": 600}})");
    // Leading spaces are legal JSON and the object after them is valid, so the 102400 bytes of
    // padding are the only reason to refuse this file.
    EXPECT_FALSE(shell::load_window_state(file, "main"));
}

TEST(WindowState, LivesInThePerUserDataFolder) {
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(shell::window_state_file(), dir / "com.orvel.reader/.window-state.json");
}
