/*
 * Gives books their catalogue ids and decides from names and folder listings what counts as a
 * book. An id is a hash of the normalised path, and resolve_book_id checks it against the books
 * table to settle clashes between different files. The classifiers return a filled ScannedFile, or
 * nothing for entries that are not books, and write nothing to the database. The two lookups by
 * path use the connection's statement cache, so they need the caller's hold on the database.
 */
#include "core/identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/book_kind.h"
#include "util/blake3.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::core {

namespace fs = std::filesystem;

namespace {

// The text after the last "." of a file name, lower-cased; none for a name without a dot,
// whose only dot leads, or "..".
std::optional<std::string> lower_extension(std::string_view name) {
    // Needed because the last dot of ".." is at index 1, which would pass the test for a leading
    // dot and give an empty extension.
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return util::to_lower_full(name.substr(dot + 1));
}

// stat follows links, so a link whose target is gone counts as missing, as does a path that cannot
// be examined for another reason.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether two path texts name one file: the same text, or two names of one file (same device
// and inode, following links). Letter case alone never makes two paths one file; on a
// case-insensitive file system the inode shows that they are.
bool same_file(const std::string& a, const std::string& b) {
    // Equal texts match without touching the disk, so a path still matches itself after its file
    // is gone.
    if (a == b) return true;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

constexpr std::array<std::string_view, 10> k_project_documents{
    "readme", "notice", "license", "licence", "changes", "authors", "security", "changelog", "contributing",
    "code_of_conduct"};

}  // namespace

// "C:\Books\A.epub" and "c:/books/a.epub" both hash as "c:/books/a.epub". On a case-sensitive file
// system two files can therefore share an id, which resolve_book_id sorts out.
std::string book_id_for_path(std::string_view path) {
    std::string text = util::to_valid_utf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return util::blake3_hex(util::to_lower_full(text)).substr(0, 16);
}

std::string book_id_for_path(const fs::path& path) { return book_id_for_path(std::string_view(path.native())); }

BookIdChoice resolve_book_id(Database& db, std::string_view path) {
    const std::string own(path);
    std::string candidate = book_id_for_path(path);
    // Ends at the first id that is free or may be taken over. The suffix goes on the original
    // path: after "/b/A.epub" come "/b/A.epub#1" and "/b/A.epub#2", not "#1#2".
    for (std::uint64_t n = 1;; ++n) {
        std::optional<std::string> owner;
        {
            // The inner block returns the statement to the cache before the next round, which then
            // reuses it.
            auto st = db.prepare_cached("SELECT path FROM books WHERE id = ?1");
            st->bind(1, candidate);
            if (st->step()) owner = st->text(0);
        }
        if (!owner) return {candidate, true};
        if (!path_exists(*owner) || same_file(*owner, own)) return {candidate, false};
        std::string next(path);
        next += '#';
        next += std::to_string(n);
        candidate = book_id_for_path(next);
    }
}

std::optional<std::string> book_id_by_path(Database& db, std::string_view path) {
    auto st = db.prepare_cached("SELECT id FROM books WHERE path = ?1");
    st->bind(1, path);
    if (!st->step()) return std::nullopt;
    return st->text(0);
}

// to_sys is needed because the file clock's epoch need not be 1970.
std::int64_t unix_millis(fs::file_time_type t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(file_clock::to_sys(t).time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

bool is_image_name(std::string_view name) {
    std::string lower = util::to_lower_full(name);
    for (std::string_view ext : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".avif"})
        if (lower.ends_with(ext)) return true;
    return false;
}

std::optional<ScannedFile> classify_book_file(const fs::path& path, std::uint64_t size, fs::file_time_type mtime) {
    const std::string name = util::path_text(path.filename());
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto ext = lower_extension(name);
    const std::string lower_name = util::to_lower_full(name);

    std::optional<FormatKind> fk;
    // Tested first, since the last extension of "novel.fb2.zip" is just "zip".
    if (lower_name.ends_with(".fb2.zip")) fk = FormatKind{"fb2", "text"};
    else if (ext) fk = format_for_extension(*ext);
    if (!fk) return std::nullopt;

    if (name.starts_with('.') || name.starts_with("~$")) return std::nullopt;
    if (fk->format == "html") {
        // The assets of a saved web page or of a code project.
        std::string parent = util::to_lower_full(util::path_text(path.parent_path().filename()));
        if (parent.ends_with("_files") || parent.ends_with(".files") || parent == "node_modules") return std::nullopt;
    }
    if (fk->format == "md") {
        // The stem ends at the first dot, so "README.de.md" is skipped as "readme" while
        // "my.readme.md" stays a book.
        std::string_view stem = std::string_view(lower_name).substr(0, lower_name.find('.'));
        if (std::find(k_project_documents.begin(), k_project_documents.end(), stem) != k_project_documents.end())
            return std::nullopt;
    }

    ScannedFile out;
    out.path = path;
    out.format = fk->format;
    out.kind = fk->kind;
    out.size = size;
    out.mtime = unix_millis(mtime);
    // Reading *ext is fine here: a comic kind can only have come from the extension lookup, and
    // "fb2.zip" has kind "text".
    out.archive_check = fk->kind == "comic" && (*ext == "zip" || *ext == "rar" || *ext == "7z");
    return out;
}

std::optional<ScannedFile> classify_image_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::size_t images = 0;
    std::uint64_t size = 0;
    std::int64_t newest = 0;
    // A read error in mid-listing ends it; what was seen so far decides.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        std::error_code e;
        // Links and subfolders count neither as images nor as books.
        if (entry.is_symlink(e) || entry.is_directory(e)) continue;
        const std::string name = util::path_text(entry.path().filename());
        if (is_image_name(name)) {
            ++images;
            auto n = entry.file_size(e);
            // An image whose size or time cannot be read still counts as a page; it just adds
            // nothing to that value.
            if (!e) size += n;
            auto t = entry.last_write_time(e);
            if (!e) newest = std::max(newest, unix_millis(t));
        } else if (auto ext = lower_extension(name); ext && format_for_extension(*ext)) {
            // One book file settles it, however many images were seen before it.
            return std::nullopt;
        }
    }
    if (images < 3) return std::nullopt;
    ScannedFile out;
    out.path = folder;
    out.format = "folder";
    out.kind = "comic";
    out.size = size;
    out.mtime = newest;
    return out;
}

}  // namespace orvel::core
