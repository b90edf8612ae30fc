/*
 * Fetches documents from a loopback server and checks the text or the error that comes back. The
 * bytes are first collected under a size limit and a time limit and then decoded to UTF-8, here
 * from UTF-8, Windows-1252 and UTF-16; the limits can also be tested at the byte stage alone. Most
 * command checks go straight to the handler, while one test also passes through the command table
 * to cover the lookup and its argument check.
 */
#include "net/fetch_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/args.h"
#include "support/loopback_server.h"
#include "net/http.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The handler itself, so that error texts come back untranslated.
app::CommandResult fetch(core::Core& core, const std::string& url) {
    json args{{"url", url}};
    return net::fetch_text(core, app::Args("fetch_text", args));
}

std::string utf16(bool little, std::u16string_view text) {
    // The byte order mark U+FEFF comes first: FF FE in little endian, FE FF in big endian.
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : text) {
        char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        // ü is 0x00FC, so it becomes FC 00 in little endian and 00 FC in big. The zero bytes
        // survive because std::string objects are appended, not C strings.
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

}  // namespace

TEST(FetchTextCommand, DecodesTheDocument) {
    test::TestCore tc;
    test::LoopbackServer srv;
    // A hex escape swallows the hex digits that follow it, hence the split between \x93 and d, and
    // \x61 in place of an a. 0x93, 0x94 and 0x96 are quotes and a dash in Windows-1252 but control
    // codes in Latin-1, so they tell the two apart.
    const std::string western =
        "Le caf\xE9 \xE9tait pr\xE8s de la fen\xEAtre; \x93" "d\xE9j\xE0 vu\x94, dit-il \x96 na\xEFve et s\xFBr de lui. "
        "L'\xE9t\xE9 \xE0 la campagne, o\xF9 l'on mange des cr\xEApes fran\xE7\x61ises.\n";
    const std::string western_utf8 =
        "Le café était près de la fenêtre; “déjà vu”, dit-il – naïve et sûr de lui. "
        "L'été à la campagne, où l'on mange des crêpes françaises.\n";
    struct Case { std::string path, body, text; } cases[] = {
        {"/plain", "hello", "hello"},
        {"/utf8", "Grüße", "Grüße"},
        {"/cp1252", western + western, western_utf8 + western_utf8},
        {"/utf16le", utf16(true, u"Grüße 日本"), "Grüße 日本"},
        {"/utf16be", utf16(false, u"Grüße 日本"), "Grüße 日本"},
    };
    for (const auto& c : cases)
        srv.server.Get(c.path, [body = c.body](const httplib::Request&, httplib::Response& res) {
            // The header names no charset, so the encoding has to be found from the bytes.
            res.set_content(body, "text/plain");
        });
    srv.start();
    for (const auto& c : cases) {
        auto r = fetch(*tc.core, srv.url(c.path));
        ASSERT_TRUE(r) << c.path << ": " << r.error();
        EXPECT_EQ(*r, c.text) << c.path;
    }
    // Registered in the command table, with its argument checked.
    auto listed = app::call_command(*tc.core, "fetch_text", {{"url", srv.url("/plain")}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, "hello");
    auto no_url = app::call_command(*tc.core, "fetch_text", json::object());
    ASSERT_FALSE(no_url);
    EXPECT_NE(no_url.error().find("invalid args `url` for command `fetch_text`"), std::string::npos) << no_url.error();
}

TEST(FetchTextCommand, RefusalsAndErrors) {
    test::TestCore tc;
    test::LoopbackServer srv;
    srv.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "file:///etc/hostname");
    });
    srv.start();
    auto missing = fetch(*tc.core, srv.url("/missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "HTTP status client error (404 Not Found) for url (" + srv.url("/missing") + ")");
    // The file scheme fails at two different points: as a redirect target while the request is
    // under way, and given directly, as below, while the request is still being built.
    auto redirected = fetch(*tc.core, srv.url("/to-file"));
    ASSERT_FALSE(redirected);
    EXPECT_NE(redirected.error().find("error sending request"), std::string::npos) << redirected.error();
    auto scheme = fetch(*tc.core, "file:///etc/hostname");
    ASSERT_FALSE(scheme);
    EXPECT_NE(scheme.error().find("builder error"), std::string::npos) << scheme.error();
}

TEST(FetchTextCommand, ThirtyTwoMebibytesAtMost) {
    test::TestCore tc;
    test::LoopbackServer srv;
    const std::size_t limit = net::k_fetch_text_limit;
    // Sent in pieces without a length, so that only the bytes read can tell.
    auto chunked = [](std::size_t total) {
        return [total](const httplib::Request&, httplib::Response& res) {
            // sent lives in the lambda between calls, which is why it is mutable. One call writes
            // at most 1 MiB, so a total of 2.5 MiB would go out as 1, 1 and 0.5 MiB.
            res.set_chunked_content_provider("text/plain", [total, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                if (sent == total) {
                    sink.done();
                    return true;
                }
                std::string block(std::min<std::size_t>(total - sent, 1 << 20), 'z');
                sent += block.size();
                return sink.write(block.data(), block.size());
            });
        };
    };
    srv.server.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(limit, 'a'), "text/plain");
    });
    srv.server.Get("/exact-chunked", chunked(limit));
    // The limit is inclusive: exactly that many bytes pass, with or without a declared length, and
    // one more fails.
    srv.server.Get("/over-chunked", chunked(limit + 1));
    srv.start();

    auto exact = fetch(*tc.core, srv.url("/exact"));
    ASSERT_TRUE(exact) << exact.error();
    // get_ref reads the size in place, without copying the large string.
    EXPECT_EQ(exact->get_ref<const std::string&>().size(), limit);
    auto exact_chunked = net::fetch_text_bytes(srv.url("/exact-chunked"));
    ASSERT_TRUE(exact_chunked) << exact_chunked.error();
    EXPECT_EQ(exact_chunked->size(), limit);
    auto over = fetch(*tc.core, srv.url("/over-chunked"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "response too large");
}

TEST(FetchTextCommand, TheRequestHasATotalTimeOut) {
    // net_client itself has none; fetch_text gives its request 20 s (shortened here).
    EXPECT_FALSE(net::net_client().config().total_timeout);
    EXPECT_EQ(net::k_fetch_text_timeout, 20s);
    test::LoopbackServer srv;
    srv.server.Get("/late", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(800ms);
        res.set_content("late", "text/plain");
    });
    srv.start();
    // The server answers after 800 ms, so a limit of 200 ms strikes well before that and spares
    // the test the real 20 s.
    auto r = net::fetch_text_bytes(srv.url("/late"), net::k_fetch_text_limit, 200ms);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("operation timed out"), std::string::npos) << r.error();
}
