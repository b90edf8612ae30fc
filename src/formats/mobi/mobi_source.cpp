/*
 * Turns the records of a MOBI file into text. A MobiSource pairs a view of the file with the
 * offsets from its table, and record_span makes a byte range of an index, which callers compare
 * with the file's size before slicing. extract_raw_text walks the records after record 0, cuts the
 * trailing entries first and only then decompresses; its result still needs decode_mobi_text.
 * fdst_flows reads the record table afresh and slices text that has already been decoded.
 */
#include "formats/mobi/mobi_source.h"

#include "formats/decode.h"
#include "formats/mobi/mobi_header.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace {

constexpr std::uint16_t k_huff_cdic = 0x4448;  // "DH"

}  // namespace

MobiSource::MobiSource(std::string_view file) : bytes(file) {
    const auto header = read_pdb_header(file);
    if (!header) return;
    // Stops at the first entry the file doesn't hold, so `offsets` can be shorter than the
    // declared record count. Loops over records need to check its size too.
    for (std::size_t k = 0; k < header->record_count && has_pdb_offset(file, k); ++k)
        offsets.push_back(pdb_record_offset(file, k));
}

// k must be below offsets.size(). With offsets 100 and 300 in a file of 500 bytes, record 0 is
// 100..300 and record 1 is 300..500. A last offset of 600 gives 600..600, which the callers' check
// of the end against the file's size still rejects.
std::pair<std::size_t, std::size_t> MobiSource::record_span(std::size_t k) const {
    const std::size_t start = offsets[k];
    const std::size_t end = k + 1 < offsets.size() ? offsets[k + 1] : bytes.size();
    return {start, end < start ? start : end};
}

std::string palmdoc_decompress(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 2);
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned b = static_cast<unsigned char>(in[i++]);
        // Bytes 1 to 8 announce that many literal bytes; a run cut short by the record's end
        // copies what is left. A zero byte falls to the next branch and stands for itself.
        if (b >= 1 && b <= 8) {
            const std::size_t n = std::min<std::size_t>(b, in.size() - i);
            out.append(in.substr(i, n));
            i += n;
        } else if (b <= 0x7F) {
            out.push_back(static_cast<char>(b));
        } else if (b <= 0xBF) {
            if (i >= in.size()) break;
            const unsigned n = static_cast<unsigned char>(in[i++]);
            // The pair holds 11 bits of distance above 3 bits of length. 0x80 0x1B gives distance
            // 3 and length 6, so "abc" grows to "abcabcabc".
            const std::size_t distance = (((b & 0x3F) << 8) | n) >> 3;
            const std::size_t length = (n & 7) + 3;
            if (distance == 0 || distance > out.size()) continue;
            // One byte at a time: an overlapping copy repeats what it has just written.
            for (std::size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
        } else {
            // One byte stands for a space and a character: 0xE1 becomes " a".
            out.push_back(' ');
            out.push_back(static_cast<char>(b & 0x7F));
        }
    }
    return out;
}

std::size_t trailing_entries_size(std::string_view record, std::uint16_t flags) {
    const std::size_t size = record.size();
    std::size_t cut = 0;
    // Each set bit above bit 0 stands for one entry, and the entries are peeled off from the
    // record's end.
    for (unsigned f = flags >> 1; f != 0 && cut < size; f >>= 1) {
        if (!(f & 1)) continue;
        std::size_t pos = size - cut, value = 0;
        // The size is read backwards, seven bits a byte with the lowest first, up to a byte with
        // the high bit set or four bytes. A record ending in 0x81 0x02 gives 2 + 128 = 130, a size
        // that counts these two bytes as well.
        for (unsigned n = 0, shift = 0; n < 4 && pos > 0; ++n, shift += 7) {
            const unsigned b = static_cast<unsigned char>(record[--pos]);
            value |= static_cast<std::size_t>(b & 0x7F) << shift;
            if (b & 0x80) break;
        }
        cut += value;
    }
    // Bit 0's entry lies in front of the others, so it is measured last. Its final byte holds the
    // length less one in the low two bits: 2 there cuts 3 bytes.
    if ((flags & 1) && cut < size) cut += (static_cast<unsigned char>(record[size - cut - 1]) & 3) + 1;
    return cut;
}

bool record0_is_utf8(const MobiSource& src) {
    if (src.offsets.empty()) return false;
    auto [start, end] = src.record_span(0);
    if (end > src.bytes.size()) return false;
    return end - start >= record0::text_encoding + 4 &&
           mobi_be32(src.bytes, start + record0::text_encoding) == k_mobi_utf8;
}

std::optional<RawText> extract_raw_text(const MobiSource& src, std::size_t limit, bool& too_large) {
    // Cleared first, so that a caller can tell an oversized text from the other reasons for an
    // empty result.
    too_large = false;
    if (src.bytes.size() < k_pdb_header_size || src.offsets.empty()) return std::nullopt;
    auto [r0, r0_end] = src.record_span(0);
    if (r0_end > src.bytes.size()) return std::nullopt;
    const std::string_view rec0 = src.bytes.substr(r0, r0_end - r0);
    const std::size_t s0 = rec0.size();

    RawText text;
    if (s0 <= 1) return text;
    const std::uint16_t compression = mobi_be16(rec0, record0::compression);
    const std::size_t count = s0 >= record0::text_record_count + 2 ? mobi_be16(rec0, record0::text_record_count) : 0;
    if (compression == k_huff_cdic) return std::nullopt;
    text.utf8 = s0 >= record0::text_encoding + 4 && mobi_be32(rec0, record0::text_encoding) == k_mobi_utf8;
    // The extra-data flags count only inside a MOBI header (it starts at the mark) that holds them.
    constexpr std::size_t flags_end = record0::extra_data_flags + 2;
    const bool has_flags =
        s0 >= flags_end && mobi_be32(rec0, record0::mobi_header_length) >= flags_end - record0::mobi_magic;
    const std::uint16_t flags = has_flags ? mobi_be16(rec0, record0::extra_data_flags) : 0;

    for (std::size_t i = 1; i <= count && i < src.offsets.size(); ++i) {
        auto [start, end] = src.record_span(i);
        // A record that runs past the file ends the loop, and the text gathered so far is still
        // returned.
        if (end > src.bytes.size()) break;
        std::string_view record = src.bytes.substr(start, end - start);
        const std::size_t cut = trailing_entries_size(record, flags);
        // The sizes come from the file and can add up to more than the record, which then
        // contributes nothing.
        record = record.substr(0, cut >= record.size() ? 0 : record.size() - cut);
        if (compression == 2) text.bytes += palmdoc_decompress(record);
        else text.bytes.append(record);
        if (text.bytes.size() > limit) {
            too_large = true;
            return std::nullopt;
        }
    }
    return text;
}

std::string decode_mobi_text(std::string_view bytes, bool utf8) {
    if (utf8) return util::to_valid_utf8(bytes);
    return decode_with_bom_sniffing("windows-1252", bytes);
}

std::vector<std::string> fdst_flows(const MobiSource& src, std::string_view text) {
    const std::string_view b = src.bytes;
    const std::size_t len = b.size();
    if (!has_pdb_offset(b, 0)) return {};
    const std::uint64_t r0 = pdb_record_offset(b, 0);
    if (r0 + record0::fdst_index + 4 > len) return {};
    const std::uint64_t f = mobi_be32(b, r0 + record0::fdst_index);
    // has_pdb_offset passed for entry 0, so the header is there and the result can be
    // dereferenced.
    const std::uint64_t n = read_pdb_header(b)->record_count;
    if (f == 0 || f >= n || !has_pdb_offset(b, f)) return {};
    const std::uint64_t start = pdb_record_offset(b, f);
    std::uint64_t end = len;
    if (f + 1 < n) {
        if (!has_pdb_offset(b, f + 1)) return {};
        end = pdb_record_offset(b, f + 1);
    }
    if (end > len || end < start || end - start < 12) return {};
    const std::string_view rec = b.substr(start, end - start);
    if (rec.substr(0, 4) != "FDST") return {};
    const std::uint32_t count = mobi_be32(rec, 8);
    if (count < 1 || count > MAX_FDST_ENTRIES) return {};

    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    entries.reserve(count);
    // The table counts as a whole: one entry outside the record or with its end before its start
    // discards them all.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 12 + 8 * static_cast<std::size_t>(i);
        if (at + 8 > rec.size()) return {};
        const std::uint32_t s = mobi_be32(rec, at), e = mobi_be32(rec, at + 4);
        if (e < s) return {};
        entries.emplace_back(s, e);
    }
    std::vector<std::string> flows;
    flows.reserve(entries.size());
    for (auto [s, e] : entries) {
        // An entry past the text still yields an empty flow, so that later flows keep their index.
        // With 100 bytes of text, entry 120..150 stops at 100 and comes out empty.
        const std::size_t stop = std::min<std::size_t>(e, text.size());
        flows.push_back(stop < s ? std::string() : util::to_valid_utf8(text.substr(s, stop - s)));
    }
    return flows;
}

}  // namespace orvel::formats
