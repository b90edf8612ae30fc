/*
 * Exercises the outgoing HTTP code: the shared clients and their settings, redirects, gzip,
 * time-outs and the size-limited text fetch. Tests that need a server register their routes on a
 * loopback one first, then call start(), then build addresses with srv.url(). Failures come back
 * as values: a client gives an error with a kind and a text, while fetch_text_bytes gives a plain
 * string that is compared whole. The last two tests send nothing: one runs a pattern over strings,
 * the other sets environment variables of this process and clears them at the end.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/http.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "util/regex.h"

using namespace orvel;
using namespace std::chrono_literals;
using test::LoopbackServer;

TEST(HttpClients, EachFeatureHasItsAgentAndLimits) {
    // The client is held by reference, so the checks read the configuration of the shared object
    // itself. An empty optional for total or read means that the client sets no such limit, which
    // is compared as strictly as a number.
    struct Case { const net::HttpClient& client; std::string agent; std::chrono::milliseconds connect;
                  std::optional<std::chrono::milliseconds> total, read; };
    std::string page = "(+" + std::string(net::project_page_url()) + ")";
    for (const auto& c : std::initializer_list<Case>{
             {net::wiki_client(), "OrvelReader/0.1 " + page, 15s, 20s, std::nullopt},
             {net::download_client(), "OrvelReader/0.1 " + page, 15s, std::nullopt, 300s},
             {net::net_client(), "OrvelReader/0.1 " + page, 15s, std::nullopt, 60s},
             {net::web_client(), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                 "Chrome/126.0 Safari/537.36 OrvelReader/1.3.6", 10s, 20s, std::nullopt},
             {net::dictionary_client(), "OrvelReader/0.2 " + page, 10s, 20s, std::nullopt},
             {net::ai_client(), "OrvelReader/0.1", 20s, std::nullopt, std::nullopt},
             {net::voice_client(), "OrvelReader/0.1 " + page, 20s, std::nullopt, 60s},
             {net::metadata_client(), "OrvelReader/0.1 " + page, 10s, 25s, std::nullopt},
             {net::cloud_tts_client(), "OrvelReader/1.3.6", 10s, 60s, std::nullopt}}) {
        EXPECT_EQ(c.client.config().user_agent, c.agent);
        EXPECT_EQ(c.client.config().connect_timeout, c.connect) << c.agent;
        EXPECT_EQ(c.client.config().total_timeout, c.total) << c.agent;
        EXPECT_EQ(c.client.config().read_timeout, c.read) << c.agent;
    }
    // Addresses are compared, not settings: repeated calls must hand out one object, and two
    // features must not share one even where their agents are equal, as here.
    EXPECT_EQ(&net::net_client(), &net::net_client());
    EXPECT_NE(&net::net_client(), &net::wiki_client());
}

TEST(HttpClients, SendsTheAgentFollowsRedirectsAndDecodesGzip) {
    LoopbackServer srv;
    srv.server.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    // The answer from /agent echoes the request's agent, so going through /hop shows both that the
    // redirect is followed and that the agent is still sent on the second request.
    srv.server.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/agent"); });
    srv.server.Get("/gz", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        // The client's Accept-Encoding is packed into the body. The expected "packed text gzip"
        // therefore proves two things at once: the client offered exactly "gzip", and it unpacked
        // what came back.
        res.set_content(test::gzip("packed text " + req.get_header_value("Accept-Encoding")), "text/plain");
    });
    srv.start();
    auto r = net::web_client().get(srv.url("/hop"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, net::web_client().config().user_agent);
    // The result carries the address that finally answered, not the one asked for.
    EXPECT_EQ(r->url, srv.url("/agent"));
    EXPECT_EQ(r->header("content-type"), "text/plain");
    auto gz = net::net_client().get(srv.url("/gz"));
    ASSERT_TRUE(gz) << gz.error().text;
    EXPECT_EQ(gz->body, "packed text gzip");
}

TEST(HttpClients, OnlyHttpAndHttpsForRequestsAndRedirects) {
    LoopbackServer srv;
    srv.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "file:///etc/hostname");
    });
    srv.server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "ftp://127.0.0.1/x");
    });
    srv.start();
    for (const char* path : {"/to-file", "/to-ftp"}) {
        auto r = net::net_client().get(srv.url(path));
        ASSERT_FALSE(r) << path;
        // Here the first request did go out and the redirect's target was refused, so the kind is
        // Send. The same schemes given directly, below, fail as Builder.
        EXPECT_EQ(r.error().kind, net::HttpError::Kind::Send) << r.error().text;
        EXPECT_NE(r.error().text.find("error sending request"), std::string::npos) << r.error().text;
    }
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "not a url", ""}) {
        auto r = net::net_client().get(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind, net::HttpError::Kind::Builder) << url;
        EXPECT_NE(r.error().text.find("builder error"), std::string::npos) << r.error().text;
    }
    // The scheme is matched without regard to case.
    EXPECT_TRUE(net::is_http_url("HTTPS://example.org/a"));
    EXPECT_FALSE(net::is_http_url("data:text/plain,x"));
}

TEST(HttpClients, TimeOuts) {
    LoopbackServer srv;
    srv.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // Longer than the 300 ms and 200 ms total limits used below, so both run out before the
        // answer comes.
        std::this_thread::sleep_for(800ms);
        res.set_content("late", "text/plain");
    });
    srv.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
        // The counter lives in the provider and survives between its calls: the first call sends
        // five bytes, the second goes silent. The client thus sees a transfer that has begun and
        // then stalls.
        res.set_chunked_content_provider("text/plain", [n = 0](std::size_t, httplib::DataSink& sink) mutable {
            if (n++ == 0) {
                sink.write("first", 5);
                return true;
            }
            std::this_thread::sleep_for(1600ms);  // curl looks at an idle transfer about once a second
            sink.done();
            return true;
        });
    });
    srv.start();
    // The values are agent, connect, total and read time-out, in that order. Total and read are
    // set one at a time, so that it is clear which of them ended the request.
    net::HttpClient total({"t", 2s, 300ms, std::nullopt});
    auto r = total.get(srv.url("/slow"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::HttpError::Kind::Timeout);
    EXPECT_NE(r.error().text.find("operation timed out"), std::string::npos) << r.error().text;
    // A time-out must not read like a failure to send, since ConnectionRefusedIsASendError expects
    // that wording for its own case.
    EXPECT_EQ(r.error().text.find("error sending request"), std::string::npos) << r.error().text;

    // The read time-out counts from the last piece of data, not from the start.
    net::HttpClient reading({"t", 2s, std::nullopt, 300ms});
    auto stalled = reading.get(srv.url("/stall"));
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().text.find("operation timed out"), std::string::npos) << stalled.error().text;

    // A request may narrow its client's limits.
    net::HttpRequest req;
    req.url = srv.url("/slow");
    // net_client has no total limit and a read limit of 60 s, so only this value can end the
    // request before the 800 ms are over.
    req.total_timeout = 200ms;
    auto narrowed = net::net_client().send(req);
    ASSERT_FALSE(narrowed);
    EXPECT_EQ(narrowed.error().kind, net::HttpError::Kind::Timeout);
}

TEST(HttpClients, ConnectionRefusedIsASendError) {
    // A port that was free a moment ago and has nobody listening on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which lets the system pick a free one; getsockname then reads
    // back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    // Keeps curl from going through a proxy named in the environment, whose own answer would hide
    // the refused connection.
    test::ScopedEnv no_proxy("no_proxy", "*");
    auto r = net::net_client().get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::HttpError::Kind::Send);
    EXPECT_NE(r.error().text.find("error sending request"), std::string::npos);
}

TEST(FetchText, StatusAndSizeLimit) {
    LoopbackServer srv;
    // The announced length is checked against the real limit; bodies are read against a small
    // one so that the test moves little data.
    const std::size_t limit = 1000;
    srv.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // A body of exactly the limit must still pass; the limit is the largest size allowed, not the
    // first one refused.
    srv.server.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(limit, 'a'), "text/plain");
    });
    srv.server.Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
        // The announced length is one byte over the limit. The provider is called repeatedly and
        // gives at most 64 KiB a time, so the large body is never built in memory.
        res.set_content_provider(net::k_fetch_text_limit + 1, "text/plain", [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::string block(std::min<std::size_t>(length, 65536), 'b');
            sink.write(block.data(), block.size());
            return true;
        });
    });
    srv.server.Get("/unannounced", [&](const httplib::Request&, httplib::Response& res) {
        // Chunked answers carry no length, so the excess shows only by counting what arrives.
        // Blocks of 300 bytes bring the sum to 300, 600, 900 and 1200; the next call finds 1200
        // above 1000 and ends the body.
        res.set_chunked_content_provider("text/plain", [&, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
            if (sent > limit) {
                sink.done();
                return true;
            }
            std::string block(300, 'c');
            sink.write(block.data(), block.size());
            sent += block.size();
            return true;
        });
    });
    srv.server.Get("/server-error", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    srv.start();

    EXPECT_EQ(net::fetch_text_bytes(srv.url("/ok")).value(), "hello");
    auto missing = net::fetch_text_bytes(srv.url("/nothing-here"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "HTTP status client error (404 Not Found) for url (" + srv.url("/nothing-here") + ")");
    auto down = net::fetch_text_bytes(srv.url("/server-error"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "HTTP status server error (503 Service Unavailable) for url (" + srv.url("/server-error") + ")");
    auto exact = net::fetch_text_bytes(srv.url("/exact"), limit);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), limit);
    // The cast gives both pairs the same type, which the braced list needs in order to be deduced.
    for (auto [path, cap] : {std::pair{"/announced", net::k_fetch_text_limit}, std::pair{"/unannounced", std::uint64_t(limit)}}) {
        auto big = net::fetch_text_bytes(srv.url(path), cap);
        ASSERT_FALSE(big) << path;
        EXPECT_EQ(big.error(), "response too large") << path;
    }
}

TEST(CatalogueLinkPattern, ReadsTheBookNumber) {
    auto m = net::catalogue_link_pattern().find("https://www.example.org/ebooks/1342.opds");
    ASSERT_TRUE(m);
    // The first group holds the digits alone, without the ".opds" ending; a link with letters in
    // that place does not match at all.
    EXPECT_EQ(*m->group(1), "1342");
    EXPECT_FALSE(net::catalogue_link_pattern().find("/ebooks/x.opds"));
}

TEST(LoopbackTestTarget, OnlyALoopbackPortWithACertificateIsTaken) {
    struct Case {
        const char* address;
        const char* ca;
        bool taken;
    };
    // Both variables must be set and not empty, and the address must be the prefix followed by a
    // port. The prefix ends in a colon, which is what rules out 127.0.0.1.example.com; 844300 is
    // all digits but above 65535, the highest port.
    const Case cases[] = {
        {"https://127.0.0.1:8443", "/tmp/ca.pem", true},
        {"https://127.0.0.1:8443", nullptr, false},
        {"https://127.0.0.1:8443", "", false},
        {nullptr, "/tmp/ca.pem", false},
        {"https://127.0.0.1.example.com:8443", "/tmp/ca.pem", false},
        {"https://10.0.0.2:8443", "/tmp/ca.pem", false},
        {"https://127.0.0.1:", "/tmp/ca.pem", false},
        {"https://127.0.0.1:84x3", "/tmp/ca.pem", false},
        {"https://127.0.0.1:844300", "/tmp/ca.pem", false},
        {"http://127.0.0.1:8443", "/tmp/ca.pem", false},
    };
    for (const auto& c : cases) {
        // A null entry removes the variable, which is a different case from setting it to an empty
        // string. Both variables are set or removed in each round, so nothing carries over from
        // the row before.
        if (c.address) setenv("ORVEL_T_ADDRESS", c.address, 1); else unsetenv("ORVEL_T_ADDRESS");
        if (c.ca) setenv("ORVEL_T_CA", c.ca, 1); else unsetenv("ORVEL_T_CA");
        const auto got = net::loopback_test_target("ORVEL_T_ADDRESS", "ORVEL_T_CA", "https://127.0.0.1:");
        EXPECT_EQ(got.has_value(), c.taken) << (c.address ? c.address : "(none)") << " " << (c.ca ? c.ca : "(none)");
        if (got) EXPECT_EQ(got->first, c.address);
    }
    // The environment belongs to the whole process, so values left here would be seen by tests
    // that run later in it.
    unsetenv("ORVEL_T_ADDRESS");
    unsetenv("ORVEL_T_CA");
}
