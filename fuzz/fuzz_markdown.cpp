// A Markdown book from its bytes: front matter, the nesting bounds, the chapter split, cmark-gfm
// and the renderer, the XHTML writer. The conversion renders in a child process, where the
// fuzzer's coverage would not reach; the same steps run here in this process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/decode.h"
#include "formats/markdown/markdown_book.h"
#include "util/xhtml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel::formats;
    if (size > 1024 * 1024) return 0;
    FrontMatter fm = read_markdown_front_matter(decode_markup_bytes({reinterpret_cast<const char*>(data), size}));
    auto bounded = bound_markdown(fm.body);
    if (!bounded) return 0;
    for (const auto& chapter : split_markdown_chapters(*bounded))
        (void)orvel::util::html_fragment_to_xhtml(render_markdown_html(chapter.markdown));
    (void)markdown_title(*bounded);
    return 0;
}
