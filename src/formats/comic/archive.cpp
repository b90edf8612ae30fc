/*
 * Reads RAR and 7z archives through libarchive in a child process and carries the results back to
 * the parent. The child opens an ArchiveReader and runs the caller's work on it; what the work
 * sends is framed as records, which the parent reassembles from the byte stream and hands to the
 * caller's sink. The reader moves one libarchive handle forward, so read() has to follow the
 * next() that gave the entry, and going back means opening the archive again. An error in the
 * child travels as a record of its own kind.
 */
#include "formats/comic/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/bounded_child.h"
#include "util/unicode.h"

namespace orvel::formats::comic {

namespace {

constexpr std::size_t k_read_block = 8192;

// Lowers the ASCII letters of the text but not those of the word, so the word has to be given in
// lower case: "crc" is found in "CRC error", while "CRC" would be found nowhere.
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

// The order of the tests decides the text. Encryption wins in any phase, then the phase, and the
// words of the message come last: "checksum" gives "File CRC error" in the phase "process" but
// "File header damaged" in "header".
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
    // The handle gets its deleter in the same step, so the early returns below free it.
    r.a_ = {archive_read_new(), &archive_read_free};
    if (!r.a_) return std::unexpected(std::string(kind == ArchiveKind::Rar ? "rar: Not enough memory" : "7z: out of memory"));
    // libarchive recognises a file only as a format that was registered, so a 7z file named as a
    // RAR is refused here. The older RAR format and RAR 5 have separate readers, and both are
    // needed.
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

// Uses the error the handle holds at this moment, so call it right after the libarchive call that
// failed, before another one can replace the message. RAR messages are mapped to fixed texts; 7z
// messages are passed on, cleaned to valid UTF-8.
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
    // A header the library gave up on (an allocation refused among them) also ends in EOF.
    if (rc == ARCHIVE_EOF && archive_errno(a_.get()) == 0) return std::optional<ArchiveEntry>{};
    if (rc == ARCHIVE_EOF) return std::unexpected(failure("header"));
    // libarchive's results fall as they get worse: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and
    // ARCHIVE_FATAL -30. An entry that came with a warning is therefore kept, and the two worse
    // results end the pass.
    if (rc < ARCHIVE_WARN) return std::unexpected(failure("header"));
    ArchiveEntry out;
    const char* name = archive_entry_pathname_utf8(e);
    // The UTF-8 form is null when the stored name cannot be converted; the raw bytes are then
    // taken and repaired below. An entry with no name at all gets an empty one.
    if (!name) name = archive_entry_pathname(e);
    out.name = util::to_valid_utf8(name ? name : "");
    const auto type = archive_entry_filetype(e);
    out.directory = type == AE_IFDIR;
    out.link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    out.encrypted = archive_entry_is_encrypted(e) != 0;
    // A size that is not declared, or is negative, leaves the field empty, which is different from
    // a declared size of 0.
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
    // A declared size over the limit is refused before any data is unpacked.
    if (entry.size && *entry.size > limit) return std::unexpected(prefix + "entry too large: " + entry.name);
    char buf[k_read_block];
    std::uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(a_.get(), buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) return std::unexpected(failure("process"));
        total += static_cast<std::uint64_t>(n);
        // Counts the real bytes too, since the declared size may be absent or wrong. With a limit
        // of 10000, an undeclared entry of 12000 bytes hands 8192 to the sink and fails on the
        // next 3808, so after an error the caller has to discard what its sink received. Exactly
        // 10000 bytes pass.
        if (total > limit) return std::unexpected(prefix + "entry too large: " + entry.name);
        if (auto r = sink(std::string_view(buf, static_cast<std::size_t>(n))); !r) return r;
    }
}

namespace {

// A record: its kind, its length (eight bytes, this machine's order: both ends are this
// program), its bytes.
constexpr std::size_t k_record_head = 1 + sizeof(std::uint64_t);
// Reserved for run_archive_child: a work that sent this kind itself would have its bytes taken for
// an error text.
constexpr char k_failure_record = '!';

// The head is filled with the kind and its last eight bytes are then overwritten by the length.
// Five bytes of kind 'd' travel as 9 + 5 = 14 bytes.
void send_record(const util::ChildSend& send, char kind, std::string_view bytes) {
    std::string head(k_record_head, kind);
    const std::uint64_t size = bytes.size();
    std::memcpy(head.data() + 1, &size, sizeof size);
    send(head);
    send(bytes);
}

// The RAR texts come from rar_failure_text with chosen arguments: the message "memory" selects
// "Not enough memory", and "open" with an empty message selects "Archive header damaged".
std::string child_failure_text(ArchiveKind kind, util::ChildFailure failure) {
    if (failure == util::ChildFailure::memory)
        return kind == ArchiveKind::Rar ? "rar: " + rar_failure_text("process", "memory", false) : "7z: out of memory";
    return kind == ArchiveKind::Rar ? "rar: " + rar_failure_text("open", "", false) : std::string("7z: damaged archive");
}

// Entry headers as records.
std::string entry_record(const ArchiveEntry& e) {
    std::string out(1 + sizeof(std::uint64_t), '\0');
    // Bit 8 tells a known size of 0 from an unknown one, as both store 0 in the size bytes. An
    // encrypted file with a declared size gets 4 + 8 = 12.
    out[0] = static_cast<char>((e.directory ? 1 : 0) | (e.link ? 2 : 0) | (e.encrypted ? 4 : 0) | (e.size ? 8 : 0));
    const std::uint64_t size = e.size.value_or(0);
    std::memcpy(out.data() + 1, &size, sizeof size);
    out += e.name;
    return out;
}

// Mirrors entry_record, so the flag bits and the layout have to change in both. Nine bytes are the
// least a record can have, and they give an empty name.
std::optional<ArchiveEntry> entry_from_record(std::string_view bytes) {
    if (bytes.size() < 1 + sizeof(std::uint64_t)) return std::nullopt;
    ArchiveEntry e;
    const auto flags = static_cast<unsigned char>(bytes[0]);
    e.directory = flags & 1;
    e.link = flags & 2;
    e.encrypted = flags & 4;
    std::uint64_t size = 0;
    std::memcpy(&size, bytes.data() + 1, sizeof size);
    if (flags & 8) e.size = size;
    e.name = std::string(bytes.substr(1 + sizeof size));
    return e;
}

}  // namespace

std::expected<void, std::string> run_archive_child(const std::filesystem::path& path, ArchiveKind kind,
                                                   const ArchiveWork& work, const RecordSink& on_record,
                                                   const ArchiveChildLimits& limits) {
    util::ChildLimits child;
    child.deadline = limits.deadline;
    child.silence = limits.silence;
    child.max_answer_bytes = static_cast<std::size_t>(limits.max_records_bytes);
    child.max_resident_bytes = 1024ull * 1024 * 1024;
    child.max_added_address_space = 2048ull * 1024 * 1024;
    std::string pending;
    std::optional<std::string> failure;
    // The first function runs in the child, so what the work writes to captured variables does not
    // reach the parent; results have to be sent. The second runs in the parent and may get pieces
    // that cut a record anywhere.
    const util::ChildOutcome outcome = util::run_streaming_in_bounded_child(
        [&](const util::ChildSend& send) {
            const RecordSink to_parent = [&send](char k, std::string_view bytes) { send_record(send, k, bytes); };
            auto reader = ArchiveReader::open(path, kind);
            std::expected<void, std::string> done =
                reader ? work(*reader, to_parent) : std::expected<void, std::string>(std::unexpected(reader.error()));
            if (!done) send_record(send, k_failure_record, done.error());
        },
        [&](std::string_view piece) {
            pending.append(piece);
            std::size_t at = 0;
            // Takes out the complete records and keeps the rest for the next piece. With 20 bytes
            // pending and a first record of 5 bytes, 14 are consumed and the 6 left are too few
            // for a head.
            while (pending.size() - at >= k_record_head) {
                std::uint64_t size = 0;
                std::memcpy(&size, pending.data() + at + 1, sizeof size);
                // Written as a subtraction, which the loop condition keeps from wrapping; adding a
                // huge size to the offset could overflow and pass the test.
                if (size > pending.size() - at - k_record_head) break;
                const char k = pending[at];
                const std::string_view bytes(pending.data() + at + k_record_head, static_cast<std::size_t>(size));
                if (k == k_failure_record) {
                    if (!failure) failure = std::string(bytes);
                } else if (!failure) {
                    // The view points into the pending buffer, which is erased below, so the sink
                    // has to copy what it keeps. Records after a failure are dropped.
                    on_record(k, bytes);
                }
                at += k_record_head + static_cast<std::size_t>(size);
            }
            pending.erase(0, at);
        },
        child);
    // The child's own text comes first because it is the most exact. Bytes left over after a
    // normal end mean the last record was cut short, which counts as damage. Records already
    // delivered are not taken back on an error.
    if (failure) return std::unexpected(std::move(*failure));
    if (!outcome.answer) return std::unexpected(child_failure_text(kind, outcome.failure));
    if (!pending.empty()) return std::unexpected(child_failure_text(kind, util::ChildFailure::failed));
    return {};
}

std::expected<std::vector<ArchiveEntry>, std::string> list_archive_entries(const std::filesystem::path& path,
                                                                           ArchiveKind kind) {
    std::vector<ArchiveEntry> entries;
    auto done = run_archive_child(
        path, kind,
        [](ArchiveReader& reader, const RecordSink& send) -> std::expected<void, std::string> {
            for (;;) {
                auto entry = reader.next();
                if (!entry) return std::unexpected(entry.error());
                if (!*entry) return {};
                // The letter 'e' has to match the one the parent's sink tests for below.
                send('e', entry_record(**entry));
                if ((*entry)->encrypted) return {};  // nothing past it can be read
            }
        },
        [&](char k, std::string_view bytes) {
            if (k != 'e') return;
            if (auto e = entry_from_record(bytes)) entries.push_back(std::move(*e));
        });
    if (!done) return std::unexpected(done.error());
    return entries;
}

}  // namespace orvel::formats::comic
