/*
 * Decides which entries of a comic archive or files of an image folder are pages, and returns
 * their names in natural order. list_comic_pages picks a lister by format; the archive listers
 * normalise each name and then test it with is_page_entry, and their result is sorted at the end,
 * while the folder lister sorts for itself. ZIP names are decoded first: those that are not UTF-8
 * are scored together as Korean and as Japanese, and the better reading is used for the whole
 * archive.
 */
#include "formats/comic/page_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include <fmt/format.h>

#include "core/identity.h"
#include "formats/comic/archive.h"
#include "formats/decode.h"
#include "platform/platform.h"
#include "util/natural.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/zip.h"

namespace orvel::formats::comic {

namespace fs = std::filesystem;

namespace {

// Calls `f` with each "/"-separated component of the name after "\" became "/".
template <class F>
bool any_component(std::string_view name, F f) {
    // Stops at the first component `f` accepts. Empty components are passed on too: "a//b" gives
    // "a", "" and "b", and an empty name gives one empty part.
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string_view rest = slashed;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (f(part)) return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

std::expected<std::vector<std::string>, std::string> list_zip_page_names(const fs::path& path) {
    auto archive = open_comic_zip(path);
    if (!archive) return std::unexpected(archive.error());
    std::vector<std::string> names;
    for (auto& page : list_zip_pages(*archive)) names.push_back(std::move(page.name));
    return names;
}

std::expected<std::vector<std::string>, std::string> list_archive_pages(const fs::path& path, ArchiveKind kind) {
    auto entries = list_archive_entries(path, kind);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    for (const ArchiveEntry& e : *entries) {
        // No password is ever asked for: an encrypted archive is reported, not half listed.
        if (e.encrypted)
            return std::unexpected(kind == ArchiveKind::Rar
                                       ? "rar: " + rar_failure_text("header", "", true)
                                       : std::string("7z: encrypted entries are not supported"));
        if (e.directory || e.link) continue;
        // Dropped only when the size is known to be zero; a 7z entry without a recorded size still
        // counts, and RAR entries are not tested.
        if (kind == ArchiveKind::SevenZip && e.size && *e.size == 0) continue;
        std::string name = normalize_entry_name(e.name);
        if (is_page_entry(name)) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::expected<util::ZipArchive, std::string> open_comic_zip(const fs::path& path) {
    // The system's own text for a missing or unreadable file; the ZIP reader's for damage.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    ::close(fd);
    return util::ZipArchive::open(path);
}

std::vector<ZipPage> list_zip_pages(const util::ZipArchive& archive) {
    const auto files = util::list_zip_files(archive);
    // These views point into `files`, which has to stay alive and unchanged while they are used.
    std::vector<std::string_view> names;
    names.reserve(files.size());
    for (const auto& file : files) names.emplace_back(file.stored_name);
    // Chosen from the names of the whole archive before any is decoded, because one short name may
    // fit both encodings.
    const std::string_view legacy = legacy_name_encoding(names);
    std::vector<ZipPage> pages;
    for (const auto& file : files) {
        std::string name = normalize_entry_name(decode_entry_name(file.stored_name, legacy));
        // The entry index travels with the name, since positions in `pages` no longer match the
        // archive once other entries are left out.
        if (is_page_entry(name)) pages.push_back({std::move(name), file.index});
    }
    return pages;
}

std::string decode_entry_name(std::string_view bytes, std::string_view legacy) {
    // Plain ASCII is valid UTF-8, so such names never depend on `legacy`.
    if (util::is_valid_utf8(bytes)) return std::string(bytes);
    return decode_with_bom_sniffing(legacy, bytes);
}

namespace {

bool in_range(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

// How Korean the bytes read as EUC-KR: Hangul syllables of KS X 1001 count most, its other
// characters less, the rarer code page 949 additions nothing, invalid sequences against.
int korean_score(std::string_view s) {
    int score = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) continue;
        // A lead byte at the very end gets the trail 0, which lies in none of the ranges below and
        // so counts as invalid.
        const auto trail = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        // Leads B0 to C8 are the Hangul rows. The bytes B0 A1 score 2 here and 0 in
        // japanese_score, which takes them for two half-width kana.
        if (in_range(lead, 0xA1, 0xFE) && in_range(trail, 0xA1, 0xFE)) {
            score += in_range(lead, 0xB0, 0xC8) ? 2 : 1;
            // Steps over the trail byte; the loop's own increment then reaches the next character.
            ++i;
        } else if (in_range(lead, 0x81, 0xFE) &&
                   (in_range(trail, 0x41, 0x5A) || in_range(trail, 0x61, 0x7A) || in_range(trail, 0x81, 0xFE))) {
            ++i;
        } else {
            // Only the lead is consumed, so the following byte is tried again as a character of
            // its own.
            score -= 5;
        }
    }
    return score;
}

// How Japanese the bytes read as Shift_JIS: kana count most, kanji less, other double-byte
// characters and half-width kana nothing, invalid sequences against.
int japanese_score(std::string_view s) {
    int score = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // A1 to DF are half-width kana of a single byte: they have no trail, so nothing more may
        // be skipped.
        if (lead < 0x80 || in_range(lead, 0xA1, 0xDF)) continue;
        const auto trail = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        const bool lead_ok = in_range(lead, 0x81, 0x9F) || in_range(lead, 0xE0, 0xFC);
        // The trail ranges leave out 7F, which is never a second byte in Shift_JIS.
        if (!lead_ok || !(in_range(trail, 0x40, 0x7E) || in_range(trail, 0x80, 0xFC))) {
            score -= 5;
            continue;
        }
        // Lead 82 with 9F to F1 is hiragana, lead 83 with 40 to 96 katakana. The bytes 82 A0 score
        // 2 here but 0 in korean_score, where they are a code page 949 addition.
        if ((lead == 0x82 && in_range(trail, 0x9F, 0xF1)) || (lead == 0x83 && in_range(trail, 0x40, 0x96))) score += 2;
        else if (in_range(lead, 0x88, 0x9F) || in_range(lead, 0xE0, 0xEA)) score += 1;
        ++i;
    }
    return score;
}

}  // namespace

std::string_view legacy_name_encoding(const std::vector<std::string_view>& names) {
    int korean = 0, japanese = 0;
    for (std::string_view name : names) {
        // decode_entry_name takes these as they stand, so they have no say in the choice.
        if (util::is_valid_utf8(name)) continue;
        korean += korean_score(name);
        japanese += japanese_score(name);
    }
    // A tie goes to EUC-KR, including 0 to 0 when each name is valid UTF-8.
    return japanese > korean ? "Shift_JIS" : "EUC-KR";
}

// "\pages\01.jpg" becomes "/pages/01.jpg" and then "pages/01.jpg"; a name made up of slashes alone
// becomes empty.
std::string normalize_entry_name(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    const auto first = out.find_first_not_of('/');
    if (first == std::string::npos) return {};
    out.erase(0, first);
    return out;
}

bool is_image_name(std::string_view name) { return core::is_image_name(name); }

bool is_junk_entry(std::string_view name) {
    return any_component(name, [](std::string_view part) {
        // Doubled or trailing slashes give empty parts, and front() on an empty view is undefined.
        if (part.empty()) return false;
        return part.front() == '.' || part == "__MACOSX" || util::iequals_ascii(part, "thumbs.db");
    });
}

bool is_page_entry(std::string_view name) {
    // One hidden or junk folder anywhere in the path is enough, so "__MACOSX/a/1.jpg" is no page
    // although its file name is a picture's.
    if (!is_image_name(name) || is_junk_entry(name)) return false;
    if (name.find(':') != std::string_view::npos) return false;
    return !any_component(name, [](std::string_view part) { return part == ".."; });
}

void sort_pages(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), util::NaturalLess{});
}

std::expected<std::vector<fs::path>, std::string> list_folder_images(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    struct Found {
        std::string name;
        fs::path path;
    };
    std::vector<Found> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(platform::os_error_text(ec));
        std::error_code e;
        // symlink_status does not follow links, so a link to a picture is not a regular file here.
        // A file whose status cannot be read is left out without failing the listing.
        const auto status = it->symlink_status(e);
        if (e || !fs::is_regular_file(status)) continue;
        std::string name = util::file_name_text(it->path());
        if (name.starts_with('.') || !is_image_name(name)) continue;
        found.push_back({std::move(name), it->path()});
    }
    // A failed increment turns `it` into the end iterator and the loop stops as if done; this test
    // tells a read error from a complete listing.
    if (ec) return std::unexpected(platform::os_error_text(ec));
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return util::natural_cmp(a.name, b.name) < 0; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.path));
    return out;
}

std::expected<std::vector<std::string>, std::string> list_comic_pages(const fs::path& path, std::string_view format) {
    std::expected<std::vector<std::string>, std::string> names;
    if (format == "cbz") {
        names = list_zip_page_names(path);
    } else if (auto kind = archive_kind_for_format(format)) {
        names = list_archive_pages(path, *kind);
    } else if (format == "folder") {
        auto paths = list_folder_images(path);
        if (!paths) return std::unexpected(paths.error());
        std::vector<std::string> out;
        out.reserve(paths->size());
        for (const auto& p : *paths) out.push_back(util::file_name_text(p));
        return out;  // already in page order
    } else {
        return std::unexpected(fmt::format("not a comic format: {}", format));
    }
    // Only archive names get here. They are sorted in their final form, after decoding and
    // normalising.
    if (names) sort_pages(*names);
    return names;
}

}  // namespace orvel::formats::comic
