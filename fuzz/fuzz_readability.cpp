// Web pages: the page tree, its metadata and article extraction, and the token stream cut at
// an arbitrary length. The tree's one-pass measures must agree with the direct ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/decode.h"
#include "util/markup.h"
#include "web/html_tree.h"
#include "web/readability.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    // Pages reach the tree decoded (the fetcher decodes every charset to valid UTF-8): the
    // measures count characters, which bytes that are not UTF-8 do not make.
    const std::string decoded = formats::decode_markup_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view text = decoded;
    static const util::Url base = *util::Url::parse("https://example.com/news/a/story.html?x=1");

    const web::ReadableArticle article = web::extract_readable(text, base);
    (void)article;

    const web::HtmlTree tree = web::build_html_tree(text);
    const web::TreeMeasures measures(tree);
    if (measures.text_length(0) != web::text_length(tree, 0)) std::abort();
    if (measures.link_text_length(0) != web::link_text_length(tree, 0)) std::abort();
    if (measures.first_img(0) != web::has_img(tree, 0)) std::abort();

    util::MarkupTokenStream stream(text, text.empty() ? 0 : data[0] * text.size() / 256);
    util::MarkupToken token;
    while (stream.next(token)) {
    }
    return 0;
}
