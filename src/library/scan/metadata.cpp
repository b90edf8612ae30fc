/*
 * Builds the catalogue record of one scanned file from its name and from the metadata inside it.
 * read_book_metadata first turns away a general archive without page images, then parses the base
 * name for title, series and volume, and then asks the reader for the file's format. The reader's
 * title and series win where it has them, and a reader that fails leaves the name's values
 * standing. The only state kept between calls is the set of compiled name patterns.
 */
#include "library/scan/metadata.h"


#include <array>
#include <charconv>
#include <fstream>
#include <memory>

#include "formats/comic/page_list.h"
#include "formats/decode.h"
#include "formats/epub/container.h"
#include "formats/docx/docx_book.h"
#include "formats/fb2/fb2_book.h"
#include "formats/html/html_book.h"
#include "formats/markdown/markdown_book.h"
#include "library/scan/mobi_meta.h"
#include "util/markup.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/unicode.h"

namespace orvel::library::scan {

namespace fs = std::filesystem;

namespace {

// The bracket patterns accept an opening and a closing sign of different kinds. Each volume
// pattern has to capture the series as group 1 and the number as group 2, and they are tried in
// array order, from explicit units to a bare number. "Title 12" fits only the last one; "Title
// 12345" fits none, as that one takes at most four digits.
struct NamePatterns {
    util::Regex leading{R"re(^\s*[\[【(（][^\]】)）]*[\]】)）]\s*)re"};
    util::Regex trailing{R"re(\s*[\[【(（][^\]】)）]*[\]】)）]\s*$)re"};
    std::array<util::Regex, 4> volume{
        util::Regex(R"re(^(.*?)[\s._\-]*(?:제\s*)?(\d+(?:\.\d+)?)\s*(?:권|화|부|편|巻|卷|話|회)\s*(?:완결|완|end)?$)re"),
        util::Regex(R"re((?i)^(.*?)[\s._\-]+(?:v|vol\.?|volume|ch\.?|chapter|ep\.?|episode|#)\s*(\d+(?:\.\d+)?)$)re"),
        util::Regex(R"re(^(.*?)\s*-\s*(\d+(?:\.\d+)?)$)re"),
        util::Regex(R"re(^(.*?)[\s_]+(\d{1,4}(?:\.\d+)?)$)re"),
    };
};

const NamePatterns& patterns() {
    // Compiled on the first call and then shared; the language makes this initialisation
    // thread-safe.
    static const NamePatterns p;
    return p;
}

// Compared with a lower-cased title, hence the lower-case entries. The space in front of the short
// ones lets " v2" match "Saga v2" but not "Rev2".
constexpr std::array<std::string_view, 20> k_volume_markers = {
    "권", "화", "부", "편", "巻", "卷", "話", " vol", " v0", " v1",
    " v2", " v3", " v4", " v5", " v6", " v7", " v8", " v9", "chapter", "#"};

// ASCII digits with an optional fraction; anything else (digits of other scripts) is no number.
std::optional<double> parse_ascii_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool dot = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A dot counts once and only between digits, so "1.5" passes while ".5", "5." and "1.2.3"
        // do not. This screening also keeps out exponents and "inf", which from_chars would
        // accept.
        if (c == '.' && !dot && i > 0 && i + 1 < s.size()) dot = true;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Cuts the separators a pattern left at the end, so "Title - " gives "Title". Separators alone
// give an empty string, which name_metadata rejects.
std::string strip_series(std::string_view s) {
    s = util::trim_ws(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '-' || s.back() == '.' || s.back() == '_')) s.remove_suffix(1);
    return std::string(util::trim_ws(s));
}

// Removes up to three bracket groups with the pattern, unless that would leave nothing.
std::string strip_tags(std::string text, const util::Regex& re) {
    // With the leading pattern "[A][B] Title" loses both tags, while "[Title]" stays whole.
    for (int i = 0; i < 3; ++i) {
        auto m = re.find(text);
        if (!m) break;
        std::string next = text.substr(0, m->start()) + text.substr(m->end());
        if (util::trim_ws(next).empty()) break;
        text = std::move(next);
    }
    return text;
}

// Blank text counts as absent, so an empty title in the metadata does not replace the one from the
// file name.
std::optional<std::string> non_blank(std::optional<std::string> s) {
    if (s && util::trim_ws(*s).empty()) return std::nullopt;
    return s;
}

// Only the headers are read, with bounded reads, whatever the file's size.
std::optional<FormatMeta> read_mobi_metadata(const fs::path& path) {
    auto m = read_mobi_meta(path);
    if (!m) return std::nullopt;
    return FormatMeta{std::move(m->title), std::move(m->author), std::nullopt, std::nullopt};
}

// Only the container and the package document are read; any error leaves the name's values.
std::optional<FormatMeta> read_epub_metadata(const fs::path& path) {
    auto epub = formats::read_epub_meta(path);
    if (!epub) return std::nullopt;
    return FormatMeta{epub->title, epub->author, epub->series, epub->series_index};
}

// At most the first `limit` bytes of a file; nothing when it cannot be read.
std::optional<std::string> read_file_head(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    // Reaching the end early sets failbit but not badbit, so a file shorter than the limit is
    // accepted and gcount() gives its real length.
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The title and author of the first 131,072 bytes.
std::optional<FormatMeta> read_html_file_metadata(const fs::path& path) {
    auto head = read_file_head(path, 131'072);
    if (!head) return std::nullopt;
    auto meta = formats::read_html_metadata(formats::decode_markup_bytes(*head), path);
    return FormatMeta{meta.title, meta.author, std::nullopt, std::nullopt};
}

// Front matter and the first heading; the reader only looks at the first 262,144 bytes.
std::optional<FormatMeta> read_markdown_file_metadata(const fs::path& path) {
    auto head = read_file_head(path, 262'144);
    if (!head) return std::nullopt;
    auto meta = formats::read_markdown_metadata(*head);
    return FormatMeta{meta.title, meta.author, meta.series, meta.volume};
}

// The core properties of the package; nothing when it is not a readable ZIP archive.
std::optional<FormatMeta> read_docx_file_metadata(const fs::path& path) {
    auto package = util::ZipArchive::open(path);
    if (!package) return std::nullopt;
    auto meta = formats::read_docx_metadata(*package);
    return FormatMeta{meta.title, meta.author, std::nullopt, std::nullopt};
}

// Only the description block (or the first 65,536 bytes without one) is tokenised.
std::optional<FormatMeta> read_fb2_file_metadata(const fs::path& path) {
    auto text = formats::read_fb2_document(path);
    if (!text) return std::nullopt;
    auto tokens = util::markup_tokens_within(formats::fb2_head(*text));
    if (!tokens) return std::nullopt;
    auto meta = formats::read_fb2_metadata(*tokens);
    return FormatMeta{meta.title, meta.author, meta.series, meta.series_index};
}

}  // namespace

std::string base_name(const fs::path& path, std::string_view format) {
    std::string name = util::path_text(path.filename());
    if (format == "folder") return name;
    auto dot = name.rfind('.');
    // Only the last dot separates: "A.B.epub" gives "A.B", and a name like ".epub" is kept whole.
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The title keeps its bracket tags, while series and volume are sought in a copy without them.
// "[Group]_My_Series_vol.03_(HQ)" gives the title "[Group] My Series vol.03 (HQ)"; the copy is "My
// Series vol.03", from which the second pattern takes the series "My Series" and volume 3.
NameMeta name_metadata(std::string_view base, std::string_view kind) {
    const auto& pats = patterns();
    NameMeta out;
    std::string spaced(base);
    for (char& c : spaced)
        if (c == '_') c = ' ';
    std::string_view trimmed = util::trim_ws(spaced);
    out.title = trimmed.empty() ? spaced : std::string(trimmed);

    std::string cleaned = strip_tags(out.title, pats.leading);
    cleaned = strip_tags(std::move(cleaned), pats.trailing);
    cleaned = std::string(util::trim_ws(cleaned));

    for (const auto& re : pats.volume) {
        auto m = re.find(cleaned);
        if (!m) continue;
        std::string series = strip_series(m->group(1).value_or(""));
        auto number = parse_ascii_number(m->group(2).value_or(""));
        // A match without a series or a readable number hands the name on to the next pattern
        // instead of ending the search.
        if (series.empty() || !number) continue;
        out.series = std::move(series);
        out.volume = number;
        break;
    }
    // A number at the end of a text title may belong to the title. "Foo 1984" first gives series
    // "Foo" and volume 1984, has no marker, and loses both again; the title is not changed.
    if (kind == "text" && out.series) {
        std::string lower = util::to_lower_full(out.title);
        bool marked = false;
        for (auto mk : k_volume_markers)
            if (lower.find(mk) != std::string::npos) marked = true;
        if (!marked) {
            out.series.reset();
            out.volume.reset();
        }
    }
    return out;
}

// Picks the reader by format name. An exception from it ends as no metadata, so the caller can
// carry on with what the name tells.
std::optional<FormatMeta> read_format_metadata(const fs::path& path, std::string_view format) {
    try {
        if (format == "mobi") return read_mobi_metadata(path);
        if (format == "epub") return read_epub_metadata(path);
        if (format == "html") return read_html_file_metadata(path);
        if (format == "md") return read_markdown_file_metadata(path);
        if (format == "docx") return read_docx_file_metadata(path);
        if (format == "fb2") return read_fb2_file_metadata(path);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool archive_has_pages(const fs::path& path) {
    // The comic reader's own page rule, so that every listed comic opens with pages. The
    // archive kind follows the extension, as the catalogue's format does.
    const std::string name = util::file_name_text(path);
    const std::string ext = util::to_lower_full(util::split_extension(name).second);
    // Every extension other than rar and 7z is read as cbz, zip included.
    const std::string_view format = ext == "rar" ? "cbr" : ext == "7z" ? "cb7" : "cbz";
    auto pages = formats::comic::list_comic_pages(path, format);
    return pages && !pages->empty();
}

std::optional<BookMeta> read_book_metadata(const core::ScannedFile& file, const std::optional<std::string>& folder) {
    if (file.archive_check && !archive_has_pages(file.path)) return std::nullopt;
    NameMeta name = name_metadata(base_name(file.path, file.format), file.kind);
    std::optional<FormatMeta> reader = read_format_metadata(file.path, file.format);

    BookMeta meta;
    meta.path = util::path_text(file.path);
    // The id is derived from the path text, so the path has to be set first.
    meta.id = core::book_id_for_path(meta.path);
    meta.folder = folder;
    meta.title = name.title;
    meta.series = name.series;
    meta.volume = name.volume;
    if (reader) {
        if (auto t = non_blank(reader->title)) meta.title = *t;
        meta.author = reader->author;
        // Series and volume are replaced as a pair. For a file named "Foo 3" whose metadata gives
        // series "Bar" without a number, the volume becomes empty, because the 3 counted within
        // "Foo".
        if (reader->series) {
            meta.series = reader->series;
            meta.volume = reader->volume;
        }
    }
    meta.format = std::string(file.format);
    meta.kind = std::string(file.kind);
    meta.size = static_cast<std::int64_t>(file.size);
    meta.mtime = file.mtime;
    return meta;
}

}  // namespace orvel::library::scan
