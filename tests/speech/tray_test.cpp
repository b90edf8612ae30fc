/*
 * Exercises the tray code with no desktop behind it. `FakeShell` swaps the shell hooks for
 * recorders and keeps what the speech code hands over: the window event handler, the menu callback
 * and the tasks meant for the main thread. A typical test reports playback through the
 * `audio_set_playing` command, asks the window to close, and reads the result from `FakeIcon` and
 * the tray state. Posted tasks wait until `run_main_loop` is called, so a test can look at the
 * icon before and after a refresh. Hooks and tray state outlive a single shell, so the constructor
 * resets them and the destructor puts them back.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "app/shell_hooks.h"
#include "speech/tray.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// What the shell was asked to do with the window and the tray icon, recorded in place of GTK.
struct FakeIcon final : app::TrayIcon {
    std::vector<app::TrayMenuItem> menu;
    std::string tooltip;
    bool visible = false;
    // Counts the call made while the icon is built as well, so tests compare it with a value taken
    // beforehand.
    int menus_set = 0;

    void set_menu(const std::vector<app::TrayMenuItem>& items) override {
        menu = items;
        ++menus_set;
    }
    void set_tooltip(const std::string& text) override { tooltip = text; }
    void set_visible(bool v) override { visible = v; }

    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& item : menu) out.push_back(item.label);
        return out;
    }
};

struct FakeShell {
    // Initialised before the constructor body runs, so it holds the hooks as they were before the
    // fakes replaced them.
    app::ShellHooks saved = app::shell_hooks();
    bool window_visible = true;
    int forwards = 0;
    int builds = 0;
    // Makes `create_tray_icon` answer null; the attempt still shows in `builds`.
    bool build_fails = false;
    int quits = 0;
    std::string built_id;
    std::function<void(const std::string&)> on_menu;
    std::shared_ptr<FakeIcon> icon;
    app::MainWindowEventHandler handler;
    std::deque<std::function<void()>> posted;  // the main thread's queue

    FakeShell() {
        speech::reset_tray_for_tests();
        app::update_shell_hooks([this](app::ShellHooks& h) {
            h.main_window_exists = [] { return true; };
            h.bring_main_window_forward = [this] {
                ++forwards;
                window_visible = true;
            };
            h.hide_main_window = [this] { window_visible = false; };
            // Queued rather than run at once, which lets a test tell work done in the command from
            // work left to the main thread.
            h.post_to_main = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
            h.set_main_window_event_handler = [this](app::MainWindowEventHandler hd) { handler = std::move(hd); };
            h.create_tray_icon = [this](app::TrayIconSpec spec) -> std::shared_ptr<app::TrayIcon> {
                ++builds;
                if (build_fails) return nullptr;
                built_id = spec.id;
                on_menu = spec.on_menu;
                icon = std::make_shared<FakeIcon>();
                // Goes through `set_menu`, so a freshly built icon already has `menus_set` at 1.
                icon->set_menu(spec.menu);
                icon->set_tooltip(spec.tooltip);
                icon->visible = true;
                return icon;
            };
            h.quit_app = [this] { ++quits; };
        });
        // Has to follow the hook update: registration reaches the fake
        // `set_main_window_event_handler`, which fills `handler`, and `close()` depends on that.
        speech::register_main_window_handler();
    }
    ~FakeShell() {
        speech::reset_tray_for_tests();
        // The fake hooks capture `this`, so they must not stay installed once the shell is gone.
        app::update_shell_hooks([this](app::ShellHooks& h) { h = saved; });
    }

    // A close request as the window's close button sends it; answers whether the window closes.
    bool close() { return !handler(app::MainWindowEvent::close_requested); }
    // Takes each task off the queue before running it, so a task may post another; the loop goes
    // on until nothing is left.
    void run_main_loop() {
        while (!posted.empty()) {
            auto fn = std::move(posted.front());
            posted.pop_front();
            fn();
        }
    }
};

// Goes through the real command, so argument parsing and the hand-over to the tray are part of
// what the tests cover.
void report(core::Core& core, bool playing, bool background, const std::string& title) {
    test::call_ok(core, "audio_set_playing", {{"playing", playing}, {"background", background}, {"title", title}});
}

// The ids in menu order. They stay the same in every tested language, while the labels change; the
// third entry has neither id nor label.
const std::vector<std::string> k_ids{"orvel-toggle", "orvel-next", "", "orvel-show", "orvel-quit"};

std::vector<std::string> ids_of(const std::vector<app::TrayMenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.id);
    return out;
}

}  // namespace

// Walks through the four combinations of the two flags; only playing together with background
// hides the window and builds an icon.
TEST(TrayMenu, TheWindowHidesIntoTheTrayOnlyWhilePlayingInTheBackground) {
    test::TestCore tc;
    test::LocaleScope ls("en");
    struct Case {
        bool playing, background, hides;
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                         Case{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << "playing " << c.playing << ", background " << c.background);
        // A new shell for each case brings back a visible window and a build count of 0, although
        // the core is shared.
        FakeShell shell;
        report(*tc.core, c.playing, c.background, "Moby Dick");
        EXPECT_EQ(shell.close(), !c.hides);
        EXPECT_EQ(shell.window_visible, !c.hides);
        EXPECT_EQ(shell.builds, c.hides ? 1 : 0);
        EXPECT_EQ(speech::tray_state_for_tests().tray_mode, c.hides);
        // In the other cases no icon was built, so `shell.icon` is null and the checks below would
        // have nothing to read.
        if (!c.hides) continue;
        EXPECT_EQ(shell.built_id, "orvel-audio");
        ASSERT_TRUE(shell.icon);
        EXPECT_TRUE(shell.icon->visible);
        EXPECT_EQ(ids_of(shell.icon->menu), k_ids);
        EXPECT_EQ(shell.icon->labels(),
                  (std::vector<std::string>{"Pause", "Next sentence", "", "Open window", "Quit"}));
        EXPECT_EQ(shell.icon->tooltip, "Orvel Reader \u2014 Moby Dick");
    }
}

TEST(TrayMenu, ReportsInTrayModeRelabelOnTheMainThread) {
    test::TestCore tc;
    test::LocaleScope ls("en");
    FakeShell shell;
    report(*tc.core, true, true, "Moby Dick");
    EXPECT_TRUE(shell.posted.empty());  // nothing to refresh before the tray
    ASSERT_FALSE(shell.close());

    struct Case {
        bool playing;
        std::string title, first_label, tooltip;
    };
    // The playing flag picks the first label, and an empty title leaves the tooltip as the bare
    // application name without a dash. The last case takes a title outside ASCII through the same
    // path.
    for (const Case& c : {Case{false, "Moby Dick", "Play", "Orvel Reader \u2014 Moby Dick"},
                          Case{true, "", "Pause", "Orvel Reader"},
                          Case{false, "백경", "Play", "Orvel Reader \u2014 백경"}}) {
        SCOPED_TRACE(c.tooltip);
        int before = shell.icon->menus_set;
        report(*tc.core, c.playing, true, c.title);
        // The command thread only posts: the icon is untouched until the main loop runs.
        EXPECT_EQ(shell.icon->menus_set, before);
        // One report posts exactly one task, and that task sets the menu once, hence `before + 1`
        // below.
        ASSERT_EQ(shell.posted.size(), 1u);
        shell.run_main_loop();
        EXPECT_EQ(shell.icon->menus_set, before + 1);
        EXPECT_EQ(shell.icon->menu.at(0).label, c.first_label);
        EXPECT_EQ(shell.icon->tooltip, c.tooltip);
    }
}

TEST(TrayMenu, MenuChoicesControlThePlayerAndTheWindow) {
    test::TestCore tc;
    test::LocaleScope ls("en");
    FakeShell shell;
    report(*tc.core, true, true, "Moby Dick");
    ASSERT_FALSE(shell.close());
    ASSERT_TRUE(shell.on_menu);

    for (const char* command : {"toggle", "next"}) {
        // The payload is compared as JSON text, so `toggle` is expected with its quotes, as
        // `"toggle"`. The counter lives for one pass of the loop and so sees a single choice.
        test::EventCounter sent("audio://control", nlohmann::json(command).dump());
        shell.on_menu(std::string("orvel-") + command);
        EXPECT_EQ(sent.count(), 1) << command;
    }
    test::EventCounter any("audio://control");
    // An unknown id and an empty one must do nothing: no control event, no window brought forward,
    // no quit.
    shell.on_menu("orvel-other");
    shell.on_menu("");
    EXPECT_EQ(any.count(), 0);
    EXPECT_FALSE(shell.window_visible);
    EXPECT_EQ(shell.quits, 0);

    shell.on_menu("orvel-show");
    EXPECT_TRUE(shell.window_visible);
    EXPECT_EQ(shell.forwards, 1);
    // Opening the window hides the icon but does not drop it; the next test relies on it being
    // used again.
    EXPECT_FALSE(shell.icon->visible);
    EXPECT_FALSE(speech::tray_state_for_tests().tray_mode);
    // Out of tray mode a report refreshes nothing.
    report(*tc.core, false, true, "Moby Dick");
    EXPECT_TRUE(shell.posted.empty());

    shell.on_menu("orvel-quit");
    EXPECT_EQ(shell.quits, 1);
}

TEST(TrayMenu, ASecondHideReusesTheIconWithItsMenuRebuilt) {
    test::TestCore tc;
    test::LocaleScope ls("en");
    FakeShell shell;
    report(*tc.core, true, true, "Moby Dick");
    ASSERT_FALSE(shell.close());
    shell.on_menu("orvel-show");
    // This report arrives outside tray mode and refreshes nothing, so the new title can only reach
    // the icon through the rebuild at the next hide.
    report(*tc.core, true, true, "Walden");
    // Read after the report, so the increase checked below belongs to the second hide alone.
    int before = shell.icon->menus_set;

    EXPECT_FALSE(shell.close());
    EXPECT_EQ(shell.builds, 1);
    EXPECT_TRUE(shell.icon->visible);
    EXPECT_FALSE(shell.window_visible);
    EXPECT_EQ(shell.icon->menus_set, before + 1);
    EXPECT_EQ(shell.icon->tooltip, "Orvel Reader \u2014 Walden");
    EXPECT_TRUE(speech::tray_state_for_tests().tray_mode);
}

TEST(TrayMenu, AnIconThatCannotBeBuiltIsTriedAgainAtTheNextHide) {
    test::TestCore tc;
    test::LocaleScope ls("en");
    FakeShell shell;
    shell.build_fails = true;
    report(*tc.core, true, true, "Moby Dick");
    // The window hides even though no icon could be made; the failed build does not turn the close
    // request into a real close.
    EXPECT_FALSE(shell.close());
    EXPECT_FALSE(shell.window_visible);
    EXPECT_EQ(shell.builds, 1);
    // Without an icon, a report and a language change have nothing to refresh.
    report(*tc.core, false, true, "Moby Dick");
    test::call_ok(*tc.core, "set_app_locale", {{"locale", "de"}});
    // Runs whatever the two commands may have queued, which must cope with there being no icon.
    shell.run_main_loop();

    shell.build_fails = false;
    report(*tc.core, true, true, "Moby Dick");
    EXPECT_FALSE(shell.close());
    // The failed attempt and the successful one make 2.
    EXPECT_EQ(shell.builds, 2);
    ASSERT_TRUE(shell.icon);
    // The icon is labelled from the latest report, which says playing again, and not from the
    // paused one sent while there was no icon.
    EXPECT_EQ(shell.icon->menu.at(0).label, "Pause");
}

TEST(TrayMenu, ChangingTheLanguageRelabelsTheItems) {
    test::TestCore tc;
    test::LocaleScope ls("en");
    FakeShell shell;
    report(*tc.core, true, true, "Moby Dick");
    ASSERT_FALSE(shell.close());
    struct Case {
        const char* locale;
        std::vector<std::string> labels;
    };
    // The first French label equals the English one, so it is the other labels that prove the
    // change in that case.
    for (const Case& c : {Case{"ko", {"일시정지", "다음 문장", "", "창 열기", "종료"}},
                          Case{"fr", {"Pause", "Phrase suivante", "", "Ouvrir la fenêtre", "Quitter"}},
                          Case{"zh-TW", {"暫停", "下一句", "", "開啟視窗", "結束"}}}) {
        test::call_ok(*tc.core, "set_app_locale", {{"locale", c.locale}});
        // New labels reach the icon through the main thread's queue, so it has to run before they
        // are read.
        shell.run_main_loop();
        EXPECT_EQ(shell.icon->labels(), c.labels) << c.locale;
        EXPECT_EQ(ids_of(shell.icon->menu), k_ids);
    }
}

TEST(TrayMenu, OpenWindowWithoutAWindowStillLeavesTrayMode) {
    test::TestCore tc;
    FakeShell shell;
    report(*tc.core, true, true, "Moby Dick");
    ASSERT_FALSE(shell.close());
    // Replaces this one hook and leaves the other fakes in place; the shell's destructor restores
    // the whole set.
    app::update_shell_hooks([](app::ShellHooks& h) { h.main_window_exists = [] { return false; }; });
    shell.on_menu("orvel-show");
    // With no window there is nothing to bring forward, yet the icon is hidden and tray mode ends.
    EXPECT_EQ(shell.forwards, 0);
    EXPECT_FALSE(shell.icon->visible);
    EXPECT_FALSE(speech::tray_state_for_tests().tray_mode);
}

TEST(AudioSetPlaying, ArgumentsAreRequiredAndTyped) {
    test::TestCore tc;
    FakeShell shell;
    // A valid set of arguments; each case spoils one key of a copy, so the error can only come
    // from that key.
    const nlohmann::json full{{"playing", true}, {"background", true}, {"title", "T"}};
    struct Case {
        const char* key;
        // True removes the key, and `value` is then unused; false puts `value` in its place.
        bool left_out;
        nlohmann::json value;
        const char* reason;
    };
    for (const Case& c : {Case{"playing", true, {}, "command audio_set_playing missing required key playing"},
                          Case{"background", true, {}, "command audio_set_playing missing required key background"},
                          Case{"title", true, {}, "command audio_set_playing missing required key title"},
                          Case{"playing", false, "yes", "invalid type: string \"yes\", expected a boolean"},
                          Case{"background", false, 1, "invalid type: integer `1`, expected a boolean"},
                          Case{"title", false, nullptr, "invalid type: null, expected a string"}}) {
        nlohmann::json args = full;
        if (c.left_out) args.erase(c.key);
        else args[c.key] = c.value;
        EXPECT_EQ(test::call_err(*tc.core, "audio_set_playing", args),
                  std::string("invalid args `") + c.key + "` for command `audio_set_playing`: " + c.reason);
    }
    // A refused report changes nothing.
    EXPECT_FALSE(speech::tray_state_for_tests().playing);
    EXPECT_TRUE(shell.close());
}
