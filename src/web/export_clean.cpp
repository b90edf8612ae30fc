/*
 * Rewrites an EPUB without its fonts, its logo pictures and its licence boxes. The pages, style
 * sheets and package files are cleaned in memory first, because the cleaned texts decide which
 * pictures are still in use. The manifest items of the dropped files then go from the packages,
 * and a new archive is written from the cleaned texts and the untouched entries of the old one.
 * The original is replaced as the last step, so an error before that leaves it alone.
 */
#include "web/export_clean.h"

#include <zip.h>

#include <ctime>
#include <map>
#include <set>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "util/regex.h"
#include "util/tag_scan.h"
#include "util/unicode.h"
#include "util/zip.h"
#include "web/wiki_page.h"

namespace orvel::web {

namespace fs = std::filesystem;

namespace {

using util::TagMiss;
using util::TagPattern;

constexpr std::string_view k_hide_licence_rule = "\n.licenseContainer, .licensetpl { display: none; }\n";

// The pattern cannot run past a ">", so when it fails at one "<img" there is no match before the
// next ">", and the scan can go on from there.
const TagPattern& logo_img_pattern() {
    static const TagPattern p(R"(<img\b)", R"(<img\b[^>]*Wikisource-logo[^>]*/?>)", TagMiss::none_before_next_gt);
    return p;
}
// Once the opening brace is found, only a missing "}" fails, and then no later block closes.
const TagPattern& font_face_pattern() {
    static const TagPattern p(R"(@font-face\s*\{)", R"(@font-face\s*\{[^}]*\}\s*)", TagMiss::none_later);
    return p;
}
const TagPattern& font_item_pattern() {
    static const TagPattern p(
        R"(<item\b)",
        R"re(<item\b[^>]*\bmedia-type="(?:font/[^"]*|application/(?:x-)?font[^"]*|application/vnd\.ms-opentype)"[^>]*/>\s*)re",
        TagMiss::none_before_next_gt);
    return p;
}

enum class Kind { page, style, package, other };

Kind kind_of(std::string_view name) {
    const std::string lower = util::ascii_lower(name);
    if (lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm")) return Kind::page;
    if (lower.ends_with(".css")) return Kind::style;
    if (lower.ends_with(".opf")) return Kind::package;
    return Kind::other;
}

bool is_font(std::string_view lower) {
    return lower.ends_with(".ttf") || lower.ends_with(".otf") || lower.ends_with(".woff") || lower.ends_with(".woff2");
}

bool is_image(std::string_view lower) {
    if (lower.find("/images/") != std::string_view::npos) return true;
    if (lower.size() > 6 && lower.starts_with("images/")) return true;
    for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp"})
        if (lower.ends_with(ext)) return true;
    return false;
}

std::string escape_regex(std::string_view s) {
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above are copied as they are, since a backslash among them would break
        // up a UTF-8 character. "a-1.png" becomes "a\-1\.png".
        if (u < 0x80 && !std::isalnum(u)) out += '\\';
        out += c;
    }
    return out;
}

std::string zip_error_text(zip_t* z) { return zip_strerror(z); }

// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry, as libzip reads local time.
std::time_t zip_epoch() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Gives up a half-written archive on an early return: zip_discard frees the handle without writing
// its changes. After a successful zip_close the handle is gone already, so z must be null by then.
struct Writer {
    zip_t* z = nullptr;
    ~Writer() {
        if (z) zip_discard(z);
    }
};

}  // namespace

std::vector<std::string> export_files_to_drop(const std::vector<std::string>& names,
                                              const std::vector<const std::string*>& texts) {
    std::vector<std::string> drop;
    for (const auto& name : names) {
        const std::string lower = util::ascii_lower(name);
        if (is_font(lower)) {
            drop.push_back(name);
            continue;
        }
        if (!is_image(lower)) continue;
        const std::size_t slash = name.rfind('/');
        // Pictures are looked up by file name alone, because pages refer to them by differing
        // relative paths. The search is for a substring, so "a.png" is also kept by a mention of
        // "data.png". An entry ending in "/" has an empty file name, which is found in the first
        // text there is.
        const std::string_view file = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
        bool named = false;
        for (const std::string* t : texts)
            if (t->find(file) != std::string::npos) {
                named = true;
                break;
            }
        if (!named) drop.push_back(name);
    }
    return drop;
}

std::expected<void, std::string> clean_export_epub(const fs::path& epub) {
    auto archive = util::ZipArchive::open(epub);
    if (!archive) return std::unexpected(archive.error());
    const std::size_t count = archive->entry_count();
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) names.push_back(archive->entry_name(i));

    std::map<std::size_t, std::string> cleaned;
    std::vector<const std::string*> mentions;
    std::vector<std::size_t> packages;
    for (std::size_t i = 0; i < count; ++i) {
        const Kind kind = kind_of(names[i]);
        if (kind == Kind::other) continue;
        auto text = util::read_zip_entry_at(*archive, i, k_export_text_limit);
        if (!text) return std::unexpected(text.error());
        if (!util::is_valid_utf8(*text)) return std::unexpected(fmt::format("{} is not UTF-8 text", names[i]));
        std::string out;
        switch (kind) {
        // The boxes go first, so that a picture used nowhere but in a licence box counts as unused
        // later on.
        case Kind::page: out = util::remove_tag_matches(logo_img_pattern(), remove_licence_boxes(*text)); break;
        case Kind::style:
            out = util::remove_tag_matches(font_face_pattern(), *text);
            out += k_hide_licence_rule;
            break;
        case Kind::package:
            out = util::remove_tag_matches(font_item_pattern(), *text);
            packages.push_back(i);
            break;
        case Kind::other: break;
        }
        cleaned[i] = std::move(out);
    }
    // Package files are left out, as their manifest lists the pictures and would make them look
    // used. The pointers stay good because a std::map does not move its values.
    for (auto& [i, text] : cleaned)
        if (kind_of(names[i]) != Kind::package) mentions.push_back(&text);

    const std::vector<std::string> dropped = export_files_to_drop(names, mentions);
    for (const std::string& name : dropped) {
        const std::size_t slash = name.rfind('/');
        const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
        // The file name must fill the href from its last slash to the closing quote, so dropping
        // "a.png" does not take the item of "ba.png" with it.
        const std::string pattern =
            fmt::format(R"(<item\b[^>]*href="(?:[^"]*/)?{}"[^>]*/>\s*)", escape_regex(file));
        if (!util::Regex::compile(pattern)) return std::unexpected("bad manifest pattern for " + name);
        const TagPattern item(R"(<item\b)", pattern, TagMiss::none_before_next_gt);
        for (std::size_t i : packages) cleaned[i] = util::remove_tag_matches(item, cleaned[i]);
    }
    const std::set<std::string> drop_set(dropped.begin(), dropped.end());

    fs::path target = epub;
    target.replace_extension("cleaned");
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(target, ignored);
        return std::unexpected(std::move(text));
    };
    // Declared after the archive and the cleaned texts, and so destroyed before them. libzip reads
    // its sources as late as zip_close and does not copy the buffers, so both must outlive the
    // writer.
    Writer w;
    int err = 0;
    w.z = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!w.z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        // The message belongs to the error object and has to be copied before zip_error_fini
        // releases it.
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return fail(text);
    }
    const std::time_t epoch = zip_epoch();
    zip_t* src = archive->handle();
    for (std::size_t i = 0; i < count; ++i) {
        if (drop_set.contains(names[i])) continue;
        zip_source_t* source = nullptr;
        auto c = cleaned.find(i);
        if (c != cleaned.end()) source = zip_source_buffer(w.z, c->second.data(), c->second.size(), 0);
        else source = zip_source_zip(w.z, src, i, ZIP_FL_COMPRESSED, 0, -1);
        if (!source) return fail(zip_error_text(w.z));
        const zip_int64_t at = zip_file_add(w.z, names[i].c_str(), source, ZIP_FL_ENC_UTF_8);
        if (at < 0) {
            // libzip takes over a source when zip_file_add succeeds; after a failure it still
            // belongs to the caller.
            zip_source_free(source);
            return fail(zip_error_text(w.z));
        }
        if (c != cleaned.end()) {
            const auto index = static_cast<zip_uint64_t>(at);
            // The fixed time keeps the moment of the clean-up out of the rewritten entries.
            if (zip_set_file_compression(w.z, index, ZIP_CM_DEFLATE, 0) != 0 ||
                zip_file_set_mtime(w.z, index, epoch, 0) != 0)
                return fail(zip_error_text(w.z));
        }
    }
    if (zip_close(w.z) != 0) return fail(zip_error_text(w.z));
    w.z = nullptr;
    std::error_code ec;
    fs::rename(target, epub, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace orvel::web
