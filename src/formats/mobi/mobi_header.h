#pragma once
// The headers of a MOBI file read from their bytes: the database header with its record table,
// and record 0's PalmDOC header, MOBI header and EXTH block. The scanner reads them from a few
// bounded reads of a file; the book reader from the whole file, before and beside libmobi.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvel::formats {

// Big-endian fields; the caller has checked that they lie inside the bytes.
std::uint16_t mobi_be16(std::string_view bytes, std::size_t at);
std::uint32_t mobi_be32(std::string_view bytes, std::size_t at);

// The database header: a NUL-padded name of 32 bytes, the type and creator at 60, the record
// count at 76, then the record table, one 8-byte entry per record starting with its offset.
inline constexpr std::size_t k_pdb_header_size = 78;
inline constexpr std::size_t k_pdb_entry_size = 8;

struct PdbHeader {
    std::string_view name;  // the 32 bytes as stored
    std::string_view kind;  // type and creator: "BOOKMOBI" (Mobipocket), "TEXtREAd" (PalmDOC) ...
    std::uint16_t record_count = 0;
};
// The header at the start of the bytes; nothing when they are shorter than it.
std::optional<PdbHeader> read_pdb_header(std::string_view bytes);
// The two kinds of database that hold a book the program reads.
bool is_mobi_book_kind(std::string_view kind);
// Whether the bytes (from the start of the file) reach past the offset of record k's entry.
bool has_pdb_offset(std::string_view bytes, std::size_t k);
// The offset record k's entry gives; has_pdb_offset has been checked.
std::uint32_t pdb_record_offset(std::string_view bytes, std::size_t k);

// Fields of record 0 by their offset: the 16-byte PalmDOC header, then the MOBI header.
namespace record0 {
inline constexpr std::size_t compression = 0;
inline constexpr std::size_t text_record_count = 8;
inline constexpr std::size_t mobi_magic = 16;
inline constexpr std::size_t mobi_header_length = 20;
inline constexpr std::size_t text_encoding = 28;
inline constexpr std::size_t full_name_offset = 84;
inline constexpr std::size_t full_name_length = 88;
inline constexpr std::size_t exth_flags = 128;
inline constexpr std::size_t fdst_index = 192;
inline constexpr std::size_t extra_data_flags = 242;
}  // namespace record0

// The text encoding number of UTF-8; anything else is Windows-1252.
inline constexpr std::uint32_t k_mobi_utf8 = 65001;

// What the MOBI header says, each field only where it lies inside both the header's declared
// length and the record.
struct MobiHeader {
    std::uint64_t end = 0;  // 16 + the declared length: where the EXTH block begins
    std::optional<std::uint32_t> encoding;
    std::string_view full_name;  // as far as it lies inside the record, NUL padding included
    bool declares_exth = false;
};
// Nothing for a record 0 without the "MOBI" mark (a plain PalmDOC book).
std::optional<MobiHeader> read_mobi_header(std::string_view record0);

// The EXTH record types the program reads.
inline constexpr std::uint32_t k_exth_author = 100;
inline constexpr std::uint32_t k_exth_cover_offset = 201;
inline constexpr std::uint32_t k_exth_updated_title = 503;

struct ExthRecord {
    std::uint32_t type = 0;
    std::string_view data;
};
// The EXTH records in order, up to the first that does not fit its block; none when the header
// declares no block or the block is not there.
std::vector<ExthRecord> read_exth_records(std::string_view record0, const MobiHeader& header);

}  // namespace orvel::formats
