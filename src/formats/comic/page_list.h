#pragma once
// Which entries of a comic archive or image folder are pages, what they are called and in which
// order they come. Listing reads names only; no page is decompressed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::util {
class ZipArchive;
}

namespace orvel::formats::comic {

// A CBZ file opened for reading: the system's error text when it cannot be opened, the ZIP
// reader's when it is damaged.
std::expected<util::ZipArchive, std::string> open_comic_zip(const std::filesystem::path& path);

// The name of a ZIP entry as stored: valid UTF-8 as it stands; else a byte-order mark chooses
// UTF-8 or UTF-16 (the mark is dropped); else the archive's legacy encoding: EUC-KR (code page
// 949), the form Korean archivers write, or Shift_JIS, the Japanese one. Never fails: malformed
// sequences become U+FFFD.
std::string decode_entry_name(std::string_view bytes, std::string_view legacy = "EUC-KR");

// The legacy encoding of an archive's names ("EUC-KR" or "Shift_JIS"): the one its names that
// are not UTF-8 read as more plausibly, all of them together; EUC-KR when they do not say.
std::string_view legacy_name_encoding(const std::vector<std::string_view>& names);

// "\" becomes "/" and leading "/" go; nothing else changes.
std::string normalize_entry_name(std::string_view name);

// A picture by its extension (jpg, jpeg, png, gif, webp, bmp, avif in any case).
bool is_image_name(std::string_view name);

// Hidden files and folders, macOS resource forks and Windows thumbnail caches.
bool is_junk_entry(std::string_view name);

// An archive entry (already normalised) that is a page: a picture, not junk, no ".." component
// and no ":" anywhere (drives and alternate streams).
bool is_page_entry(std::string_view name);

// A page of a CBZ: its name (decoded and normalised) and its entry index in the archive.
struct ZipPage {
    std::string name;
    std::uint64_t entry = 0;
};
// The pages of an open CBZ in archive order.
std::vector<ZipPage> list_zip_pages(const util::ZipArchive& archive);

// The folder's own picture files (no sub-folders, no links, no hidden names), full paths in
// page order.
std::expected<std::vector<std::filesystem::path>, std::string> list_folder_images(const std::filesystem::path& folder);

// The page names of a comic in reading order; page n is the n-th name. Formats: "cbz", "cbr",
// "cb7", "folder"; any other fails with "not a comic format: {format}".
std::expected<std::vector<std::string>, std::string> list_comic_pages(const std::filesystem::path& path,
                                                                      std::string_view format);

// Sorts page names (and whatever rides along with them) into natural order, keeping the
// archive order of identical names.
void sort_pages(std::vector<std::string>& names);

}  // namespace orvel::formats::comic
