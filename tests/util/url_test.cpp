#include "util/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace orvel::util {
namespace {

using nlohmann::json;

// The data file holds JavaScript strings, some with lone surrogates; the URL constructor
// receives them as scalar values, with each lone surrogate replaced by U+FFFD. The JSON reader
// refuses lone surrogates, so the same replacement is made on the escapes before reading.
std::string replace_lone_surrogates(const std::string& text) {
    auto escape_at = [&](std::size_t i) -> int {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
        return std::stoi(text.substr(i + 2, 4), nullptr, 16);
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        int v = escape_at(i);
        if (v < 0) {  // another escape: copy it whole so "\\u" is never misread
            out += text.substr(i, 2);
            i += 2;
            continue;
        }
        if (v >= 0xD800 && v <= 0xDBFF) {
            int next = escape_at(i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out += text.substr(i, 12);
                i += 12;
                continue;
            }
            out += "\\uFFFD";
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
            out += "\\uFFFD";
        } else {
            out += text.substr(i, 6);
        }
        i += 6;
    }
    return out;
}

json load_cases() {
    std::ifstream f(std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/url/urltestdata.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return json::parse(replace_lone_surrogates(ss.str()));
}

// Inputs whose expected result follows an IDNA table newer than ICU 72's; this copy of the
// data has none.
const std::set<std::string>& needs_newer_idna() {
    static const std::set<std::string> inputs = {};
    return inputs;
}

TEST(Url, PassesEveryWebPlatformCase) {
    const json data = load_cases();
    int cases = 0, skipped = 0;
    for (const auto& c : data) {
        if (!c.is_object()) continue;
        ++cases;
        const std::string input = c["input"].get<std::string>();
        if (needs_newer_idna().count(input)) {
            ++skipped;
            continue;
        }
        SCOPED_TRACE("input: " + input + "  base: " + c["base"].dump());
        std::optional<Url> base;
        if (!c["base"].is_null()) {
            base = Url::parse(c["base"].get<std::string>());
            if (!base) {
                EXPECT_TRUE(c.value("failure", false)) << "base did not parse";
                continue;
            }
        }
        auto url = Url::parse(input, base ? &*base : nullptr);
        if (c.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "did not parse";
            continue;
        }
        EXPECT_EQ(url->href(), c["href"].get<std::string>());
        EXPECT_EQ(url->protocol(), c["protocol"].get<std::string>());
        EXPECT_EQ(url->username(), c["username"].get<std::string>());
        EXPECT_EQ(url->password(), c["password"].get<std::string>());
        EXPECT_EQ(url->host(), c["host"].get<std::string>());
        EXPECT_EQ(url->hostname(), c["hostname"].get<std::string>());
        EXPECT_EQ(url->port(), c["port"].get<std::string>());
        EXPECT_EQ(url->pathname(), c["pathname"].get<std::string>());
        EXPECT_EQ(url->search(), c["search"].get<std::string>());
        EXPECT_EQ(url->hash(), c["hash"].get<std::string>());
        if (c.contains("origin")) {
            EXPECT_EQ(url->origin(), c["origin"].get<std::string>());
        }
        // The serialisation parses back to itself.
        auto again = Url::parse(url->href());
        EXPECT_TRUE(again && again->href() == url->href());
    }
    EXPECT_EQ(cases, 601);
    EXPECT_EQ(skipped, static_cast<int>(needs_newer_idna().size()));
}

// The forms the web import relies on beyond the shared data: international names and the
// relative references of pages and feeds.
TEST(Url, ResolvesPageReferences) {
    struct Case {
        const char* base;
        const char* ref;
        const char* href;  // nullptr: does not parse
    };
    const Case cases[] = {
        {"https://example.com/a/b.html", "  /img/x.png ", "https://example.com/img/x.png"},
        {"https://example.com/a/b.html?q=1#f", "", "https://example.com/a/b.html?q=1"},
        {"https://example.com/a/b.html", "../c d.html", "https://example.com/c%20d.html"},
        {"https://example.com/a/", "//cdn.example.org/x", "https://cdn.example.org/x"},
        {"https://example.com/", "https://Bücher.Example/Seite", "https://xn--bcher-kva.example/Seite"},
        {"https://example.com/", "http://한국.kr/", "http://xn--3e0b707e.kr/"},
        {"https://example.com/", "http://[::1]:8080/", "http://[::1]:8080/"},
        {"https://example.com/", "http://0x7f.1/", "http://127.0.0.1/"},
        {"https://ko.wikisource.org/wiki/", "홍길동전", "https://ko.wikisource.org/wiki/%ED%99%8D%EA%B8%B8%EB%8F%99%EC%A0%84"},
        {"https://example.com/", "javascript:alert(1)", "javascript:alert(1)"},
        {"https://example.com/", "http://exa mple.com/", nullptr},
        {"https://example.com/", "http://xn--a.example/", nullptr},
        // Joiners only after a virama; hyphen placement is no error.
        {"https://example.com/", "http://a\u200Db.example/", nullptr},
        {"https://example.com/", "http://\u0915\u094D\u200D.example/", "http://xn--11b6iy14e.example/"},
        {"https://example.com/", "http://-\u00FC-.example/", "http://xn-----xka.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base);
        auto url = base->join(c.ref);
        if (!c.href) {
            EXPECT_FALSE(url);
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(Url, HostileInputIsBounded) {
    // A long run of dot segments and a deep path neither overflow nor take long.
    std::string input = "http://h/";
    for (int i = 0; i < 100000; ++i) input += "a/../";
    auto url = Url::parse(input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "http://h/");
    std::string long_host = "http://" + std::string(300000, 'a') + ".com/";
    auto big = Url::parse(long_host);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->hostname().size(), 300004u);
}

}  // namespace
}  // namespace orvel::util
