/*
 * Checks the access rules of the main window: which commands a caller may run, which URLs the
 * opener may open, and how the patterns match. The tests that need the table build their own with
 * main_capability(), so they share no state. check_command and check_open_url answer with a
 * refusal text, and an empty result means the call is allowed, so EXPECT_TRUE on them expects a
 * refusal. A grant names windows and carries a local flag, and a caller has to meet both.
 */
#include <gtest/gtest.h>

#include "config/capability.h"

using namespace orvel::config;

TEST(Capability, GrantsExactlyTheTable) {
    auto cap = main_capability();
    EXPECT_EQ(cap.allowed.size(), 117u);
    EXPECT_TRUE(cap.denied.empty());
    EXPECT_TRUE(cap.command_scopes.empty());
    ASSERT_EQ(cap.global_scopes.size(), 1u);
    const auto& opener = cap.global_scopes.at("opener");
    ASSERT_EQ(opener.allow.size(), 4u);
    EXPECT_EQ(opener.allow[0].values.at("url"), "mailto:*");
    EXPECT_EQ(opener.allow[3].values.at("url"), "https://*");
    EXPECT_TRUE(opener.deny.empty());
    std::map<std::string, int> per_area;
    for (const auto& [key, grants] : cap.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // The prefix is 7 characters long, so the area runs from index 7 up to the bar. In
        // plugin:window|start_dragging the bar is at 13, which gives 6 characters, "window".
        per_area[key.substr(7, key.find('|') - 7)]++;
        for (const auto& g : grants) {
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_TRUE(g.local);
            EXPECT_FALSE(g.scope);
        }
    }
    // These counts add up to the 117 entries checked above, so a command moved from one area to
    // another fails here even though the total stays the same.
    std::map<std::string, int> expected{{"app", 8},    {"dialog", 3},   {"event", 4},     {"global-shortcut", 3},
                                        {"image", 5},  {"menu", 22},    {"opener", 2},    {"path", 8},
                                        {"resources", 1}, {"tray", 12}, {"webview", 5},   {"window", 44}};
    EXPECT_EQ(per_area, expected);
    EXPECT_EQ(permission_catalogue().size(), 14u);
}

TEST(Capability, AllowsAndRefusesCalls) {
    auto cap = main_capability();
    // A default Caller stands for the main window's own content, which the allowed rows need.
    Caller main_ui;
    struct Case {
        const char* key;
        bool allowed;
    } cases[] = {
        {"plugin:window|start_dragging", true},       {"plugin:window|toggle_maximize", true},
        {"plugin:window|set_always_on_top", true},    {"plugin:webview|set_webview_zoom", true},
        {"plugin:window|internal_toggle_maximize", true}, {"plugin:app|version", true},
        {"plugin:global-shortcut|register", true},    {"plugin:global-shortcut|unregister", true},
        {"plugin:dialog|message", true},              {"plugin:dialog|open", true},
        {"plugin:window|set_title", false},           {"plugin:window|unminimize", false},
        {"plugin:window|set_icon", false},            {"plugin:window|start_resize_dragging", false},
        {"plugin:global-shortcut|register_all", false}, {"plugin:global-shortcut|unregister_all", false},
        {"plugin:dialog|confirm", false},             {"plugin:window-state|save_window_state", false},
        {"plugin:window-state|restore_state", false}, {"plugin:opener|open_path", false},
        {"plugin:app|default_window_icon", false},    {"plugin:app|exit", false},
        {"plugin:webview|print", false},              {"plugin:Window|minimize", false},
        {"plugin:window|minimize ", false},           {"plugin:fs|read_file", false},
    };
    // Keys match exactly: a capital W or a trailing space makes a different key, and the grant for
    // register does not cover register_all.
    for (const auto& c : cases) {
        auto r = check_command(cap, c.key, main_ui);
        EXPECT_EQ(!r.has_value(), c.allowed) << c.key;
        if (r) EXPECT_EQ(*r, std::string("Command ") + c.key + " not allowed by ACL");
    }
}

TEST(Capability, OnlyTheMainWindowsOwnContentCalls) {
    auto cap = main_capability();
    Caller other_window{"settings", "settings", true, {}};
    EXPECT_TRUE(check_command(cap, "plugin:window|minimize", other_window));
    EXPECT_TRUE(check_command(cap, "plugin:app|version", other_window));
    // The labels are those of the main window, but the content is marked as not local, and that
    // alone is enough for a refusal.
    Caller remote{"main", "main", false, "https://example.com/"};
    EXPECT_TRUE(check_command(cap, "plugin:window|minimize", remote));
    EXPECT_EQ(*check_command(cap, "get_chapter", remote), "Command get_chapter not allowed by ACL");
    // The program's own commands need no grant from its own content.
    EXPECT_FALSE(check_command(cap, "get_chapter", Caller{}));
    EXPECT_FALSE(check_command(cap, "get_settings", Caller{}));
}

TEST(Capability, OpenerScope) {
    auto cap = main_capability();
    for (const char* url : {"mailto:someone@example.com", "tel:+4912345", "http://example.com/a?b=c",
                            "https://example.com/", "https://"})
        EXPECT_FALSE(check_open_url(cap, url)) << url;
    for (const char* url : {"file:///etc/passwd", "HTTPS://example.com/", "Mailto:x@y", "javascript:alert(1)",
                            "ftp://example.com/", " https://example.com", "", "/usr/bin/xterm", "orvel://localhost/"}) {
        auto r = check_open_url(cap, url);
        ASSERT_TRUE(r) << url;
        EXPECT_EQ(*r, std::string("Not allowed to open url ") + url);
    }
    // Naming a program to open with is refused even for a URL that passes on its own above.
    auto with = check_open_url(cap, "https://example.com/", std::string("firefox"));
    ASSERT_TRUE(with);
    EXPECT_TRUE(with->starts_with("Not allowed to open url https://example.com/"));
}

TEST(Capability, GlobMatching) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_FALSE(glob_match("main", "Main"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("http://*", "http://a/b/c"));
    // The first star takes XX, the second YYb, and c ends the text. The next text has no c left,
    // so no split of it works.
    EXPECT_TRUE(glob_match("a*b*c", "aXXbYYbc"));
    EXPECT_FALSE(glob_match("a*b*c", "aXXbYYb"));
    EXPECT_TRUE(glob_match("m?in", "main"));
    EXPECT_FALSE(glob_match("m?in", "min"));
}
