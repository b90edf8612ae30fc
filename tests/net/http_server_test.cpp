#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/http_server.h"
#include "support/raw_connection.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t k_cap = 64 * 1024;

// The server with a handler that tells what it received: "<method> <path> x=<param x>
// <body>". "/refused" is refused on its head; "/stream" answers in pieces.
struct Front {
    std::atomic<int> handled{0};
    std::mutex mu;
    std::vector<std::thread> workers;
    net::HttpServer server;
    int port = 0;
    std::thread loop;

    explicit Front(net::ServerLimits limits = defaults())
        : server(
              limits,
              [](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
                  if (req.path != "/refused") return std::nullopt;
                  auto r = net::ServerResponse::text(403, "refused", "text/plain");
                  r.close = true;
                  return r;
              },
              [this](net::ServerRequest& req) { return answer(req); },
              [this](std::function<void()> job) {
                  std::lock_guard lock(mu);
                  workers.emplace_back(std::move(job));
              }) {
        port = server.bind("127.0.0.1", 0);
        loop = std::thread([this] { server.serve(); });
    }
    ~Front() {
        server.stop();
        loop.join();
        std::lock_guard lock(mu);
        for (auto& t : workers) t.join();
    }

    static net::ServerLimits defaults() {
        net::ServerLimits l;
        l.max_body = k_cap;
        return l;
    }

    net::ServerResponse answer(net::ServerRequest& req) {
        ++handled;
        if (req.path == "/stream") {
            net::ServerResponse r;
            r.stream = [](net::BodySink& sink) { return sink.write("one,") && sink.write("two,") && sink.write("three"); };
            return r;
        }
        net::ServerResponse r;
        if (req.path == "/sized") r.set_header("Content-Length", "1234");
        if (req.body_source && (req.path == "/file" || req.path == "/full")) return into_file(req);
        // A streamed body is read in small pieces, unless the path asks for it to be left.
        std::string body = req.body;
        if (req.body_source && req.path != "/skip") {
            char piece[7];
            while (const std::size_t n = req.body_source->read(piece, sizeof piece)) body.append(piece, n);
            if (req.body_source->failed()) body += " (cut)";
        }
        const std::string text = fmt::format("{} {} x={} {}", req.method, req.path, req.param("x").value_or("-"), body);
        r.body = std::vector<std::uint8_t>(text.begin(), text.end());
        return r;
    }

    // "/file" moves the body into a file in pieces of at most 256 KiB and tells what the file
    // holds; "/full" into a device that is always full.
    static net::ServerResponse into_file(net::ServerRequest& req) {
        std::FILE* file = req.path == "/file" ? std::tmpfile() : std::fopen("/dev/full", "wb");
        if (!file) return net::ServerResponse::text(500, "no file", "text/plain");
        const int fd = ::fileno(file);
        std::string outcome;
        for (;;) {
            const std::int64_t n = req.body_source->read_to_file(fd, 256 * 1024);
            if (n < 0) outcome = " (unwritable)";
            if (n <= 0) break;
        }
        if (req.body_source->failed()) outcome += " (cut)";
        std::string held;
        char piece[65536];
        for (ssize_t n; (n = ::pread(fd, piece, sizeof piece, static_cast<off_t>(held.size()))) > 0;)
            held.append(piece, static_cast<std::size_t>(n));
        std::fclose(file);
        return net::ServerResponse::text(200, fmt::format("{} {}{}", req.method, held, outcome), "text/plain");
    }
};

struct Answer {
    int status = 0;
    std::string head, body;
};

// Splits what arrived into its first answer's head and the rest.
Answer split(const std::string& got) {
    Answer a;
    const auto end = got.find("\r\n\r\n");
    a.head = got.substr(0, end);
    a.status = test::status_of(a.head);
    if (end != std::string::npos) a.body = got.substr(end + 4);
    return a;
}

Answer ask(int port, std::string_view request) {
    test::RawConnection c(port);
    EXPECT_TRUE(c.send_all(request));
    return split(c.rest());
}

}  // namespace

TEST(HttpServer, ReadsRequestsAsSent) {
    Front f;
    struct Case {
        std::string request, body;
    };
    const Case cases[] = {
        {"GET /echo?x=a+b%21&y=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET /echo x=a b! "},
        {"GET /a%2Fb%20c HTTP/1.1\r\nConnection: close\r\n\r\n", "GET /a/b c x=- "},
        {"\r\n\r\nGET /blank-lines-first HTTP/1.1\r\nConnection: close\r\n\r\n", "GET /blank-lines-first x=- "},
        {"GET /bare-newlines HTTP/1.1\nConnection: close\n\n", "GET /bare-newlines x=- "},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", "POST /p x=- hello"},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
         "POST /p x=- hello world"},
        {"GET /old HTTP/1.0\r\n\r\n", "GET /old x=- "},
    };
    for (const auto& k : cases) {
        const Answer a = ask(f.port, k.request);
        EXPECT_EQ(a.status, 200) << k.request;
        EXPECT_EQ(a.body, k.body) << k.request;
        EXPECT_NE(a.head.find(fmt::format("Content-Length: {}", k.body.size())), std::string::npos) << a.head;
    }
}

TEST(HttpServer, KeepsConnectionsAliveAndAnswersInOrder) {
    Front f;
    // Two requests in one send, the second with a body and the last one closing.
    test::RawConnection c(f.port);
    ASSERT_TRUE(c.send_all("GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                           "HEAD /three HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string got = c.rest();
    const auto one = got.find("GET /one"), two = got.find("POST /two x=- abc"), three = got.rfind("HTTP/1.1 200");
    ASSERT_NE(one, std::string::npos) << got;
    ASSERT_NE(two, std::string::npos) << got;
    EXPECT_LT(one, two);
    EXPECT_GT(three, two);
    // A HEAD answer tells the length and sends no body.
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    EXPECT_NE(got.substr(three).find("Connection: close"), std::string::npos) << got;

    // HEAD tells the length the handler names; other answers get their body's own.
    for (const char* method : {"HEAD", "GET"}) {
        const Answer sized = ask(f.port, fmt::format("{} /sized HTTP/1.1\r\nConnection: close\r\n\r\n", method));
        const std::string length = method == std::string_view("HEAD") ? "1234" : std::to_string(sized.body.size());
        EXPECT_NE(sized.head.find("Content-Length: " + length + "\r\n"), std::string::npos) << sized.head;
        EXPECT_EQ(sized.head.find("Content-Length", sized.head.find("Content-Length") + 1), std::string::npos);
    }

    // A body that is waited for with Expect is asked for first.
    test::RawConnection e(f.port);
    ASSERT_TRUE(e.send_all("POST /e HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(test::status_of(e.head()), 100);
    ASSERT_TRUE(e.send_all("ok"));
    const Answer a = split(e.head() + "\r\n\r\n");
    EXPECT_EQ(a.status, 200);

    // A stream without a length goes out in chunks.
    const Answer s = ask(f.port, "GET /stream HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(s.head.find("Transfer-Encoding: chunked"), std::string::npos) << s.head;
    EXPECT_EQ(s.body, "4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n");
}

// Heads that cannot be served are answered at once and the connection closed; no handler runs.
TEST(HttpServer, RefusesBadHeadsAndCloses) {
    Front f;
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET /" + std::string(20000, 'a'), 414},
        {"GET / HTTP/1.1\r\n" + std::string(70000, 'h') + ": x\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nA: " + std::string(40000, 'x') + "\r\nB: " + std::string(40000, 'x'), 431},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET /\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
        {"POST /refused HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 403},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n", 413},
    };
    for (const auto& k : cases) {
        test::RawConnection c(f.port);
        ASSERT_TRUE(c.send_all(k.request));
        EXPECT_EQ(test::status_of(c.head()), k.status) << k.request.substr(0, 80);
        EXPECT_TRUE(c.closed()) << k.request.substr(0, 80);
    }
    EXPECT_EQ(f.handled, 0);
}

// A chunked body is cut at the cap while it streams: the answer comes while the client is
// still sending, and nothing past the cap is kept.
TEST(HttpServer, CutsChunkedBodiesAtTheCap) {
    Front f;
    test::RawConnection c(f.port);
    ASSERT_TRUE(c.send_all("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        const std::string chunk = "1000\r\n" + std::string(0x1000, 'b') + "\r\n";
        for (int i = 0; i < 1024 && !answered; ++i)
            if (!c.send_all(chunk)) break;
    });
    const int status = test::status_of(c.head());
    answered = true;
    sender.join();
    EXPECT_EQ(status, 413);
    EXPECT_EQ(f.handled, 0);
}

// A head has its deadline as a whole, however steadily its bytes come; a kept-alive or fresh
// connection that sends nothing closes without an answer.
TEST(HttpServer, HeadsHaveADeadline) {
    auto limits = Front::defaults();
    limits.head_deadline = 400ms;
    limits.keep_alive = 200ms;
    Front f(limits);

    test::RawConnection slow(f.port);
    std::atomic<bool> done{false};
    std::thread drip([&] {
        ASSERT_TRUE(slow.send_all("GET / HTTP/1.1\r\n"));
        while (!done && slow.send_all("a")) std::this_thread::sleep_for(50ms);
    });
    EXPECT_EQ(test::status_of(slow.head()), 408);
    done = true;
    drip.join();

    test::RawConnection idle(f.port);
    EXPECT_EQ(idle.rest(), "");

    test::RawConnection kept(f.port);
    ASSERT_TRUE(kept.send_all("GET /k HTTP/1.1\r\n\r\n"));
    const Answer a = split(kept.rest());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "GET /k x=- ");
}

// Past the connection limit, the oldest connection still waiting for its head makes room.
TEST(HttpServer, ConnectionLimitClosesTheOldestWaiting) {
    auto limits = Front::defaults();
    limits.max_connections = 8;
    Front f(limits);
    std::vector<std::unique_ptr<test::RawConnection>> idle;
    // Connections are accepted in the order they came.
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<test::RawConnection>(f.port));
    const Answer a = ask(f.port, "GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(idle.front()->closed());
}

namespace {

// Waits for `done`, checking every 20 ms for up to 30 s.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One answer with a Content-Length, read to its end and no further.
Answer read_one(const test::RawConnection& c) {
    std::string got;
    char buf[65536];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) return {};
        got.append(buf, static_cast<std::size_t>(n));
    }
    Answer a = split(got);
    const auto at = a.head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::strtoull(a.head.c_str() + at + 16, nullptr, 10);
    while (a.body.size() < length) {
        const ssize_t n = ::recv(c.fd(), buf, std::min(sizeof buf, length - a.body.size()), 0);
        if (n <= 0) break;
        a.body.append(buf, static_cast<std::size_t>(n));
    }
    return a;
}

net::ServerLimits streaming() {
    auto l = Front::defaults();
    l.stream_bodies = true;
    return l;
}

struct StreamCase {
    std::string request;
    std::string body;  // what the handler read
    bool kept;         // whether the connection takes a next request
};

// Sends each request on a connection of its own and checks the answer and the connection.
void expect_streamed(int port, std::span<const StreamCase> cases) {
    for (const auto& k : cases) {
        test::RawConnection c(port);
        ASSERT_TRUE(c.send_all(k.request));
        const Answer a = read_one(c);
        EXPECT_EQ(a.status, 200) << k.request.substr(0, 60);
        EXPECT_TRUE(a.body == k.body) << k.request.substr(0, 60) << " read " << a.body.size() << " bytes";
        if (k.kept) EXPECT_TRUE(c.send_all("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n") && test::status_of(c.head()) == 200);
        else EXPECT_TRUE(c.closed()) << k.request.substr(0, 60);
    }
}

}  // namespace

// A streamed body reaches the handler as it arrives, whatever its size; one the handler leaves
// unread closes the connection after the answer, and "100 Continue" goes out only when the
// handler reads.
TEST(HttpServer, StreamedBodiesAreLeftToTheHandler) {
    Front f(streaming());
    const std::string big(k_cap * 3, 'z');
    const StreamCase cases[] = {
        {"POST /read HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         "POST /read x=- " + big, true},
        {"POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA;x=y\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
         "POST /read x=- abc0123456789", true},
        {"POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY\r\n", "POST /read x=- abc (cut)", false},
        {"GET /read HTTP/1.1\r\n\r\n", "GET /read x=- ", true},
        {"POST /skip HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST /skip x=- ", false},
    };
    expect_streamed(f.port, cases);

    test::RawConnection waits(f.port);
    ASSERT_TRUE(waits.send_all("POST /skip HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(test::status_of(waits.head()), 200);
    test::RawConnection reads(f.port);
    ASSERT_TRUE(reads.send_all("POST /read HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(test::status_of(reads.head()), 100);
    ASSERT_TRUE(reads.send_all("ok"));
    EXPECT_EQ(test::status_of(reads.head()), 200);
}

// Past the count one address may hold, its oldest idle connection is closed, one that never
// had a request taken before one that had.
TEST(HttpServer, PerAddressLimitClosesTheOldestUnprovenFirst) {
    auto limits = Front::defaults();
    limits.max_connections_per_peer = 4;
    Front f(limits);
    test::RawConnection proven(f.port);
    ASSERT_TRUE(proven.send_all("GET /p HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(test::status_of(proven.head()), 200);
    std::vector<std::unique_ptr<test::RawConnection>> fresh;
    for (int i = 0; i < 4; ++i) fresh.push_back(std::make_unique<test::RawConnection>(f.port));
    EXPECT_TRUE(fresh.front()->closed());
    EXPECT_TRUE(proven.send_all("GET /again HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(split(proven.rest()).body, "GET /again x=- ");
}

// A streamed body moved into a file arrives whole, by its length or in chunks, whatever came
// with the head; one that stops coming is cut, and a file that cannot be written ends it.
TEST(HttpServer, StreamedBodiesMoveIntoFiles) {
    auto limits = streaming();
    limits.receive_stall = 200ms;
    Front f(limits);
    std::string big(600 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const std::string chunk = big.substr(0, 300 * 1024);
    const StreamCase cases[] = {
        {"POST /file HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, "POST " + big, true},
        {fmt::format("POST /file HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     chunk.size(), chunk),
         "POST abc" + chunk, true},
        {"POST /full HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST  (unwritable)", false},
    };
    expect_streamed(f.port, cases);

    // The body comes only once the head was taken, so none of it is read with the head.
    test::RawConnection late(f.port);
    ASSERT_TRUE(late.send_all("POST /full HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(test::status_of(late.head()), 100);
    ASSERT_TRUE(late.send_all("hello"));
    const Answer full = read_one(late);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, "POST  (unwritable)");

    // Only part of the body comes: it is cut.
    test::RawConnection stalled(f.port);
    ASSERT_TRUE(stalled.send_all("POST /file HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
    ASSERT_TRUE(stalled.send_all(chunk));
    const Answer a = read_one(stalled);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.ends_with(" (cut)")) << a.body.substr(a.body.size() - std::min<std::size_t>(a.body.size(), 40));
    EXPECT_TRUE(stalled.closed());
}

// A connection's whole life is bounded however busy it keeps, and a body that stops coming
// ends its request.
TEST(HttpServer, ConnectionLifeAndBodyStallsAreBounded) {
    auto limits = streaming();
    limits.max_lifetime = 1500ms;
    limits.receive_stall = 200ms;
    Front f(limits);

    test::RawConnection busy(f.port);
    int answered = 0;
    EXPECT_TRUE(eventually([&] {
        // Answers to HEAD have no body: each head read is a whole answer.
        if (!busy.send_all("HEAD /again HTTP/1.1\r\n\r\n") || test::status_of(busy.head()) != 200) return true;
        ++answered;
        return false;
    }));
    EXPECT_GT(answered, 1);

    test::RawConnection stalled(f.port);
    ASSERT_TRUE(stalled.send_all("POST /read HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
    const Answer a = split(stalled.rest());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "POST /read x=- abc (cut)");
}
