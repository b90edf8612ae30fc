#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"

namespace orvel::core {

// A candidate book found on disk: a file, or a folder of images catalogued as one comic.
struct ScannedFile {
    std::filesystem::path path;
    std::string format;  // see format_for_extension, or "folder"
    std::string kind;    // text, pdf, comic
    std::uint64_t size = 0;    // for an image folder, the sum of its images
    std::int64_t mtime = 0;    // Unix milliseconds; for an image folder the newest image's
    bool archive_check = false;  // a general archive (.zip, .rar, .7z): pages must be found first
};

// The id of a path: 16 lower-case hexadecimal digits of the BLAKE3 hash of the path with "\"
// turned into "/" and fully lower-cased, so that the same file reached with other letter case
// or separators keeps its id. Never fails.
std::string book_id_for_path(std::string_view path);
std::string book_id_for_path(const std::filesystem::path& path);
inline std::string book_id_for_path(const std::string& path) { return book_id_for_path(std::string_view(path)); }
inline std::string book_id_for_path(const char* path) { return book_id_for_path(std::string_view(path)); }

// The id for a record whose exact path has no row yet. A row under the path's own id is taken
// over when its path names the same file (same device and inode) or its file is gone; otherwise the id of
// the path followed by "#1", "#2", ... is tried. The caller holds the database mutex.
struct BookIdChoice {
    std::string id;
    bool added = false;  // false when an existing row is taken over
};
BookIdChoice resolve_book_id(Database& db, std::string_view path);

// The id the catalogue stores for exactly this path. The caller holds the database mutex.
std::optional<std::string> book_id_by_path(Database& db, std::string_view path);

// Last-write time as Unix milliseconds, truncated; 0 before 1970.
std::int64_t unix_millis(std::filesystem::file_time_type t);

// Whether a file name is a comic page picture (jpg, jpeg, png, gif, webp, bmp, avif in any case).
bool is_image_name(std::string_view name);

// Whether a file is a book, judged by its name alone; size and mtime come from the caller's
// directory listing.
std::optional<ScannedFile> classify_book_file(const std::filesystem::path& path, std::uint64_t size,
                                              std::filesystem::file_time_type mtime);

// A folder holding at least three images directly and no book file is one comic.
std::optional<ScannedFile> classify_image_folder(const std::filesystem::path& folder);

}  // namespace orvel::core
