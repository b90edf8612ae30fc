#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.h"

namespace orvel::library::scan {

// The catalogue record the scan and the single-file import write.
struct BookMeta {
    std::string id;
    std::string path;
    std::optional<std::string> folder;
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> series;
    std::optional<double> volume;
    std::string format;
    std::string kind;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

// What the file name tells.
struct NameMeta {
    std::string title;
    std::optional<std::string> series;
    std::optional<double> volume;
};

// What a format's own metadata tells; every field optional.
struct FormatMeta {
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> series;
    std::optional<double> volume;
};

// The name the title comes from: a folder's whole name, a file's name without its extension.
std::string base_name(const std::filesystem::path& path, std::string_view format);

// Title, series and volume from a base name; `kind` decides whether a text book's series
// needs a volume marker in its name.
NameMeta name_metadata(std::string_view base, std::string_view kind);

// The format reader's metadata, or nothing for formats without a reader and for files the
// reader cannot read. Never throws for a damaged file.
std::optional<FormatMeta> read_format_metadata(const std::filesystem::path& path, std::string_view format);

// Whether a general archive (zip, rar, 7z) holds at least one page image; false when it cannot
// be read.
bool archive_has_pages(const std::filesystem::path& path);

// The record of one candidate; nothing only for a general archive without pages.
std::optional<BookMeta> read_book_metadata(const core::ScannedFile& file, const std::optional<std::string>& folder);

}  // namespace orvel::library::scan
