/*
 * Tests the shell commands that the interface calls by names such as plugin:window|minimize,
 * without a server. A call is checked first against the permissions in the embedded context, then
 * goes to a handler passed in or to an answer built into ShellCommands. route_call() decides
 * between these and the core's own commands. The remaining tests cover the browser's handlers, the
 * reading of size and position arguments, and the translation of shortcuts for GTK.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "config/app_context.h"
#include "shell/shell_commands.h"
#include "shell/shortcut.h"
#include "support/app_context.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;

namespace {

// Makes one call and returns its reply. The callback writes to a local variable, so this suits
// only commands that reply before sc.call() returns. A missing reply fails the test and comes back
// as an error, so the caller can go on.
app::CommandResult call(const shell::ShellCommands& sc, std::string_view key, json args = json::object(),
                        config::Caller caller = {}) {
    std::optional<app::CommandResult> got;
    sc.call(key, args, caller, [&](const app::CommandResult& r) { got = r; });
    EXPECT_TRUE(got) << key << " did not reply";
    return got.value_or(std::unexpected(std::string("no reply")));
}

}  // namespace

TEST(ShellCommands, CheckedAgainstTheCapabilityThenRouted) {
    std::vector<std::string> ran;
    shell::ShellHandlers host;
    // set_title gets a handler although it is not granted, so its refusal below can only come from
    // the permission check. `k` is copied into the lambda because the loop variable is gone when
    // the handler runs.
    for (const char* k : {"plugin:window|minimize", "plugin:window|set_title", "plugin:opener|open_url"})
        host[k] = [&ran, k](const app::Args&, app::Reply r) {
            ran.push_back(k);
            r(json(nullptr));
        };
    shell::ShellCommands sc(test::embedded_app_context(), host);

    EXPECT_TRUE(call(sc, "plugin:window|minimize", {{"label", "main"}}));
    // A handler the shell has is still refused when it is not granted.
    auto title = call(sc, "plugin:window|set_title", {{"label", "main"}, {"value", "x"}});
    EXPECT_EQ(title.error(), "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(call(sc, "plugin:window|minimize", {}, {"other", "other", true, {}}).error(),
              "Command plugin:window|minimize not allowed by ACL");
    // Only the granted call reached a handler; both refusals came before that.
    EXPECT_EQ(ran, std::vector<std::string>{"plugin:window|minimize"});

    // Granted, but not provided by this shell.
    EXPECT_EQ(call(sc, "plugin:menu|new").error(), "Command plugin:menu|new is not supported by this shell");

    // The opener's scope comes before the shell opens anything.
    EXPECT_TRUE(call(sc, "plugin:opener|open_url", {{"url", "https://example.com/"}}));
    EXPECT_EQ(call(sc, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
              "Not allowed to open url file:///etc/passwd");
    // Naming a program to open the address with is refused, but a null `with` counts as none.
    EXPECT_FALSE(call(sc, "plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "firefox"}}));
    EXPECT_TRUE(call(sc, "plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", nullptr}}));
    EXPECT_EQ(call(sc, "plugin:opener|open_url", {{"url", 5}}).error().rfind("invalid args `url` for command `plugin:opener|open_url`", 0), 0u);
    // These are minimize and the two accepted open_url calls; the refused ones never reached the
    // handler.
    EXPECT_EQ(ran.size(), 3u);
}

TEST(ShellCommands, TheSharedAnswers) {
    shell::ShellCommands sc(test::embedded_app_context(), {});
    EXPECT_EQ(*call(sc, "plugin:app|version"), "1.3.6");
    EXPECT_EQ(*call(sc, "plugin:app|name"), "Orvel Reader");
    EXPECT_EQ(*call(sc, "plugin:app|identifier"), "com.orvel.reader");
    auto id1 = call(sc, "plugin:event|listen", {{"event", "library://changed"}, {"handler", 3}});
    auto id2 = call(sc, "plugin:event|listen", {{"event", "library://changed"}, {"handler", 4}});
    ASSERT_TRUE(id1 && id2);
    // Listening twice to the same event gives two ids, so one listener can be removed without the
    // other.
    EXPECT_NE(*id1, *id2);
    EXPECT_TRUE(call(sc, "plugin:event|unlisten", {{"event", "library://changed"}, {"eventId", *id1}}));
    EXPECT_FALSE(call(sc, "plugin:event|listen", json::object()));

    std::vector<std::string> seen;
    // The sink gets the payload as JSON text. It has to be removed before the test ends, since it
    // holds a reference to `seen`.
    int sink = app::add_event_sink([&](const std::string& n, const std::string& p) { seen.push_back(n + " " + p); });
    EXPECT_TRUE(call(sc, "plugin:event|emit", {{"event", "ui://ping"}, {"payload", {{"a", 1}}}}));
    app::remove_event_sink(sink);
    EXPECT_EQ(seen, std::vector<std::string>{"ui://ping {\"a\":1}"});

    EXPECT_EQ(*call(sc, "plugin:path|basename", {{"path", "/books/a.epub"}}), "a.epub");
    EXPECT_EQ(*call(sc, "plugin:path|basename", {{"path", "/books/a.epub"}, {"ext", ".epub"}}), "a");
    EXPECT_EQ(*call(sc, "plugin:path|dirname", {{"path", "/books/a.epub"}}), "/books");
    EXPECT_EQ(*call(sc, "plugin:path|extname", {{"path", "/books/a.epub"}}), "epub");
    // A path without an extension gives an error, not an empty string.
    EXPECT_FALSE(call(sc, "plugin:path|extname", {{"path", "/books/a"}}));
    // Joining also normalises: /a/b/../c/d becomes /a/c/d.
    EXPECT_EQ(*call(sc, "plugin:path|join", {{"paths", {"/a", "b/../c", "d"}}}), "/a/c/d");
    EXPECT_EQ(*call(sc, "plugin:path|is_absolute", {{"path", "x/y"}}), false);
    EXPECT_EQ(*call(sc, "plugin:path|normalize", {{"path", "/a/./b/../c"}}), "/a/c");
}

TEST(ShellCommands, RouteKeepsOwnCommandsToTheInterface) {
    test::TestCore tc;
    shell::ShellCommands sc(test::embedded_app_context(), {});
    // Unlike call(), this waits on a future, so the reply may come later or from another thread.
    auto route = [&](std::string_view name, config::Caller caller) {
        std::promise<app::CommandResult> p;
        auto f = p.get_future();
        shell::route_call(*tc.core, sc, name, json::object(), caller, [&](const app::CommandResult& r) { p.set_value(r); });
        return f.get();
    };
    EXPECT_EQ(*route("get_settings", {}), json::object());
    // The command that has just succeeded is refused when the caller carries a foreign web
    // address.
    EXPECT_EQ(route("get_settings", {"main", "main", false, "https://evil.example/"}).error(),
              "Command get_settings not allowed by ACL");
    EXPECT_EQ(*route("plugin:app|version", {}), "1.3.6");
}

TEST(ShellCommands, BrowserAnswers) {
    shell::ShellCommands sc(test::embedded_app_context(), shell::browser_shell_handlers());
    EXPECT_EQ(*call(sc, "plugin:window|is_maximized", {{"label", "main"}}), false);
    EXPECT_EQ(*call(sc, "plugin:window|scale_factor"), 1.0);
    EXPECT_EQ(*call(sc, "plugin:window|outer_size"), (json{{"width", 1280}, {"height", 820}}));
    EXPECT_TRUE(call(sc, "plugin:window|set_always_on_top", {{"value", true}}));
    EXPECT_TRUE(call(sc, "plugin:webview|set_webview_zoom", {{"value", 1.2}}));
    // This passes the permission check and fails in the browser's handler, while set_title below
    // is stopped by the check itself.
    EXPECT_EQ(call(sc, "plugin:window|set_fullscreen", {{"value", true}}).error(),
              "plugin:window|set_fullscreen is not available in the browser");
    EXPECT_FALSE(call(sc, "plugin:dialog|open", {{"options", {{"multiple", true}}}}));
    EXPECT_EQ(call(sc, "plugin:opener|open_url", {{"url", "ftp://x"}}).error(), "Not allowed to open url ftp://x");
    EXPECT_EQ(call(sc, "plugin:window|set_title", {{"value", "x"}}).error(),
              "Command plugin:window|set_title not allowed by ACL");
}

TEST(ShellCommands, SizeAndPositionArguments) {
    // A size may name its unit as a key or in a `type` field. With neither it is taken as logical,
    // as in the 900.5 row.
    struct Case {
        json value;
        double w, h;
        bool physical;
    } cases[] = {
        {{{"Logical", {{"width", 300}, {"height", 360}}}}, 300, 360, false},
        {{{"Physical", {{"width", 600}, {"height", 720}}}}, 600, 720, true},
        {{{"type", "Physical"}, {"data", {{"width", 1}, {"height", 2}}}}, 1, 2, true},
        {{{"width", 900.5}, {"height", 600}}, 900.5, 600, false},
    };
    for (const auto& c : cases) {
        json args{{"value", c.value}};
        app::Args a("plugin:window|set_size", args);
        auto s = shell::size_arg(a, "value");
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
        EXPECT_EQ(s.physical, c.physical);
    }
    // A value that is no object, a missing height and a negative width each throw rather than fall
    // back to a default.
    for (json bad : {json(5), json{{"width", 1}}, json{{"Logical", {{"width", -1}, {"height", 2}}}}}) {
        json args{{"value", bad}};
        app::Args a("plugin:window|set_size", args);
        EXPECT_THROW(shell::size_arg(a, "value"), app::ArgError) << bad;
    }
    // Unlike a size, a position may be negative.
    json pos{{"value", {{"Physical", {{"x", -10}, {"y", 20}}}}}};
    auto p = shell::position_arg(app::Args("plugin:window|set_position", pos), "value");
    EXPECT_EQ(p.x, -10);
    EXPECT_TRUE(p.physical);
}

TEST(Shortcuts, GtkAccelerators) {
    // Names are matched without regard to case, a repeated modifier is written once, and in
    // "Ctrl++" the second plus is the key itself.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"CommandOrControl+Shift+Space", "<Control><Shift>space"},
        {"Ctrl+Alt+KeyP", "<Control><Alt>p"},
        {"alt+digit1", "<Alt>1"},
        {"MediaPlayPause", "XF86AudioPlay"},
        {"Super+F12", "<Super>F12"},
        {"Ctrl++", "<Control>plus"},
        {"Shift+ArrowRight", "<Shift>Right"},
        {"Ctrl+Ctrl+A", "<Control>a"},
    };
    // A refused shortcut becomes "-" here and shows up as a plain mismatch.
    for (const auto& c : cases) EXPECT_EQ(shell::gtk_accelerator(c.in).value_or("-"), c.out) << c.in;
    // No key, two keys, a trailing plus with nothing after it, an unknown modifier or key, and
    // GTK's own bracket syntax in the input are all refused.
    for (const char* bad : {"", "Ctrl", "Ctrl+A+B", "Ctrl+", "Hyper+A", "F25", "Ctrl+<Alt>a"})
        EXPECT_FALSE(shell::gtk_accelerator(bad)) << bad;
}
