#pragma once
// The raw records of a MOBI file: the text records cut of their trailing entries, PalmDOC
// decompression, decoding, and the KF8 flow table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::formats {

// The most entries a flow table may list.
inline constexpr std::uint32_t MAX_FDST_ENTRIES = 10000;

// The file's bytes and the record offsets of the table entries that lie wholly inside it.
struct MobiSource {
    std::string_view bytes;
    std::vector<std::uint32_t> offsets;

    explicit MobiSource(std::string_view file);
    // Record k from its offset to the next record's (the last one to the file's end); empty when
    // the next offset is smaller. The end may lie past the file: callers check.
    std::pair<std::size_t, std::size_t> record_span(std::size_t k) const;
};

// One PalmDOC record decompressed; a bad back-reference is skipped.
std::string palmdoc_decompress(std::string_view record);

// The bytes of a text record's trailing entries, as the extra-data flags describe them.
std::size_t trailing_entries_size(std::string_view record, std::uint16_t flags);

// The text from the raw records, or nothing when the reader's own extraction must serve: a
// short file, no records, record 0 past the file's end, or HUFF/CDIC compression. `too_large`
// is set when the text passes `limit` bytes.
struct RawText {
    std::string bytes;
    bool utf8 = false;
};
std::optional<RawText> extract_raw_text(const MobiSource& src, std::size_t limit, bool& too_large);

// Whether record 0 declares UTF-8 (65001).
bool record0_is_utf8(const MobiSource& src);

// UTF-8 text read with replacement, other text as Windows-1252 unless a byte-order mark names
// the encoding (the mark is then dropped).
std::string decode_mobi_text(std::string_view bytes, bool utf8);

// The flows that the FDST record cuts from the decoded text; none when the table is missing or
// malformed.
std::vector<std::string> fdst_flows(const MobiSource& src, std::string_view text);

}  // namespace orvel::formats
