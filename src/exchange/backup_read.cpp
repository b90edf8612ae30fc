/*
 * Turns a backup archive into its JSON document. The bytes come from a regular file within a size
 * limit, are opened as a Zip, and one named entry is unpacked, checked as UTF-8, parsed and
 * accepted if its app field matches. A caller that already holds the bytes can start at the
 * parsing step.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "exchange/backup.h"
#include "platform/platform.h"
#include "util/failure.h"
#include "util/unicode.h"
#include "util/zip.h"

namespace orvel::exchange {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The whole file, refused before reading when it is larger than the limit.
std::string read_backup_file(const fs::path& path, std::uint64_t limit) {
    // Without blocking, so that a named pipe given as the path cannot hold the import open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Failure(platform::os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    // Asks the open descriptor rather than the path, so the type and size checked belong to the
    // very file that is read.
    if (::fstat(fd, &info) != 0) throw Failure(platform::os_error_text(errno));
    if (S_ISDIR(info.st_mode)) throw Failure(platform::os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) throw Failure("not a Orvel Reader backup");
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        throw Failure(fmt::format("the backup file is larger than {} MiB", limit >> 20));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(platform::os_error_text(errno));
        }
        // The file shrank after fstat; the resize below drops the unfilled tail.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace

json read_backup_document(const fs::path& path, std::uint64_t document_limit) {
    // The archive may exceed the document limit by the gap between the two constants: if they were
    // 110 and 100 MiB, a 20 MiB document limit would admit a 30 MiB file.
    return parse_backup_archive(read_backup_file(path, document_limit + (k_backup_file_limit - k_backup_document_limit)),
                                document_limit);
}

json parse_backup_archive(std::string bytes, std::uint64_t document_limit) {
    auto archive = util::ZipArchive::open_bytes(std::move(bytes));
    if (!archive) throw Failure(fmt::format("invalid Zip archive: {}", archive.error()));
    const auto index = archive->locate_exact(k_backup_entry);
    if (!index) throw Failure("specified file not found in archive");
    auto text = util::read_zip_entry_at(*archive, *index, document_limit);
    if (!text) {
        // Matches the start of the Zip helper's error text, so rewording that message sends this
        // case to the general throw below.
        if (text.error().starts_with("entry too large"))
            throw Failure(fmt::format("backup.json is larger than {} MiB", document_limit >> 20));
        throw Failure(text.error());
    }
    if (!util::is_valid_utf8(*text)) throw Failure("stream did not contain valid UTF-8");
    json doc = app::parse_json_strict(*text);
    std::string().swap(*text);
    const auto app = doc.is_object() ? doc.find("app") : doc.end();
    // The string test must come before get_ref, which throws its own exception type on a value
    // such as 7.
    if (!doc.is_object() || app == doc.end() || !app->is_string() || app->get_ref<const std::string&>() != k_backup_app)
        throw Failure("not a Orvel Reader backup");
    return doc;
}

}  // namespace orvel::exchange
