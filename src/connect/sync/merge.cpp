#include "connect/sync/merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/book.h"

namespace orvel::connect::sync {

namespace {

using core::int_column;
using core::opt_int_column;
using core::real_column;

// progress, position, last_opened, finished, favorite from column `first` on.
BookRec read_state(const core::Statement& st, int first) {
    BookRec b;
    b.progress = real_column(st, first);
    b.position = opt_text_column(st, first + 1);
    b.last_opened = opt_int_column(st, first + 2);
    b.finished = int_column(st, first + 3) != 0;
    b.favorite = int_column(st, first + 4) != 0;
    return b;
}

// A text column of the current row without a copy of its own; valid until the next step.
std::string_view column_view(const core::Statement& st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))) : std::string_view();
}

// The first eight bytes of a text as a number that orders as the text does (shorter texts
// padded with zero bytes); equal numbers leave the order to the whole texts.
std::uint64_t leading_bytes(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
    return v;
}

// A book id and a position.
using Pair = std::pair<std::string_view, std::string_view>;
struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept {
        const std::size_t a = std::hash<std::string_view>{}(p.first);
        return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Whether the row still holds exactly what the run read from it.
bool row_unchanged(const BookRec& now, const BookRec& read) {
    return now.progress == read.progress && now.position == read.position && now.last_opened == read.last_opened &&
           now.finished == read.finished && now.favorite == read.favorite;
}

// Brings a book row to a merged state, writing only the columns whose values differ: the
// catalogue's indexes on the reading state are touched only where a value changes. One
// statement per set of columns, prepared when first needed.
class BookUpdates {
public:
    explicit BookUpdates(core::Database& db) : db_(db) {}

    void run(const std::string& id, const BookRec& row, const BookRec& merged) {
        const double progress = clamp_progress(merged.progress);
        const std::array<bool, 5> differs{progress != row.progress, merged.position != row.position,
                                          merged.last_opened != row.last_opened, merged.finished != row.finished,
                                          merged.favorite != row.favorite};
        unsigned set = 0;
        for (std::size_t c = 0; c < differs.size(); ++c)
            if (differs[c]) set |= 1u << c;
        if (set == 0) return;
        auto& st = statement(set);
        st.reset();
        st.bind(1, id);
        int next = 2;
        if (differs[0]) st.bind(next++, progress);
        if (differs[1]) st.bind(next++, merged.position);
        if (differs[2]) st.bind(next++, merged.last_opened);
        if (differs[3]) st.bind(next++, merged.finished);
        if (differs[4]) st.bind(next++, merged.favorite);
        st.run();
    }

private:
    core::Statement& statement(unsigned set) {
        auto& slot = prepared_[set];
        if (!slot) {
            static constexpr std::array<std::string_view, 5> k_columns{"progress", "position", "last_opened", "finished",
                                                                       "favorite"};
            std::string sql = "UPDATE books SET ";
            int next = 2;
            for (std::size_t c = 0; c < k_columns.size(); ++c) {
                if (!(set & (1u << c))) continue;
                if (next > 2) sql += ", ";
                sql += fmt::format("{} = ?{}", k_columns[c], next++);
            }
            sql += " WHERE id = ?1";
            slot.emplace(db_.prepare(sql));
        }
        return *slot;
    }

    core::Database& db_;
    std::array<std::optional<core::Statement>, 32> prepared_;
};

}  // namespace

double clamp_progress(double progress) {
    if (std::isnan(progress)) return 0.0;
    return std::clamp(progress, 0.0, 1.0);
}

std::vector<CatalogueBook> load_visible_books(core::Database& db) {
    std::vector<CatalogueBook> out;
    auto st = db.prepare(
        "SELECT id, path, size, mtime, title, progress, position, last_opened, finished, favorite\n"
        "             FROM books WHERE hidden = 0");
    while (st.step()) {
        CatalogueBook b;
        b.id = text_column(st, 0);
        b.path = text_column(st, 1);
        b.size = int_column(st, 2);
        b.mtime = int_column(st, 3);
        b.state = read_state(st, 5);
        b.state.title = text_column(st, 4);
        out.push_back(std::move(b));
    }
    return out;
}

MergeState build_local_books(std::span<const LocalBook> books, SyncedBooks last_synced, std::int64_t run_time) {
    MergeState out;
    out.fp_by_book.reserve(books.size());
    out.books_by_fp.reserve(books.size());
    for (const auto& b : books) {
        out.books_by_fp[b.fp].push_back(b.id);
        out.fp_by_book.insert_or_assign(b.id, b.fp);

        BookRec rec = b.state;
        rec.progress = clamp_progress(rec.progress);
        if (auto it = last_synced.find(b.fp); it != last_synced.end())
            rec.updated_at = same_book_state(rec, it->second) ? it->second.updated_at : run_time;
        else
            rec.updated_at = rec.last_opened.value_or(0);
        rec.updated_at = bounded_stamp(rec.updated_at, run_time);

        auto [slot, inserted] = out.merged_books.try_emplace(b.fp, std::move(rec));  // rec stays when not taken
        if (!inserted && slot->second.last_opened.value_or(0) < rec.last_opened.value_or(0)) slot->second = std::move(rec);
    }
    out.synced_books = std::move(last_synced);
    return out;
}

std::vector<BookmarkRow> read_bookmark_rows(core::Database& db) {
    std::vector<BookmarkRow> out;
    auto st = db.prepare("SELECT book_id, position, label, created_at FROM bookmarks");
    while (st.step()) {
        auto& r = out.emplace_back();
        r.book_id = text_column(st, 0);
        r.position = text_column(st, 1);
        r.label = text_column(st, 2);
        r.created_at = int_column(st, 3);
    }
    return out;
}

void build_local_marks(core::Database& db, MergeState& state, SyncedMarks last_synced, std::int64_t run_time) {
    build_local_marks(read_bookmark_rows(db), state, std::move(last_synced), run_time);
}

void build_local_marks(std::vector<BookmarkRow> bookmarks, MergeState& state, SyncedMarks last_synced,
                       std::int64_t run_time) {
    std::vector<std::pair<std::string, MarkRec>> rows;
    rows.reserve(bookmarks.size());
    std::unordered_set<const MarkRec*> still_there;
    still_there.reserve(last_synced.size());
    const std::string* last_book = nullptr;
    const std::string* last_fp = nullptr;
    for (auto& row : bookmarks) {
        const std::string& book_id = row.book_id;
        MarkRec m;
        m.position = std::move(row.position);
        m.label = std::move(row.label);
        m.created_at = row.created_at;
        // A book's bookmarks often come one after another.
        if (!last_book || *last_book != book_id) {
            const auto found = state.fp_by_book.find(book_id);
            last_book = found == state.fp_by_book.end() ? nullptr : &found->first;
            last_fp = found == state.fp_by_book.end() ? nullptr : &found->second;
            if (!last_book) continue;  // hidden, unreadable or no such book
        }
        m.fp = *last_fp;
        std::string key = mark_key(m.fp, m.position);
        if (auto held = last_synced.find(key); held == last_synced.end()) {
            m.updated_at = m.created_at;
        } else {
            m.updated_at = held->second.deleted ? run_time : held->second.updated_at;
            still_there.insert(&held->second);
        }
        m.updated_at = bounded_stamp(m.updated_at, run_time);
        rows.emplace_back(std::move(key), std::move(m));
    }

    // The rows come in no useful order; sorted (a later row after an earlier one with its key),
    // each goes in at the map's end without a search, and the map's entries lie in key order in
    // memory for the walks of the later steps. Most comparisons end on the keys' first bytes.
    std::vector<std::uint64_t> head(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) head[i] = leading_bytes(rows[i].first);
    std::vector<std::uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (head[a] != head[b]) return head[a] < head[b];
        return rows[a].first < rows[b].first;
    });
    for (const std::uint32_t i : order) {
        auto& [key, m] = rows[i];
        const std::size_t before = state.merged_marks.size();
        auto it = state.merged_marks.try_emplace(state.merged_marks.end(), std::move(key), std::move(m));
        if (state.merged_marks.size() == before) it->second = std::move(m);  // the later row wins
    }

    // A held mark no row gave is one deleted since (every row's key was looked up above).
    for (const auto& [key, held] : last_synced) {
        if (still_there.contains(&held) || !state.books_by_fp.contains(held.fp)) continue;
        MarkRec tomb = held;
        tomb.deleted = true;
        tomb.updated_at = bounded_stamp(held.deleted ? held.updated_at : run_time, run_time);
        state.merged_marks.emplace(key, std::move(tomb));
    }
    state.synced_marks = std::move(last_synced);
}

void merge_sync_file(MergeState& state, const SyncFile& file) {
    // Both sides are ordered by the same keys, so one walk along the held entries finds them all.
    auto held = state.merged_books.begin();
    for (const auto& [fp, rec] : file.books) {
        while (held != state.merged_books.end() && held->first < fp) ++held;
        if (held == state.merged_books.end()) break;
        if (held->first != fp || held->second.updated_at >= rec.updated_at) continue;
        held->second = rec;
        held->second.progress = clamp_progress(rec.progress);
    }
    auto at = state.merged_marks.begin();
    // Marks of one book stand together in a file, so the last answer usually holds.
    const std::string* last_fp = nullptr;
    bool last_present = false;
    for (const auto& [key, m] : file.marks) {
        if (!last_fp || *last_fp != m.fp) {
            last_fp = &m.fp;
            last_present = state.books_by_fp.contains(m.fp);
        }
        if (!last_present) continue;
        while (at != state.merged_marks.end() && at->first < key) ++at;
        if (at == state.merged_marks.end() || at->first != key)
            at = state.merged_marks.emplace_hint(at, key, m);
        else if (at->second.updated_at < m.updated_at)
            at->second = m;
    }
}

std::int64_t apply_books_and_marks(core::Database& db, std::span<const LocalBook> books, const MergeState& state) {
    std::int64_t applied = 0;

    // Whether a book row is still there and visible, asked only for the books something is
    // applied to: a routine run applies next to nothing.
    auto reread = db.prepare("SELECT progress, position, last_opened, finished, favorite FROM books WHERE id = ?1 AND hidden = 0");
    std::unordered_map<std::string_view, bool> present_book;
    auto visible = [&](const std::string& id) {
        auto [it, fresh] = present_book.try_emplace(id, false);
        if (fresh) {
            reread.reset();
            reread.bind(1, id);
            it->second = reread.step();
            reread.reset();
        }
        return it->second;
    };
    {
        BookUpdates update(db);
        for (const auto& b : books) {
            const auto merged = state.merged_books.find(b.fp);
            if (merged == state.merged_books.end()) continue;
            const BookRec& m = merged->second;
            if (same_book_state(m, b.state)) continue;
            reread.reset();
            reread.bind(1, b.id);
            const bool found = reread.step();
            // Progress saved by the reader since the run read the row stays; the next run
            // stamps it as a local change.
            const bool unchanged = found && row_unchanged(read_state(reread, 0), b.state);
            reread.reset();
            present_book.insert_or_assign(b.id, found);
            if (!unchanged) continue;
            update.run(b.id, b.state, m);
            ++applied;
        }
    }

    // Which (book, position) pairs hold a bookmark, kept up to date as rows come and go. The
    // texts of the rows read stay in one buffer, the views of added ones point into `state`.
    std::string texts;
    std::vector<std::pair<std::size_t, std::size_t>> bounds;  // book id end, position end
    {
        auto st = db.prepare("SELECT book_id, position FROM bookmarks");
        while (st.step()) {
            if (st.column_type(0) != core::ColumnType::Text || st.column_type(1) != core::ColumnType::Text) continue;
            texts.append(column_view(st, 0));
            const std::size_t id_end = texts.size();
            texts.append(column_view(st, 1));
            bounds.emplace_back(id_end, texts.size());
        }
    }
    std::unordered_set<Pair, PairHash> present;
    present.reserve(bounds.size());
    {
        std::size_t from = 0;
        const std::string_view all = texts;
        for (const auto& [id_end, end] : bounds) {
            present.emplace(all.substr(from, id_end - from), all.substr(id_end, end - id_end));
            from = end;
        }
    }
    auto remove = db.prepare("DELETE FROM bookmarks WHERE book_id = ?1 AND position = ?2");
    auto insert = db.prepare("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, ?3, ?4)");
    // Marks of one book stand together in key order, so the last answer usually holds.
    const std::string* last_fp = nullptr;
    const std::vector<std::string>* ids = nullptr;
    for (const auto& [key, m] : state.merged_marks) {
        if (!last_fp || *last_fp != m.fp) {
            last_fp = &m.fp;
            const auto found = state.books_by_fp.find(m.fp);
            ids = found == state.books_by_fp.end() ? nullptr : &found->second;
        }
        if (!ids) continue;
        for (const auto& id : *ids) {
            const Pair place{id, m.position};
            const bool exists = present.contains(place);
            if (exists != m.deleted) continue;
            if (!visible(id)) continue;  // removed or hidden since the run read it
            if (exists) {
                remove.reset();
                remove.bind_all(id, m.position).run();
                present.erase(place);
            } else {
                insert.reset();
                insert.bind_all(id, m.position, m.label, m.created_at).run();
                present.insert(place);
            }
            ++applied;
        }
    }
    return applied;
}

void store_merged_state(core::Database& db, const MergeState& state) {
    if (state.synced_books && state.synced_marks)
        store_last_synced(db, state.merged_books, state.merged_marks, *state.synced_books, *state.synced_marks);
    else
        store_last_synced(db, state.merged_books, state.merged_marks);
}

}  // namespace orvel::connect::sync
