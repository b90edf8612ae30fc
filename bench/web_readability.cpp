// Article extraction: the stored real pages (median and largest time, word-level F1 against
// their expected articles), one 2 MB page made by repeating an article, and 10 MiB hostile
// pages (deep nesting, unclosed script starts, a million paragraphs), each of those in a child
// process of its own for its peak memory.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "util/markup.h"
#include "util/unicode.h"
#include "web/readability.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string rather than an error; main relies on this
// when it skips a page whose source is empty.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares the two texts as bags of lower-cased words, so word order does not matter. A word
// counts as shared as often as it occurs in both: for "a a b" against "a b b" the shared count is
// 1 + 1 = 2 of 3 words on either side, so precision, recall and F1 all come to 0.667.
double word_f1(std::string_view got, std::string_view want) {
    auto words = [](std::string_view text) {
        std::map<std::string, int> out;
        std::istringstream in{util::to_lower_full(text)};
        for (std::string w; in >> w;) ++out[w];
        return out;
    };
    const auto g = words(got), w = words(want);
    int gt = 0, wt = 0, common = 0;
    for (auto& [k, n] : g) gt += n;
    for (auto& [k, n] : w) {
        wt += n;
        if (auto it = g.find(k); it != g.end()) common += std::min(n, it->second);
    }
    // Nothing shared gives 0. This also covers an empty text on either side, where the divisions
    // below would have a zero total.
    if (common == 0) return 0;
    const double p = double(common) / gt, r = double(common) / wt;
    return 2 * p * r / (p + r);
}

// Parsed once, on first use, and then shared, so apart from that first call the timed extractions
// do not pay for parsing the address.
const util::Url& base() {
    static const util::Url u = *util::Url::parse("http://fakehost/test/page.html");
    return u;
}

// The page is built inside the callback, so the parent process does not hold its 10 MiB, and it is
// built before the clock starts, so the time is that of the extraction alone.
void hostile(const char* label, const std::function<std::string()>& make) {
    in_child(label, [&] {
        const std::string html = make();
        std::size_t text = 0;
        const double ms = time_ms([&] { text = web::extract_readable(html, base()).text.size(); });
        return fmt::format("{:.1f} MiB in {:8.1f} ms (text {} bytes)", html.size() / 1048576.0, ms, text);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The checkout is found from this file's own path unless one is given.
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(__FILE__).parent_path().parent_path();
    const fs::path dir = root / "tests/fixtures/web/readability";
    std::vector<double> times;
    // The directory is walked in an unspecified order, so the page lines may come out in a
    // different order on another machine.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_directory()) continue;
        const std::string source = read_file(entry.path() / "source.html");
        const std::string expected = read_file(entry.path() / "expected.html");
        if (source.empty()) continue;
        web::ReadableArticle a;
        // Each of the repeated runs overwrites the article; the one left by the last run is scored
        // below, outside the timing.
        const double ms = median_ms([&] { a = web::extract_readable(source, base()); }, 9);
        times.push_back(ms);
        // The expected article is HTML while the extracted text is plain, so it is reduced to
        // plain text before the words are compared.
        const double f1 = word_f1(a.text, util::collapse_whitespace(util::html_to_text(expected)));
        std::printf("page %-28s %7.1f KB %8.3f ms  F1 %.3f\n", entry.path().filename().c_str(), source.size() / 1024.0, ms,
                    f1);
    }
    // At least one time is needed from here on: max_element of an empty list gives its end, which
    // must not be dereferenced.
    if (times.empty()) fail("no pages under " + dir.string());
    std::printf("real pages: %zu, median %.3f ms, largest %.3f ms\n", times.size(), percentile(times, 0.5),
                *std::max_element(times.begin(), times.end()));

    // A 2 MB page: the article of the blog post repeated inside one document.
    {
        const std::string post = read_file(dir / "001/source.html");
        const std::size_t from = post.find("<section>"), to = post.find("</section>");
        if (from == std::string::npos || to == std::string::npos) fail("001/source.html has no section");
        // The 9 is the length of "<section>". With the opening tag at 100 and the closing one at
        // 500 this takes 500 - 100 - 9 = 391 characters from 109, so neither tag is repeated.
        const std::string inner = post.substr(from + 9, to - from - 9);
        // Whole copies are appended until the size is reached, so the page ends up to one copy
        // larger than 2 MiB; the real size is printed with the result.
        std::string big = "<html><head><title>Repeated</title></head><body><article>";
        while (big.size() < 2 * 1024 * 1024) big += inner;
        big += "</article></body></html>";
        std::size_t text = 0;
        const double ms = median_ms([&] { text = web::extract_readable(big, base()).text.size(); }, 5);
        std::printf("2 MB page (%.2f MB): %.1f ms, text %zu bytes\n", big.size() / 1048576.0, ms, text);
        // Where the time goes, stage by stage.
        std::string stripped;
        web::HtmlTree tree;
        // The stages depend on one another: the stripped text feeds the tree, and the tree feeds
        // the metadata and the measures. The order must stay as it is, or a later stage would time
        // an empty input.
        const double strip_ms = median_ms([&] { stripped = web::strip_blocks(big); }, 3);
        const double tree_ms = median_ms([&] { tree = web::build_html_tree(stripped); }, 3);
        // Unlike the tree, the metadata stage is also handed the page as it was before stripping.
        const double meta_ms = median_ms([&] { (void)web::extract_page_metadata(big, tree, base()); }, 3);
        const double measure_ms = median_ms([&] { (void)web::TreeMeasures(tree); }, 3);
        std::printf("  stages: strip %.1f ms, tree %.1f ms (%zu nodes), metadata %.1f ms, measures %.1f ms\n", strip_ms,
                    tree_ms, tree.size(), meta_ms, measure_ms);
    }

    constexpr std::size_t k_10mib = 10 * 1024 * 1024;
    // The 200,000 opening tags of 21 bytes make 4.2 MB of pure depth, none of them closed. The
    // rest is about 524,000 closing tags for a span that was never opened, each met at full depth,
    // so a search up the whole chain for every one of them would show as a very long time.
    hostile("200,000 nested divs (10 MiB)", [] {
        std::string s;
        for (int i = 0; i < 200'000; ++i) s += "<div class=\"content\">";
        s += "<p>Some text, with a comma, long enough to count as a paragraph.</p>";
        while (s.size() < k_10mib) s += "</span>text ";
        return s;
    });
    // After the first paragraph the page holds no ">" at all. A search for the end of a tag
    // therefore runs to the end of the page, and repeating it from each of the million starts
    // would take quadratic time.
    hostile("1,000,000 unclosed <script (10 MiB)", [] {
        std::string s = "<p>Some text, with a comma, long enough to count as a paragraph.</p>";
        for (int i = 0; i < 1'000'000; ++i) s += "<script";
        while (s.size() < k_10mib) s += " x";
        return s;
    });
    // Ten bytes a million times make 10,000,000 bytes, and the padding then falls into the last
    // paragraph. No paragraph has an end tag, so each must be ended by the start of the next.
    hostile("1,000,000 <p> (10 MiB)", [] {
        std::string s;
        for (int i = 0; i < 1'000'000; ++i) s += "<p>words, ";
        while (s.size() < k_10mib) s += " text";
        return s;
    });
    // The counterpart of the unclosed case: one script of 9 MiB that does end, followed by about 1
    // MiB of paragraphs that come after the closing tag.
    hostile("closed 9 MB script (10 MiB)", [] {
        std::string s = "<p>Some text, with a comma, long enough to count as a paragraph.</p><script>";
        s.append(9 * 1024 * 1024, 'v');
        s += "</script>";
        while (s.size() < k_10mib) s += "<p>after, after, after, after, after</p>";
        return s;
    });
    return 0;
}
