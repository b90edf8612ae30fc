/*
 * Reads the StarDict formats: the .ifo key and value text, the binary .idx word list, the record
 * fields of the data file, and files that may be gzip-compressed. Compressed input is streamed
 * through a small buffered reader into zlib and handed to a sink in pieces, with a limit on the
 * total output. The index functions work on bytes already in memory, and split_record turns one
 * record into displayable parts. Format and read errors come back as strings, not exceptions, so
 * callers must check each result.
 */
#include "annotations/dict/stardict.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::annotations::dict {

namespace fs = std::filesystem;

// Lines without "=" are skipped, which also passes over a title line. Each line is split at its
// first "=", so a value may contain more of them, and a repeated key keeps its last value.
IfoMap parse_ifo(std::string_view text) {
    IfoMap map;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        map.insert_or_assign(std::string(util::trim_ws(line.substr(0, eq))),
                             std::string(util::trim_ws(line.substr(eq + 1))));
    }
    return map;
}

// Falls back to 32 when the value is missing, empty, not a number or too large. Other numbers are
// returned unchanged: "+64" gives 64 and "16" gives 16, which for_each_idx_record treats like 32.
std::uint32_t parse_offset_bits(const IfoMap& ifo) {
    auto it = ifo.find("idxoffsetbits");
    if (it == ifo.end()) return 32;
    std::string_view v = it->second;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return 32;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 32;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is still below 2^32 when it is multiplied and the 64-bit
        // sum cannot overflow.
        if (n > 0xFFFFFFFFull) return 32;
    }
    return static_cast<std::uint32_t>(n);
}

// The caller must have checked that at + width lies inside bytes; there is no bounds check here.
// The cast to unsigned char stops bytes above 0x7F from being sign-extended into the value. Bytes
// 00 00 01 02 give 258.
std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Calls fn for each record in file order and returns how many there were. A record is the word, a
// zero byte, a big-endian offset of 4 or 8 bytes and a 4-byte size. By the time an error is
// returned, fn may already have seen the earlier records.
std::expected<std::size_t, std::string> for_each_idx_record(std::string_view bytes, std::uint32_t offset_bits,
                                                            const std::function<void(const IdxRecord&)>& fn) {
    const std::size_t offset_width = offset_bits == 64 ? 8 : 4;
    std::size_t cursor = 0, count = 0;
    while (cursor < bytes.size()) {
        const std::size_t zero = bytes.find('\0', cursor);
        if (zero == std::string_view::npos) return std::unexpected("bad idx");
        // A last record whose numbers are cut short ends the walk without an error, unlike a word
        // with no zero byte after it.
        if (bytes.size() - zero < 1 + offset_width + 4) break;
        IdxRecord r{bytes.substr(cursor, zero - cursor), read_be(bytes, zero + 1, offset_width),
                    static_cast<std::uint32_t>(read_be(bytes, zero + 1 + offset_width, 4))};
        fn(r);
        ++count;
        // Stepping over the numbers by their width matters because they can contain zero bytes
        // themselves. With 32-bit offsets, "cat" has its zero at 3 and the next record starts at
        // 12.
        cursor = zero + 1 + offset_width + 4;
    }
    return count;
}

// Copies each word as valid UTF-8, so the list holds displayable text whatever the file contains.
// On an error the entries gathered so far are dropped.
std::expected<std::vector<IdxEntry>, std::string> parse_idx(std::string_view bytes, std::uint32_t offset_bits) {
    std::vector<IdxEntry> out;
    auto n = for_each_idx_record(bytes, offset_bits, [&](const IdxRecord& r) {
        out.push_back({util::to_valid_utf8(r.word), r.offset, r.size});
    });
    if (!n) return std::unexpected(n.error());
    return out;
}

// The file name up to its last dot, so "a.b.ifo" gives "a.b". The folder is not part of the
// result.
std::optional<fs::path> dict_file_stem(const fs::path& ifo_path) {
    const std::string name = ifo_path.filename().string();
    if (name.empty()) return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // "x" "..": whole stems; ".x" too, its only dot being its first character.
    if (dot == std::string::npos || dot == 0 || name == "..") return fs::path(name);
    return fs::path(name.substr(0, dot));
}

// The order of endings is the order of preference, since the first existing file is returned. A
// file whose existence cannot be determined counts as missing.
std::optional<fs::path> find_dict_file(const fs::path& ifo_path, std::initializer_list<std::string_view> endings) {
    auto stem = dict_file_stem(ifo_path);
    if (!stem) return std::nullopt;
    const fs::path folder = ifo_path.parent_path();
    for (std::string_view ending : endings) {
        // The ending is appended to the text and does not go through replace_extension, which
        // would turn the stem "a.b" into "a.idx".
        fs::path candidate = folder / (stem->string() + std::string(ending));
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Buffered reading of the compressed file; the inflater reads the buffer directly.
class ByteReader {
public:
    explicit ByteReader(std::FILE* f) : f_(f) {}
    bool failed() const { return failed_; }
    // Refills when the buffer is empty; false at the end of the file or on a read error.
    bool fill() {
        // Unread bytes are never overwritten: the file is read again only once the buffer is used
        // up. Pointers from data() hold until that next refill.
        if (pos_ < len_) return true;
        pos_ = 0;
        len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
        // A short or empty read looks the same at the end of the file and on an error; this flag
        // lets callers tell them apart afterwards.
        if (len_ == 0 && std::ferror(f_)) failed_ = true;
        return len_ > 0;
    }
    std::optional<unsigned char> byte() {
        if (!fill()) return std::nullopt;
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    bool read(unsigned char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto b = byte();
            if (!b) return false;
            out[i] = *b;
        }
        return true;
    }
    bool at_end() { return !fill(); }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(buf_.data()) + pos_; }
    std::size_t available() const { return len_ - pos_; }
    // n must not exceed available(), or pos_ passes len_ and available() wraps around.
    void consume(std::size_t n) { pos_ += n; }

private:
    std::FILE* f_;
    std::array<char, 1 << 16> buf_{};
    std::size_t pos_ = 0, len_ = 0;
    bool failed_ = false;
};

constexpr std::string_view k_bad_header = "invalid gzip header";
constexpr std::string_view k_truncated = "unexpected end of gzip data";
// Little-endian, the byte order of gzip's numbers, where read_be serves the dictionary's. Bytes 10
// 27 00 00 give 0x2710, or 10000. n is at most 4.
std::uint32_t le(const unsigned char* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The FEXTRA field is skipped whole: a dictzip chunk table there only serves random access,
// which the import does not need.
std::optional<std::string> skip_extra(ByteReader& in) {
    unsigned char xlen_bytes[2];
    if (!in.read(xlen_bytes, 2)) return std::string(k_truncated);
    for (std::uint32_t left = le(xlen_bytes, 2); left > 0; --left)
        if (!in.byte()) return std::string(k_truncated);
    return std::nullopt;
}

// Skips a file name or comment in the gzip header. The length limit stops a file without a zero
// byte from being read to its end as header text.
std::optional<std::string> skip_zero_terminated(ByteReader& in) {
    for (std::size_t n = 0;; ++n) {
        if (n > k_max_gzip_header_text) return "gzip header too large";
        auto b = in.byte();
        if (!b) return std::string(k_truncated);
        if (*b == 0) return std::nullopt;
    }
}

// Pairs inflateInit2 with inflateEnd on every way out of decode_member. It must stay where it was
// built, because zlib's internal state points back to the z_stream.
struct InflateStream {
    z_stream z{};
    bool ok = false;
    // Negative window bits select raw deflate data: decode_member reads the gzip header and
    // trailer itself, so zlib must not expect them.
    InflateStream() { ok = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
    ~InflateStream() {
        if (ok) inflateEnd(&z);
    }
};

// One gzip member whose two magic bytes were already read.
std::optional<std::string> decode_member(ByteReader& in, std::uint64_t limit, std::string_view too_large,
                                         std::uint64_t& total_out, const ByteSink& sink) {
    unsigned char head[8];
    if (!in.read(head, 8)) return std::string(k_truncated);
    const unsigned char method = head[0], flags = head[1];
    // Method 8 is deflate, the one gzip defines. The top three flag bits are reserved, and a set
    // one could mean header fields this code does not know how to skip.
    if (method != 8 || (flags & 0xE0) != 0) return std::string(k_bad_header);
    // The optional fields must be skipped in this order, which is the order gzip stores them in:
    // extra field, name, comment, header checksum.
    if (flags & 0x04)
        if (auto err = skip_extra(in)) return err;
    if (flags & 0x08)
        if (auto err = skip_zero_terminated(in)) return err;
    if (flags & 0x10)
        if (auto err = skip_zero_terminated(in)) return err;
    if (flags & 0x02) {
        unsigned char crc16[2];
        if (!in.read(crc16, 2)) return std::string(k_truncated);
    }

    InflateStream inf;
    if (!inf.ok) return "out of memory";
    std::vector<unsigned char> out(1 << 18);
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::uint64_t member_out = 0;
    for (;;) {
        if (in.available() == 0 && !in.fill()) return in.failed() ? "read error" : std::string(k_truncated);
        inf.z.next_in = in.data();
        inf.z.avail_in = static_cast<uInt>(in.available());
        inf.z.next_out = out.data();
        inf.z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&inf.z, Z_NO_FLUSH);
        const std::size_t used = in.available() - inf.z.avail_in;
        // Consumes just what zlib used. The bytes left in the buffer are the trailer and perhaps
        // another member, which are read next.
        in.consume(used);
        const std::size_t produced = out.size() - inf.z.avail_out;
        // Z_BUF_ERROR only means that this call could make no progress; the next round brings more
        // input or an empty output buffer.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return rc == Z_MEM_ERROR ? std::string("out of memory") : std::string("corrupt deflate stream");
        if (produced > 0) {
            total_out += produced;
            member_out += produced;
            // Tested before the sink is called, so the sink never receives a piece that takes the
            // total past the limit.
            if (total_out > limit) return std::string(too_large);
            crc = crc32(crc, out.data(), static_cast<uInt>(produced));
            if (auto err = sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced))) return err;
        }
        if (rc == Z_STREAM_END) break;
    }
    unsigned char trailer[8];
    if (!in.read(trailer, 8)) return std::string(k_truncated);
    if (le(trailer, 4) != crc) return "gzip checksum mismatch";
    // gzip stores the length modulo 2^32, hence the cast: a member of 2^32 + 5 bytes stores 5.
    if (le(trailer + 4, 4) != static_cast<std::uint32_t>(member_out)) return "gzip length mismatch";
    return std::nullopt;
}

}  // namespace

// Streams the file to the sink, unpacked if it starts with the gzip magic bytes and unchanged
// otherwise. The limit applies to the bytes delivered in both cases. A read error is reported as
// such even where decoding would have called the data truncated.
std::optional<std::string> decode_maybe_gzip(const fs::path& path, std::uint64_t limit, std::string_view too_large,
                                             const ByteSink& sink) {
    const std::string read_failed = fmt::format("read {}", util::path_text(path));
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return read_failed;
    std::error_code ec;
    // On Linux, fopen can open a directory for reading and only the later reads fail, so
    // directories are turned away here.
    if (fs::is_directory(path, ec)) return read_failed;
    ByteReader in(f.get());
    unsigned char magic[2];
    std::size_t got = 0;
    while (got < 2) {
        auto b = in.byte();
        if (!b) break;
        magic[got++] = *b;
    }
    if (in.failed()) return read_failed;
    if (got < 2 || magic[0] != 0x1F || magic[1] != 0x8B) {
        // Not gzip: the bytes as they are.
        std::uint64_t total = got;
        if (total > limit) return std::string(too_large);
        // The bytes taken for the magic test belong to the content and must reach the sink first.
        // A file of one byte is delivered entirely here.
        if (got > 0)
            if (auto err = sink(std::string_view(reinterpret_cast<const char*>(magic), got))) return err;
        while (in.fill()) {
            total += in.available();
            if (total > limit) return std::string(too_large);
            if (auto err = sink(std::string_view(reinterpret_cast<const char*>(in.data()), in.available()))) return err;
            in.consume(in.available());
        }
        if (in.failed()) return read_failed;
        return std::nullopt;
    }
    std::uint64_t total_out = 0;
    // A gzip file may hold several members in a row, whose outputs are joined. Whatever follows a
    // member must be another one; other trailing bytes are an error.
    for (;;) {
        if (auto err = decode_member(in, limit, too_large, total_out, sink)) return in.failed() ? read_failed : *err;
        if (in.at_end()) return in.failed() ? std::optional(read_failed) : std::nullopt;
        unsigned char next[2];
        if (!in.read(next, 2) || next[0] != 0x1F || next[1] != 0x8B)
            return in.failed() ? read_failed : std::string(k_bad_header);
    }
}

// Gathers the whole output in memory, so limit also bounds the size of the string. On failure the
// partial text is dropped.
std::expected<std::string, std::string> read_maybe_gzip(const fs::path& path, std::uint64_t limit,
                                                        std::string_view too_large) {
    std::string out;
    auto err = decode_maybe_gzip(path, limit, too_large, [&](std::string_view piece) -> std::optional<std::string> {
        out.append(piece);
        return std::nullopt;
    });
    if (err) return std::unexpected(*err);
    return out;
}

// Nothing is returned for types outside a to z, which marks fields that are not shown as text;
// push_dict_part then drops them.
std::optional<std::string_view> part_kind(char type) {
    switch (type) {
        case 'g': case 'h': case 'k': case 'w': case 'x': return "html";
        case 't': case 'y': return "phonetic";
        default: break;
    }
    if (type >= 'a' && type <= 'z') return "text";
    return std::nullopt;
}

// Returns a view into record and moves cursor past the field. Each call that starts inside the
// record either advances the cursor or sets it to the end, so the loops in split_record finish on
// damaged data too.
std::string_view read_dict_field(std::string_view record, std::size_t& cursor, char type, bool last) {
    const std::size_t n = record.size();
    if (cursor >= n) {
        cursor = n;
        return {};
    }
    // Comes before the type tests because the last field of a fixed sequence is stored without a
    // terminator or a length; it simply fills the rest of the record.
    if (last) {
        std::string_view field = record.substr(cursor);
        cursor = n;
        return field;
    }
    if (!(type >= 'a' && type <= 'z')) {
        if (n - cursor < 4) {
            cursor = n;
            return {};
        }
        const std::uint64_t len = read_be(record, cursor, 4);
        cursor += 4;
        // A stored length larger than the record is cut to what remains: a length of 100 with 10
        // bytes left takes 10.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, n - cursor));
        std::string_view field = record.substr(cursor, take);
        cursor += take;
        return field;
    }
    const std::size_t zero = record.find('\0', cursor);
    if (zero == std::string_view::npos) {
        std::string_view field = record.substr(cursor);
        cursor = n;
        return field;
    }
    std::string_view field = record.substr(cursor, zero - cursor);
    cursor = zero + 1;
    return field;
}

// Adds nothing for types that are not shown or for bodies that are blank after trimming, so a
// record can end up with no parts, which lookup_word skips.
void push_dict_part(std::vector<DictPart>& parts, char type, std::string_view bytes) {
    auto kind = part_kind(type);
    if (!kind) return;
    const std::string text = util::to_valid_utf8(bytes);
    std::string_view body = util::trim_ws(text);
    if (body.empty()) return;
    parts.push_back({std::string(*kind), std::string(body)});
}

// With a type sequence the record holds bare fields in that order: for "tm", the bytes up to the
// first zero are the phonetic part and the rest is text. Without one, each field starts with its
// own type byte.
std::vector<DictPart> split_record(std::string_view record, std::string_view same_type_sequence) {
    std::vector<DictPart> parts;
    std::size_t cursor = 0;
    if (!same_type_sequence.empty()) {
        for (std::size_t i = 0; i < same_type_sequence.size(); ++i) {
            // A record may end before the sequence does; the remaining types then produce no
            // parts.
            if (cursor >= record.size()) break;
            const char type = same_type_sequence[i];
            const bool last = i + 1 == same_type_sequence.size();
            push_dict_part(parts, type, read_dict_field(record, cursor, type, last));
        }
        return parts;
    }
    while (cursor < record.size()) {
        const char type = record[cursor++];
        // last is false even for the final field, because fields with their own type byte also
        // carry their own terminator or length.
        push_dict_part(parts, type, read_dict_field(record, cursor, type, false));
    }
    return parts;
}

}  // namespace orvel::annotations::dict
