/*
 * Runs the browser bridge as a real HTTP server on a loopback port and checks what it answers:
 * token, host and origin checks, limits on heads and bodies, event streams, content ranges and
 * shell commands. Bridge owns the server and its thread for one test. Requests go through an HTTP
 * client, or through Raw where a test must send a partial or oversized request, hold a connection
 * open or read a long page head. The concurrency tests first occupy connections or worker threads
 * and then require a command to answer within a short read timeout.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "config/app_context.h"
#include "shell/assets.h"
#include "shell/browser_bridge.h"
#include "shell/slow_content.h"
#include "support/app_context.h"
#include "support/catalogue.h"
#include "support/raw_connection.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// Member order matters: the core must exist before the bridge that uses it, and bind() must have
// returned before the thread calls serve(). Destruction runs backwards, so the bridge goes before
// the core.
struct Bridge {
    test::TestCore tc;
    shell::BrowserBridge bridge{tc.core, test::embedded_app_context(), "0123456789abcdef0123456789abcdef"};
    // Port 0 lets the system pick a free port; bind() returns the one chosen, which client() and
    // host() then use.
    int port = bridge.bind("127.0.0.1", 0);
    std::thread th{[this] { bridge.serve(); }};
    // stop() has to come first, since join() waits for serve() to return. Without the join,
    // destroying a running std::thread would end the process.
    ~Bridge() {
        bridge.stop();
        th.join();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        return c;
    }
    std::string host() const { return fmt::format("127.0.0.1:{}", port); }
};

constexpr const char* k_token = "0123456789abcdef0123456789abcdef";

// The shared plain connection, with the test's checks on connecting and sending.
struct Raw : test::RawConnection {
    explicit Raw(int port) : RawConnection(port) { EXPECT_TRUE(connected()) << "connect"; }
    // ASSERT_TRUE returns from this function only: after a failed send the calling test goes on.
    void send(std::string_view text) const { ASSERT_TRUE(send_all(text)); }
};

using test::status_of;

// A page as a browser gets it. The page's policy names every script's hash, which makes it
// longer than the HTTP client library's header limit (8 KiB), so pages are read raw.
struct Page {
    int status = 0;
    std::string head, body;
    // Returns the first header of that name, compared without case, or an empty string. The search
    // starts at the first CRLF, so the status line is skipped. The last header has no CRLF after
    // it because get_page() cuts it off; the count computed from npos is then huge, and substr()
    // clamps it to the end.
    std::string header(std::string_view name) const {
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            const std::string_view line = std::string_view(head).substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            // The size test asks for at least one character after the colon, so reading
            // line[name.size() + 1] stays in range. In "Set-Cookie: a" the colon is at 10 and the
            // space at 11, so the value starts at 12.
            if (line.size() > name.size() + 1 && strncasecmp(line.data(), name.data(), name.size()) == 0 &&
                line[name.size()] == ':')
                return std::string(line.substr(name.size() + 1 + (line[name.size() + 1] == ' ' ? 1 : 0)));
        }
        return {};
    }
};

// Each line in `headers` must bring its own CRLF, since the text goes straight into the request.
Page get_page(int port, std::string_view path, std::string_view headers = {}) {
    Raw raw(port);
    raw.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", path, port, headers));
    std::string got;
    char buf[16384];
    // Connection: close is what ends this loop: recv() returns 0 once the bridge has closed its
    // side.
    for (ssize_t n; (n = ::recv(raw.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    Page page;
    const auto end = got.find("\r\n\r\n");
    page.head = got.substr(0, end);
    page.status = status_of(page.head);
    if (end != std::string::npos) page.body = got.substr(end + 4);
    return page;
}

}  // namespace

TEST(BrowserBridge, EveryRouteNeedsTheToken) {
    Bridge b;
    auto c = b.client();
    // The cover id names no book, yet the answer is 403 as for the others: the token is checked
    // before a missing item can show.
    for (const char* path : {"/", "/index.html", "/events", "/orvel/cover/x"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
    }
    auto post = c.Post("/ipc/get_settings", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    // As long as the real token and different only in the last character, so comparing just the
    // length or a prefix would let it through.
    auto wrong = c.Post("/ipc/get_settings", httplib::Headers{{"X-Orvel-Token", "0123456789abcdef0123456789abcdee"}}, "{}",
                        "application/json");
    EXPECT_EQ(wrong->status, 403);
}

// Some of the bundle's scripts hold the text "<head>" (the reader's, in markup it builds):
// the token goes into the page only, and every other file arrives as it was built.
TEST(BrowserBridge, OnlyThePageCarriesTheToken) {
    Bridge b;
    const auto assets = shell::embedded_assets();
    const std::string cookie = fmt::format("Cookie: orvel_token={}\r\n", k_token);
    std::size_t with_head = 0;
    for (const auto& entry : assets.files) {
        // HTML is left out because the token is written into the page, which therefore differs
        // from the stored file.
        if (entry.path.ends_with(".html")) continue;
        const auto stored = shell::asset_get(assets, entry.path);
        ASSERT_TRUE(stored) << entry.path;
        if (stored->find("<head>") == std::string::npos) continue;
        ++with_head;
        const Page got = get_page(b.port, entry.path, cookie);
        EXPECT_EQ(got.status, 200) << entry.path;
        EXPECT_EQ(got.body.find("orvel-token"), std::string::npos) << entry.path;
        EXPECT_EQ(got.body.size(), stored->size()) << entry.path;
        // EXPECT_TRUE around == keeps a failure from printing two whole scripts.
        EXPECT_TRUE(got.body == *stored) << entry.path;
    }
    EXPECT_GT(with_head, 0u) << "no built file holds \"<head>\": the case shows nothing";
    const Page page = get_page(b.port, "/", cookie);
    EXPECT_NE(page.body.find(fmt::format(R"(<meta name="orvel-token" content="{}">)", k_token)), std::string::npos);
}

TEST(BrowserBridge, TokenInQuerySetsTheCookieAndCommandsNeedTheHeader) {
    Bridge b;
    auto c = b.client();
    // The first visit carries the token in the address. The answer hands it on as a cookie that
    // scripts can't read (HttpOnly) and that browsers leave out of cross-site requests
    // (SameSite=Strict).
    const Page page = get_page(b.port, "/?token=0123456789abcdef0123456789abcdef");
    EXPECT_EQ(page.status, 200);
    auto cookie = page.header("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);

    // The page names the token for the interface's own requests.
    EXPECT_NE(page.body.find(R"(<meta name="orvel-token" content="0123456789abcdef0123456789abcdef">)"),
              std::string::npos);

    // Any page of any port of this machine gets the cookie sent along: it opens pages and
    // content, but commands need the token in the header.
    httplib::Headers with_cookie{{"Cookie", "orvel_token=0123456789abcdef0123456789abcdef"}};
    EXPECT_EQ(get_page(b.port, "/library", "Cookie: orvel_token=0123456789abcdef0123456789abcdef\r\n").status, 200);
    EXPECT_EQ(c.Post("/ipc/get_settings", with_cookie, "{}", "application/json")->status, 403);
    // A token in the query opens the page above, but not a command.
    EXPECT_EQ(c.Post("/ipc/get_settings?token=0123456789abcdef0123456789abcdef", "{}", "application/json")->status, 403);

    httplib::Headers with_header{{"X-Orvel-Token", k_token}};
    auto ok = c.Post("/ipc/get_settings", with_header, "{}", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "{}");

    auto missing = c.Post("/ipc/no_such_command", with_header, "{}", "application/json");
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(nlohmann::json::parse(missing->body)["error"], "Command no_such_command not found");

    // A repeated key is refused rather than letting one of the values win.
    auto dup = c.Post("/ipc/set_settings", with_header, R"({"value":1,"value":2})", "application/json");
    EXPECT_EQ(dup->status, 400);
}

// The bridge answers on loopback: re-encoding the interface's files or a large command answer
// would only cost time, so answers go out as they are even when the browser accepts Brotli.
TEST(BrowserBridge, AnswersAreSentUncompressed) {
    Bridge b;
    for (const char* enc : {"br", "gzip, deflate, br, zstd", "gzip"}) {
        Raw page(b.port);
        page.send(fmt::format("GET /?token={} HTTP/1.1\r\nHost: {}\r\nAccept-Encoding: {}\r\n\r\n", k_token,
                              b.host(), enc));
        const std::string head = page.head();
        EXPECT_EQ(status_of(head), 200) << enc;
        EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << enc << "\n" << head;
    }
}

TEST(BrowserBridge, EventsStreamAsServerSentEvents) {
    Bridge b;
    auto c = b.client();
    std::string got;
    // The stream opens at an unknown moment, so events go out every 20 ms for about a second; the
    // first one after the opening is enough.
    std::thread emitter([] {
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            app::emit("library://changed", nullptr);
        }
    });
    // Returning false cancels the request, which would otherwise go on while the stream is open.
    // That happens once a blank line shows that a whole event has arrived.
    c.Get("/events?token=0123456789abcdef0123456789abcdef", [&](const char* data, size_t len) {
        got.append(data, len);
        return got.find("\n\n") == std::string::npos;
    });
    emitter.join();
    // One read may bring more than one event, so only the text up to the first blank line is
    // compared. With no event received, npos + 2 wraps to 1 and the comparison fails.
    EXPECT_EQ(got.substr(0, got.find("\n\n") + 2), "event: library://changed\ndata: null\n\n");
}

TEST(BrowserBridge, RefusesToListenBeyondLiteralLoopbackAddresses) {
    test::TestCore tc;
    shell::BrowserBridge bridge{tc.core, test::embedded_app_context(), "t"};
    // The address must be written as a loopback number: "localhost" is a name whose address
    // depends on the resolver, and "127.example.com" only begins like one.
    for (const char* host : {"0.0.0.0", "127.example.com", "127.0.0.1.nip.io", "localhost", "::", "10.0.0.1", "128.0.0.1",
                             "", "127.0.0.1 "})
        EXPECT_THROW(bridge.bind(host, 0), Failure) << host;
    EXPECT_GT(bridge.bind("127.0.0.1", 0), 0);
}

// Requests from other sites: a foreign Host (a name rebound to this machine), a foreign Origin
// (a page of another port or site), the wrong method. Only the bridge's own origin gets in.
TEST(BrowserBridge, AnswersOnlyItsOwnHostAndOrigin) {
    Bridge b;
    auto c = b.client();
    const std::string own = "http://" + b.host();
    struct Case {
        std::string host, origin;
        int status;
    };
    // Host and Origin are checked separately: a foreign Host is refused even with the bridge's own
    // Origin, and the other way round. An empty origin here means that no header is sent. An
    // origin has to match in scheme and port as well as in name.
    const Case cases[] = {
        {b.host(), "", 200},
        {b.host(), own, 200},
        {fmt::format("localhost:{}", b.port), fmt::format("http://localhost:{}", b.port), 200},
        {"attacker.example", "", 403},
        {fmt::format("attacker.example:{}", b.port), own, 403},
        {fmt::format("127.0.0.1:{}", b.port + 1), "", 403},
        {b.host(), "http://127.0.0.1:8000", 403},
        {b.host(), "http://attacker.example", 403},
        {b.host(), "null", 403},
        {b.host(), "https://" + b.host(), 403},
    };
    for (const auto& k : cases) {
        // The token is right in every row, so a 403 can only come from Host or Origin.
        httplib::Headers h{{"Host", k.host}, {"X-Orvel-Token", k_token}};
        if (!k.origin.empty()) h.emplace("Origin", k.origin);
        auto r = c.Post("/ipc/set_settings", h, R"({"value":{"x":1}})", "text/plain");
        ASSERT_TRUE(r) << k.host << " " << k.origin;
        EXPECT_EQ(r->status, k.status) << k.host << " " << k.origin;
        auto page = c.Get("/orvel/cover/00000000000000aa", h);
        // No book is stored, so in the accepted rows the cover's status says nothing about these
        // checks and is left alone.
        if (k.status != 200) EXPECT_EQ(page->status, k.status) << k.host << " " << k.origin;
        EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
    }
    // The token and Host are good here, so the 405 is due to the method. OPTIONS is refused as
    // well, so a browser's preflight request gets no permission.
    httplib::Headers auth{{"X-Orvel-Token", k_token}};
    EXPECT_EQ(c.Put("/ipc/get_settings", auth, "{}", "application/json")->status, 405);
    EXPECT_EQ(c.Post("/index.html", auth, "{}", "application/json")->status, 405);
    EXPECT_EQ(c.Delete("/orvel/cover/x", auth)->status, 405);
    EXPECT_EQ(c.Options("/ipc/get_settings", auth)->status, 405);
}

// A body is read only once the request passed every check, and only up to its cap.
TEST(BrowserBridge, RefusesBodiesBeforeReadingThem) {
    Bridge b;
    struct Case {
        std::string headers;
        int status;
    };
    const std::string host = "Host: " + b.host() + "\r\n";
    // The rows show the order of the checks: 512 MiB without a token, or with a foreign origin,
    // gives 403, and only a request that passed both gets as far as 413. 67108865 is 64 MiB plus
    // one byte. A negative length is malformed, hence 400.
    const Case cases[] = {
        {host + "Content-Length: 536870912\r\n", 403},
        {host + "Origin: http://127.0.0.1:9\r\nX-Orvel-Token: " + k_token + "\r\nContent-Length: 536870912\r\n", 403},
        {host + "X-Orvel-Token: " + k_token + "\r\nContent-Length: 536870912\r\n", 413},
        {host + "X-Orvel-Token: " + k_token + "\r\nContent-Length: 67108865\r\n", 413},
        {host + "X-Orvel-Token: " + k_token + "\r\nContent-Length: -1\r\n", 400},
    };
    for (const auto& k : cases) {
        Raw raw(b.port);
        // The body is never sent: an answer at all shows the bridge did not wait for it. (How
        // soon it answers is measured in bench/waits.cpp.)
        raw.send("POST /ipc/set_settings HTTP/1.1\r\n" + k.headers + "Content-Type: application/json\r\n\r\n");
        const std::string head = raw.head();
        EXPECT_EQ(status_of(head), k.status) << k.headers << head;
    }
    // Content routes take no body at all.
    Raw raw(b.port);
    // 100 bytes is far below the sizes refused above, so this 413 comes from the route and not
    // from the command cap.
    raw.send("GET /orvel/cover/x HTTP/1.1\r\n" + host + "X-Orvel-Token: " + k_token + "\r\nContent-Length: 100\r\n\r\n");
    EXPECT_EQ(status_of(raw.head()), 413);
}

TEST(BrowserBridge, InvalidUtf8BodyIsAReadable400) {
    Bridge b;
    auto c = b.client();
    httplib::Headers auth{{"X-Orvel-Token", k_token}};
    // Three ways to be invalid: a byte that never occurs in UTF-8, a lead byte with no
    // continuation (inside a key), and an encoded surrogate, U+D800.
    for (const std::string body : {std::string("{\"value\":\"a\xff\"}"), std::string("{\"\xc3\":1}"),
                                   std::string("{\"value\":\"\xed\xa0\x80\"}")}) {
        auto r = c.Post("/ipc/set_settings", auth, body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        auto answer = nlohmann::json::parse(r->body);
        EXPECT_EQ(answer["error"], "the request body is not valid UTF-8");
    }
    // A parser error that quotes the text stays readable too.
    auto r = c.Post("/ipc/set_settings", auth, "{\"value\": nope}", "application/json");
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(nlohmann::json::parse(r->body)["error"].get<std::string>().empty());
    // Raw bytes are raw bytes, whatever they hold.
    auto bytes = c.Post("/ipc/set_settings", auth, std::string("\xff\xfe"), "application/octet-stream");
    EXPECT_EQ(bytes->status, 400);
    // The error is about the arguments and not about UTF-8, so the encoding check does not apply
    // to an octet-stream body.
    EXPECT_NE(nlohmann::json::parse(bytes->body)["error"].get<std::string>().find("invalid args"), std::string::npos);
}

// Event streams do not take request threads: with more streams open than there are request
// threads, commands answer; and after the streams close, too. Idle connections that never
// send anything take no thread either. A command stuck behind them would outlast the client's
// read limit; how soon commands answer is measured in bench/waits.cpp.
TEST(BrowserBridge, EventStreamsAndIdleConnectionsLeaveCommandsAnswering) {
    Bridge b;
    // Opens a new client for each call and gives up after two seconds. On a timeout `r` is empty,
    // so the lambda returns false without touching the status.
    auto command_answers = [&] {
        auto c = b.client();
        c.set_read_timeout(2, 0);
        auto r = c.Post("/ipc/get_settings", httplib::Headers{{"X-Orvel-Token", k_token}}, "{}", "application/json");
        return r && r->status == 200;
    };
    {
        // The inner block closes the 40 streams at its end, so the loop after it runs with the
        // streams gone.
        std::vector<std::unique_ptr<Raw>> streams;
        for (int i = 0; i < 40; ++i) {
            streams.push_back(std::make_unique<Raw>(b.port));
            streams.back()->send(fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nCookie: orvel_token={}\r\n\r\n",
                                             b.host(), k_token));
        }
        // Reading each head proves that the stream is being served before the command is tried.
        for (auto& s : streams) EXPECT_EQ(status_of(s->head()), 200);
        EXPECT_TRUE(command_answers());
        auto page = b.client().Get("/orvel/cover/00000000000000aa", httplib::Headers{{"X-Orvel-Token", k_token}});
        EXPECT_TRUE(page);
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(command_answers()) << i;
    {
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>(b.port));
        EXPECT_TRUE(command_answers());
    }
    EXPECT_TRUE(command_answers());
}

// Comic pages wait for their extraction on threads of their own: with every one of those
// busy and many pages waiting, commands and other content still answer, and the pages are
// answered once the threads are free again.
TEST(BrowserBridge, SlowPagesDoNotStarveCommands) {
    Bridge b;
    std::latch release(1);
    // Counts the blocking tasks that have started, so the test can tell when four threads are
    // held.
    std::latch busy(4);
    for (int i = 0; i < 4; ++i)
        shell::run_slow_content([&] {
            busy.count_down();
            release.wait();
        });
    // Without this wait a page request could get a thread before the blocking tasks do, and be
    // answered early.
    busy.wait();
    std::vector<std::future<int>> pages;
    for (int i = 0; i < 40; ++i)
        pages.push_back(std::async(std::launch::async, [&b, i] {
            auto c = b.client();
            // Longer than the usual five seconds, since these requests are held back on purpose
            // until the latch opens.
            c.set_read_timeout(20, 0);
            auto r = c.Get(fmt::format("/orvel/page/00000000000000aa/{}", i), httplib::Headers{{"X-Orvel-Token", k_token}});
            return r ? r->status : -1;
        }));
    // Gives the 40 requests time to arrive, so the command competes with pages that are already
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c = b.client();
    c.set_read_timeout(2, 0);
    httplib::Headers auth{{"X-Orvel-Token", k_token}};
    auto cmd = c.Post("/ipc/get_settings", auth, "{}", "application/json");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->status, 200);
    auto cover = c.Get("/orvel/cover/00000000000000aa", auth);
    ASSERT_TRUE(cover);
    // A future that is not ready means its page is still waiting. A ready one would show that the
    // four tasks had not held every thread.
    for (auto& p : pages) EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait for pages that cannot start.
    release.count_down();
    for (auto& p : pages) {
        // A request that failed or timed out gives -1, which falls outside the accepted range.
        const int status = p.get();
        EXPECT_TRUE(status >= 400 && status < 500) << status;  // no such book
    }
}

TEST(FrontEndAssets, LookupDecompressesKnownPathsOnly) {
    auto assets = shell::embedded_assets();
    auto page = shell::asset_get(assets, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<!doctype html>"), std::string::npos);
    EXPECT_FALSE(shell::asset_get(assets, "/nope.js"));
    // Stored paths begin with a slash, and the lookup does not add one.
    EXPECT_FALSE(shell::asset_get(assets, "index.html"));
    size_t scripts = 0;
    shell::asset_iterate(assets, [&](std::string_view p, std::span<const unsigned char>) {
        scripts += p.ends_with(".js") || p.ends_with(".mjs");  // the PDF worker is a module
    });
    EXPECT_EQ(assets.script_hashes.size(), scripts);
    for (auto h : assets.script_hashes) {
        // The opening quote and "sha256-" take 8 characters, the Base64 of a 32-byte digest 44 and
        // the closing quote 1, which makes 53.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    }
}

TEST(BrowserBridge, ServesThePageWithThePolicyAndRoutesShellCommands) {
    Bridge b;
    auto c = b.client();
    httplib::Headers auth{{"X-Orvel-Token", "0123456789abcdef0123456789abcdef"}};
    // The last path names no file: a route of the interface gets the page itself, so reloading the
    // browser there works.
    for (const char* path : {"/", "/index.html", "/library/some/route"}) {
        const Page page = get_page(b.port, path, "X-Orvel-Token: 0123456789abcdef0123456789abcdef\r\n");
        EXPECT_EQ(page.status, 200) << path;
        auto csp = page.header("Content-Security-Policy");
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

    // %3A is ":" and %7C is "|", so the bridge has to decode the command name before looking it
    // up.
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
    test::insert_book(*b.tc.core, {.id = "00000000000000aa", .path = path.string(), .kind = "pdf", .format = "pdf"});
    auto c = b.client();
    struct Case {
        const char* range;
        std::size_t offset, length;
    };
    // "bytes=-50" asks for the last 50 of 3000 bytes, so the offset is 2950 and the header reads
    // "bytes 2950-2999/3000". Of two ranges only the first is sent, as a plain 206.
    for (const Case& k : {Case{"bytes=100-199", 100, 100}, Case{"bytes=0-9", 0, 10}, Case{"bytes=-50", 2950, 50},
                          Case{"bytes=2990-", 2990, 10}, Case{"bytes=10-19, 40-49", 10, 10}}) {
        httplib::Headers h{{"X-Orvel-Token", "0123456789abcdef0123456789abcdef"}, {"Range", k.range}};
        auto r = c.Get("/orvel/file/00000000000000aa", h);
        ASSERT_TRUE(r) << k.range;
        EXPECT_EQ(r->status, 206) << k.range;
        EXPECT_EQ(r->body, bytes.substr(k.offset, k.length)) << k.range;
        // The body must be cut once. Were the range applied again, 100-199 would lie past the end
        // of the 100 bytes left, and a second set of headers would show as a count of two.
        EXPECT_EQ(r->get_header_value_count("Content-Range"), 1u) << k.range;
        EXPECT_EQ(r->get_header_value_count("Content-Length"), 1u) << k.range;
        EXPECT_EQ(r->get_header_value("Content-Range"),
                  fmt::format("bytes {}-{}/3000", k.offset, k.offset + k.length - 1))
            << k.range;
    }
}

// Connections that never finish their head (slow ones, idle ones) take no thread: a command
// with the token still answers.
TEST(BrowserBridge, SlowAndIdleConnectionsLeaveCommandsAnswering) {
    Bridge b;
    std::vector<std::unique_ptr<Raw>> open;
    for (int i = 0; i < 40; ++i) {
        open.push_back(std::make_unique<Raw>(b.port));
        // The text stops inside a header name, so the head stays incomplete for as long as the
        // connection is open.
        open.back()->send("GET / HTTP/1.1\r\nHo");
    }
    for (int i = 0; i < 300; ++i) open.push_back(std::make_unique<Raw>(b.port));
    auto c = b.client();
    c.set_read_timeout(2, 0);
    for (int i = 0; i < 3; ++i) {
        auto r = c.Post("/ipc/get_settings", httplib::Headers{{"X-Orvel-Token", k_token}}, "{}", "application/json");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
    }
}

// Over-long heads and refused requests are answered and closed, their bodies never sent; a
// chunked body is held to the cap as well.
TEST(BrowserBridge, OversizedAndRefusedRequestsAreAnsweredAndClosed) {
    Bridge b;
    const std::string host = "Host: " + b.host() + "\r\n";
    const std::string token = std::string("X-Orvel-Token: ") + k_token + "\r\n";
    struct Case {
        std::string request;
        int status;
    };
    // An over-long path gives 414 and an over-long header 431. The chunk size 4000001 is
    // hexadecimal, 67108865 in decimal, so one byte over 64 MiB. The size line alone is enough for
    // the 413, as no chunk data follows it. Without the token, both kinds of body get 403 instead.
    const Case cases[] = {
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431},
        {"POST /ipc/set_settings HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", 403},
        {"POST /ipc/set_settings HTTP/1.1\r\n" + host + token + "Content-Length: 1073741824\r\n\r\n", 413},
        {"POST /ipc/set_settings HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", 413},
        {"POST /ipc/set_settings HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", 403},
    };
    for (const auto& k : cases) {
        Raw raw(b.port);
        raw.send(k.request);
        EXPECT_EQ(status_of(raw.head()), k.status) << k.request.substr(0, 60);
        // The rest of the request never arrives, so the connection could not be used for another
        // one and has to close.
        EXPECT_TRUE(raw.closed()) << k.request.substr(0, 60);
    }
    // A chunked command body within the cap is taken whole.
    Raw raw(b.port);
    // Two one-byte chunks, "{" and "}", join to an empty object, and the chunk of size 0 ends the
    // body. Connection: close makes the answer end with the connection.
    raw.send("POST /ipc/get_settings HTTP/1.1\r\n" + host + token +
             "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n");
    const std::string got = raw.rest();
    EXPECT_EQ(status_of(got), 200) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n{}")) << got;
}

// The PDF viewer learns a book file's length from HEAD.
TEST(BrowserBridge, HeadOfABookFileTellsItsLength) {
    Bridge b;
    const auto path = b.tc.dir / "book.pdf";
    test::write_file(path, std::string(3000, 'p'));
    test::insert_book(*b.tc.core, {.id = "00000000000000aa", .path = path.string(), .kind = "pdf", .format = "pdf"});
    auto r = b.client().Head("/orvel/file/00000000000000aa", httplib::Headers{{"X-Orvel-Token", k_token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // A HEAD answer has no body to measure, so the length must come from the file, 3000 bytes as
    // written above.
    EXPECT_EQ(r->get_header_value("Content-Length"), "3000");
    EXPECT_EQ(r->get_header_value_count("Content-Length"), 1u);
}
