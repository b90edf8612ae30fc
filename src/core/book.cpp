#include "core/book.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "util/memory.h"
#include "util/parallel.h"

namespace orvel::core {

namespace {

using nlohmann::ordered_json;

[[noreturn]] void wrong_type(int col, ColumnType t) {
    static constexpr const char* names[] = {"Integer", "Real", "Text", "Blob", "Null"};
    throw DbError(fmt::format("Invalid column type {} at index: {}", names[static_cast<int>(t)], col));
}

std::string text_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t != ColumnType::Text) wrong_type(col, t);
    return r.text(col);
}

std::optional<std::string> opt_text_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Text) wrong_type(col, t);
    return r.text(col);
}

std::int64_t int_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t != ColumnType::Integer) wrong_type(col, t);
    return r.int64(col);
}

std::optional<std::int64_t> opt_int_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Integer) wrong_type(col, t);
    return r.int64(col);
}

std::optional<double> opt_real_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Null) return std::nullopt;
    if (t == ColumnType::Integer) return static_cast<double>(r.int64(col));
    if (t != ColumnType::Real) wrong_type(col, t);
    return r.real(col);
}

double real_at(const Statement& r, int col) {
    auto t = r.column_type(col);
    if (t == ColumnType::Integer) return static_cast<double>(r.int64(col));
    if (t != ColumnType::Real) wrong_type(col, t);
    return r.real(col);
}

ordered_json number(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

template <class T>
ordered_json optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, double>) return number(*v);
    else return *v;
}

void write_book(ordered_json& j, const Book& b) {
    j["id"] = b.id;
    j["path"] = b.path;
    j["title"] = b.title;
    j["author"] = optional_value(b.author);
    j["series"] = optional_value(b.series);
    j["volume"] = optional_value(b.volume);
    j["format"] = b.format;
    j["kind"] = b.kind;
    j["size"] = b.size;
    j["addedAt"] = b.added_at;
    j["lastOpened"] = optional_value(b.last_opened);
    j["progress"] = number(b.progress);
    j["position"] = optional_value(b.position);
    j["finished"] = b.finished;
    j["favorite"] = b.favorite;
    j["shelf"] = optional_value(b.shelf);
}

// Compact JSON text in the form nlohmann's dump(-1, ' ', false, replace) gives, written
// without building values.
class JsonText {
public:
    explicit JsonText(JsonBytes& out) : out_(out) {}

    void raw(std::string_view s) { append(s.data(), s.size()); }
    void raw(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }

    void key(std::string_view quoted_key_colon) { raw(quoted_key_colon); }

    void string(std::string_view s) {
        // The common case: printable ASCII and valid UTF-8 go out in runs; control characters,
        // quotes and backslashes are escaped as the library escapes them. Text that is not
        // valid UTF-8 is rare enough to leave to the library's own replacement rules.
        const std::size_t start = out_.size();
        raw('"');
        std::size_t run = 0, i = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        while (i < n) {
            const unsigned char c = p[i];
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t len = utf8_sequence_length(p + i, n - i);
                if (len == 0) {
                    out_.resize(start);
                    fallback(s);
                    return;
                }
                i += len;
                continue;
            }
            append(s.data() + run, i - run);
            escape(c);
            run = ++i;
        }
        append(s.data() + run, n - run);
        raw('"');
    }

    void integer(std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        append(buf, static_cast<std::size_t>(r.ptr - buf));
    }

    void number(double v) {
        if (!std::isfinite(v)) {
            raw("null");
            return;
        }
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
        append(buf, static_cast<std::size_t>(end - buf));
    }

    void boolean(bool v) { raw(v ? "true" : "false"); }

    template <class T>
    void optional(const std::optional<T>& v) {
        if (!v) raw("null");
        else if constexpr (std::is_same_v<T, double>) number(*v);
        else if constexpr (std::is_same_v<T, std::string>) string(*v);
        else integer(*v);
    }

private:
    void append(const char* p, std::size_t n) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }

    // The byte length of the well-formed UTF-8 sequence at p, or 0 when it is not one
    // (overlong forms, surrogates and code points above U+10FFFF are not).
    static std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
        const unsigned char c = p[0];
        auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return k < avail && p[k] >= lo && p[k] <= hi;
        };
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    void escape(unsigned char c) {
        switch (c) {
            case '"': raw("\\\""); return;
            case '\\': raw("\\\\"); return;
            case '\b': raw("\\b"); return;
            case '\t': raw("\\t"); return;
            case '\n': raw("\\n"); return;
            case '\f': raw("\\f"); return;
            case '\r': raw("\\r"); return;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                append(u, 6);
            }
        }
    }

    void fallback(std::string_view s) {
        raw(ordered_json(std::string(s)).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    }

    JsonBytes& out_;
};

// An answer's buffer: its size is known (or closely estimated) before it is written, so it
// is allocated once, with huge pages asked for.
JsonBytes answer_buffer(std::size_t size) {
    JsonBytes out;
    out.reserve(size);
    util::advise_huge_pages(out.data(), out.capacity());
    return out;
}

void write_book_fields(JsonText& w, const Book& b) {
    w.key("{\"id\":");
    w.string(b.id);
    w.key(",\"path\":");
    w.string(b.path);
    w.key(",\"title\":");
    w.string(b.title);
    w.key(",\"author\":");
    w.optional(b.author);
    w.key(",\"series\":");
    w.optional(b.series);
    w.key(",\"volume\":");
    w.optional(b.volume);
    w.key(",\"format\":");
    w.string(b.format);
    w.key(",\"kind\":");
    w.string(b.kind);
    w.key(",\"size\":");
    w.integer(b.size);
    w.key(",\"addedAt\":");
    w.integer(b.added_at);
    w.key(",\"lastOpened\":");
    w.optional(b.last_opened);
    w.key(",\"progress\":");
    w.number(b.progress);
    w.key(",\"position\":");
    w.optional(b.position);
    w.key(",\"finished\":");
    w.boolean(b.finished);
    w.key(",\"favorite\":");
    w.boolean(b.favorite);
    w.key(",\"shelf\":");
    w.optional(b.shelf);
}

void write_list_item(JsonText& w, const BookListItem& it) {
    write_book_fields(w, it.book);
    w.key(",\"rating\":");
    w.integer(it.rating);
    w.key(",\"tags\":[");
    for (std::size_t i = 0; i < it.tags.size(); ++i) {
        if (i) w.raw(',');
        w.string(it.tags[i]);
    }
    w.key("],\"isNew\":");
    w.boolean(it.is_new);
    w.key(",\"secret\":");
    w.boolean(it.secret);
    w.key(",\"deletedAt\":");
    w.optional(it.deleted_at);
    w.raw('}');
}

std::size_t estimate(const Book& b) {
    return 260 + b.id.size() + b.path.size() + b.title.size() + (b.author ? b.author->size() : 0) +
           (b.series ? b.series->size() : 0) + (b.position ? b.position->size() : 0);
}

}  // namespace

Book book_from_row(const Statement& r) {
    Book b;
    b.id = text_at(r, 0);
    b.path = text_at(r, 1);
    b.title = text_at(r, 2);
    b.author = opt_text_at(r, 3);
    b.series = opt_text_at(r, 4);
    b.volume = opt_real_at(r, 5);
    b.format = text_at(r, 6);
    b.kind = text_at(r, 7);
    b.size = int_at(r, 8);
    b.added_at = int_at(r, 9);
    b.last_opened = opt_int_at(r, 10);
    b.progress = real_at(r, 11);
    b.position = opt_text_at(r, 12);
    b.finished = int_at(r, 13) != 0;
    b.favorite = int_at(r, 14) != 0;
    b.shelf = opt_text_at(r, 15);
    return b;
}

std::optional<Book> select_book_by_id(Database& db, std::string_view id) {
    static const std::string sql = fmt::format("SELECT {} FROM books WHERE id = ?1", k_book_columns);
    auto st = db.prepare_cached(sql);
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return book_from_row(*st);
}

Book book_by_id(Core& core, std::string_view id) {
    auto book = core.with_db([&](Database& db) { return select_book_by_id(db, id); });
    if (!book) throw Failure("book not found");
    return std::move(*book);
}

nlohmann::ordered_json serialize_book(const Book& book) {
    ordered_json j = ordered_json::object();
    write_book(j, book);
    return j;
}

nlohmann::ordered_json serialize_book_list_item(const BookListItem& item) {
    ordered_json j = ordered_json::object();
    write_book(j, item.book);
    j["rating"] = item.rating;
    j["tags"] = item.tags;
    j["isNew"] = item.is_new;
    j["secret"] = item.secret;
    j["deletedAt"] = optional_value(item.deleted_at);
    return j;
}

ordered_json serialize_books(const std::vector<Book>& books) {
    ordered_json a = ordered_json::array();
    for (const auto& b : books) a.push_back(serialize_book(b));
    return a;
}

ordered_json serialize_book_list_items(const std::vector<BookListItem>& items) {
    ordered_json a = ordered_json::array();
    for (const auto& it : items) a.push_back(serialize_book_list_item(it));
    return a;
}

JsonBytes books_json_text(const std::vector<Book>& books) {
    std::size_t size = 2;
    for (const auto& b : books) size += estimate(b);
    JsonBytes out = answer_buffer(size);
    JsonText w(out);
    w.raw('[');
    for (std::size_t i = 0; i < books.size(); ++i) {
        if (i) w.raw(',');
        write_book_fields(w, books[i]);
        w.raw('}');
    }
    w.raw(']');
    return out;
}

JsonBytes book_list_items_json_text(const std::vector<BookListItem>& items) {
    std::size_t size = 2;
    for (const auto& it : items) {
        size += estimate(it.book) + 60;
        for (const auto& t : it.tags) size += t.size() + 3;
    }
    JsonBytes out = answer_buffer(size);
    JsonText w(out);
    w.raw('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) w.raw(',');
        write_list_item(w, items[i]);
    }
    w.raw(']');
    return out;
}

// ---- BookRows

namespace {

// The text of a column of the current row, valid until the statement steps again.
std::string_view column_view(const Statement& st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))) : std::string_view();
}

// Lists are taken one after another far more often than at once, and one list is read in a few
// parts: a few sets of buffers are kept, and more lists at once make their own.
constexpr std::size_t k_pooled_sets = 4;
std::mutex g_pool_mutex;
std::vector<std::unique_ptr<BookRows>> g_pooled;

}  // namespace

BookRows::Lease BookRows::acquire() {
    std::unique_ptr<BookRows> rows;
    {
        std::lock_guard lock(g_pool_mutex);
        if (!g_pooled.empty()) {
            rows = std::move(g_pooled.back());
            g_pooled.pop_back();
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
    }
    // A set beyond the pool is freed here, after the lock is released.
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
        if (t != ColumnType::Text) wrong_type(col, t);
        const std::string_view v = column_view(r, col);
        w.string(v);
        if (kept) *kept = keep(v.data(), v.size());
    };
    auto int_col = [&](int col) {
        const ColumnType t = r.column_type(col);
        if (t != ColumnType::Integer) wrong_type(col, t);
        return r.int64(col);
    };
    // With extras the list is filtered by collection, tag and folder: their texts are kept too.
    auto extra = [&](Span* kept) { return with_extras ? kept : nullptr; };
    text_col(0, "{\"id\":", false, &row.id);
    text_col(1, ",\"path\":", false, extra(&row.path));
    text_col(2, ",\"title\":", false, &row.title);
    text_col(3, ",\"author\":", true, &row.author);
    text_col(4, ",\"series\":", true, extra(&row.series));
    w.key(",\"volume\":");
    w.optional(opt_real_at(r, 5));
    text_col(6, ",\"format\":", false, extra(&row.format));
    text_col(7, ",\"kind\":", false, extra(&row.kind));
    w.key(",\"size\":");
    w.integer(int_col(8));
    w.key(",\"addedAt\":");
    row.added_at = int_col(9);
    w.integer(row.added_at);
    w.key(",\"lastOpened\":");
    const auto last_opened = opt_int_at(r, 10);
    row.has_last_opened = last_opened.has_value();
    row.last_opened = last_opened.value_or(0);
    w.optional(last_opened);
    w.key(",\"progress\":");
    row.progress = real_at(r, 11);
    w.number(row.progress);
    text_col(12, ",\"position\":", true, nullptr);
    w.key(",\"finished\":");
    row.finished = int_col(13);
    w.boolean(row.finished != 0);
    w.key(",\"favorite\":");
    w.boolean(int_col(14) != 0);
    text_col(15, ",\"shelf\":", true, extra(&row.shelf));
    row.text_len = static_cast<std::uint32_t>(text_.size() - row.text_at);
    if (with_extras) {
        if (r.is_null(16) || r.is_null(17)) throw DbError("invalid column type: NULL rating or secret");
        row.rating = r.int64(16);
        row.secret = r.int64(17) != 0;
        row.has_deleted_at = !r.is_null(18);
        if (row.has_deleted_at) row.deleted_at = r.int64(18);
    }
    order_.push_back(static_cast<std::uint32_t>(rows_.size()));
    rows_.push_back(row);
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
        const std::string_view book = column_view(st, 0);
        if (id.null() || std::string_view(part.keys.data() + id.at, id.len) != book) id = keep_in_part(book);
        part.pairs.emplace_back(id, keep_in_part(column_view(st, 1)));
    }
}

void BookRows::attach_tags() {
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

template <class Size, class Write>
JsonBytes BookRows::write_in_parts(Size size, Write write) {
    // Long answers are written in parts at once, the first straight into the answer and the
    // others into buffers of their own that are then appended in order.
    constexpr std::size_t k_min_rows_per_part = 10000, k_most_parts = 4;
    const std::size_t parts =
        std::min(util::parallel_parts(k_most_parts), std::max<std::size_t>(1, order_.size() / k_min_rows_per_part));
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

JsonBytes BookRows::books_json_text() {
    return write_in_parts([](const Row& row) -> std::size_t { return row.text_len + 2; },
                          [&](JsonText&, JsonBytes& out, const Row& row) {
                              const auto* p = text_.data() + row.text_at;
                              out.insert(out.end(), p, p + row.text_len);
                              out.push_back('}');
                          });
}

JsonBytes BookRows::list_items_json_text() {
    // The extras' longest form: 20 digits of rating and of deletedAt, and the keys.
    auto size = [&](const Row& row) {
        std::size_t n = row.text_len + 110;
        for (std::uint32_t k = 0; k < row.tags_count; ++k) n += tags_[row.tags_at + k].len + 3;
        return n;
    };
    return write_in_parts(size, [&](JsonText& w, JsonBytes& out, const Row& row) {
        const auto* p = text_.data() + row.text_at;
        out.insert(out.end(), p, p + row.text_len);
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
    });
}

}  // namespace orvel::core
