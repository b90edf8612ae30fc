// Offline dictionaries of 1M and 5M generated headwords: the import (plain and dictzip), the
// first lookup (with the sorted index written at import, and for a dictionary that has none
// yet), each with its time and peak memory, and the latency of lookups afterwards.
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "annotations/dict/dict_index.h"
#include "bench_support.h"

using namespace orvel;
using namespace orvel::bench;

namespace {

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

// dictzip as the dictzip tool writes it: 58,315-byte chunks, each ending on a full flush, and
// the stream's final block after them.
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
        deflate(&z, Z_FULL_FLUSH);
        out.resize(out.size() - z.avail_out);
        sizes.push_back(static_cast<std::uint32_t>(out.size()));
        deflated += out;
    }
    std::string tail(64, '\0');
    z.avail_in = 0;
    z.next_out = reinterpret_cast<Bytef*>(tail.data());
    z.avail_out = static_cast<uInt>(tail.size());
    deflate(&z, Z_FINISH);
    tail.resize(tail.size() - z.avail_out);
    deflated += tail;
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

struct Generated {
    std::string idx, data;
    std::vector<std::string> words;
};

Generated generate(std::size_t entries, std::mt19937_64& rng) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    Generated g;
    g.words.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        std::string w;
        // Random letters, left unsorted; the rare repeats are same-word entries, as real ones have.
        const std::size_t len = 6 + rng() % 7;
        for (std::size_t j = 0; j < len; ++j) w += letters[rng() % letters.size()];
        if (i % 5 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        if (i % 50 == 0) w += "\xc3\xa9";  // é: a headword the lower-casing has to work on
        std::string record = "m" + w + " (n.): the meaning of " + w + ".";
        record += '\0';
        g.idx += w;
        g.idx += '\0';
        put_be(g.idx, g.data.size(), 4);
        put_be(g.idx, record.size(), 4);
        g.data += record;
        g.words.push_back(std::move(w));
    }
    return g;
}

std::filesystem::path dict_dir(core::Core& core, std::int64_t id) {
    return core.with_db([&](core::Database& db) {
        auto st = db.prepare("SELECT dir FROM annot_dicts WHERE id = ?1");
        st.bind(1, id);
        st.step();
        return std::filesystem::path(st.text(0));
    });
}

// One lookup that must reach the dictionary's index, timed, with the memory it took.
void first_lookup(core::Core& core, const std::string& word, const std::string& label) {
    double ms = 0;
    const double anon_before = status_mb("RssAnon:");
    const double mb = peak_above_mb([&] { ms = time_ms([&] { call(core, "annot_dict_lookup", {{"word", word}}); }); });
    std::printf("%s_ms %.1f\n", label.c_str(), ms);
    // The peak counts the index pages the search mapped in (shared with the page cache); the
    // private memory is what the lookup itself holds.
    std::printf("%s_peak_mb %.1f\n", label.c_str(), mb);
    std::printf("%s_private_mb %.1f\n", label.c_str(), status_mb("RssAnon:") - anon_before);
}

void run_size(std::size_t entries, const std::string& tag, bool with_dictzip) {
    BenchLibrary lib("dict-" + tag);
    std::mt19937_64 rng(42);
    Generated g = generate(entries, rng);
    const auto src = lib.dir / "src";
    std::filesystem::create_directories(src);
    const std::string ifo = "StarDict's dict ifo file\nversion=2.4.2\nbookname=Bench\nsametypesequence=m\n";
    write(src / "plain.ifo", ifo);
    write(src / "plain.idx", g.idx);
    write(src / "plain.dict", g.data);
    if (with_dictzip) {
        write(src / "zipped.ifo", ifo);
        write(src / "zipped.idx", g.idx);
        write(src / "zipped.dict.dz", dictzip(g.data));
    }
    g.idx.clear();
    g.idx.shrink_to_fit();
    g.data.clear();
    g.data.shrink_to_fit();

    std::int64_t id = 0;
    double import_ms = 0;
    const double import_mb = peak_above_mb([&] {
        import_ms = time_ms([&] { id = call(lib.core, "annot_dict_import", {{"ifoPath", (src / "plain.ifo").string()}})["id"]; });
    });
    std::printf("dict_import_plain_%s_ms %.0f\n", tag.c_str(), import_ms);
    std::printf("dict_import_plain_%s_peak_mb %.0f\n", tag.c_str(), import_mb);
    if (with_dictzip) {
        std::int64_t zipped = 0;
        const double ms = time_ms([&] {
            zipped = call(lib.core, "annot_dict_import", {{"ifoPath", (src / "zipped.ifo").string()}})["id"];
        });
        std::printf("dict_import_dictzip_%s_ms %.0f\n", tag.c_str(), ms);
        call(lib.core, "annot_dict_remove", {{"id", zipped}});
    }

    first_lookup(lib.core, g.words[entries / 3], "dict_first_lookup_" + tag);
    // A dictionary imported before sorted indexes were kept: its first lookup sorts and writes
    // one, and the first lookup after the next start maps it.
    std::filesystem::remove(dict_dir(lib.core, id) / annotations::dict::k_sorted_index_name);
    annotations::dict::forget_dict_index(id);
    first_lookup(lib.core, g.words[entries / 2], "dict_first_lookup_unsorted_" + tag);
    annotations::dict::forget_dict_index(id);
    first_lookup(lib.core, g.words[entries / 4], "dict_first_lookup_after_sorting_" + tag);

    std::vector<double> samples;
    samples.reserve(k_lookups);
    std::size_t found = 0;
    for (std::size_t i = 0; i < k_lookups; ++i) {
        std::string w = g.words[rng() % g.words.size()];
        if (i % 4 == 1) w += "s";    // an inflected form that falls back to the headword
        if (i % 4 == 2) w = "Zz" + w;  // a miss: every form is tried
        const auto t = std::chrono::steady_clock::now();
        const auto r = call(lib.core, "annot_dict_lookup", {{"word", w}});
        samples.push_back(ms_since(t));
        found += r.empty() ? 0 : 1;
    }
    std::printf("dict_lookup_%s_median_ms %.3f\n", tag.c_str(), percentile(samples, 0.5));
    std::printf("dict_lookup_%s_p99_ms %.3f\n", tag.c_str(), percentile(samples, 0.99));
    std::printf("dict_lookup_%s_found %zu of %zu\n", tag.c_str(), found, k_lookups);
    annotations::dict::forget_dict_index(id);
}

}  // namespace

int main() {
    run_size(1'000'000, "1m", true);
    run_size(5'000'000, "5m", false);
    return 0;
}
