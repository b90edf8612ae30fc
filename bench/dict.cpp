// Offline dictionaries: importing a generated StarDict dictionary of 500,000 entries (plain and
// dictzip), the first lookup that loads its index, and the latency of lookups afterwards.
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace orvel;
using namespace orvel::bench;

namespace {

constexpr std::size_t k_entries = 500'000;
constexpr std::size_t k_lookups = 10'000;

void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void write(const std::filesystem::path& p, const std::string& bytes) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("write " + p.string());
    std::fclose(f);
}

// dictzip as the dictzip tool writes it: 58,315-byte chunks, each ending on a full flush.
std::string dictzip(const std::string& data) {
    constexpr std::size_t chunk = 58315;
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string deflated;
    std::vector<std::uint32_t> sizes;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        const std::size_t n = std::min(chunk, data.size() - at);
        std::string out(compressBound(static_cast<uLong>(n)) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        z.avail_in = static_cast<uInt>(n);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, at + n >= data.size() ? Z_FINISH : Z_FULL_FLUSH);
        out.resize(out.size() - z.avail_out);
        sizes.push_back(static_cast<std::uint32_t>(out.size()));
        deflated += out;
    }
    deflateEnd(&z);
    std::string g = "\x1f\x8b\x08\x04";
    put_le(g, 0, 4);
    g += "\x02\x03";
    put_le(g, 10 + 2 * sizes.size(), 2);
    g += "RA";
    put_le(g, 6 + 2 * sizes.size(), 2);
    put_le(g, 1, 2);
    put_le(g, chunk, 2);
    put_le(g, sizes.size(), 2);
    for (auto s : sizes) put_le(g, s, 2);
    g += deflated;
    put_le(g, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 4);
    put_le(g, data.size() & 0xFFFFFFFF, 4);
    return g;
}

}  // namespace

int main() {
    BenchLibrary lib("dict");
    std::mt19937_64 rng(42);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> words;
    words.reserve(k_entries);
    std::string idx, data;
    for (std::size_t i = 0; i < k_entries; ++i) {
        std::string w;
        // Random letters, left unsorted; the rare repeats are same-word entries, as real ones have.
        const std::size_t len = 6 + rng() % 7;
        for (std::size_t j = 0; j < len; ++j) w += letters[rng() % letters.size()];
        if (i % 5 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        std::string record = "m" + w + " (n.): the meaning of " + w + ", used in a sentence or two of ordinary length.";
        record += '\0';
        idx += w;
        idx += '\0';
        put_be(idx, data.size(), 4);
        put_be(idx, record.size(), 4);
        data += record;
        words.push_back(std::move(w));
    }
    const auto src = lib.dir / "src";
    std::filesystem::create_directories(src);
    const std::string ifo = "StarDict's dict ifo file\nversion=2.4.2\nwordcount=500000\nbookname=Bench\n"
                            "sametypesequence=m\n";
    write(src / "plain.ifo", ifo);
    write(src / "plain.idx", idx);
    write(src / "plain.dict", data);
    write(src / "zipped.ifo", ifo);
    write(src / "zipped.idx", idx);
    write(src / "zipped.dict.dz", dictzip(data));

    std::int64_t plain_id = 0;
    const double plain_ms = time_ms([&] {
        plain_id = call(lib.core, "annot_dict_import", {{"ifoPath", (src / "plain.ifo").string()}})["id"];
    });
    std::printf("dict_import_plain_500k_ms %.0f\n", plain_ms);
    std::int64_t zipped_id = 0;
    const double zipped_ms = time_ms([&] {
        zipped_id = call(lib.core, "annot_dict_import", {{"ifoPath", (src / "zipped.ifo").string()}})["id"];
    });
    std::printf("dict_import_dictzip_500k_ms %.0f\n", zipped_ms);
    call(lib.core, "annot_dict_set_enabled", {{"id", plain_id}, {"enabled", false}});
    (void)zipped_id;

    double first_ms = 0;
    const double index_mb = peak_above_mb([&] { first_ms = time_ms([&] { call(lib.core, "annot_dict_lookup", {{"word", "x"}}); }); });
    std::printf("dict_first_lookup_index_load_ms %.0f\n", first_ms);
    std::printf("dict_index_memory_mb %.1f\n", index_mb);

    std::vector<double> samples;
    samples.reserve(k_lookups);
    std::size_t found = 0;
    for (std::size_t i = 0; i < k_lookups; ++i) {
        std::string w = words[rng() % words.size()];
        if (i % 4 == 1) w += "s";    // an inflected form that falls back to the headword
        if (i % 4 == 2) w = "Zz" + w;  // a miss: every form is tried
        const auto t = std::chrono::steady_clock::now();
        const auto r = call(lib.core, "annot_dict_lookup", {{"word", w}});
        samples.push_back(ms_since(t));
        found += r.empty() ? 0 : 1;
    }
    std::printf("dict_lookup_median_ms %.3f\n", percentile(samples, 0.5));
    std::printf("dict_lookup_p99_ms %.3f\n", percentile(samples, 0.99));
    std::printf("dict_lookup_found %zu of %zu\n", found, k_lookups);
    return 0;
}
