// The phone remote's request routing over plain sockets: the token check, the target's
// decoding, the route table and the connection rules.
#include "connect/remote/routes.h"
#include "remote_fixture.h"

#include <fmt/format.h>

#include "app/i18n.h"

namespace orvel::test {
namespace {

// The two decoders differ in one point only: a plus sign is a space in a query component and stays
// a plus in a path. An escape without two hex digits is kept as text, so in "%%41" the first
// percent sign stays and "%41" becomes "A". Decoded bytes that are not valid UTF-8 come out as
// U+FFFD, written here as EF BF BD.
TEST(RemoteDecode, QueryComponentsAndPaths) {
    struct Case {
        std::string raw;
        std::string query;  // decode_query_component
        std::string path;   // decode_path
    };
    const std::vector<Case> cases = {
        {"a+b", "a b", "a+b"},
        {"a%2Bb", "a+b", "a+b"},
        {"%zz", "%zz", "%zz"},
        {"%4", "%4", "%4"},
        {"100%", "100%", "100%"},
        {"%41%6a%4A", "AjJ", "AjJ"},
        {"%2F", "/", "/"},
        {"%ED%95%9C", "\xED\x95\x9C", "\xED\x95\x9C"},
        {"%FF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"a%C3", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
        {"%%41", "%A", "%A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connect::remote::decode_query_component(c.raw), c.query) << c.raw;
        EXPECT_EQ(connect::remote::decode_path(c.raw), c.path) << c.raw;
    }
    // A pair is split at its first "=" before anything is decoded, so "b=x=y" gives b the value
    // "x=y" and "c%3D=%3D" gives the name "c=" with the value "=". The empty piece between the two
    // ampersands is dropped, a name without "=" gets an empty value, and of two values for "a" the
    // later one stays.
    const auto params = connect::remote::parse_query("q&&a=1&a=2&b=x=y&=v&c%3D=%3D");
    EXPECT_EQ(params, (connect::remote::Params{{"q", ""}, {"a", "2"}, {"b", "x=y"}, {"", "v"}, {"c=", "="}}));
}

class RemoteRouting : public RemoteTest {};

TEST_F(RemoteRouting, TokenIsCheckedBeforeThePath) {
    app::set_current_locale("en");
    const std::string bad = "Orvel Reader: The connection code isn\u2019t valid. Scan the QR code on your PC screen again.";
    const std::string tok = remote.token;
    // Every byte of the token is escaped, as "a" would become "%61". That this form is accepted
    // shows the comparison happens after the query is decoded.
    std::string encoded;
    for (char c : tok) encoded += "%" + fmt::format("{:02X}", static_cast<unsigned char>(c));
    struct Case {
        std::string target;
        int status;
    };
    // An unknown path without a token answers 403, not 404, so routes cannot be told apart without
    // the token. The parameter name is matched with case, the token must match in full length, and
    // since the last "t" wins, the same two values pass in one order and fail in the other.
    const std::vector<Case> cases = {
        {"/", 403},
        {"/?t=", 403},
        {"/no/such/path", 403},
        {"/?t=" + tok + "0", 403},
        {"/?T=" + tok, 403},
        {"/?t=" + tok.substr(1), 403},
        {"/?t=" + std::string(32, '0'), 403},
        {"/?t=wrong&t=" + tok, 200},
        {"/?t=" + tok + "&t=wrong", 403},
        {"/?t=" + encoded, 200},
        {"/index.html?t=" + tok, 200},
    };
    for (const auto& c : cases) {
        const Answer a = http_exchange(remote.port, get_request(c.target));
        EXPECT_EQ(a.status, c.status) << c.target;
        if (c.status == 403) {
            EXPECT_EQ(a.body, bad) << c.target;
            EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(a.header("Cache-Control"), "no-store");
        }
    }
    // The server has been running since SetUp, so the changed text shows that the refusal is
    // translated for each request. The test ends in "ko", as the other tests that switch the
    // locale do.
    app::set_current_locale("ko");
    EXPECT_EQ(http_exchange(remote.port, get_request("/")).body, app::translate_in("ko", "remote.badToken"));
}

TEST_F(RemoteRouting, RouteTable) {
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;  // when checked
    };
    // Paths are matched after decoding, hence "%2F" works as a slash, but otherwise exactly: a
    // trailing slash or other letter case is not found. A known path with the wrong method is also
    // 404. An empty expected body means that the body is not compared.
    const std::vector<Case> cases = {
        {"GET", "/api/books", 200, "[]"},
        {"GET", "/api%2Fbooks", 200, "[]"},
        {"GET", "/api/books/", 404, "not found"},
        {"GET", "/api/Books", 404, "not found"},
        {"GET", "/API/BOOKS", 404, "not found"},
        {"GET", "/api/state", 200, ""},
        {"HEAD", "/", 404, ""},
        {"OPTIONS", "/", 404, "not found"},
        {"DELETE", "/api/books", 404, "not found"},
        {"GET", "/api/cmd", 404, "not found"},
        {"PUT", "/api/cmd", 404, "not found"},
        {"GET", "/api/upload", 404, "not found"},
        {"GET", "/api/cover/", 404, "no cover"},
        {"GET", "/api/file/", 404, "not found"},
        {"GET", "/api/cover/..%2F..%2Fetc%2Fpasswd", 404, "no cover"},
        {"GET", "/api/file/nope", 404, "not found"},
        {"POST", "/api/cmd", 400, "unknown command"},
        {"GET", "/a+b", 404, "not found"},
    };
    for (const auto& c : cases) {
        // target() adds the valid token, so each status comes from routing and not from the token
        // check. The last argument keeps read_answer from waiting for body bytes that a HEAD
        // answer may announce but does not carry.
        const Answer a = http_exchange(remote.port, get_request(target(c.path), c.method), c.method == "HEAD");
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        if (!c.body.empty()) EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
        EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.method << " " << c.path;
    }
}

TEST_F(RemoteRouting, PageIsFilledForTheCurrentLanguage) {
    app::set_current_locale("zh_TW");
    Answer a = get("/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    // For the locale "zh_TW" the page is expected in Korean, with both placeholders replaced all
    // the same.
    EXPECT_NE(a.body.find("<html lang=\"ko\">"), std::string::npos);
    EXPECT_EQ(a.body.find("__ORVEL_LANG__"), std::string::npos);
    EXPECT_EQ(a.body.find("/*__ORVEL_I18N__*/"), std::string::npos);
    // No restart is needed after the switch: the page is filled in anew when it is requested.
    app::set_current_locale("en");
    a = get("/index.html");
    EXPECT_NE(a.body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(a.body.find("\"tab.books\":\"Get books\""), std::string::npos);
    EXPECT_NE(a.body.find("\"uploaded\":\"Added {count} to your PC library\""), std::string::npos);
    // None of the texts can end the script element they are written into.
    const auto script = a.body.find("window.__ORVEL_I18N");
    EXPECT_EQ(a.body.substr(script, a.body.find("</script>", script) - script).find("</"), std::string::npos);
    app::set_current_locale("ko");
}

TEST_F(RemoteRouting, NoRangesAndNoCompression) {
    const Answer a = http_exchange(remote.port, "GET " + target("/") +
                                               " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\nAccept-Encoding: gzip, br\r\n\r\n");
    // An honoured range would give 206 and ten bytes. Status 200 together with the closing html
    // tag shows that the whole page came, uncompressed.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Encoding"), "");
    EXPECT_EQ(a.header("Content-Range"), "");
    EXPECT_NE(a.body.find("</html>"), std::string::npos);
}

TEST_F(RemoteRouting, KeepAliveServesSeveralRequestsAndOthersAtOnce) {
    RawConnection kept(remote.port);
    // Each answer is read to its end before the next request goes out. read_answer drops its
    // buffer when it returns, so bytes of a following answer could be lost if requests were sent
    // ahead.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(kept.send_all(get_request(target("/api/state"))));
        EXPECT_EQ(read_answer(kept).status, 200);
    }
    // Idle phones holding connections do not keep the next request waiting.
    std::vector<std::unique_ptr<RawConnection>> idle;
    // The vector keeps these five connections open, beside the kept one, while get() opens
    // another.
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<RawConnection>(remote.port));
    EXPECT_EQ(get("/api/state").status, 200);
}

// Connections held by someone without the token, idle or sending a head a byte at a time,
// cost the phone nothing: past the count one address may hold, that address's oldest idle
// connection that never passed the checks is closed first.
TEST_F(RemoteRouting, HeldConnectionsDoNotLockThePhoneOut) {
    constexpr int k_per_address = 32;
    std::vector<std::unique_ptr<RawConnection>> hostile;
    // This opens 32 + 8 = 40 connections, enough to pass the count for one address. Every fourth
    // one, starting with the first, sends a head without its closing blank line, so it never
    // becomes a whole request.
    for (int i = 0; i < k_per_address + 8; ++i) {
        hostile.push_back(std::make_unique<RawConnection>(remote.port));
        if (i % 4 == 0) ASSERT_TRUE(hostile.back()->send_all("GET / HTTP/1.1\r\nX-Slow: "));
    }
    RawConnection phone(remote.port);
    ASSERT_TRUE(phone.send_all(get_request(target("/api/state"))));
    EXPECT_EQ(read_answer(phone).status, 200);
    // The first connection is the oldest and one of those with a partial head, so sending some
    // bytes does not spare it.
    EXPECT_TRUE(hostile.front()->closed());
    // The phone's kept connection outlives the ones that come after it.
    for (int i = 0; i < k_per_address + 8; ++i) hostile.push_back(std::make_unique<RawConnection>(remote.port));
    // Index 40 is the first connection opened after the phone's. It is closed while the older
    // phone connection still answers, so having passed the checks counts for more than age.
    EXPECT_TRUE(hostile[k_per_address + 8]->closed());
    EXPECT_TRUE(takes_another_request(phone, get_request(target("/api/state"))));
}

TEST_F(RemoteRouting, RefusedBodyIsNotTakenForTheNextRequest) {
    // The answer comes before the body is read; the connection then closes, so bytes of the
    // body are never read as a request of their own.
    const std::string smuggled = get_request(target("/api/state"));
    // The announced length is exactly the size of the second request, so by the framing those
    // bytes are a body, though they would also read as a valid request with the right token.
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n";
    struct Case {
        std::string head;
        int status;
    };
    // The rule covers any status: an accepted command and a served GET that announce a body end
    // their connections just as the refused upload does.
    const std::vector<Case> cases = {
        {"POST " + target("/api/cmd", "&c=next") + " HTTP/1.1\r\nHost: x\r\n" + length, 204},
        {"PUT /api/upload?name=a.epub&t=x HTTP/1.1\r\nHost: x\r\n" + length, 403},
        {"GET " + target("/api/state") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        RawConnection conn(remote.port);
        ASSERT_TRUE(conn.send_all(c.head));
        EXPECT_EQ(read_answer(conn).status, c.status) << c.head;
        EXPECT_FALSE(takes_another_request(conn, smuggled)) << c.head;
    }
    // Without a body the connection is kept for the next request.
    RawConnection kept(remote.port);
    // This is the counterpart to the loop: the same bytes are answered on a connection whose
    // earlier request had no body, so the silence above comes from the close and not from the
    // request.
    ASSERT_TRUE(kept.send_all(get_request(target("/api/state"))));
    EXPECT_EQ(read_answer(kept).status, 200);
    EXPECT_TRUE(takes_another_request(kept, smuggled));
}

TEST_F(RemoteRouting, ExpectContinueGetsTheSameHeadChecks) {
    struct Case {
        std::string target;
        int status;
    };
    const std::vector<Case> cases = {
        {"/api/upload?name=a.epub&t=bad", 403},
        {target("/api/upload", "&name=a.exe"), 400},
        {target("/api/nothing"), 404},
    };
    for (const auto& c : cases) {
        RawConnection conn(remote.port);
        ASSERT_TRUE(conn.send_all("PUT " + c.target +
                                  " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
        // read_answer returns the first head that arrives, so an interim 100 sent ahead of the
        // refusal would fail the status comparison.
        const Answer a = read_answer(conn);
        EXPECT_EQ(a.status, c.status) << c.target;
        // The ten announced bytes were never sent. If the connection stayed open, the start of the
        // next request would be taken for them.
        EXPECT_FALSE(takes_another_request(conn, get_request(target("/api/state")))) << c.target;
    }
    RawConnection ok(remote.port);
    ASSERT_TRUE(ok.send_all("PUT " + target("/api/upload", "&name=a.txt") +
                            " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // Only the interim head is read here, since the five body bytes are not sent and no final
    // answer is awaited.
    EXPECT_EQ(status_of(ok.head()), 100);
}

}  // namespace
}  // namespace orvel::test
