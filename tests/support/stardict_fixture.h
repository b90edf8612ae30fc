#pragma once
// StarDict dictionaries written by the tests: index records, definition files, and the gzip
// and dictzip forms that published dictionaries come in.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.h"

namespace orvel::test {

struct IdxRow {
    std::string word;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

inline void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string idx_bytes(const std::vector<IdxRow>& rows, bool offsets64 = false) {
    std::string out;
    for (const auto& r : rows) {
        out += r.word;
        out += '\0';
        put_be(out, r.offset, offsets64 ? 8 : 4);
        put_be(out, r.size, 4);
    }
    return out;
}

// Definitions laid one after another with the index that points at them, in the order given
// (the index is not sorted for the caller).
struct Built {
    std::string idx, dict;
};
inline Built build_dict(const std::vector<std::pair<std::string, std::string>>& entries, bool offsets64 = false) {
    Built b;
    std::vector<IdxRow> rows;
    for (const auto& [word, record] : entries) {
        rows.push_back({word, b.dict.size(), static_cast<std::uint32_t>(record.size())});
        b.dict += record;
    }
    b.idx = idx_bytes(rows, offsets64);
    return b;
}

// A dictzip file as dictzip writes it: one member whose header carries the "RA" table of
// compressed chunk sizes, each chunk ending on a full flush. The stream's final block comes
// after the last chunk and no chunk size counts it.
struct Dictzip {
    std::string bytes;
    std::size_t table_at = 0;  // where the chunk sizes begin in bytes
    std::size_t chunk_count = 0;
    std::size_t tail_bytes = 0;  // compressed bytes after the last chunk
};
inline Dictzip dictzip(std::string_view data, std::uint32_t chunk_length = 64) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string deflated;
    std::vector<std::uint32_t> sizes;
    auto run = [&](std::string_view in, int flush) {
        std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        deflated += out;
        return out.size();
    };
    for (std::size_t at = 0; at < data.size(); at += chunk_length)
        sizes.push_back(static_cast<std::uint32_t>(run(data.substr(at, chunk_length), Z_FULL_FLUSH)));
    const std::size_t tail = run({}, Z_FINISH);
    deflateEnd(&z);
    Dictzip d;
    std::string& g = d.bytes;
    g += "\x1f\x8b\x08";
    g += static_cast<char>(0x04 | 0x08);  // FEXTRA, FNAME
    put_le(g, 0, 4);
    g += '\x02';
    g += '\x03';
    put_le(g, 10 + 2 * sizes.size(), 2);
    g += "RA";
    put_le(g, 6 + 2 * sizes.size(), 2);
    put_le(g, 1, 2);
    put_le(g, chunk_length, 2);
    put_le(g, sizes.size(), 2);
    d.table_at = g.size();
    d.chunk_count = sizes.size();
    d.tail_bytes = tail;
    for (auto s : sizes) put_le(g, s, 2);
    g += "sample.dict";
    g += '\0';
    g += deflated;
    put_le(g, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 4);
    put_le(g, data.size() & 0xFFFFFFFF, 4);
    return d;
}

// The files of one dictionary beside each other, named stem + ending.
inline std::filesystem::path write_stardict(const std::filesystem::path& folder, const std::string& stem,
                                            const std::string& ifo, const std::string& idx, const std::string& dict,
                                            const std::string& idx_ending = ".idx",
                                            const std::string& dict_ending = ".dict") {
    std::filesystem::create_directories(folder);
    write_file(folder / (stem + ".ifo"), ifo);
    write_file(folder / (stem + idx_ending), idx);
    write_file(folder / (stem + dict_ending), dict);
    return folder / (stem + ".ifo");
}

inline std::string ifo_text(std::string_view name, std::string_view extra = "") {
    return "StarDict's dict ifo file\nversion=2.4.2\nwordcount=1\nbookname=" + std::string(name) + "\n" +
           std::string(extra);
}

}  // namespace orvel::test
