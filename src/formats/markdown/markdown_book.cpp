/*
 * Converts a Markdown file into a conversion record, and separately reads metadata from the start
 * of one. Front matter is split off first; the body is then bounded, cut at its "# " headings and
 * rendered in a child process, while the parent makes the XHTML and collects images. For the
 * title, front matter comes before the first "# " heading; a conversion falls back further to the
 * file name. Rendering that does not finish within its limits fails the whole book.
 */
#include "formats/markdown/markdown_book.h"

#include <cstring>

#include "formats/convert/convert.h"
#include "formats/decode.h"
#include "util/markup.h"
#include "util/numbers.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/xhtml.h"

namespace orvel::formats {
namespace fs = std::filesystem;
namespace {

// Metadata is looked for in this much of the file; front matter that closes beyond it is treated
// as body text.
constexpr std::size_t k_metadata_prefix_bytes = 262'144;

// Lines split at line feeds; a carriage return before the line feed is dropped.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    // The comparison includes the end position, so text ending in a line feed yields one last
    // empty line: "a\n" gives "a" and "".
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
        // The callback returns false to end the walk early, as markdown_title does at its first
        // heading.
        if (!fn(line)) return;
        if (nl == std::string_view::npos) return;
        pos = nl + 1;
    }
}

std::string_view strip_trailing_hashes(std::string_view s) {
    while (s.ends_with('#')) s.remove_suffix(1);
    return s;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// "volume" is consulted only when "series_index" is absent. A series_index that is not a number
// gives no result and does not fall back.
std::optional<double> series_number(const FrontMatter& fm) {
    auto v = fm.get("series_index");
    if (!v) v = fm.get("volume");
    if (!v) return std::nullopt;
    auto n = util::parse_f64(*v);
    if (!n) return std::nullopt;
    return *n;
}

std::optional<std::string> first_of(const FrontMatter& fm, std::string_view a, std::string_view b) {
    if (auto v = fm.get(a)) return v;
    return fm.get(b);
}

}  // namespace

// The first entry wins when a key is repeated. Stored keys are lower-case, so the key asked for
// must be as well.
std::optional<std::string> FrontMatter::get(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_front_matter_line(std::string_view line) {
    // Splits at the first colon, so a value may contain more of them: Title: "Dune: Part 2" gives
    // the key "title" and the value Dune: Part 2.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string key = util::ascii_lower(util::trim_ws(line.substr(0, colon)));
    std::string_view value = util::trim_ws(line.substr(colon + 1));
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    // A key with nothing after it is dropped, so a bare "title:" counts as missing and the next
    // title source is used.
    if (value.empty()) return std::nullopt;
    return std::make_pair(std::move(key), std::string(value));
}

FrontMatter read_markdown_front_matter(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    FrontMatter fm;
    if (!text.starts_with("---")) {
        fm.body = std::string(text);
        return fm;
    }
    std::string_view after = text.substr(3);
    // Without a closing marker the opening dashes are ordinary Markdown, and the whole text stays
    // body.
    auto close = after.find("\n---");
    if (close == std::string_view::npos) {
        fm.body = std::string(text);
        return fm;
    }
    std::string_view block = after.substr(0, close);
    // Skips the line feed and three dashes. For "---\ntitle: A\n---\nText" the marker is at 9 in
    // after, the block is "\ntitle: A" and the body starts at 13.
    std::string_view body = after.substr(close + 4);
    while (!body.empty() && (body.front() == '\r' || body.front() == '\n' || body.front() == '-')) body.remove_prefix(1);
    // The body is copied because the caller's text may be a temporary, as in convert_markdown, and
    // is gone after the call.
    fm.body = std::string(body);
    for_each_line(block, [&](std::string_view line) {
        if (auto e = parse_front_matter_line(line)) fm.entries.push_back(std::move(*e));
        return true;
    });
    return fm;
}

std::optional<std::string> markdown_title(std::string_view text) {
    std::optional<std::string> title;
    for_each_line(text, [&](std::string_view line) {
        if (!line.starts_with("# ")) return true;
        // The first "# " line settles the answer; if it has no text, the title is absent and later
        // headings are not tried.
        title = non_empty(util::collapse_whitespace(strip_trailing_hashes(line.substr(2))));
        return false;
    });
    return title;
}

std::vector<MarkdownChapter> split_markdown_chapters(std::string_view body) {
    std::vector<MarkdownChapter> out;
    std::string title, text;
    // The marker of the open code fence, empty outside one. While it is set, a line such as "#
    // install" is code and starts no chapter.
    std::string_view fence;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
        // The line keeps its line feed, so the chapter texts joined together give back the source.
        std::string_view line = body.substr(pos, end - pos);
        pos = end;
        std::string_view lead = util::trim_ws_start(line);
        if (!fence.empty()) {
            // A fence is closed by its own marker: "~~~" inside a "```" block is plain code.
            if (lead.size() >= 3 && lead.starts_with(fence)) fence = {};
            text += line;
        } else if (lead.size() >= 3 && lead.starts_with("```")) {
            fence = "```";
            text += line;
        } else if (lead.size() >= 3 && lead.starts_with("~~~")) {
            fence = "~~~";
            text += line;
        } else if (line.starts_with("# ")) {
            // Skips the push when the first heading has nothing but blank lines before it, which
            // would make an empty untitled chapter.
            if (!util::trim_ws(text).empty() || !title.empty()) out.push_back(MarkdownChapter{std::move(title), std::move(text)});
            title = util::collapse_whitespace(strip_trailing_hashes(util::trim_ws(line.substr(2))));
            // The heading line stays in the chapter's text, so the rendered chapter shows it.
            text.assign(line);
        } else {
            text += line;
        }
    }
    if (!util::trim_ws(text).empty()) out.push_back(MarkdownChapter{std::move(title), std::move(text)});
    // A blank body still yields one chapter, so the result is never empty.
    if (out.empty()) out.push_back(MarkdownChapter{"", std::string(body)});
    return out;
}

std::optional<std::vector<EpubChapter>> render_markdown_chapters(const std::vector<MarkdownChapter>& chapters,
                                                                 const fs::path& base, std::vector<EpubImage>& images,
                                                                 const util::ChildLimits& limits) {
    render_markdown_html("");  // cmark-gfm's extensions are registered before the fork, never in a child
    // The child answers each chapter's HTML after its length.
    util::ChildOutcome rendered = util::run_in_bounded_child(
        [&] {
            std::string answer;
            for (const auto& ch : chapters) {
                const std::string html = render_markdown_html(ch.markdown);
                const std::uint64_t size = html.size();
                // The length is written in the machine's own byte order, which is enough because
                // parent and child run on the same machine. HTML of 10 bytes takes 18 in the
                // answer: 8 for the length, then the text.
                answer.append(reinterpret_cast<const char*>(&size), sizeof size);
                answer += html;
            }
            return answer;
        },
        limits);
    if (!rendered.answer) return std::nullopt;
    std::string_view rest = *rendered.answer;
    std::vector<EpubChapter> out;
    out.reserve(chapters.size());
    for (const auto& ch : chapters) {
        std::uint64_t size = 0;
        // An answer that ends early is refused here and at the size check below, before bytes past
        // its end are read.
        if (rest.size() < sizeof size) return std::nullopt;
        // Copied with memcpy because a length can start at an address not aligned for a 64-bit
        // integer.
        std::memcpy(&size, rest.data(), sizeof size);
        rest.remove_prefix(sizeof size);
        if (size > rest.size()) return std::nullopt;
        // Runs in the parent because changes a child makes to images would be lost with it. Titles
        // come from the input list, matched to the HTML by order.
        out.push_back(EpubChapter{ch.title, embed_local_images(util::html_fragment_to_xhtml(rest.substr(0, size)), base, images)});
        rest.remove_prefix(size);
    }
    return out;
}

std::expected<EpubContent, std::string> convert_markdown(const fs::path& path) {
    auto bytes = read_book_file(path, MAX_MARKDOWN_BYTES);
    if (!bytes) return std::unexpected(bytes.error());
    FrontMatter fm = read_markdown_front_matter(decode_markup_bytes(*bytes));
    bytes->clear();
    // Has to come before splitting and rendering, since both work on the bounded text.
    auto bounded = bound_markdown(fm.body);
    if (!bounded) return std::unexpected(util::too_complex_error(util::path_text(path)));
    fm.body = std::move(*bounded);
    auto chapters = split_markdown_chapters(fm.body);

    EpubContent content;
    auto rendered = render_markdown_chapters(chapters, book_base_folder(path), content.images);
    if (!rendered) return std::unexpected(util::too_complex_error(util::path_text(path)));
    content.chapters = std::move(*rendered);
    // An absent front matter title leads to the first heading, then to the file name without its
    // extension.
    content.title = fm.get("title");
    if (!content.title) content.title = markdown_title(fm.body);
    if (!content.title) {
        std::string name = util::file_name_text(path);
        if (!name.empty()) content.title = std::string(util::split_extension(name).first);
    }
    content.author = first_of(fm, "author", "authors");
    content.series = fm.get("series");
    content.series_index = series_number(fm);
    content.language = first_of(fm, "lang", "language");
    return content;
}

// Renders nothing and so needs no child process. It gets bytes but no path, so the title can stay
// absent where convert_markdown would use the file name.
MarkdownMetadata read_markdown_metadata(std::string_view bytes) {
    const std::string text = decode_markup_bytes(bytes.substr(0, k_metadata_prefix_bytes));
    FrontMatter fm = read_markdown_front_matter(text);
    MarkdownMetadata meta;
    meta.title = fm.get("title");
    if (!meta.title) meta.title = markdown_title(fm.body);
    meta.author = first_of(fm, "author", "authors");
    meta.series = fm.get("series");
    meta.volume = series_number(fm);
    return meta;
}

}  // namespace orvel::formats
