#include "library/scan/mobi_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "formats/decode.h"
#include "util/markup.h"
#include "util/unicode.h"

namespace orvel::library::scan {

namespace {

// Record 0 of real books is a few KiB (headers, EXTH, full name, padding); what lies past
// this much of it is not looked at.
constexpr std::size_t k_record0_max = 256 * 1024;
// The MOBI header's full name is read up to this length.
constexpr std::size_t k_full_name_max = 1024;
constexpr std::size_t k_palmdb_header = 78;
constexpr std::uint32_t k_utf8 = 65001;

std::uint32_t be32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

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
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Exactly n bytes at offset, or nothing.
    std::optional<std::string> read_at(std::uint64_t offset, std::size_t n) const {
        std::string out(n, '\0');
        std::size_t got = 0;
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
    bool utf8 = false;
    std::optional<std::string_view> exth_title, exth_author;
    std::string_view full_name;

    // The MOBI header follows the 16-byte PalmDOC header; a plain PalmDOC book has none.
    if (rec.size() >= 24 && rec.substr(16, 4) == "MOBI") {
        const std::uint32_t header_len = be32(rec, 20);
        const std::uint64_t header_end = 16ull + header_len;
        auto in_header = [&](std::size_t at, std::size_t width) { return at + width <= std::min<std::uint64_t>(header_end, rec.size()); };
        if (in_header(28, 4)) utf8 = be32(rec, 28) == k_utf8;
        if (in_header(84, 8)) {
            std::uint64_t off = be32(rec, 84), len = be32(rec, 88);
            if (off < rec.size()) full_name = rec.substr(off, std::min<std::uint64_t>({len, rec.size() - off, k_full_name_max}));
        }
        const bool has_exth = in_header(128, 4) && (be32(rec, 128) & 0x40) != 0;
        if (has_exth && header_end + 12 <= rec.size() && rec.substr(header_end, 4) == "EXTH") {
            const std::size_t start = static_cast<std::size_t>(header_end);
            const std::uint64_t block_len = be32(rec, start + 4);
            const std::uint32_t count = be32(rec, start + 8);
            const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(start + block_len, rec.size()));
            std::size_t at = start + 12;
            // Each record takes at least 8 bytes, so the loop ends within the block.
            for (std::uint32_t i = 0; i < count && at + 8 <= end; ++i) {
                const std::uint32_t type = be32(rec, at);
                const std::uint32_t len = be32(rec, at + 4);
                if (len < 8 || len > end - at) break;
                std::string_view data = rec.substr(at + 8, len - 8);
                if (type == 503 && !exth_title) exth_title = data;
                else if (type == 100 && !exth_author) exth_author = data;
                at += len;
            }
        }
    }

    if (exth_title) out.title = clean(*exth_title, utf8);
    else if (auto t = clean(until_nul(full_name), utf8)) out.title = std::move(t);
    else out.title = clean(until_nul(database_name), utf8);
    if (exth_author) out.author = clean(*exth_author, utf8);
    return out;
}

std::optional<MobiMeta> read_mobi_meta(const std::filesystem::path& path) {
    File f(path);
    if (!f.ok()) return std::nullopt;
    auto size = f.size();
    if (!size || *size < k_palmdb_header + 8) return std::nullopt;
    auto head = f.read_at(0, k_palmdb_header);
    if (!head) return std::nullopt;
    const std::string_view h = *head;
    const std::string_view kind = h.substr(60, 8);
    if (kind != "BOOKMOBI" && kind != "TEXtREAd") return std::nullopt;
    const std::uint16_t records = be16(h, 76);
    if (records == 0) return std::nullopt;

    // Only the offsets of records 0 and 1 are needed.
    const std::size_t entries = records >= 2 ? 2 : 1;
    if (k_palmdb_header + 8 * entries > *size) return std::nullopt;
    auto table = f.read_at(k_palmdb_header, 8 * entries);
    if (!table) return std::nullopt;
    const std::uint64_t start = be32(*table, 0);
    const std::uint64_t end = entries == 2 ? be32(*table, 8) : *size;
    if (start < k_palmdb_header || start >= *size || end <= start || end > *size) return std::nullopt;

    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, k_record0_max));
    auto rec0 = f.read_at(start, n);
    if (!rec0) return std::nullopt;
    return parse_mobi_record0(*rec0, h.substr(0, 32));
}

}  // namespace orvel::library::scan
