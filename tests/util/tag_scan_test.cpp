/*
 * Compares the tag scanner with a plain regex pass over the same texts. A TagPattern pairs a short
 * pattern for the opening with the whole pattern and a TagMiss value. Each pair of pattern and
 * text goes through both routes, and the matches and the text left after removal must agree.
 */
#include "util/tag_scan.h"

#include <gtest/gtest.h>

namespace orvel::util {
namespace {

// The scanner gives exactly the matches of the whole pattern run as a plain pass.
TEST(TagScan, SameMatchesAsAPlainPass) {
    struct Pattern {
        const char* opening;
        const char* whole;
        TagMiss miss;
    } patterns[] = {
        {"(?i)<(script|style)\\b", "(?is)<(script|style)\\b.*?</(script|style)\\s*>", TagMiss::none_later},
        {"(?i)<h1\\b", "(?is)<h1\\b[^>]*>(.*?)</h1\\s*>", TagMiss::none_later},
        {"(?i)<html\\b", "(?is)<html\\b[^>]*\\blang\\s*=\\s*[\"']([^\"']+)[\"']", TagMiss::none_before_next_gt},
        {"(?i)<img\\b", "(?is)(<img\\b[^>]*?\\bsrc\\s*=\\s*)(\"([^\"]*)\"|'([^']*)')", TagMiss::none_before_next_gt},
    };
    // In "<html lang=a <html lang=b > <html lang='c'" the first two openings miss, yet the third
    // matches at offset 28. The letter ſ equals s when Unicode case is ignored, so it can complete
    // a tag name.
    const char* texts[] = {
        "",
        "<script>a</script>b<STYLE x>c</style >d<script>e</style>f<scripts>g</script>",
        "<script>never closed <style>x</style> <script>again",
        "<h1>A</h1><h1 id=x>B<b>b</b></H1 ><h1>C</h2><h1>D</h1><h1>open",
        "<h1 <h1>x</h1><h10>y</h1><h1",
        "<html><html lang=x><html  data-lang='q' lang=\"ko-KR\"><html lang='en'>",
        "<html lang=a <html lang=b > <html lang='c'",
        "<img alt=1><img src=bare><img\nalt=\"x\" SRC = 'a.png'><img data-src=\"d.png\" src=\"e.png\"><img src='x>y'>",
        "<img src=a <img src=b > <img src=\"c.png\"> <IMG src=\"\"><img src=\"open",
        "<script>ſ</ſcript> <h1>ſ</h1> <img ſrc=\"k.png\"> <html lang='ſ'>",
    };
    for (const auto& p : patterns) {
        TagPattern tp(p.opening, p.whole, p.miss);
        Regex plain(p.whole);
        for (const char* text : texts) {
            std::vector<std::string> want, got;
            // The offset is stored with the text, so the same tag found at a wrong place counts as
            // a difference.
            for (const auto& m : plain.find_all(text)) want.push_back(std::to_string(m.start()) + ":" + std::string(m.str()));
            for_each_tag_match(tp, text, [&](const RegexMatch& m) {
                got.push_back(std::to_string(m.start()) + ":" + std::string(m.str()));
                return true;
            });
            EXPECT_EQ(got, want) << p.whole << " on " << text;
            EXPECT_EQ(remove_tag_matches(tp, text), plain.replace_all(text, "")) << p.whole << " on " << text;
        }
    }
}

}  // namespace
}  // namespace orvel::util
