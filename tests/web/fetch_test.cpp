/*
 * Exercises web address checking, page download and the small URL and charset helpers. The
 * download tests speak real HTTP to a LoopbackServer: handlers are registered first, then start()
 * runs, and srv.url() builds the address given to fetch_page. Tables of cases drive the larger
 * tests, with SCOPED_TRACE naming the failing row. An ASSERT leaves the test function at once, so
 * rows after a failed one do not run.
 */
#include "web/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/i18n.h"
#include "net/http.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace orvel::web {
namespace {

using test::LoopbackServer;

TEST(CheckWebUrl, AcceptsOnlyHttpAddressesWithAHost) {
    struct Case {
        const char* typed;
        const char* href;  // nullptr: web.err.badUrl
    };
    // Accepted input is compared in its normalised form: https is added when no scheme is given,
    // and the host is lowercased. Trimming covers U+3000 and U+00A0 as well as ASCII blanks. A
    // space inside the path becomes %20, but inside the host it is an error. "localhost:8080/x"
    // has the shape of a scheme and a path yet must be read as host and port, while
    // "mailto:someone" must be refused.
    const Case cases[] = {
        {"  example.com/a b \t", "https://example.com/a%20b"},
        {"\u3000example.com\u00a0", "https://example.com/"},
        {"HTTP://Example.COM", "http://example.com/"},
        {"http://[::1]:8080/x?q", "http://[::1]:8080/x?q"},
        {"localhost:8080/x", "https://localhost:8080/x"},
        {"ftp://example.com/file", nullptr},
        {"mailto:someone@example.org", nullptr},
        {"mailto:someone", nullptr},
        {"file:///etc/passwd", nullptr},
        {"https://", nullptr},
        {"", nullptr},
        {"http://exa mple.com/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto url = check_web_url(c.typed);
        if (!c.href) {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), app::translate("web.err.badUrl"));
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.href);
    }
}

// Serves every path; "?ct=" names the Content-Type, absent when "ct" is not given.
class Site : public ::testing::Test {
protected:
    // Runs before each test that uses the fixture, so the route exists before the server accepts a
    // request.
    void SetUp() override {
        srv.server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
            res.body = "<p>hi</p>";
            if (req.has_param("ct")) res.set_header("Content-Type", req.get_param_value("ct"));
        });
        srv.start();
    }
    LoopbackServer srv;
};

TEST_F(Site, ClassifiesByContentTypeThenByPath) {
    enum Expect { Page, Book, NotHtml };
    struct Case {
        const char* path;
        const char* content_type;  // nullptr: no header
        Expect expect;
        // Only read for Book rows, where nullptr means that no file name is expected.
        const char* file_name = nullptr;
    };
    // A text/html type wins even over an .epub path, and a PDF or EPUB type makes a book of a path
    // without an extension. With text/plain, octet-stream or no header the path decides:
    // /notes.txt is a book, /notes a page, /index.php refused. The dot in /v1.2/article is not in
    // the last segment, so it is no extension. /books/ ends in an empty segment and yields no
    // name. The non-ASCII bytes in the last row keep text/html from winning.
    const Case cases[] = {
        {"/paper", "application/pdf", Book, "paper"},
        {"/download.html", "application/epub+zip", Book, "download.html"},
        {"/get", "application/x-zip-compressed", Book, "get"},
        {"/book.epub", "text/html", Page},
        {"/x.pdf", "TEXT/HTML", Page},
        {"/book.epub", nullptr, Book, "book.epub"},
        {"/My%20Book.epub", "application/octet-stream", Book, "My Book.epub"},
        {"/book.epub", "text/html; charset=utf-8", Page},
        {"/notes.txt", "text/plain", Book, "notes.txt"},
        {"/notes", "text/plain", Page},
        {"/index.php", "application/octet-stream", NotHtml},
        {"/feed", "application/xml", NotHtml},
        {"/pic.png", "image/png", NotHtml},
        {"/v1.2/article", nullptr, Page},
        {"/books/", "application/epub+zip", Book, nullptr},
        {"/b.epub", "text/html; charset=caf\xC3\xA9", Book, "b.epub"},
    };
    for (const auto& c : cases) {
        // Encoding matters for types such as application/epub+zip, since a bare plus sign in a
        // query is decoded as a space.
        std::string target = std::string(c.path) + (c.content_type ? "?ct=" + net::form_encode(c.content_type) : "");
        SCOPED_TRACE(target);
        auto out = fetch_page(srv.url(target));
        if (c.expect == NotHtml) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), app::translate("web.err.notHtml"));
            continue;
        }
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->url().href(), srv.url(target));
        if (c.expect == Page) {
            ASSERT_TRUE(out->page());
            EXPECT_EQ(out->page()->html, "<p>hi</p>");
        } else {
            ASSERT_TRUE(out->book_file());
            EXPECT_EQ(out->book_file()->file_name, c.file_name ? std::optional<std::string>(c.file_name) : std::nullopt);
        }
    }
}

TEST(FetchPage, StatusErrorsAndRedirects) {
    // Pins the language because the 404 check below compares with literal English text.
    test::LocaleScope english("en");
    LoopbackServer srv;
    srv.server.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    srv.server.Get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>new</p>", "text/html"); });
    // Sends valid HTML with an error status, so the status has to be judged before the content.
    srv.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 410;
        res.set_content("<p>gone</p>", "text/html");
    });
    srv.start();

    auto moved = fetch_page(srv.url("/old"));
    ASSERT_TRUE(moved) << moved.error();
    // The result carries the address reached after the redirect, not the one requested.
    EXPECT_EQ(moved->url().href(), srv.url("/new"));
    EXPECT_EQ(moved->page()->html, "<p>new</p>");

    auto missing = fetch_page(srv.url("/missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Couldn't load the page. (HTTP 404)");
    auto gone = fetch_page(srv.url("/gone"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), http_status_error(410));

    // The address is well formed, so the failure has to be reported as something other than a bad
    // URL.
    auto refused = fetch_page("http://127.0.0.1:1/");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error(), app::translate("web.err.badUrl"));
}

TEST(FetchPage, ReadsAtMostTheLimit) {
    // Atomic because the server's thread adds to it while the test's thread reads it.
    std::atomic<std::uint64_t> huge_sent{0};  // outlives the server that writes it
    LoopbackServer srv;
    // Sends a Content-Length, so the size is known before the body arrives. The library calls the
    // provider again with the remaining length until all bytes are out; the last block is cut to
    // fit.
    auto announced = [](std::uint64_t size) {
        return [size](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(size, "text/html", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                std::string block(std::min<std::size_t>(length, 65536), 'a');
                return sink.write(block.data(), block.size());
            });
        };
    };
    // Chunked replies carry no length, so an oversized body shows only by counting the bytes
    // received.
    auto streamed = [](std::uint64_t size) {
        return [size](const httplib::Request&, httplib::Response& res) {
            // The counter lives in the lambda, and the handler builds a new lambda for each
            // request, so every download starts from zero.
            res.set_chunked_content_provider("text/html", [size, sent = std::uint64_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                if (sent == size) {
                    sink.done();
                    return true;
                }
                std::string block(std::min<std::uint64_t>(size - sent, 65536), 'a');
                sent += block.size();
                return sink.write(block.data(), block.size());
            });
        };
    };
    srv.server.Get("/announced-exact", announced(k_page_body_limit));
    srv.server.Get("/announced-over", announced(k_page_body_limit + 1));
    srv.server.Get("/streamed-exact", streamed(k_page_body_limit));
    srv.server.Get("/streamed-over", streamed(k_page_body_limit + 1));
    srv.server.Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(20'000'000, "text/html", [&](std::size_t, std::size_t length, httplib::DataSink& sink) {
            std::string block(std::min<std::size_t>(length, 65536), 'a');
            // Counted before the write, so bytes still sitting in socket buffers are included. The
            // bound at the end leaves room for that: 152 full blocks make 9,961,472 bytes and
            // pass, one more makes 10,027,008 and fails.
            huge_sent += block.size();
            return sink.write(block.data(), block.size());
        });
    });
    srv.start();

    struct Case {
        const char* path;
        bool ok;
    };
    for (auto c : {Case{"/announced-exact", true}, Case{"/streamed-exact", true}, Case{"/announced-over", false},
                   Case{"/streamed-over", false}, Case{"/huge", false}}) {
        SCOPED_TRACE(c.path);
        auto out = fetch_page(srv.url(c.path));
        if (c.ok) {
            ASSERT_TRUE(out) << out.error();
            // The body is all ASCII, so decoding does not change its byte count.
            EXPECT_EQ(out->page()->html.size(), k_page_body_limit);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), app::translate("web.err.tooLarge"));
        }
    }
    // Refused on its announced length: the connection closed long before the body was sent.
    EXPECT_LT(huge_sent.load(), 10'000'000u);
}

// Checks end to end that fetch_page applies the charset from the header, here with a quoted label.
TEST(FetchPage, DecodesTheDeclaredCharset) {
    LoopbackServer srv;
    srv.server.Get("/jp", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<p>\x93\xFA\x96\x7B\x8C\xEA</p>", "text/html; charset=\"Shift_JIS\"");
    });
    srv.start();
    auto out = fetch_page(srv.url("/jp"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->page()->html, "<p>日本語</p>");
}

TEST(CharsetFromContentType, LabelMarkAndFallback) {
    struct Case {
        const char* content_type;
        // A std::string, because the UTF-16 row contains zero bytes that would end a plain C
        // string.
        std::string body;
        const char* text;
    };
    // Literals are split after a byte-order mark because a hex escape would otherwise swallow the
    // following "caf" or "a" as more digits. The UTF-16 row passes its length of 6: two mark bytes
    // and two for each letter.
    const Case cases[] = {
        {"text/html; charset=\"Shift_JIS\"", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
        {"text/html;charset='iso-8859-1'", "caf\xE9", "café"},
        {"text/html; CHARSET=windows-1251", "\xCF\xF0\xE8", "При"},
        // A byte-order mark wins over the label and is dropped.
        {"text/html; charset=iso-8859-1", "\xEF\xBB\xBF" "caf\xC3\xA9", "café"},
        {"text/html; charset=utf-8", std::string("\xFF\xFE" "a\0b\0", 6), "ab"},
        // No usable label: the markup's own declaration decides.
        {"text/html; charset=x-no-such-thing", "<meta charset=\"windows-1251\">\xCF\xF0\xE8", "<meta charset=\"windows-1251\">При"},
        {"text/html; Charset=iso-8859-1", "<meta charset=\"utf-8\">caf\xC3\xA9", "<meta charset=\"utf-8\">café"},
        {"text/html; charset=", "caf\xC3\xA9", "café"},
        {"", "caf\xC3\xA9", "café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(charset_from_content_type(c.content_type, c.body), c.text);
    }
}

TEST(FetchHelpers, SiteHostAndPathSegments) {
    const std::pair<const char*, const char*> hosts[] = {
        {"https://www.example.com/a", "example.com"},
        {"https://www.www.example.com:8443/", "example.com"},
        {"https://wwwexample.com/", "wwwexample.com"},
        {"https://blog.example.com/", "blog.example.com"},
        {"mailto:someone@example.org", ""},
    };
    // The parse result is dereferenced unchecked, so each address in the table has to parse.
    for (auto [href, host] : hosts) EXPECT_EQ(site_host(*util::Url::parse(href)), host) << href;

    // Incomplete or non-hex escapes stay as typed. An escaped slash is decoded too, so the result
    // is a name and no longer a path. The byte FF is not valid UTF-8 and becomes U+FFFD.
    const std::pair<const char*, const char*> segments[] = {
        {"My%20Book.epub", "My Book.epub"},
        {"%E2%82%ACuro%2fx", "€uro/x"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%FF.txt", "\xEF\xBF\xBD.txt"},
    };
    for (auto [in, out] : segments) EXPECT_EQ(decode_path_segment(in), out) << in;
}

}  // namespace
}  // namespace orvel::web
