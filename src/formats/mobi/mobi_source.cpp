#include "formats/mobi/mobi_source.h"

#include "formats/decode.h"

namespace orvel::formats {
namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

constexpr std::uint16_t k_huff_cdic = 0x4448;  // "DH"

}  // namespace

MobiSource::MobiSource(std::string_view file) : bytes(file) {
    if (file.size() < 78) return;
    const std::size_t n = be16(file, 76);
    for (std::size_t k = 0; k < n && 78 + 8 * k + 4 <= file.size(); ++k) offsets.push_back(be32(file, 78 + 8 * k));
}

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
        if (b >= 1 && b <= 8) {
            const std::size_t n = std::min<std::size_t>(b, in.size() - i);
            out.append(in.substr(i, n));
            i += n;
        } else if (b <= 0x7F) {
            out.push_back(static_cast<char>(b));
        } else if (b <= 0xBF) {
            if (i >= in.size()) break;
            const unsigned n = static_cast<unsigned char>(in[i++]);
            const std::size_t distance = (((b & 0x3F) << 8) | n) >> 3;
            const std::size_t length = (n & 7) + 3;
            if (distance == 0 || distance > out.size()) continue;
            // One byte at a time: an overlapping copy repeats what it has just written.
            for (std::size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
        } else {
            out.push_back(' ');
            out.push_back(static_cast<char>(b & 0x7F));
        }
    }
    return out;
}

std::size_t trailing_entries_size(std::string_view record, std::uint16_t flags) {
    const std::size_t size = record.size();
    std::size_t cut = 0;
    for (unsigned f = flags >> 1; f != 0 && cut < size; f >>= 1) {
        if (!(f & 1)) continue;
        std::size_t pos = size - cut, value = 0;
        for (unsigned n = 0, shift = 0; n < 4 && pos > 0; ++n, shift += 7) {
            const unsigned b = static_cast<unsigned char>(record[--pos]);
            value |= static_cast<std::size_t>(b & 0x7F) << shift;
            if (b & 0x80) break;
        }
        cut += value;
    }
    if ((flags & 1) && cut < size) cut += (static_cast<unsigned char>(record[size - cut - 1]) & 3) + 1;
    return cut;
}

bool record0_is_utf8(const MobiSource& src) {
    if (src.offsets.empty()) return false;
    auto [start, end] = src.record_span(0);
    if (end > src.bytes.size()) return false;
    return end - start >= 32 && be32(src.bytes, start + 28) == 65001;
}

std::optional<RawText> extract_raw_text(const MobiSource& src, std::size_t limit, bool& too_large) {
    too_large = false;
    if (src.bytes.size() < 78 || src.offsets.empty()) return std::nullopt;
    auto [r0, r0_end] = src.record_span(0);
    if (r0_end > src.bytes.size()) return std::nullopt;
    const std::string_view rec0 = src.bytes.substr(r0, r0_end - r0);
    const std::size_t s0 = rec0.size();

    RawText text;
    if (s0 <= 1) return text;
    const std::uint16_t compression = be16(rec0, 0);
    const std::size_t count = s0 >= 10 ? be16(rec0, 8) : 0;
    if (compression == k_huff_cdic) return std::nullopt;
    text.utf8 = s0 >= 32 && be32(rec0, 28) == 65001;
    const std::uint16_t flags = s0 >= 244 && be32(rec0, 20) >= 228 ? be16(rec0, 242) : 0;

    for (std::size_t i = 1; i <= count && i < src.offsets.size(); ++i) {
        auto [start, end] = src.record_span(i);
        if (end > src.bytes.size()) break;
        std::string_view record = src.bytes.substr(start, end - start);
        const std::size_t cut = trailing_entries_size(record, flags);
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
    if (utf8) return utf8_lossy(bytes);
    return decode_with_bom_sniffing("windows-1252", bytes);
}

std::vector<std::string> fdst_flows(const MobiSource& src, std::string_view text) {
    const std::string_view b = src.bytes;
    const std::size_t len = b.size();
    if (len < 82) return {};
    const std::uint64_t r0 = be32(b, 78);
    if (r0 + 196 > len) return {};
    const std::uint64_t f = be32(b, r0 + 192);
    const std::uint64_t n = be16(b, 76);
    if (f == 0 || f >= n || 82 + 8 * f > len) return {};
    const std::uint64_t start = be32(b, 78 + 8 * f);
    std::uint64_t end = len;
    if (f + 1 < n) {
        if (78 + 8 * (f + 1) + 4 > len) return {};
        end = be32(b, 78 + 8 * (f + 1));
    }
    if (end > len || end < start || end - start < 12) return {};
    const std::string_view rec = b.substr(start, end - start);
    if (rec.substr(0, 4) != "FDST") return {};
    const std::uint32_t count = be32(rec, 8);
    if (count < 1 || count > MAX_FDST_ENTRIES) return {};

    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 12 + 8 * static_cast<std::size_t>(i);
        if (at + 8 > rec.size()) return {};
        const std::uint32_t s = be32(rec, at), e = be32(rec, at + 4);
        if (e < s) return {};
        entries.emplace_back(s, e);
    }
    std::vector<std::string> flows;
    flows.reserve(entries.size());
    for (auto [s, e] : entries) {
        const std::size_t stop = std::min<std::size_t>(e, text.size());
        flows.push_back(stop < s ? std::string() : utf8_lossy(text.substr(s, stop - s)));
    }
    return flows;
}

}  // namespace orvel::formats
