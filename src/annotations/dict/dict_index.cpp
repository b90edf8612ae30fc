#include "annotations/dict/dict_index.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "annotations/dict/stardict.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::annotations::dict {

namespace fs = std::filesystem;

std::pair<std::vector<std::uint32_t>::const_iterator, std::vector<std::uint32_t>::const_iterator> DictIndex::range(
    std::string_view key) const {
    auto lo = std::lower_bound(order_.begin(), order_.end(), key,
                               [&](std::uint32_t i, std::string_view k) { return key_of(i) < k; });
    auto hi = lo;
    while (hi != order_.end() && key_of(*hi) == key) ++hi;
    return {lo, hi};
}

std::vector<DictIndex::Entry> DictIndex::find(std::string_view key) const {
    std::vector<Entry> out;
    auto [lo, hi] = range(key);
    for (auto it = lo; it != hi; ++it) {
        const Record& r = records_[*it];
        out.push_back({std::string_view(text_).substr(r.word_at, r.word_len), r.offset, r.size});
    }
    return out;
}

bool DictIndex::contains(std::string_view key) const {
    auto [lo, hi] = range(key);
    return lo != hi;
}

std::expected<std::shared_ptr<DictIndex>, std::string> DictIndex::build(std::string_view idx_bytes,
                                                                        std::uint32_t offset_bits) {
    auto index = std::make_shared<DictIndex>();
    // Headwords and their lower-case forms take about as much room as the index itself.
    index->text_.reserve(idx_bytes.size() + idx_bytes.size() / 8);
    auto counted = for_each_idx_record(idx_bytes, offset_bits, [&](const IdxRecord& r) {
        Record rec;
        rec.offset = r.offset;
        rec.size = r.size;
        rec.word_at = index->text_.size();
        if (util::is_valid_utf8(r.word)) index->text_.append(r.word);
        else index->text_.append(util::to_valid_utf8(r.word));
        rec.word_len = static_cast<std::uint32_t>(index->text_.size() - rec.word_at);
        const std::string_view word = std::string_view(index->text_).substr(rec.word_at, rec.word_len);
        const bool needs_lowering = std::ranges::any_of(word, [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
        });
        std::string lower = needs_lowering ? util::to_lower_full(word) : std::string();
        if (!needs_lowering || lower == word) {
            rec.key_at = rec.word_at;
            rec.key_len = rec.word_len;
        } else {
            rec.key_at = index->text_.size();
            index->text_.append(lower);
            rec.key_len = static_cast<std::uint32_t>(lower.size());
        }
        index->records_.push_back(rec);
    });
    if (!counted) return std::unexpected(counted.error());
    index->order_.resize(index->records_.size());
    for (std::uint32_t i = 0; i < index->order_.size(); ++i) index->order_[i] = i;
    // Stable on equal keys, so entries sharing a key keep their index order.
    std::ranges::stable_sort(index->order_, [&](std::uint32_t a, std::uint32_t b) {
        return index->key_of(a) < index->key_of(b);
    });
    return index;
}

std::expected<std::shared_ptr<const DictIndex>, std::string> load_dict_index(const fs::path& folder) {
    auto ifo = util::read_file_bounded(folder / "dict.ifo", k_max_ifo_bytes);
    if (!ifo || !util::is_valid_utf8(*ifo)) return std::unexpected("read .ifo");
    const IfoMap info = parse_ifo(*ifo);
    auto idx = util::read_file_bounded(folder / "dict.idx", k_max_idx_bytes);
    if (!idx) return std::unexpected("read .idx");
    auto index = DictIndex::build(*idx, parse_offset_bits(info));
    if (!index) return std::unexpected(index.error());
    if (auto it = info.find("sametypesequence"); it != info.end()) (*index)->same_type_sequence = it->second;
    (*index)->data_path = folder / "dict.dict";
    return std::shared_ptr<const DictIndex>(std::move(*index));
}

namespace {

struct IndexCache {
    std::mutex mu;
    std::unordered_map<std::int64_t, std::shared_ptr<const DictIndex>> entries;
};

IndexCache& cache() {
    static IndexCache c;
    return c;
}

}  // namespace

std::shared_ptr<const DictIndex> cached_dict_index(std::int64_t id) {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(id);
    return it == c.entries.end() ? nullptr : it->second;
}

void store_dict_index(std::int64_t id, std::shared_ptr<const DictIndex> index) {
    auto& c = cache();
    std::shared_ptr<const DictIndex> replaced;
    {
        std::lock_guard lock(c.mu);
        replaced = std::exchange(c.entries[id], std::move(index));
    }
    // The replaced index is freed outside the lock.
}

void forget_dict_index(std::int64_t id) {
    auto& c = cache();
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
