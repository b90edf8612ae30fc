/*
 * Streams a bzip2 tar from a libarchive reader to a libarchive disk writer, one entry at a time.
 * Each stored name is rebuilt as a relative path, and the entry's kind, link target and parent
 * folders are checked before it gets its full path below the destination and is written. The entry
 * and byte counts run across the whole archive. unpack_download puts a fresh folder and the
 * clean-up around this.
 */
#include "speech/install_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// libarchive returns null when it has set no error text.
std::string error_of(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "archive error";
}

// The stored name as components below the destination: root and drive parts dropped, "."
// dropped; nothing when a ".." component appears or nothing is left.
std::optional<fs::path> relative_name(std::string_view name) {
    fs::path out;
    std::size_t i = 0;
    // Skips a drive prefix: "C:/a/./b" gives a/b, as the empty part after the colon and the "."
    // are dropped below.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) i = 2;
    while (i < name.size()) {
        // Backslashes separate parts as well, so the ".." in "a\..\b" is found and the name
        // refused.
        std::size_t j = name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = name.size();
        const std::string_view part = name.substr(i, j - i);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        i = j + 1;
    }
    // A name such as "./", the archive's own root, leaves nothing, and the caller skips that
    // entry.
    if (out.empty()) return std::nullopt;
    return out;
}

// A link target that stays below its own folder: relative, without "..".
bool link_stays_inside(std::string_view target) {
    // "libx.so.1" passes; "/usr/lib/x", "C:x" and "../x" do not, nor does an empty target.
    if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
    if (target.size() >= 2 && target[1] == ':') return false;
    for (const auto& part : fs::path(std::string(target)))
        if (part == "..") return false;
    return true;
}

// Whether a folder on the way to the entry is a link (written earlier by the archive).
bool passes_through_link(const fs::path& dest, const fs::path& rel) {
    fs::path at = dest;
    // Stops before the last component: for a/b/c it tests a and a/b, but not the entry itself.
    for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
        at /= *it;
        std::error_code ec;
        const auto st = fs::symlink_status(at, ec);
        // A parent that does not exist yet sets the error and is passed over, as the writer will
        // create it as a real folder.
        if (!ec && fs::is_symlink(st)) return true;
    }
    return false;
}

std::expected<void, std::string> copy_data(archive* in, archive* out, std::uint64_t& bytes, std::uint64_t max_bytes) {
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        // Results worse than a warning are lower numbers in libarchive, so this comparison lets
        // warnings pass and stops on failures.
        if (r < ARCHIVE_WARN) return std::unexpected(error_of(in));
        // Counts the data that really comes out, not the size the header states. The total carries
        // over from entry to entry, and the block that crosses the limit is not written.
        bytes += size;
        if (bytes > max_bytes) return std::unexpected(std::string("archive too large"));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return std::unexpected(error_of(out));
    }
}

}  // namespace

std::expected<void, std::string> extract_tar_bz2(const fs::path& archive_path, const fs::path& dest_folder,
                                                 const std::atomic<bool>& cancel, const ExtractLimits& limits) {
    // The writer refuses any ".." in the names it is given, the folder's own included.
    const fs::path dest = dest_folder.lexically_normal();
    Reader in(archive_read_new(), &archive_read_free);
    Writer out(archive_write_disk_new(), &archive_write_free);
    if (!in || !out) throw std::bad_alloc();
    // Only bzip2 and tar are enabled, so another kind of archive fails as an error instead of
    // being unpacked.
    archive_read_support_filter_bzip2(in.get());
    archive_read_support_format_tar(in.get());
    // UNLINK removes an existing file before its replacement is made, rather than writing into the
    // old one.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(error_of(in.get()));
    std::uint64_t entries = 0, bytes = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            // A read error that comes after a cancel is reported as the cancel.
            if (cancel.load()) return std::unexpected(std::string("cancelled"));
            return std::unexpected(error_of(in.get()));
        }
        // Read between entries only, so a large file is written to its end before a cancel takes
        // effect.
        if (cancel.load()) return std::unexpected(std::string("cancelled"));
        // Counts each header read, including those of entries skipped below.
        if (++entries > limits.max_entries) return std::unexpected(std::string("archive has too many entries"));
        const char* raw = archive_entry_pathname(entry);
        const auto rel = relative_name(raw ? raw : "");
        if (!rel) continue;
        if (archive_entry_hardlink(entry))
            return std::unexpected(fmt::format("archive entry {} is a hard link", rel->string()));
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(target))
                return std::unexpected(fmt::format("archive entry {} links outside its folder", rel->string()));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            // Devices, pipes and sockets are passed over without failing; reading the next header
            // steps past them.
            continue;
        }
        if (passes_through_link(dest, *rel))
            return std::unexpected(fmt::format("archive entry {} lies behind a link", rel->string()));
        const fs::path full = dest / *rel;
        archive_entry_set_pathname(entry, full.c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return std::unexpected(error_of(out.get()));
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            if (auto done = copy_data(in.get(), out.get(), bytes, limits.max_bytes); !done) return done;
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return std::unexpected(error_of(out.get()));
    }
    // Closing applies what the writer put off, such as folder times, so its failure counts as
    // well.
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return std::unexpected(error_of(out.get()));
    return {};
}

std::expected<void, std::string> unpack_download(const fs::path& part, const fs::path& tmp,
                                                 const std::atomic<bool>& cancel) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    ec.clear();
    fs::create_directories(tmp, ec);
    auto r = ec ? std::expected<void, std::string>(std::unexpected(platform::os_error_text(ec)))
                : extract_tar_bz2(part, tmp, cancel);
    // The outcome is already held in `r`, so errors from this clean-up do not change it.
    fs::remove(part, ec);
    if (!r) fs::remove_all(tmp, ec);
    return r;
}

}  // namespace orvel::speech
