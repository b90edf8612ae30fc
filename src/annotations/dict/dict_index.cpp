/*
 * Answers headword lookups by binary search over a table of record starts, sorted by lower-cased
 * headword, that points into the raw bytes of dict.idx. Loading maps dict.idx and uses the stored
 * table if its header still matches; otherwise it sorts the records again and tries to save the
 * result. Sorting and searching share one key function and one byte order, and must keep doing so
 * or the search would miss entries. Loaded indexes are shared by id through a cache behind a
 * mutex.
 */
#include "annotations/dict/dict_index.h"

#include <unicode/uchar.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "annotations/dict/stardict.h"
#include "util/paths.h"
#include "util/safe_write.h"
#include "util/unicode.h"

namespace orvel::annotations::dict {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_magic = "ORVDSRT1";
// Magic in bytes 0 to 7, index size at 8, modification time at 16, sample at 24, offset width at
// 28, Unicode version at 32, count at 40, and zeros up to 64. Bytes 36 to 39 are zero as well. The
// record starts follow.
constexpr std::size_t k_header_bytes = 64;
constexpr std::size_t k_sample_bytes = 4096;

// Goes from the highest byte down, so bytes 01 02 give 0x0201 on any machine. The cast to unsigned
// char stops bytes from 0x80 up being sign-extended. The caller must make sure that at + width
// lies within the bytes.
std::uint64_t get_le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The inverse of get_le: 0x0102 with width 2 appends 02 and then 01.
void put_le(std::string& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The lower-cased headword the lookup compares; most headwords are their own key.
std::string_view lookup_key(std::string_view word, std::string& scratch) {
    // Only words made wholly of ASCII without capitals skip the mapping; a single byte from 0x80
    // up sends the whole word through it. The result views either the word or scratch, so it holds
    // only until scratch is used again.
    const bool as_is = std::ranges::none_of(word, [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
    });
    if (as_is) return word;
    scratch = util::to_lower_full(word);
    return scratch;
}

std::uint32_t unicode_version() {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

// What ties a sorted index to the exact dict.idx it was made from; a rewritten index, or a
// lower-case mapping of another Unicode version, makes it stale.
struct Stamp {
    std::uint64_t idx_size = 0;
    std::int64_t idx_mtime_ns = 0;
    std::uint32_t sample = 0;
    std::uint32_t offset_bits = 0;
    std::uint32_t unicode = 0;
    std::uint64_t count = 0;

    // Compares every field, so a field added to the stamp takes part without further changes,
    // though the header functions must also carry it.
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(std::string_view idx, const struct stat& st, std::uint32_t offset_bits, std::uint64_t count) {
    // Samples both ends without overlap: 3000 bytes are all head, 5000 give 4096 and 904, and
    // 10000 give 4096 at each end. Loading therefore need not read a whole large index; the middle
    // is represented by the size and modification time.
    const std::size_t head = std::min(idx.size(), k_sample_bytes);
    const std::size_t tail = std::min(idx.size() - head, k_sample_bytes);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(idx.data()), static_cast<uInt>(head));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(idx.data() + idx.size() - tail), static_cast<uInt>(tail));
    // The width is stored as 64 or 32 only, with everything but 64 counting as 32, just as
    // record_at reads it.
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::uint32_t>(crc),
            offset_bits == 64 ? 64u : 32u,
            unicode_version(),
            count};
}

// The order and widths here must match the offsets in read_header. The four zero bytes before the
// count put it at offset 40.
std::string header_of(const Stamp& s) {
    std::string h(k_magic);
    put_le(h, s.idx_size, 8);
    put_le(h, static_cast<std::uint64_t>(s.idx_mtime_ns), 8);
    put_le(h, s.sample, 4);
    put_le(h, s.offset_bits, 4);
    put_le(h, s.unicode, 4);
    put_le(h, 0, 4);
    put_le(h, s.count, 8);
    h.resize(k_header_bytes, '\0');
    return h;
}

std::optional<Stamp> read_header(std::string_view file) {
    if (file.size() < k_header_bytes || !file.starts_with(k_magic)) return std::nullopt;
    Stamp s;
    s.idx_size = get_le(file, 8, 8);
    s.idx_mtime_ns = static_cast<std::int64_t>(get_le(file, 16, 8));
    s.sample = static_cast<std::uint32_t>(get_le(file, 24, 4));
    s.offset_bits = static_cast<std::uint32_t>(get_le(file, 28, 4));
    s.unicode = static_cast<std::uint32_t>(get_le(file, 32, 4));
    s.count = get_le(file, 40, 8);
    // The count must agree with the file's length, which keeps start() within bounds for every i
    // below size(). A file of 76 bytes holds 3 starts; one of 77 is refused.
    if ((file.size() - k_header_bytes) / 4 != s.count || (file.size() - k_header_bytes) % 4 != 0) return std::nullopt;
    return s;
}

// The same layout as the body of the sorted file, so start() reads a mapped table and one held in
// memory alike.
std::string order_bytes(const std::vector<std::uint32_t>& order) {
    std::string out;
    out.reserve(order.size() * 4);
    for (std::uint32_t start : order) put_le(out, start, 4);
    return out;
}

}  // namespace

// Needs i below size(); i = 2 reads bytes 8 to 11.
std::uint32_t DictIndex::start(std::size_t i) const { return static_cast<std::uint32_t>(get_le(order_, i * 4, 4)); }

std::optional<DictIndex::Record> DictIndex::record_at(std::uint32_t start) const {
    // The sorted index is only trusted this far: every record it names is read within bounds.
    if (start >= idx_.size()) return std::nullopt;
    // A record is the headword, a zero byte, the big-endian offset of 4 or 8 bytes and a 4-byte
    // size. With 32-bit offsets at least 9 bytes must remain from the zero byte on, or the record
    // is cut off. The returned word is a view into the index and lives no longer than it.
    const std::size_t zero = idx_.find('\0', start);
    const std::size_t width = offset_bits_ == 64 ? 8 : 4;
    if (zero == std::string_view::npos || idx_.size() - zero < 1 + width + 4) return std::nullopt;
    return Record{idx_.substr(start, zero - start), read_be(idx_, zero + 1, width),
                  static_cast<std::uint32_t>(read_be(idx_, zero + 1 + width, 4))};
}

// Keys before lo are smaller than the wanted one, and those from hi on are not. For book among
// apple, book and cat, mid 1 moves hi to 1, mid 0 moves lo to 1, and the result is 1. It is size()
// when every key is smaller. An unreadable record counts as not smaller, so the search still ends.
std::size_t DictIndex::lower_bound(std::string_view key) const {
    std::size_t lo = 0, hi = size();
    std::string scratch;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const auto r = record_at(start(mid));
        if (r && lookup_key(r->word, scratch) < key) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

std::vector<DictIndex::Entry> DictIndex::find(std::string_view key) const {
    std::vector<Entry> out;
    std::string scratch;
    // Equal keys lie side by side, so the run starts at the lower bound and ends at the first
    // other key. Looking up polish returns both Polish and polish. The key must already be
    // lower-cased, since only the stored words are mapped here.
    for (std::size_t i = lower_bound(key); i < size(); ++i) {
        const auto r = record_at(start(i));
        if (!r || lookup_key(r->word, scratch) != key) break;
        out.push_back({util::to_valid_utf8(r->word), r->offset, r->size});
    }
    return out;
}

bool DictIndex::contains(std::string_view key) const {
    // The lower bound is only where the key would stand, so the record there still has to be
    // compared.
    const std::size_t i = lower_bound(key);
    if (i >= size()) return false;
    const auto r = record_at(start(i));
    std::string scratch;
    return r && lookup_key(r->word, scratch) == key;
}

std::expected<std::vector<std::uint32_t>, std::string> sort_idx_records(std::string_view idx_bytes,
                                                                        std::uint32_t offset_bits) {
    // Keys that differ from their headword live in one arena; the rest are slices of the index.
    struct Item {
        // Keys are kept as positions, not views, because the arena may move its characters as it
        // grows.
        std::uint64_t key_at = 0;  // k_in_arena marks an arena slice
        std::uint32_t key_len = 0;
        std::uint32_t start = 0;
    };
    // Positions stay far below the top bit, so it is free to tell the two places apart.
    constexpr std::uint64_t k_in_arena = 1ull << 63;
    // Record starts are stored in 32 bits, so a longer index could not be addressed.
    if (idx_bytes.size() > 0xFFFFFFFFull) return std::unexpected("bad idx");
    std::vector<Item> items;
    std::string arena, scratch;
    auto walked = for_each_idx_record(idx_bytes, offset_bits, [&](const IdxRecord& r) {
        // Works because the reader hands out headwords as views into idx_bytes; the distance from
        // the beginning is the record's start.
        const auto start = static_cast<std::uint32_t>(r.word.data() - idx_bytes.data());
        const std::string_view key = lookup_key(r.word, scratch);
        // Compares addresses, not text: lookup_key returns the word itself when nothing had to
        // change.
        if (key.data() == r.word.data()) {
            items.push_back({start, static_cast<std::uint32_t>(key.size()), start});
        } else {
            // The arena's size is taken before the append, so it is where this key will begin. Cat
            // added to an arena of 10 bytes gets position 10 with the top bit set, and length 3.
            items.push_back({arena.size() | k_in_arena, static_cast<std::uint32_t>(key.size()), start});
            arena.append(key);
        }
    });
    if (!walked) return std::unexpected(walked.error());
    auto key_of = [&](const Item& it) {
        return (it.key_at & k_in_arena) ? std::string_view(arena).substr(it.key_at & ~k_in_arena, it.key_len)
                                        : idx_bytes.substr(it.key_at, it.key_len);
    };
    std::ranges::sort(items, [&](const Item& a, const Item& b) {
        const int c = key_of(a).compare(key_of(b));
        // The start breaks ties, since this sort does not keep equal items in order by itself.
        // That is what gives entries with the same key their index order.
        return c != 0 ? c < 0 : a.start < b.start;
    });
    std::vector<std::uint32_t> order;
    order.reserve(items.size());
    for (const Item& it : items) order.push_back(it.start);
    return order;
}

// The multiplication is done in 64 bits; 3 records give 64 + 12 = 76 bytes.
std::uint64_t sorted_index_bytes(std::size_t records) { return k_header_bytes + 4ull * records; }

std::optional<std::string> write_sorted_index(const fs::path& folder, std::string_view idx_bytes,
                                              std::uint32_t offset_bits, const std::vector<std::uint32_t>& order) {
    struct stat st{};
    // The stamp needs the status of the file on disk, so dict.idx must be written before this is
    // called.
    if (::stat((folder / "dict.idx").c_str(), &st) != 0) return "dict.idx is gone";
    const std::string file = header_of(stamp_of(idx_bytes, st, offset_bits, order.size())) + order_bytes(order);
    // Made again from dict.idx when lost, so it needs no flush.
    auto written = util::write_file_replacing(folder / k_sorted_index_name, file, util::FileSync::Skip);
    if (!written) return written.error();
    return std::nullopt;
}

std::expected<std::shared_ptr<DictIndex>, std::string> DictIndex::from_bytes(std::string idx_bytes,
                                                                             std::uint32_t offset_bits) {
    // Sorted before the bytes are moved away. The order holds positions and not pointers, so it
    // stays valid after the move.
    auto order = sort_idx_records(idx_bytes, offset_bits);
    if (!order) return std::unexpected(order.error());
    auto index = std::make_shared<DictIndex>();
    index->offset_bits_ = offset_bits;
    index->idx_owned_ = std::move(idx_bytes);
    // The view is taken from the member after the move, because a short string carries its
    // characters inside the object and a view of the old one would dangle.
    index->idx_ = index->idx_owned_;
    index->order_owned_ = order_bytes(*order);
    index->order_ = index->order_owned_;
    return index;
}

std::expected<std::shared_ptr<const DictIndex>, std::string> load_dict_index(const fs::path& folder) {
    auto ifo = util::read_file_bounded(folder / "dict.ifo", k_max_ifo_bytes);
    if (!ifo || !util::is_valid_utf8(*ifo)) return std::unexpected("read .ifo");
    const IfoMap info = parse_ifo(*ifo);
    const std::uint32_t offset_bits = parse_offset_bits(info);
    auto idx = util::MappedFile::open(folder / "dict.idx", k_max_idx_bytes);
    if (!idx) return std::unexpected("read .idx");

    auto index = std::make_shared<DictIndex>();
    index->offset_bits_ = offset_bits;
    index->idx_map_ = std::move(*idx);
    index->idx_ = index->idx_map_.bytes();
    // Stays empty when the information file has no such entry.
    if (auto it = info.find("sametypesequence"); it != info.end()) index->same_type_sequence = it->second;
    index->data_path = folder / "dict.dict";

    const fs::path sorted_path = folder / k_sorted_index_name;
    // Every record takes more than one byte, so the index size is a generous bound on the record
    // count. A 900-byte index allows a sorted file of up to 64 + 3600 bytes.
    if (auto sorted = util::MappedFile::open(sorted_path, sorted_index_bytes(index->idx_.size()))) {
        const auto stamp = read_header(sorted->bytes());
        // The count comes from the header itself, as the true number is unknown without walking
        // the index; read_header has already checked it against the file's length. The other
        // fields are computed afresh from the mapped dict.idx.
        if (stamp && *stamp == stamp_of(index->idx_, index->idx_map_.status(), offset_bits, stamp->count)) {
            index->order_map_ = std::move(*sorted);
            index->order_ = index->order_map_.bytes().substr(k_header_bytes);
            return index;
        }
    }
    // Imported before sorted indexes were kept, or dict.idx changed since: sort it now and keep
    // the result for the next start. A folder that cannot take the file still gets its lookups.
    auto order = sort_idx_records(index->idx_, offset_bits);
    if (!order) return std::unexpected(order.error());
    (void)write_sorted_index(folder, index->idx_, offset_bits, *order);
    // This index keeps the order in memory even when the file was written; the mapped file serves
    // later loads.
    index->order_owned_ = order_bytes(*order);
    index->order_ = index->order_owned_;
    return index;
}

namespace {

// The mutex guards the map alone. The indexes are const and shared, so they are searched without
// it.
struct IndexCache {
    std::mutex mu;
    std::unordered_map<std::int64_t, std::shared_ptr<const DictIndex>> entries;
};

IndexCache& cache() {
    // Created on first use, and the language makes that initialization thread-safe.
    static IndexCache c;
    return c;
}

}  // namespace

std::shared_ptr<const DictIndex> cached_dict_index(std::int64_t id) {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(id);
    // Returns null for an unknown id. The copied pointer keeps the index and its mappings alive
    // even if the id is forgotten or replaced meanwhile.
    return it == c.entries.end() ? nullptr : it->second;
}

void store_dict_index(std::int64_t id, std::shared_ptr<const DictIndex> index) {
    auto& c = cache();
    std::shared_ptr<const DictIndex> replaced;
    {
        std::lock_guard lock(c.mu);
        // A new id gets an empty slot first, so what is swapped out is then null.
        replaced = std::exchange(c.entries[id], std::move(index));
    }
    // The replaced index is freed outside the lock.
}

void forget_dict_index(std::int64_t id) {
    auto& c = cache();
    // Declared outside the locked block so that the last reference, if this is it, is released
    // after the mutex. An id that is not cached is simply ignored.
    std::shared_ptr<const DictIndex> dropped;
    {
        std::lock_guard lock(c.mu);
        auto it = c.entries.find(id);
        if (it == c.entries.end()) return;
        dropped = std::move(it->second);
        c.entries.erase(it);
    }
}

}  // namespace orvel::annotations::dict
