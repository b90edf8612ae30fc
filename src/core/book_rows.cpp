#include "core/book_rows.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/book.h"
#include "platform/platform.h"
#include "util/natural.h"
#include "util/parallel.h"

namespace orvel::core {

namespace {

// Lists are taken one after another far more often than at once: the buffers of a long list and
// of one of its parts are kept, and the memory of sets beyond them goes back to the system.
constexpr std::size_t k_pooled_sets = 2;
// A set of this many rows holds megabytes the allocator would otherwise keep.
constexpr std::size_t k_large_rows = 10000;
std::mutex g_pool_mutex;
std::vector<std::unique_ptr<BookRows>> g_pooled;

// Long texts are written in this many parts at once: at least 10,000 rows a part, at most four.
std::size_t text_parts(std::size_t rows) {
    return std::min(util::parallel_parts(4), std::max<std::size_t>(1, rows / 10000));
}

void read_extras(const Statement& r, BookRows::Row& row) {
    if (r.is_null(16) || r.is_null(17)) throw DbError("invalid column type: NULL rating or secret");
    row.rating = r.int64(16);
    row.secret = r.int64(17) != 0;
    row.has_deleted_at = !r.is_null(18);
    if (row.has_deleted_at) row.deleted_at = r.int64(18);
}

}  // namespace

BookRows::Lease BookRows::acquire() {
    std::unique_ptr<BookRows> rows;
    {
        std::lock_guard lock(g_pool_mutex);
        // The largest set first: a list takes its own rows before those of its parts.
        auto largest = std::max_element(g_pooled.begin(), g_pooled.end(), [](const auto& a, const auto& b) {
            return a->rows_.capacity() < b->rows_.capacity();
        });
        if (largest != g_pooled.end()) {
            rows = std::move(*largest);
            g_pooled.erase(largest);
        }
    }
    if (!rows) rows = std::make_unique<BookRows>();
    rows->clear();
    return Lease(rows.release());
}

void BookRows::Release::operator()(BookRows* r) const {
    std::unique_ptr<BookRows> rows(r);
    {
        std::lock_guard lock(g_pool_mutex);
        if (g_pooled.size() < k_pooled_sets) {
            g_pooled.push_back(std::move(rows));
            return;
        }
        // A full pool keeps the larger sets.
        auto smallest = std::min_element(g_pooled.begin(), g_pooled.end(), [](const auto& a, const auto& b) {
            return a->rows_.capacity() < b->rows_.capacity();
        });
        if ((*smallest)->rows_.capacity() < rows->rows_.capacity()) std::swap(*smallest, rows);
    }
    // A set beyond the pool is freed here, after the lock is released.
    const bool large = rows->rows_.capacity() >= k_large_rows;
    rows.reset();
    if (large) platform::return_freed_memory();
}

void BookRows::clear() {
    text_.clear();
    keys_.clear();
    rows_.clear();
    order_.clear();
    tags_.clear();
    slots_.clear();
    for (auto& part : tag_parts_) {
        part.keys.clear();
        part.pairs.clear();
        part.rows.clear();
    }
    tag_part_count_ = 0;
    indexed_ = false;
    title_ranks_.clear();
    author_ranks_.clear();
    tag_ranks_.clear();
    items_.clear();
    listed_items_ = false;
}

BookRows::Span BookRows::keep(const char* p, std::size_t n) {
    const Span s{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(n)};
    keys_.insert(keys_.end(), p, p + n);
    return s;
}

void BookRows::add_row(const Statement& r, bool with_extras) {
    // Offsets are 32-bit: a list whose text passes 4 GB is refused rather than mangled.
    if (text_.size() > k_none / 2 || keys_.size() > k_none / 2 || rows_.size() >= k_none - 1)
        throw DbError("the library list is too large");
    Row row;
    row.text_at = static_cast<std::uint32_t>(text_.size());
    JsonText w(text_);
    // Columns are checked in order, so the first wrong one is the one reported, as
    // book_from_row reports it.
    auto text_col = [&](int col, std::string_view key, bool optional, Span* kept) {
        const ColumnType t = r.column_type(col);
        w.key(key);
        if (optional && t == ColumnType::Null) {
            w.raw("null");
            return;
        }
        if (t != ColumnType::Text) wrong_column_type(col, t);
        const std::string_view v = column_text_view(r, col);
        w.string(v);
        if (kept) *kept = keep(v.data(), v.size());
    };
    // With extras the list is filtered by collection, tag and folder: their texts are kept too.
    auto extra = [&](Span* kept) { return with_extras ? kept : nullptr; };
    text_col(0, "{\"id\":", false, &row.id);
    text_col(1, ",\"path\":", false, extra(&row.path));
    text_col(2, ",\"title\":", false, &row.title);
    text_col(3, ",\"author\":", true, &row.author);
    text_col(4, ",\"series\":", true, extra(&row.series));
    w.key(",\"volume\":");
    const auto volume = opt_real_column(r, 5);
    row.has_volume = volume.has_value();
    row.volume = volume.value_or(0);
    w.optional(volume);
    text_col(6, ",\"format\":", false, extra(&row.format));
    text_col(7, ",\"kind\":", false, extra(&row.kind));
    w.key(",\"size\":");
    row.size = int_column(r, 8);
    w.integer(row.size);
    w.key(",\"addedAt\":");
    row.added_at = int_column(r, 9);
    w.integer(row.added_at);
    w.key(",\"lastOpened\":");
    const auto last_opened = opt_int_column(r, 10);
    row.has_last_opened = last_opened.has_value();
    row.last_opened = last_opened.value_or(0);
    w.optional(last_opened);
    w.key(",\"progress\":");
    row.progress = real_column(r, 11);
    w.number(row.progress);
    text_col(12, ",\"position\":", true, nullptr);
    w.key(",\"finished\":");
    row.finished = int_column(r, 13);
    w.boolean(row.finished != 0);
    w.key(",\"favorite\":");
    w.boolean(int_column(r, 14) != 0);
    text_col(15, ",\"shelf\":", true, extra(&row.shelf));
    row.text_len = static_cast<std::uint32_t>(text_.size() - row.text_at);
    if (with_extras) read_extras(r, row);
    order_.push_back(static_cast<std::uint32_t>(rows_.size()));
    rows_.push_back(row);
    title_ranks_.clear();
    author_ranks_.clear();
    tag_ranks_.clear();
    items_.clear();
}

void BookRows::build_index() {
    std::size_t cap = 16;
    while (cap < rows_.size() * 2) cap <<= 1;
    slots_.assign(cap, k_none);
    const std::size_t mask = cap - 1;
    for (std::uint32_t i = 0; i < rows_.size(); ++i) {
        const std::string_view id = text(rows_[i].id);
        std::size_t s = std::hash<std::string_view>{}(id) & mask;
        while (slots_[s] != k_none && text(rows_[slots_[s]].id) != id) s = (s + 1) & mask;
        if (slots_[s] == k_none) slots_[s] = i;  // an id read twice keeps its first row
    }
    indexed_ = true;
}

std::uint32_t BookRows::find(std::string_view id) {
    if (!indexed_) build_index();
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(id) & mask;
    while (slots_[s] != k_none) {
        if (text(rows_[slots_[s]].id) == id) return slots_[s];
        s = (s + 1) & mask;
    }
    return k_none;
}

void BookRows::reserve(std::size_t rows) {
    // Generous for a typical record: room that is reserved but never written costs no memory.
    constexpr std::size_t k_text_per_row = 512, k_keys_per_row = 256;
    rows = std::min<std::size_t>(rows, k_none / 2 / k_text_per_row);
    rows_.reserve(rows_.size() + rows);
    order_.reserve(order_.size() + rows);
    text_.reserve(text_.size() + rows * k_text_per_row);
    keys_.reserve(keys_.size() + rows * k_keys_per_row);
}

void BookRows::append(const BookRows& part) {
    if (text_.size() + part.text_.size() > k_none / 2 || keys_.size() + part.keys_.size() > k_none / 2 ||
        rows_.size() + part.rows_.size() >= k_none - 1)
        throw DbError("the library list is too large");
    const auto text_base = static_cast<std::uint32_t>(text_.size());
    const auto key_base = static_cast<std::uint32_t>(keys_.size());
    const auto row_base = static_cast<std::uint32_t>(rows_.size());
    text_.insert(text_.end(), part.text_.begin(), part.text_.end());
    keys_.insert(keys_.end(), part.keys_.begin(), part.keys_.end());
    auto shift = [&](Span& s) {
        if (!s.null()) s.at += key_base;
    };
    rows_.reserve(rows_.size() + part.rows_.size());
    for (Row row : part.rows_) {
        row.text_at += text_base;
        for (Span* span : {&row.id, &row.title, &row.author, &row.path, &row.series, &row.format, &row.kind, &row.shelf})
            shift(*span);
        rows_.push_back(row);
    }
    order_.reserve(order_.size() + part.order_.size());
    for (const std::uint32_t i : part.order_) order_.push_back(row_base + i);
    indexed_ = false;
    title_ranks_.clear();
    author_ranks_.clear();
    tag_ranks_.clear();
    items_.clear();
}

void BookRows::tag_parts(std::size_t n) {
    if (tag_parts_.size() < n) tag_parts_.resize(n);
    tag_part_count_ = n;
}

void BookRows::read_tags(std::size_t k, Statement& st) {
    TagPart& part = tag_parts_.at(k);
    auto keep_in_part = [&](std::string_view v) {
        if (part.keys.size() > k_none / 2) throw DbError("the library list is too large");
        const Span s{static_cast<std::uint32_t>(part.keys.size()), static_cast<std::uint32_t>(v.size())};
        part.keys.insert(part.keys.end(), v.begin(), v.end());
        return s;
    };
    // Rows come grouped by book when the statement orders them so: each book's id is kept once.
    Span id;
    while (st.step()) {
        const std::string_view book = column_text_view(st, 0);
        if (id.null() || std::string_view(part.keys.data() + id.at, id.len) != book) id = keep_in_part(book);
        part.pairs.emplace_back(id, keep_in_part(column_text_view(st, 1)));
    }
}

void BookRows::attach_tags() {
    items_.clear();
    tag_ranks_.clear();
    if (!indexed_) build_index();
    // Each part's text joins the key arena whole, then the parts find their pairs' rows at once:
    // the index is only read.
    std::vector<std::uint32_t> base(tag_part_count_);
    for (std::size_t k = 0; k < tag_part_count_; ++k) {
        const auto& keys = tag_parts_[k].keys;
        if (keys_.size() + keys.size() > k_none / 2) throw DbError("the library list is too large");
        base[k] = static_cast<std::uint32_t>(keys_.size());
        keys_.insert(keys_.end(), keys.begin(), keys.end());
    }
    util::run_parallel(tag_part_count_, [&](std::size_t k) {
        TagPart& part = tag_parts_[k];
        part.rows.resize(part.pairs.size());
        std::uint32_t i = k_none;
        Span last_id;
        for (std::size_t j = 0; j < part.pairs.size(); ++j) {
            const Span id = part.pairs[j].first;
            // Pairs of one book share the id kept once.
            if (last_id.null() || id.at != last_id.at) {
                i = find(std::string_view(part.keys.data() + id.at, id.len));
                last_id = id;
            }
            part.rows[j] = i;
        }
    });
    // Grouped by row (a counting sort), then each row's few tags in byte order.
    for (std::size_t k = 0; k < tag_part_count_; ++k)
        for (const std::uint32_t i : tag_parts_[k].rows)
            if (i != k_none) ++rows_[i].tags_count;
    std::uint32_t at = 0;
    for (auto& row : rows_) {
        row.tags_at = at;
        at += row.tags_count;
        row.tags_count = 0;
    }
    tags_.resize(at);
    for (std::size_t k = 0; k < tag_part_count_; ++k) {
        const TagPart& part = tag_parts_[k];
        for (std::size_t j = 0; j < part.pairs.size(); ++j) {
            const std::uint32_t i = part.rows[j];
            if (i == k_none) continue;
            Row& row = rows_[i];
            const Span tag = part.pairs[j].second;
            tags_[row.tags_at + row.tags_count++] = Span{tag.at + base[k], tag.len};
        }
    }
    const auto less = [&](Span a, Span b) { return text(a) < text(b); };
    for (const auto& row : rows_) {
        const auto first = tags_.begin() + row.tags_at, last = first + row.tags_count;
        if (row.tags_count > 1 && !std::is_sorted(first, last, less)) std::sort(first, last, less);
    }
}

void BookRows::restore_read_order() {
    order_.resize(rows_.size());
    std::iota(order_.begin(), order_.end(), 0u);
}

const std::vector<std::uint32_t>& BookRows::ranks(Span Row::*text_of, std::vector<std::uint32_t>& into) {
    if (ranks_ready(into)) return into;
    std::vector<std::uint32_t> by;
    by.reserve(rows_.size());
    for (std::uint32_t i = 0; i < rows_.size(); ++i)
        if (!(rows_[i].*text_of).null()) by.push_back(i);
    util::parallel_stable_sort(by, [&](std::uint32_t a, std::uint32_t b) {
        return util::natural_cmp(text(rows_[a].*text_of), text(rows_[b].*text_of)) < 0;
    });
    into.assign(rows_.size(), k_none);
    std::uint32_t place = 0;
    for (std::size_t k = 0; k < by.size(); ++k) {
        if (k > 0 && text(rows_[by[k]].*text_of) != text(rows_[by[k - 1]].*text_of)) ++place;
        into[by[k]] = place;
    }
    return into;
}

const std::vector<std::uint32_t>& BookRows::least_tag_ranks() {
    if (ranks_ready(tag_ranks_)) return tag_ranks_;
    // Each row's smallest tag, found once.
    std::vector<std::string_view> least(rows_.size());
    for (std::uint32_t i = 0; i < rows_.size(); ++i) {
        const auto& row = rows_[i];
        for (std::uint32_t k = 0; k < row.tags_count; ++k) {
            const std::string_view t = text(tags_[row.tags_at + k]);
            if (k == 0 || util::natural_cmp(t, least[i]) < 0) least[i] = t;
        }
    }
    // Books share few distinct tags: each distinct smallest tag gets its place in the natural
    // order once (texts are equal there only when identical).
    std::unordered_map<std::string_view, std::uint32_t> rank_of;
    for (std::uint32_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].tags_count > 0) rank_of.emplace(least[i], 0);
    std::vector<std::string_view> distinct;
    distinct.reserve(rank_of.size());
    for (const auto& [tag, _] : rank_of) distinct.push_back(tag);
    std::sort(distinct.begin(), distinct.end(), util::NaturalLess{});
    for (std::uint32_t k = 0; k < distinct.size(); ++k) rank_of[distinct[k]] = k;
    tag_ranks_.assign(rows_.size(), k_none);
    for (std::uint32_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].tags_count > 0) tag_ranks_[i] = rank_of.at(least[i]);
    return tag_ranks_;
}

void BookRows::tags_of(const Row& row, std::vector<std::string_view>& out) const {
    out.clear();
    for (std::uint32_t k = 0; k < row.tags_count; ++k) out.push_back(text(tags_[row.tags_at + k]));
}

template <class Size, class Write>
JsonBytes BookRows::write_in_parts(Size size, Write write) {
    // Long answers are written in parts at once, the first straight into the answer and the
    // others into buffers of their own that are then appended in order.
    const std::size_t parts = text_parts(order_.size());
    std::vector<std::size_t> bounds(parts + 1);
    for (std::size_t k = 0; k <= parts; ++k) bounds[k] = order_.size() * k / parts;
    std::vector<JsonBytes> pieces(parts);
    std::size_t total = 2;
    for (const std::uint32_t i : order_) total += size(rows_[i]);
    JsonBytes out = answer_buffer(total);
    out.push_back('[');
    util::run_parallel(parts, [&](std::size_t k) {
        JsonBytes& into = k == 0 ? out : pieces[k];
        if (k > 0) {
            std::size_t bytes = 0;
            for (std::size_t j = bounds[k]; j < bounds[k + 1]; ++j) bytes += size(rows_[order_[j]]);
            into = answer_buffer(bytes);
        }
        JsonText w(into);
        for (std::size_t j = bounds[k]; j < bounds[k + 1]; ++j) {
            if (j > 0) w.raw(',');
            write(w, into, rows_[order_[j]]);
        }
    });
    for (std::size_t k = 1; k < parts; ++k) {
        out.insert(out.end(), pieces[k].begin(), pieces[k].end());
        JsonBytes().swap(pieces[k]);
    }
    out.push_back(']');
    return out;
}

void BookRows::write_record(JsonBytes& out, const Row& row) const {
    const auto* p = text_.data() + row.text_at;
    out.insert(out.end(), p, p + row.text_len);
    out.push_back('}');
}

std::size_t BookRows::list_item_size(const Row& row) const {
    // The extras' longest form: 20 digits of rating and of deletedAt, and the keys.
    std::size_t n = row.text_len + 110;
    for (std::uint32_t k = 0; k < row.tags_count; ++k) n += tags_[row.tags_at + k].len + 3;
    return n;
}

void BookRows::write_list_item(JsonText& w, JsonBytes& out, const Row& row) const {
    const auto* p = text_.data() + row.text_at;
    out.insert(out.end(), p, p + row.text_len);
    write_extras(w, row);
}

void BookRows::write_extras(JsonText& w, const Row& row) const {
    w.key(",\"rating\":");
    w.integer(row.rating);
    w.key(",\"tags\":[");
    for (std::uint32_t k = 0; k < row.tags_count; ++k) {
        if (k) w.raw(',');
        w.string(text(tags_[row.tags_at + k]));
    }
    w.key("],\"isNew\":");
    w.boolean(row.is_new);
    w.key(",\"secret\":");
    w.boolean(row.secret);
    w.key(",\"deletedAt\":");
    if (row.has_deleted_at) w.integer(row.deleted_at);
    else w.raw("null");
    w.raw('}');
}

JsonBytes BookRows::books_json_text() {
    return write_in_parts([](const Row& row) -> std::size_t { return row.text_len + 2; },
                          [&](JsonText&, JsonBytes& out, const Row& row) { write_record(out, row); });
}

void BookRows::write_items() {
    // In parts at once, each into a buffer of its own, then joined in the order the rows were
    // read into the arena that takes the place of the records'.
    const std::size_t n = rows_.size();
    const std::size_t parts = text_parts(n);
    std::vector<JsonBytes> pieces(parts);
    std::vector<Item> items(n);
    util::run_parallel(parts, [&](std::size_t k) {
        const std::size_t first = n * k / parts, last = n * (k + 1) / parts;
        std::size_t bytes = 0;
        for (std::size_t i = first; i < last; ++i) bytes += list_item_size(rows_[i]);
        JsonBytes& into = pieces[k];
        into = answer_buffer(bytes);
        JsonText w(into);
        for (std::size_t i = first; i < last; ++i) {
            const auto at = into.size();
            write_list_item(w, into, rows_[i]);
            items[i] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(into.size() - at)};
        }
    });
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    if (total > k_none / 2) throw DbError("the library list is too large");
    JsonBytes text = answer_buffer(total);
    for (std::size_t k = 0; k < parts; ++k) {
        const auto base = static_cast<std::uint32_t>(text.size());
        text.insert(text.end(), pieces[k].begin(), pieces[k].end());
        JsonBytes().swap(pieces[k]);
        for (std::size_t i = n * k / parts; i < n * (k + 1) / parts; ++i) {
            items[i].at += base;
            rows_[i].text_at = items[i].at;
        }
    }
    text_.swap(text);
    items_ = std::move(items);
}

JsonBytes BookRows::list_items_json_text() {
    if (items_.size() != rows_.size()) {
        // Rows listed once are written straight into the answer; rows listed again are likely
        // to be listed more.
        if (!std::exchange(listed_items_, true))
            return write_in_parts([&](const Row& row) { return list_item_size(row); },
                                  [&](JsonText& w, JsonBytes& out, const Row& row) { write_list_item(w, out, row); });
        write_items();
    }
    // Each listed row's item is one piece of text: the answer's size is known before it is
    // written, so the parts copy theirs straight into their places in it.
    const std::size_t n = order_.size();
    const std::size_t parts = text_parts(n);
    std::vector<std::size_t> bounds(parts + 1), starts(parts + 1);
    for (std::size_t k = 0; k <= parts; ++k) bounds[k] = n * k / parts;
    // The '[' and, before every item but the first, a comma.
    std::size_t at = 1;
    for (std::size_t k = 0; k < parts; ++k) {
        starts[k] = at;
        for (std::size_t j = bounds[k]; j < bounds[k + 1]; ++j) at += items_[order_[j]].len + (j > 0 ? 1 : 0);
    }
    JsonBytes out = answer_buffer(at + 1);
    out.resize(at + 1);
    out.front() = '[';
    out.back() = ']';
    util::run_parallel(parts, [&](std::size_t k) {
        std::uint8_t* p = out.data() + starts[k];
        for (std::size_t j = bounds[k]; j < bounds[k + 1]; ++j) {
            if (j > 0) *p++ = ',';
            const Item item = items_[order_[j]];
            std::memcpy(p, text_.data() + item.at, item.len);
            p += item.len;
        }
    });
    return out;
}

nlohmann::ordered_json BookRows::record(std::uint32_t i) const {
    JsonBytes out;
    write_record(out, rows_[i]);
    return nlohmann::ordered_json::parse(out.begin(), out.end());
}

nlohmann::ordered_json BookRows::list_item(std::uint32_t i) const {
    JsonBytes out;
    JsonText w(out);
    write_list_item(w, out, rows_[i]);
    return nlohmann::ordered_json::parse(out.begin(), out.end());
}

}  // namespace orvel::core
