/*
 * Turns a document file into EPUB content and holds helpers for that work. convert_document picks
 * the converter by format, then supplies a missing title, merges surplus chapters and makes sure
 * that at least one chapter is there. The helpers read a file under a size limit, find the folder
 * its relative links start from, copy local pictures into an image list while rewriting the img
 * tags, and make names fit for use as ids. The image list belongs to the caller and grows from
 * call to call, which keeps picture names distinct.
 */
#include "formats/convert/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.h"

#include "util/markup.h"
#include "util/mime.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/tag_scan.h"
#include "util/unicode.h"
#include "util/zip.h"

namespace orvel::formats {
namespace fs = std::filesystem;
namespace {

// Read within one img tag: a start whose tag holds no src is followed by the next tag's start.
const util::TagPattern& img_src_re() {
    // Group 1 is the tag up to the value, group 2 the value with its quotes, groups 3 and 4 the
    // text inside double or single quotes. An unquoted src does not match and stays as written.
    static const util::TagPattern re("(?i)<img\\b", "(?is)(<img\\b[^>]*?\\bsrc\\s*=\\s*)(\"([^\"]*)\"|'([^']*)')",
                                     util::TagMiss::none_before_next_gt);
    return re;
}

// Whether `child` lies inside `root`, both canonical, compared component by component.
bool inside(const fs::path& root, const fs::path& child) {
    // Whole components are compared, so "/a/bc" is not inside "/a/b" although the text begins
    // alike. Equal paths count as inside.
    auto r = root.begin();
    auto c = child.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (c == child.end() || *r != *c) return false;
    }
    return true;
}

// The image name an img src resolves to, or nothing when the element stays as written.
std::optional<std::string> embed_one(std::string_view raw, const fs::path& base, std::vector<EpubImage>& images) {
    // Entities go first, so the tests below see the address itself: "data&#58;" is recognised as
    // "data:".
    const std::string src = util::decode_entities(raw);
    if (src.find("://") != std::string::npos) return std::nullopt;
    if (src.size() >= 5 && src.starts_with("data:")) return std::nullopt;
    if (src.starts_with("/") || src.starts_with("\\")) return std::nullopt;
    // The query and fragment are cut before percent-decoding: "a%23b.png?x=1" gives "a%23b.png"
    // and then "a#b.png". The other way round, the decoded "#" would cut the name short.
    const std::string rel = util::percent_decode_lossy(std::string_view(src).substr(0, src.find_first_of("?#")));

    std::error_code ec;
    const fs::path root = fs::canonical(base, ec);
    if (ec) return std::nullopt;
    // Links and ".." are resolved before the comparison, so the file is judged by where it really
    // lies. A missing file fails here, and its tag stays unchanged.
    const fs::path file = fs::canonical(base / fs::path(rel), ec);
    if (ec) return std::nullopt;
    if (!inside(root, file)) return std::nullopt;

    auto st = fs::symlink_status(file, ec);
    // Only regular files: a folder, a link or a device or pipe inside the folder is not read.
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec || size > MAX_LOCAL_IMAGE_BYTES) return std::nullopt;
    // The limit is given again because the file may have grown since its size was read.
    auto bytes = util::read_file_bounded(file, MAX_LOCAL_IMAGE_BYTES);
    if (!bytes) return std::nullopt;

    // Compared by content, so the same picture under two names is stored once and both tags point
    // to it.
    for (const auto& img : images)
        if (img.data == *bytes) return img.name;

    std::string media(util::sniff_image_mime(*bytes).value_or(util::image_mime_for_name(rel)));
    // Numbered by position: with two pictures in the list the next is "i0003" plus its extension.
    // This stays unique as long as the list is only added to.
    std::string name = fmt::format("i{:04}.{}", images.size() + 1, util::ext_for_image_mime(media));
    images.push_back(EpubImage{name, std::move(*bytes), std::move(media)});
    return name;
}

}  // namespace

std::expected<std::string, std::string> read_book_file(const fs::path& path, std::uint64_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    struct Closer {
        // Closes the descriptor on each way out below, after the error text has been made from
        // errno.
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(platform::os_error_text(errno));
    // Opening a folder read-only succeeds, so it has to be turned down here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(platform::os_error_text(EISDIR));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(fmt::format("file too large: {}", path.string()));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // The size from fstat is only a first test: a pipe does not report its length and a file
        // can grow, so the bytes are counted as they arrive.
        if (bytes.size() > max_bytes) return std::unexpected(fmt::format("file too large: {}", path.string()));
    }
    return bytes;
}

fs::path book_base_folder(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare "book.md" has an empty parent, which could not be resolved as a folder; "." means the
    // same place.
    return parent.empty() ? fs::path(".") : parent;
}

std::string embed_local_images(std::string_view html, const fs::path& base, std::vector<EpubImage>& images) {
    return util::replace_tag_matches(img_src_re(), html, [&](const util::RegexMatch& m) {
        std::string_view raw = m.group(3) ? *m.group(3) : m.group(4).value_or("");
        auto name = embed_one(raw, base, images);
        if (!name) return std::string(m.str());
        // The match ends at the closing quote, so the rest of the tag is kept. With an empty list,
        // src='a.png' becomes src="img/i0001." plus the extension, in double quotes.
        return fmt::format("{}\"img/{}\"", *m.group(1), *name);
    });
}

std::string sanitize_resource_id(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        unsigned char c = static_cast<unsigned char>(name[pos]);
        if (c < 0x80) {
            bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            out.push_back(keep ? static_cast<char>(c) : '_');
            ++pos;
        } else {
            util::decode_utf8(name, pos);  // one "_" per character, not per byte
            out.push_back('_');
        }
    }
    // An id must not be empty or start with a dot: "" becomes "x" and ".png" becomes "x.png".
    if (out.empty() || out.front() == '.') out.insert(out.begin(), 'x');
    return out;
}

void merge_short_chapters(std::vector<EpubChapter>& chapters, std::size_t max) {
    // A `max` below 2 merges nothing; 1 would make the division below divide by zero.
    if (chapters.size() <= max || max < 2) return;
    std::size_t total = 0;
    for (const auto& ch : chapters) total += ch.html.size();
    // Every merged chapter but the last reaches the target, so there are at most `max`.
    const std::size_t target = total / (max - 1) + 1;
    std::vector<EpubChapter> merged;
    std::size_t next_anchor = 0, merged_bytes = 0;  // the source bytes of the last merged chapter
    for (auto& ch : chapters) {
        if (merged.empty() || merged_bytes >= target) {
            // The size is taken before `ch` is moved from.
            merged_bytes = ch.html.size();
            merged.push_back(std::move(ch));
            continue;
        }
        merged_bytes += ch.html.size();
        EpubChapter& into = merged.back();
        // The counter runs through the whole book, so no two of these ids are alike.
        const std::string id = fmt::format("orvel-part-{}", ++next_anchor);
        into.html += fmt::format("<a id=\"{}\"></a>", id);
        into.html += ch.html;
        // The title of the absorbed chapter lives on as an anchor at its start, placed before its
        // own anchors to keep reading order.
        into.anchors.push_back(EpubAnchor{std::move(ch.title), id});
        for (auto& a : ch.anchors) into.anchors.push_back(std::move(a));
    }
    chapters = std::move(merged);
}

std::expected<EpubContent, std::string> convert_document(const fs::path& path, std::string_view format) {
    std::expected<EpubContent, std::string> content;
    if (format == "md") content = convert_markdown(path);
    else if (format == "html") content = convert_html_book(path);
    else if (format == "docx") content = convert_docx(path);
    else if (format == "mobi") content = convert_mobi(path);
    else if (format == "fb2") content = convert_fb2(path);
    else return std::unexpected(fmt::format("unsupported file: {}", format));
    if (!content) return content;
    // A book file without a title of its own (a PalmDOC text, say) is
    // shown under its file name, as the library lists it; an empty title makes an invalid EPUB.
    if (!content->title || util::trim_ws(*content->title).empty()) {
        const std::string name = util::file_name_text(path);
        const std::string_view stem = util::split_extension(name).first;
        // If the file name is blank as well, the title stays as the converter left it.
        if (!util::trim_ws(stem).empty()) content->title = std::string(stem);
    }
    merge_short_chapters(content->chapters);
    if (content->chapters.empty()) content->chapters.push_back(EpubChapter{"", "<p></p>"});
    return content;
}

}  // namespace orvel::formats
