/*
 * Writes a ZIP archive of uncompressed entries to a file descriptor from front to back, without
 * seeking. Adding an entry writes its local header and data and remembers its name, checksum, size
 * and offset; finishing turns those records into the central directory, adds the end records, then
 * flushes, syncs and closes. Offsets come from a running byte count, so all output has to go
 * through put(). The writer owns the descriptor, and once it is closed or a write has failed, it
 * accepts neither entries nor a finish.
 */
#include "comic/convert_zip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/safe_write.h"

namespace orvel::comic {

namespace {

constexpr std::size_t k_buffer_size = 8 * 1024;
// A fixed stamp, so the same pages in the same order give the same bytes each time.
constexpr std::uint16_t k_dos_date = 0x0021;  // 1980-01-01
constexpr std::uint16_t k_dos_time = 0;
// Bit 11 tells readers that the name is UTF-8; it is set only for names with bytes outside ASCII.
constexpr std::uint16_t k_utf8_flag = 1u << 11;
constexpr std::uint16_t k_made_by_unix = (3u << 8) | 63;  // Unix, format version 6.3
// The upper half of the external attributes holds the Unix mode, here a regular file with
// rw-r--r--.
constexpr std::uint32_t k_unix_mode = 0100644u << 16;
// All ones in a classic field sends the reader to the ZIP64 data, so a real value equal to this
// already counts as too large.
constexpr std::uint32_t k_max32 = 0xFFFFFFFFu;
constexpr std::uint16_t k_max16 = 0xFFFFu;

// ZIP stores numbers low byte first; shifting gives that on any host, so 0x1234 becomes 34 12.
void le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::uint32_t crc_of(std::string_view data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        // zlib takes the length as a uInt, so long data goes in pieces of at most 1 GiB, each
        // continuing the checksum of the last.
        const uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

// The central directory's record of one entry; `far` (an offset past the ZIP64 limit) adds the
// ZIP64 extra field that holds the offset.
std::string central_header(std::string_view name, std::uint32_t crc, std::uint64_t size, std::uint64_t offset,
                           bool far) {
    std::string h;
    h.reserve(46 + name.size() + 12);
    le32(h, 0x02014b50);
    le16(h, k_made_by_unix);
    // The format version a reader needs: 4.5 for ZIP64, 1.0 for a plain stored entry.
    le16(h, far ? 45 : 10);
    le16(h, is_ascii(name) ? 0 : k_utf8_flag);
    le16(h, 0);
    le16(h, k_dos_time);
    le16(h, k_dos_date);
    le32(h, crc);
    // Compressed and uncompressed size are equal for a stored entry, and add() has kept both below
    // the 32-bit marker.
    le32(h, static_cast<std::uint32_t>(size));
    le32(h, static_cast<std::uint32_t>(size));
    le16(h, static_cast<std::uint16_t>(name.size()));
    le16(h, far ? 12 : 0);
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    le32(h, k_unix_mode);
    le32(h, far ? k_max32 : static_cast<std::uint32_t>(offset));
    h.append(name);
    // Only the offset overflowed, so it stands alone in the extra field: 2 bytes of id, 2 of
    // length and 8 of offset make the 12 announced above.
    if (far) {
        le16(h, 0x0001);
        le16(h, 8);
        le64(h, offset);
    }
    return h;
}

// The records after the central directory: the ZIP64 end record and its locator where the
// count, the directory's offset or its size pass the classic fields, then the classic end.
std::string end_records(std::uint64_t count, std::uint64_t cd_start, std::uint64_t cd_size, std::uint64_t zip64_limit) {
    // 65534 entries still fit the classic record; 65535 do not, because that value is the marker.
    const bool zip64 = count >= k_max16 || cd_start >= zip64_limit || cd_size >= k_max32;
    std::string tail;
    if (zip64) {
        const std::uint64_t record_at = cd_start + cd_size;
        le32(tail, 0x06064b50);
        // The record's length without its signature and this field: 56 − 12 = 44.
        le64(tail, 44);
        le16(tail, k_made_by_unix);
        le16(tail, 45);
        le32(tail, 0);
        le32(tail, 0);
        le64(tail, count);
        le64(tail, count);
        le64(tail, cd_size);
        le64(tail, cd_start);
        le32(tail, 0x07064b50);
        le32(tail, 0);
        le64(tail, record_at);
        le32(tail, 1);
    }
    le32(tail, 0x06054b50);
    le16(tail, 0);
    le16(tail, 0);
    le16(tail, zip64 ? k_max16 : static_cast<std::uint16_t>(count));
    le16(tail, zip64 ? k_max16 : static_cast<std::uint16_t>(count));
    le32(tail, zip64 ? k_max32 : static_cast<std::uint32_t>(cd_size));
    le32(tail, zip64 ? k_max32 : static_cast<std::uint32_t>(cd_start));
    le16(tail, 0);
    return tail;
}

}  // namespace

StoredZipWriter::StoredZipWriter(int fd, std::uint64_t zip64_limit) : fd_(fd), zip64_limit_(zip64_limit) {
    buffer_.reserve(k_buffer_size);
}

StoredZipWriter::~StoredZipWriter() { abandon(); }

// May be called again or after finish(), since `fd_` is -1 by then. Buffered bytes are dropped,
// and deleting the file is left to the caller.
void StoredZipWriter::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, std::string> StoredZipWriter::flush() {
    if (auto r = util::write_all(fd_, buffer_); !r) {
        // Part of the buffer may have reached the file, so the counted offsets no longer hold and
        // the writer must not go on.
        failed_ = true;
        return r;
    }
    buffer_.clear();
    return {};
}

std::expected<void, std::string> StoredZipWriter::put(std::string_view bytes) {
    // Counted on acceptance, not on flushing, so this is the file offset of the next byte even
    // while earlier ones are still buffered.
    written_ += bytes.size();
    if (buffer_.size() + bytes.size() <= k_buffer_size) {
        buffer_.append(bytes);
        return {};
    }
    // Buffered bytes must go out first to keep the order. With 8000 bytes waiting, a 300-byte
    // header forces a flush and is then buffered; a 2 MB page after it flushes that header and is
    // written directly.
    if (auto r = flush(); !r) return r;
    if (bytes.size() < k_buffer_size) {
        buffer_.append(bytes);
        return {};
    }
    if (auto r = util::write_all(fd_, bytes); !r) {
        failed_ = true;
        return r;
    }
    return {};
}

std::expected<void, std::string> StoredZipWriter::add(std::string_view name, std::string_view data) {
    if (fd_ < 0 || failed_) return std::unexpected(std::string("the archive is closed"));
    // These checks run before a byte is written, so a refused entry does not mark the writer as
    // failed.
    if (name.empty() || name.size() > k_max16) return std::unexpected(fmt::format("bad entry name: {}", name));
    if (data.size() >= k_max32) return std::unexpected(fmt::format("entry too large: {}", name));
    if (!names_.insert(std::string(name)).second) return std::unexpected(fmt::format("duplicate entry name: {}", name));

    // `written_` is read before the header goes out, so it is the offset of the local header,
    // which the central directory must point to.
    Entry e{std::string(name), crc_of(data), data.size(), written_};
    // Sizes always fit in 32 bits (pages are far smaller), so local headers never need ZIP64.
    std::string h;
    h.reserve(30 + name.size());
    le32(h, 0x04034b50);
    le16(h, 10);
    le16(h, is_ascii(name) ? 0 : k_utf8_flag);
    le16(h, 0);  // stored
    le16(h, k_dos_time);
    le16(h, k_dos_date);
    le32(h, e.crc);
    le32(h, static_cast<std::uint32_t>(e.size));
    le32(h, static_cast<std::uint32_t>(e.size));
    le16(h, static_cast<std::uint16_t>(name.size()));
    le16(h, 0);
    h.append(name);
    if (auto r = put(h); !r) return r;
    if (auto r = put(data); !r) return r;
    // Recorded only after header and data were both accepted, so the directory lists no partial
    // entry.
    entries_.push_back(std::move(e));
    return {};
}

std::expected<void, std::string> StoredZipWriter::finish() {
    if (fd_ < 0 || failed_) return std::unexpected(std::string("the archive is closed"));
    const std::uint64_t cd_start = written_;
    for (const Entry& e : entries_) {
        if (auto r = put(central_header(e.name, e.crc, e.size, e.offset, e.offset >= zip64_limit_)); !r) return r;
    }
    // The difference is taken before put() counts the end records, so it covers the directory
    // alone.
    if (auto r = put(end_records(entries_.size(), cd_start, written_ - cd_start, zip64_limit_)); !r) return r;
    if (auto r = flush(); !r) return r;
    // Given up before the calls below, so the destructor cannot close the descriptor a second
    // time.
    const int fd = std::exchange(fd_, -1);
    // EINVAL means that this kind of file cannot be synced, which is not a failed write.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(platform::os_error_text(err));
    }
    // On Linux the descriptor is already released when close reports EINTR, so it is neither
    // retried nor treated as an error.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(platform::os_error_text(errno));
    return {};
}

}  // namespace orvel::comic
