#pragma once
// A small writer of real Palm database books for the tests: Mobipocket (version 6) and KF8
// (version 8) books with PalmDOC or uncompressed text records, trailing entries, EXTH records,
// image records and a flow table, and PalmDOC (TEXtREAd) files without a MOBI header.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"

namespace orvel::test {

struct MobiSpec {
    std::string db_name = "Test_Book";
    std::string type = "BOOK", creator = "MOBI";
    bool mobi_header = true;
    std::uint32_t version = 6;        // 8: a KF8 book; its header holds the flow table's record
    std::uint16_t compression = 2;    // 1 none, 2 PalmDOC, or any other value as written
    std::uint16_t encryption = 0;
    std::uint32_t encoding = 65001;   // 1252 for Windows-1252
    std::string full_name = "Full Name";
    std::vector<std::pair<std::uint32_t, std::string>> exth;  // type, data
    std::string text;                 // the book's text bytes, cut into records of record_size
    std::size_t record_size = 4096;
    std::uint16_t extra_flags = 0;    // bit 0: a multibyte tail; bit 1: one trailing entry
    std::vector<std::string> images;  // image records, after the text
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fdst;  // a KF8 flow table when not empty
};

// PalmDOC compression: back-references of 3 to 10 bytes within 2047, space pairs, literal runs.
inline std::string palmdoc_compress(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t best_len = 0, best_dist = 0;
        for (std::size_t d = 1; d <= 1024 && d <= i; ++d) {
            std::size_t len = 0;
            while (len < 10 && i + len < in.size() && in[i + len] == in[i + len - d]) ++len;
            if (len > best_len) best_len = len, best_dist = d;
        }
        if (best_len >= 3) {
            const unsigned v = 0x8000u | static_cast<unsigned>(best_dist << 3) | static_cast<unsigned>(best_len - 3);
            out.push_back(static_cast<char>(v >> 8));
            out.push_back(static_cast<char>(v & 0xFF));
            i += best_len;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == ' ' && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x40 &&
            static_cast<unsigned char>(in[i + 1]) <= 0x7F) {
            out.push_back(static_cast<char>(static_cast<unsigned char>(in[i + 1]) ^ 0x80));
            i += 2;
        } else if (c == 0 || (c >= 0x09 && c <= 0x7F)) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else {
            std::size_t n = 0;
            while (n < 8 && i + n < in.size()) {
                const unsigned char b = static_cast<unsigned char>(in[i + n]);
                if (b == 0 || (b >= 0x09 && b <= 0x7F)) break;
                ++n;
            }
            out.push_back(static_cast<char>(n));
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A Palm database of the given records.
inline std::string palm_database(std::string_view name, std::string_view type, std::string_view creator,
                                 const std::vector<std::string>& records) {
    std::string head(78, '\0');
    head.replace(0, std::min<std::size_t>(name.size(), 31), name.substr(0, 31));
    head.replace(60, 4, std::string(type).append(4, ' ').substr(0, 4));
    head.replace(64, 4, std::string(creator).append(4, ' ').substr(0, 4));
    put16(head, 76, static_cast<std::uint16_t>(records.size()));
    std::string table(records.size() * 8 + 2, '\0');
    std::uint32_t offset = static_cast<std::uint32_t>(head.size() + table.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        put32(table, 8 * k, offset);
        put32(table, 8 * k + 4, static_cast<std::uint32_t>(2 * k) & 0x00FFFFFF);
        offset += static_cast<std::uint32_t>(records[k].size());
    }
    std::string out = head + table;
    for (const auto& r : records) out += r;
    return out;
}

// The records of one book part: record 0, the text, the images and the flow table.
inline std::vector<std::string> mobi_records(const MobiSpec& spec) {
    std::vector<std::string> text_records;
    for (std::size_t at = 0; at < spec.text.size(); at += spec.record_size) {
        std::string_view part = std::string_view(spec.text).substr(at, spec.record_size);
        std::string rec = spec.compression == 2 ? palmdoc_compress(part) : std::string(part);
        if (spec.extra_flags & 1) rec.push_back('\0');  // no multibyte overlap
        if (spec.extra_flags & 2) rec += std::string("\xAA\xBB\x83", 3);  // one 3-byte entry
        text_records.push_back(std::move(rec));
    }
    const std::size_t text_count = text_records.size();
    const std::size_t first_image = 1 + text_count;
    const std::size_t fdst_record = first_image + spec.images.size();

    std::string rec0(16, '\0');
    put16(rec0, 0, spec.compression);
    put32(rec0, 4, static_cast<std::uint32_t>(spec.text.size()));
    put16(rec0, 8, static_cast<std::uint16_t>(text_count));
    put16(rec0, 10, static_cast<std::uint16_t>(spec.record_size));
    put16(rec0, 12, spec.encryption);
    if (spec.mobi_header) {
        const std::uint32_t hlen = spec.version >= 8 ? 264 : 232;
        std::string h(hlen, '\0');
        auto at = [](std::size_t record_offset) { return record_offset - 16; };
        h.replace(0, 4, "MOBI");
        put32(h, at(20), hlen);
        put32(h, at(24), 2);
        put32(h, at(28), spec.encoding);
        put32(h, at(32), 0x12345678);
        put32(h, at(36), spec.version);
        for (std::size_t o = 40; o < 80; o += 4) put32(h, at(o), 0xFFFFFFFF);
        put32(h, at(80), static_cast<std::uint32_t>(first_image));
        put32(h, at(92), 9);
        put32(h, at(104), spec.version);
        put32(h, at(108), spec.images.empty() ? 0xFFFFFFFF : static_cast<std::uint32_t>(first_image));
        put32(h, at(128), spec.exth.empty() ? 0 : 0x40);
        put32(h, at(164), 0xFFFFFFFF);
        put32(h, at(168), 0xFFFFFFFF);
        if (spec.version >= 8) {
            put32(h, at(192), spec.fdst.empty() ? 0xFFFFFFFF : static_cast<std::uint32_t>(fdst_record));
            put32(h, at(196), static_cast<std::uint32_t>(spec.fdst.size()));
        } else {
            put16(h, at(192), 1);
            put16(h, at(194), static_cast<std::uint16_t>(text_count));
            put32(h, at(196), 1);
        }
        put32(h, at(200), 0xFFFFFFFF);
        put32(h, at(208), 0xFFFFFFFF);
        put32(h, at(224), 0xFFFFFFFF);
        put32(h, at(232), 0xFFFFFFFF);
        put32(h, at(236), 0xFFFFFFFF);
        put16(h, at(242), spec.extra_flags);
        put32(h, at(244), 0xFFFFFFFF);
        if (spec.version >= 8)
            for (std::size_t o = 248; o < 264; o += 4) put32(h, at(o), 0xFFFFFFFF);

        std::string exth;
        if (!spec.exth.empty()) {
            std::string body;
            for (const auto& [type, data] : spec.exth)
                body += be32_bytes(type) + be32_bytes(static_cast<std::uint32_t>(8 + data.size())) + data;
            exth = "EXTH" + be32_bytes(static_cast<std::uint32_t>(12 + body.size())) +
                   be32_bytes(static_cast<std::uint32_t>(spec.exth.size())) + body;
            exth.append((4 - exth.size() % 4) % 4, '\0');
        }
        const std::size_t name_offset = 16 + hlen + exth.size();
        put32(h, at(84), static_cast<std::uint32_t>(name_offset));
        put32(h, at(88), static_cast<std::uint32_t>(spec.full_name.size()));
        rec0 += h + exth + spec.full_name;
        rec0.append(2 + (4 - (rec0.size() + 2) % 4) % 4, '\0');
    }

    std::vector<std::string> records{rec0};
    for (auto& r : text_records) records.push_back(std::move(r));
    for (const auto& img : spec.images) records.push_back(img);
    if (!spec.fdst.empty()) {
        std::string f = "FDST" + be32_bytes(12) + be32_bytes(static_cast<std::uint32_t>(spec.fdst.size()));
        for (auto [s, e] : spec.fdst) f += be32_bytes(s) + be32_bytes(e);
        records.push_back(std::move(f));
    }
    return records;
}

// Where record 0 begins in a written book.
inline std::size_t record0_offset(std::string_view book) {
    std::size_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(book[78 + i]);
    return v;
}

inline const std::string k_mobi_eof("\xE9\x8E\x0D\x0A", 4);

inline std::string mobi_book(const MobiSpec& spec) {
    auto records = mobi_records(spec);
    records.push_back(k_mobi_eof);
    return palm_database(spec.db_name, spec.type, spec.creator, records);
}

// A combined file as Kindle tools write them: the Mobipocket part, a BOUNDARY record and the KF8
// part, whose record 0 the first part's EXTH 121 names.
inline std::string hybrid_book(MobiSpec kf7, const MobiSpec& kf8) {
    kf7.exth.emplace_back(121, be32_bytes(static_cast<std::uint32_t>(mobi_records(kf7).size() + 1)));
    auto records = mobi_records(kf7);
    records.push_back("BOUNDARY");
    for (auto& r : mobi_records(kf8)) records.push_back(std::move(r));
    records.push_back(k_mobi_eof);
    return palm_database(kf7.db_name, kf7.type, kf7.creator, records);
}

}  // namespace orvel::test
