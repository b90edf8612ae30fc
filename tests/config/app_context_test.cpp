/*
 * Checks the application context as a whole, then the failure path of building it, then the
 * version and URL parsers by themselves. The first test builds a real context from the embedded
 * assets and compares it with literal values and with the program's own constants, so a setting
 * changed in one place but not the other is caught. The second runs in a child process, because a
 * panic during the build ends the process. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "app/data_dirs.h"
#include "app/panic.h"
#include "config/app_context.h"

using namespace orvel;
using namespace orvel::config;

TEST(AppContext, HoldsTheCompiledConfiguration) {
    auto ctx = build_app_context_on_thread(shell::embedded_assets());
    const auto& c = ctx.config;
    EXPECT_EQ(c.product_name, "Orvel Reader");
    EXPECT_EQ(c.version, "1.3.6");
    EXPECT_EQ(c.identifier, "com.orvel.reader");
    // The program's own constants and the context name the same product and folders.
    EXPECT_EQ(*c.product_name, app::k_product_name);
    EXPECT_EQ(*c.version, app::k_version);
    EXPECT_EQ(c.identifier, app::k_app_identifier);
    EXPECT_FALSE(c.main_binary_name);
    EXPECT_FALSE(c.tray_icon);
    EXPECT_FALSE(c.with_global_script);
    EXPECT_TRUE(c.plugins.empty());
    EXPECT_FALSE(c.security.dev_csp);
    EXPECT_FALSE(c.security.freeze_prototype);
    EXPECT_FALSE(c.security.disable_csp_modification);
    EXPECT_EQ(c.security.pattern, "direct");
    EXPECT_TRUE(c.security.capabilities.empty());
    ASSERT_TRUE(c.security.csp);
    EXPECT_EQ(c.security.csp->size(), 12u);
    ASSERT_TRUE(c.build.dev_url);
    EXPECT_EQ(c.build.dev_url->text(), "http://localhost:1420/");
    EXPECT_EQ(c.build.dev_url->port, 1420);
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    EXPECT_EQ(c.bundle.icons.size(), 5u);
    EXPECT_EQ(c.bundle.icons.back(), "icons/icon.ico");

    // The size is asserted, not just expected, because the next line takes element 0 and would
    // read past the end of an empty list.
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Orvel Reader");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 820);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focus && w.shadow);
    EXPECT_FALSE(w.maximized || w.fullscreen || w.transparent || w.always_on_top || w.skip_taskbar);
    EXPECT_TRUE(w.drag_drop);
    EXPECT_FALSE(w.zoom_hotkeys);
    EXPECT_FALSE(w.incognito);
    EXPECT_FALSE(w.x || w.y || w.max_width || w.max_height);

    EXPECT_EQ(ctx.package_info.name, "Orvel Reader");
    EXPECT_EQ(ctx.package_info.version, (SemVer{1, 3, 6, "", ""}));
    // Turning the parsed version back into text must give the configured string exactly, so
    // nothing is lost between the two forms.
    EXPECT_EQ(ctx.package_info.version.text(), *c.version);
    EXPECT_EQ(ctx.package_info.description, "Orvel Reader - fast ebook & comic reader");
    EXPECT_EQ(ctx.package_info.package_name, "orvel-reader");
    EXPECT_FALSE(ctx.package_info.authors.empty());
    // These totals are exact, so adding or dropping a permission in the configuration means
    // updating them here too.
    EXPECT_EQ(ctx.permissions.catalogue.size(), 14u);
    EXPECT_EQ(ctx.permissions.resolved.allowed.size(), 117u);
    EXPECT_FALSE(ctx.permissions.own_command_permissions);
    EXPECT_FALSE(ctx.app_icon);
    EXPECT_FALSE(ctx.tray_icon);
    EXPECT_FALSE(ctx.global_scripts);

    ASSERT_TRUE(ctx.default_window_icon);
    const auto& icon = *ctx.default_window_icon;
    // The braces make the width a std::size_t first, so the product is computed in that type. Four
    // bytes per pixel means a 32 by 32 icon would need 4096. The width check after it stops an
    // empty icon from passing as 0 == 0.
    EXPECT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
    EXPECT_GT(icon.width, 0u);

    // Assets are looked up with a leading slash, unlike the window's url, which is plain
    // "index.html".
    EXPECT_TRUE(shell::asset_get(*ctx.assets, "/index.html"));
    EXPECT_FALSE(shell::asset_get(*ctx.assets, "/no/such/file.js"));
}

TEST(AppContextDeathTest, APanicWhileBuildingEndsTheProcessWith101) {
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, which matters because the code under test uses a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambda needs its written return type: its body returns no value, so the type would
    // otherwise be deduced as void. The text is matched against what the child writes to stderr.
    EXPECT_EXIT(run_on_context_thread([]() -> AppContext { app::panic("broken constant"); }),
                testing::ExitedWithCode(101), "the generated application context panicked while it was created");
}

TEST(ShellSettings, SemanticVersionsAndUrls) {
    EXPECT_EQ(parse_semver("1.3.6"), (SemVer{1, 3, 6, "", ""}));
    EXPECT_EQ(parse_semver("1.0.0-rc.1+build.5"), (SemVer{1, 0, 0, "rc.1", "build.5"}));
    // Less obvious entries: "01.3.6" and "1.3.6-01" have leading zeros in numeric parts, "1.3.6-"
    // and "1.3.6+" announce a suffix and give none, and "a..b" contains an empty identifier.
    for (const char* bad : {"1.3", "1.3.6.1", "01.3.6", "1.3.x", "1.3.6-", "1.3.6+", "1.3.6-01", "", "v1.3.6",
                            "1..6", "1.3.6-a..b"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // Scheme and host are lowered and an empty path becomes "/". Port 1420 stays because it is not
    // the default for http, while 443 is dropped from the https address below.
    auto u = parse_url("HTTP://LocalHost:1420");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text(), "http://localhost:1420/");
    EXPECT_EQ(parse_url("https://example.com:443/a")->text(), "https://example.com/a");
    // Refused in turn for a scheme other than http or https, for an empty host, and for a port
    // above 65535.
    EXPECT_FALSE(parse_url("file:///x"));
    EXPECT_FALSE(parse_url("http://:80/"));
    EXPECT_FALSE(parse_url("http://host:99999/"));
}
