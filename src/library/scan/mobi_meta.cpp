/*
 * Reads the title and author of a MOBI or PalmDOC file without loading the whole book.
 * read_mobi_meta checks the database header, works out where record 0 lies, reads a bounded piece
 * of it and hands that to parse_mobi_record0, which touches no file itself. Offsets from the file
 * are checked against its real size before use, and a failed check or read gives no result.
 */
#include "library/scan/mobi_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "formats/decode.h"
#include "formats/mobi/mobi_header.h"
#include "util/markup.h"
#include "util/unicode.h"

namespace orvel::library::scan {

namespace {

// Record 0 of real books is a few KiB (headers, EXTH, full name, padding); what lies past
// this much of it is not looked at.
constexpr std::size_t k_record0_max = 256 * 1024;
// The MOBI header's full name is read up to this length.
constexpr std::size_t k_full_name_max = 1024;

// Owns the descriptor and closes it on destruction; a copy would close the same descriptor twice.
// ok() is to be checked before the reads.
class File {
public:
    explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return fd_ >= 0; }

    std::optional<std::uint64_t> size() const {
        struct stat st {};
        // A directory can be opened read-only too, so anything but a regular file is turned away
        // here.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Exactly n bytes at offset, or nothing.
    std::optional<std::string> read_at(std::uint64_t offset, std::size_t n) const {
        std::string out(n, '\0');
        std::size_t got = 0;
        // pread may return fewer bytes than asked for or be interrupted by a signal, so the loop
        // resumes at `got`. Zero means the file ended early and counts as failure.
        while (got < n) {
            ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return out;
    }

private:
    int fd_;
};

std::optional<std::string> clean(std::string_view raw, bool utf8) {
    std::string text = utf8 ? util::to_valid_utf8(raw) : formats::decode_as("windows-1252", raw);
    std::string s = util::collapse_whitespace(text);
    if (s.empty()) return std::nullopt;
    return s;
}

// The text up to the first NUL.
std::string_view until_nul(std::string_view s) {
    auto z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

}  // namespace

std::optional<MobiMeta> parse_mobi_record0(std::string_view rec, std::string_view database_name) {
    MobiMeta out;
    // Stays false for a book without a MOBI header, whose database name is then decoded as
    // windows-1252.
    bool utf8 = false;
    std::optional<std::string_view> exth_title, exth_author;
    std::string_view full_name;

    // A plain PalmDOC book has no MOBI header.
    if (auto header = formats::read_mobi_header(rec)) {
        utf8 = header->encoding == formats::k_mobi_utf8;
        full_name = header->full_name.substr(0, k_full_name_max);
        // The first record of each kind wins, so of several authors only the first is kept.
        for (const auto& record : formats::read_exth_records(rec, *header)) {
            if (record.type == formats::k_exth_updated_title && !exth_title) exth_title = record.data;
            else if (record.type == formats::k_exth_author && !exth_author) exth_author = record.data;
        }
    }

    // The EXTH title comes before the header's full name, and the database name is the last
    // resort. The latter two are cut at their first NUL.
    if (exth_title) out.title = clean(*exth_title, utf8);
    else if (auto t = clean(until_nul(full_name), utf8)) out.title = std::move(t);
    else out.title = clean(until_nul(database_name), utf8);
    if (exth_author) out.author = clean(*exth_author, utf8);
    return out;
}

std::optional<MobiMeta> read_mobi_meta(const std::filesystem::path& path) {
    using formats::k_pdb_entry_size;
    using formats::k_pdb_header_size;
    File f(path);
    if (!f.ok()) return std::nullopt;
    auto size = f.size();
    if (!size || *size < k_pdb_header_size + k_pdb_entry_size) return std::nullopt;
    // The database header and the entries of records 0 and 1: all that is needed of the table.
    const std::uint64_t wanted = k_pdb_header_size + 2 * k_pdb_entry_size;
    // A file with a single short record can end before a second table entry would, so the read is
    // limited to what exists.
    auto head = f.read_at(0, static_cast<std::size_t>(std::min(*size, wanted)));
    if (!head) return std::nullopt;
    const auto pdb = formats::read_pdb_header(*head);
    if (!pdb || !formats::is_mobi_book_kind(pdb->kind) || pdb->record_count == 0) return std::nullopt;

    const std::size_t entries = pdb->record_count >= 2 ? 2 : 1;
    if (k_pdb_header_size + k_pdb_entry_size * entries > head->size()) return std::nullopt;
    const std::uint64_t start = formats::pdb_record_offset(*head, 0);
    // Record 0 ends where record 1 starts; a lone record runs to the end of the file.
    const std::uint64_t end = entries == 2 ? formats::pdb_record_offset(*head, 1) : *size;
    // Requiring end > start also keeps the unsigned subtraction below from wrapping.
    if (start < k_pdb_header_size || start >= *size || end <= start || end > *size) return std::nullopt;

    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, k_record0_max));
    auto rec0 = f.read_at(start, n);
    if (!rec0) return std::nullopt;
    return parse_mobi_record0(*rec0, pdb->name);
}

}  // namespace orvel::library::scan
