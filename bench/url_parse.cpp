// URL parsing throughput: every input of the web-platform URL data parsed against its base,
// a page's worth of typical links resolved against one base, and one 1 MB hostile address.
// Prints one result per line. Run from the checkout, or pass the data file's path.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/url.h"

using orvel::util::Url;
using Clock = std::chrono::steady_clock;

namespace {

// Lone surrogate escapes become U+FFFD, as the URL constructor would see them.
std::string scalar_values(const std::string& text) {
    std::string out;
    // The scan runs over raw JSON text, before parsing, because the JSON parser rejects a
    // surrogate escape without its partner. Each branch moves i past whatever it copied.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
            int v = std::stoi(text.substr(i + 2, 4), nullptr, 16);
            bool pair = v >= 0xD800 && v <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
            if (pair) {
                int w = std::stoi(text.substr(i + 8, 4), nullptr, 16);
                pair = w >= 0xDC00 && w <= 0xDFFF;
            }
            if (pair) {
                out += text.substr(i, 12);
                // Both halves are skipped together, otherwise the low one would be met next and
                // replaced as lone.
                i += 12;
            } else {
                out += (v >= 0xD800 && v <= 0xDFFF) ? std::string("\\uFFFD") : text.substr(i, 6);
                i += 6;
            }
        } else if (text[i] == '\\') {
            out += text.substr(i, 2);
            i += 2;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Mean time per item: count must be the number of items one call of f handles, and must not be
// zero.
template <class F>
double ns_per(std::size_t count, int rounds, F&& f) {
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) f();
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (static_cast<double>(count) * rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "tests/fixtures/url/urltestdata.json";
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    const auto data = nlohmann::json::parse(scalar_values(ss.str()));

    std::vector<std::pair<std::string, std::optional<Url>>> cases;
    std::size_t bytes = 0;
    for (const auto& c : data) {
        if (!c.is_object()) continue;
        std::optional<Url> base;
        // Bases are parsed here, outside the timed loop. A null base and one that fails to parse
        // both leave the input without a base.
        if (!c["base"].is_null()) base = Url::parse(c["base"].get<std::string>());
        cases.emplace_back(c["input"].get<std::string>(), std::move(base));
        bytes += cases.back().first.size();
    }
    // Successes from all three measurements add up here and decide the exit status, so the parse
    // results are used.
    std::size_t parsed = 0;
    const double wpt_ns = ns_per(cases.size(), 200, [&] {
        for (const auto& [input, base] : cases) parsed += Url::parse(input, base ? &*base : nullptr).has_value();
    });
    // Bytes per nanosecond times 1000 gives MB/s: 50 bytes in 200 ns is 250 MB/s.
    std::printf("url_parse wpt inputs: %zu cases, %.0f ns per parse, %.1f MB/s\n", cases.size(), wpt_ns,
                static_cast<double>(bytes) / cases.size() / wpt_ns * 1e3);

    const Url page = *Url::parse("https://news.example.com/2024/05/story.html?id=7");
    const std::vector<std::string> links = {"/img/lead.jpg", "../about/", "https://cdn.example.net/a/b.png?w=640",
                                            "#comments", "story-2.html", "//static.example.com/s.css",
                                            "https://例え.テスト/パス", "mailto:desk@example.com"};
    const double link_ns = ns_per(links.size(), 20000, [&] {
        for (const auto& l : links) parsed += page.join(l).has_value();
    });
    std::printf("url_parse page links: %.0f ns per resolve\n", link_ns);

    // In an http address the backslash counts as a slash and %2e%2E as "..", so segments are
    // pushed and popped throughout.
    std::string hostile = "http://h/";
    while (hostile.size() < 1'000'000) hostile += "a/../%2e%2E/\\";
    const double hostile_ns = ns_per(1, 5, [&] { parsed += Url::parse(hostile).has_value(); });
    std::printf("url_parse 1 MB dot-segment path: %.1f ms\n", hostile_ns / 1e6);
    // Exits with 1 only if nothing parsed at all.
    return parsed == 0;
}
