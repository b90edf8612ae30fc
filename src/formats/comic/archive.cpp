#include "formats/comic/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/unicode.h"

namespace orvel::formats::comic {

namespace {

constexpr std::size_t k_read_block = 8192;

bool contains_ci(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < word.size() && same; ++j) same = lower(text[i + j]) == word[j];
        if (same) return true;
    }
    return false;
}

}  // namespace

std::optional<ArchiveKind> archive_kind_for_format(std::string_view format) {
    if (format == "cbr") return ArchiveKind::Rar;
    if (format == "cb7") return ArchiveKind::SevenZip;
    return std::nullopt;
}

std::string rar_failure_text(std::string_view phase, std::string_view message, bool encrypted) {
    if (encrypted || contains_ci(message, "encrypt") || contains_ci(message, "password"))
        return "Password for encrypted archive not specified";
    if (phase == "open") {
        if (contains_ci(message, "unrecognized") || contains_ci(message, "signature")) return "Not a RAR archive";
        return "Archive header damaged";
    }
    if (phase == "header") return "File header damaged";
    if (contains_ci(message, "crc") || contains_ci(message, "checksum")) return "File CRC error";
    if (contains_ci(message, "memory")) return "Not enough memory";
    return "Read error";
}

std::expected<ArchiveReader, std::string> ArchiveReader::open(const std::filesystem::path& path, ArchiveKind kind) {
    // The system's own text for a missing or unreadable file, as for every other book.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    ::close(fd);

    ArchiveReader r;
    r.kind_ = kind;
    r.a_ = {archive_read_new(), &archive_read_free};
    if (!r.a_) return std::unexpected(std::string(kind == ArchiveKind::Rar ? "rar: Not enough memory" : "7z: out of memory"));
    if (kind == ArchiveKind::Rar) {
        archive_read_support_format_rar(r.a_.get());
        archive_read_support_format_rar5(r.a_.get());
    } else {
        archive_read_support_format_7zip(r.a_.get());
    }
    if (archive_read_open_filename(r.a_.get(), path.c_str(), k_read_block) != ARCHIVE_OK)
        return std::unexpected(r.failure("open"));
    return r;
}

ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

std::string ArchiveReader::failure(std::string_view phase) const {
    const char* raw = a_ ? archive_error_string(a_.get()) : nullptr;
    std::string message = raw ? raw : "";
    if (kind_ == ArchiveKind::Rar) {
        // Before a format was recognised the library cannot be asked about encryption.
        const bool encrypted = phase != "open" && a_ && archive_read_has_encrypted_entries(a_.get()) > 0;
        return "rar: " + rar_failure_text(phase, message, encrypted);
    }
    if (message.empty()) message = phase == "open" ? "not a 7z archive" : "damaged archive";
    return "7z: " + util::to_valid_utf8(message);
}

std::expected<std::optional<ArchiveEntry>, std::string> ArchiveReader::next() {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a_.get(), &e);
    if (rc == ARCHIVE_EOF) return std::optional<ArchiveEntry>{};
    if (rc < ARCHIVE_WARN) return std::unexpected(failure("header"));
    ArchiveEntry out;
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    out.name = util::to_valid_utf8(name ? name : "");
    const auto type = archive_entry_filetype(e);
    out.directory = type == AE_IFDIR;
    out.link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    out.encrypted = archive_entry_is_encrypted(e) != 0;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0)
        out.size = static_cast<std::uint64_t>(archive_entry_size(e));
    return out;
}

std::expected<void, std::string> ArchiveReader::read(const ArchiveEntry& entry, const DataSink& sink,
                                                     std::uint64_t limit) {
    if (entry.encrypted)
        return std::unexpected(kind_ == ArchiveKind::Rar ? "rar: " + rar_failure_text("process", "", true)
                                                         : std::string("7z: encrypted entries are not supported"));
    const std::string prefix = kind_ == ArchiveKind::Rar ? "rar: " : "7z: ";
    if (entry.size && *entry.size > limit) return std::unexpected(prefix + "entry too large: " + entry.name);
    char buf[k_read_block];
    std::uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(a_.get(), buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) return std::unexpected(failure("process"));
        total += static_cast<std::uint64_t>(n);
        if (total > limit) return std::unexpected(prefix + "entry too large: " + entry.name);
        if (auto r = sink(std::string_view(buf, static_cast<std::size_t>(n))); !r) return r;
    }
}

std::expected<std::string, std::string> ArchiveReader::read_all(const ArchiveEntry& entry, std::uint64_t limit) {
    std::string out;
    if (entry.size) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*entry.size, 0x400000)));
    auto r = read(entry, [&](std::string_view piece) -> std::expected<void, std::string> {
        out.append(piece);
        return {};
    }, limit);
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace orvel::formats::comic
