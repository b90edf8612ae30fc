/*
 * Decodes the big-endian fields of a PDB file and of its record 0 from bytes in memory. The
 * integer readers do no bounds checks, so each parser compares sizes before it reads.
 * read_mobi_header must run before read_exth_records, which relies on its end offset and EXTH
 * flag. The names and values returned are views into the input, which must outlive them.
 */
#include "formats/mobi/mobi_header.h"

#include <algorithm>

namespace orvel::formats {

// Needs at + 2 bytes. The unsigned casts keep a byte of 0x80 or more from being sign-extended into
// the result.
std::uint16_t mobi_be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

std::uint32_t mobi_be32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

std::optional<PdbHeader> read_pdb_header(std::string_view bytes) {
    if (bytes.size() < k_pdb_header_size) return std::nullopt;
    return PdbHeader{bytes.substr(0, 32), bytes.substr(60, 8), mobi_be16(bytes, 76)};
}

bool is_mobi_book_kind(std::string_view kind) { return kind == "BOOKMOBI" || kind == "TEXtREAd"; }

// Covers only the four offset bytes of entry k; the offset itself may still point past the file.
bool has_pdb_offset(std::string_view bytes, std::size_t k) {
    return k_pdb_header_size + k_pdb_entry_size * k + 4 <= bytes.size();
}

std::uint32_t pdb_record_offset(std::string_view bytes, std::size_t k) {
    return mobi_be32(bytes, k_pdb_header_size + k_pdb_entry_size * k);
}

std::optional<MobiHeader> read_mobi_header(std::string_view rec) {
    if (rec.size() < record0::mobi_header_length + 4 || rec.substr(record0::mobi_magic, 4) != "MOBI")
        return std::nullopt;
    MobiHeader h;
    h.end = 16ull + mobi_be32(rec, record0::mobi_header_length);
    const std::uint64_t limit = std::min<std::uint64_t>(h.end, rec.size());
    // A field counts only if it lies within both the declared header and the record; otherwise its
    // default stays. A declared length of 232 gives an end of 248.
    auto inside = [&](std::size_t at, std::size_t width) { return at + width <= limit; };
    if (inside(record0::text_encoding, 4)) h.encoding = mobi_be32(rec, record0::text_encoding);
    if (inside(record0::full_name_offset, 8)) {
        const std::uint64_t off = mobi_be32(rec, record0::full_name_offset);
        const std::uint64_t len = mobi_be32(rec, record0::full_name_length);
        if (off < rec.size()) h.full_name = rec.substr(off, std::min<std::uint64_t>(len, rec.size() - off));
    }
    h.declares_exth = inside(record0::exth_flags, 4) && (mobi_be32(rec, record0::exth_flags) & 0x40) != 0;
    return h;
}

std::vector<ExthRecord> read_exth_records(std::string_view rec, const MobiHeader& header) {
    std::vector<ExthRecord> out;
    if (!header.declares_exth || header.end + 12 > rec.size() || rec.substr(header.end, 4) != "EXTH") return out;
    const std::size_t start = static_cast<std::size_t>(header.end);
    const std::uint64_t block_len = mobi_be32(rec, start + 4);
    const std::uint32_t count = mobi_be32(rec, start + 8);
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(start + block_len, rec.size()));
    std::size_t at = start + 12;
    // Each record takes at least 8 bytes, so the loop ends within the block.
    for (std::uint32_t i = 0; i < count && at + 8 <= end; ++i) {
        const std::uint32_t type = mobi_be32(rec, at);
        const std::uint32_t len = mobi_be32(rec, at + 4);
        // The length includes the 8 bytes of type and length, so 14 means 6 bytes of data. A
        // smaller or overlong value ends the loop and keeps the records already read.
        if (len < 8 || len > end - at) break;
        out.push_back({type, rec.substr(at + 8, len - 8)});
        at += len;
    }
    return out;
}

}  // namespace orvel::formats
