#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "config/app_context.h"
#include "shell/assets.h"
#include "shell/browser_bridge.h"
#include "../commands/open_test_support.h"
#include "test_support.h"

using namespace orvel;

namespace {

std::shared_ptr<const config::AppContext> context() {
    static auto ctx = std::make_shared<const config::AppContext>(config::make_app_context(shell::embedded_assets()));
    return ctx;
}

struct Bridge {
    test::TestCore tc;
    shell::BrowserBridge bridge{tc.core, context(), "0123456789abcdef0123456789abcdef"};
    int port = bridge.bind("127.0.0.1", 0);
    std::thread th{[this] { bridge.serve(); }};
    ~Bridge() {
        bridge.stop();
        th.join();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        return c;
    }
};

}  // namespace

TEST(BrowserBridge, EveryRouteNeedsTheToken) {
    Bridge b;
    auto c = b.client();
    for (const char* path : {"/", "/index.html", "/events", "/orvel/cover/x"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
    }
    auto post = c.Post("/ipc/get_settings", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    auto wrong = c.Post("/ipc/get_settings", httplib::Headers{{"X-Orvel-Token", "0123456789abcdef0123456789abcdee"}}, "{}",
                        "application/json");
    EXPECT_EQ(wrong->status, 403);
}

TEST(BrowserBridge, TokenInQuerySetsTheCookieAndCommandsAnswer) {
    Bridge b;
    auto c = b.client();
    auto page = c.Get("/?token=0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto cookie = page->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(page->body.find("<div id=\"root\">"), std::string::npos);

    httplib::Headers with_cookie{{"Cookie", "orvel_token=0123456789abcdef0123456789abcdef"}};
    auto ok = c.Post("/ipc/get_settings", with_cookie, "{}", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "{}");

    auto missing = c.Post("/ipc/no_such_command", with_cookie, "{}", "application/json");
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(nlohmann::json::parse(missing->body)["error"], "Command no_such_command not found");

    auto dup = c.Post("/ipc/set_settings", with_cookie, R"({"value":1,"value":2})", "application/json");
    EXPECT_EQ(dup->status, 400);
}

TEST(BrowserBridge, EventsStreamAsServerSentEvents) {
    Bridge b;
    auto c = b.client();
    std::string got;
    std::thread emitter([] {
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            app::emit("library://changed", nullptr);
        }
    });
    c.Get("/events?token=0123456789abcdef0123456789abcdef", [&](const char* data, size_t len) {
        got.append(data, len);
        return got.find("\n\n") == std::string::npos;
    });
    emitter.join();
    EXPECT_EQ(got.substr(0, got.find("\n\n") + 2), "event: library://changed\ndata: null\n\n");
}

TEST(BrowserBridge, RefusesToListenBeyondLoopback) {
    test::TestCore tc;
    shell::BrowserBridge bridge{tc.core, context(), "t"};
    EXPECT_THROW(bridge.bind("0.0.0.0", 0), Failure);
}

TEST(FrontEndAssets, LookupDecompressesKnownPathsOnly) {
    auto assets = shell::embedded_assets();
    auto page = shell::asset_get(assets, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<!doctype html>"), std::string::npos);
    EXPECT_FALSE(shell::asset_get(assets, "/nope.js"));
    EXPECT_FALSE(shell::asset_get(assets, "index.html"));
    size_t scripts = 0;
    shell::asset_iterate(assets, [&](std::string_view p, std::span<const unsigned char>) { scripts += p.ends_with(".js"); });
    EXPECT_EQ(assets.script_hashes.size(), scripts);
    for (auto h : assets.script_hashes) {
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    }
}

TEST(BrowserBridge, ServesThePageWithThePolicyAndRoutesShellCommands) {
    Bridge b;
    auto c = b.client();
    httplib::Headers auth{{"X-Orvel-Token", "0123456789abcdef0123456789abcdef"}};
    for (const char* path : {"/", "/index.html", "/library/some/route"}) {
        auto page = c.Get(path, auth);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        auto csp = page->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
        EXPECT_NE(csp.find("font-src 'self' data: blob: http://orvel.localhost orvel:"), std::string::npos) << path;
    }
    auto assets = shell::embedded_assets();
    for (const auto& e : assets.files) {
        if (e.path.ends_with(".html")) continue;
        auto r = c.Get(std::string(e.path), auth);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_header("Content-Security-Policy")) << e.path;
    }

    auto version = c.Post("/ipc/plugin%3Aapp%7Cversion", auth, "{}", "application/json");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(version->body, "\"1.3.6\"");
    auto maximized = c.Post("/ipc/plugin%3Awindow%7Cis_maximized", auth, R"({"label":"main"})", "application/json");
    EXPECT_EQ(maximized->body, "false");
    auto refused = c.Post("/ipc/plugin%3Awindow%7Cset_title", auth, R"({"label":"main","value":"x"})", "application/json");
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(nlohmann::json::parse(refused->body)["error"], "Command plugin:window|set_title not allowed by ACL");
    auto fullscreen = c.Post("/ipc/plugin%3Awindow%7Cset_fullscreen", auth, R"({"value":true})", "application/json");
    EXPECT_EQ(fullscreen->status, 400);
}

TEST(BrowserBridge, BookFileRangesArriveAsTheContentRouteCutThem) {
    Bridge b;
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    const auto path = b.tc.dir / "book.pdf";
    test::write_file(path, bytes);
    test::insert_book(*b.tc.core, {.id = "00000000000000aa", .path = path.string(), .format = "pdf", .kind = "pdf"});
    auto c = b.client();
    struct Case {
        const char* range;
        std::size_t offset, length;
    };
    for (const Case& k : {Case{"bytes=100-199", 100, 100}, Case{"bytes=0-9", 0, 10}, Case{"bytes=-50", 2950, 50},
                          Case{"bytes=2990-", 2990, 10}, Case{"bytes=10-19, 40-49", 10, 10}}) {
        httplib::Headers h{{"X-Orvel-Token", "0123456789abcdef0123456789abcdef"}, {"Range", k.range}};
        auto r = c.Get("/orvel/file/00000000000000aa", h);
        ASSERT_TRUE(r) << k.range;
        EXPECT_EQ(r->status, 206) << k.range;
        EXPECT_EQ(r->body, bytes.substr(k.offset, k.length)) << k.range;
        EXPECT_EQ(r->get_header_value_count("Content-Range"), 1u) << k.range;
        EXPECT_EQ(r->get_header_value_count("Content-Length"), 1u) << k.range;
        EXPECT_EQ(r->get_header_value("Content-Range"),
                  fmt::format("bytes {}-{}/3000", k.offset, k.offset + k.length - 1))
            << k.range;
    }
}
