#include "connect/sync/merge.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// Whether the row still holds exactly what the run read from it.
bool row_unchanged(const BookRec& now, const BookRec& read) {
    return now.progress == read.progress && now.position == read.position && now.last_opened == read.last_opened &&
           now.finished == read.finished && now.favorite == read.favorite;
}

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

MergeState build_local_books(std::span<const LocalBook> books, const SyncedBooks& last_synced, std::int64_t run_time) {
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

        auto [slot, inserted] = out.merged_books.try_emplace(b.fp, rec);
        if (!inserted && slot->second.last_opened.value_or(0) < rec.last_opened.value_or(0)) slot->second = std::move(rec);
    }
    return out;
}

void build_local_marks(core::Database& db, MergeState& state, const SyncedMarks& last_synced, std::int64_t run_time) {
    auto st = db.prepare("SELECT book_id, position, label, created_at FROM bookmarks");
    while (st.step()) {
        std::string book_id = text_column(st, 0);
        MarkRec m;
        m.position = text_column(st, 1);
        m.label = text_column(st, 2);
        m.created_at = int_column(st, 3);
        const auto fp = state.fp_by_book.find(book_id);
        if (fp == state.fp_by_book.end()) continue;  // hidden, unreadable or no such book
        m.fp = fp->second;
        std::string key = mark_key(m.fp, m.position);
        if (auto held = last_synced.find(key); held == last_synced.end())
            m.updated_at = m.created_at;
        else
            m.updated_at = held->second.deleted ? run_time : held->second.updated_at;
        state.merged_marks.insert_or_assign(std::move(key), std::move(m));
    }

    for (const auto& [key, held] : last_synced) {
        if (state.merged_marks.contains(key) || !state.books_by_fp.contains(held.fp)) continue;
        MarkRec tomb = held;
        tomb.deleted = true;
        tomb.updated_at = held.deleted ? held.updated_at : run_time;
        state.merged_marks.emplace(key, std::move(tomb));
    }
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
    for (const auto& [key, m] : file.marks) {
        if (!state.books_by_fp.contains(m.fp)) continue;
        while (at != state.merged_marks.end() && at->first < key) ++at;
        if (at == state.merged_marks.end() || at->first != key)
            at = state.merged_marks.emplace_hint(at, key, m);
        else if (at->second.updated_at < m.updated_at)
            at->second = m;
    }
}

std::int64_t apply_books_and_marks(core::Database& db, std::span<const LocalBook> books, const MergeState& state) {
    std::int64_t applied = 0;

    // The rows as they are now, inside the transaction, in one pass rather than one query each.
    std::unordered_map<std::string, BookRec> now;
    {
        auto st = db.prepare("SELECT id, progress, position, last_opened, finished, favorite FROM books WHERE hidden = 0");
        while (st.step()) now.insert_or_assign(text_column(st, 0), read_state(st, 1));
    }
    std::unordered_set<std::string_view> gone;
    {
        auto update = db.prepare(
            "UPDATE books SET progress = ?1, position = ?2, last_opened = ?3, finished = ?4, favorite = ?5 WHERE id = ?6");
        for (const auto& b : books) {
            const auto merged = state.merged_books.find(b.fp);
            if (merged == state.merged_books.end()) continue;
            const auto row = now.find(b.id);
            if (row == now.end()) {
                gone.insert(b.id);
                continue;
            }
            // Progress saved by the reader since the run read the row stays; the next run
            // stamps it as a local change.
            if (!row_unchanged(row->second, b.state)) continue;
            const BookRec& m = merged->second;
            if (same_book_state(m, b.state)) continue;
            update.reset();
            update.bind_all(clamp_progress(m.progress), m.position, m.last_opened, m.finished, m.favorite, b.id).run();
            ++applied;
        }
    }

    // Which (book, position) pairs hold a bookmark, kept up to date as rows come and go.
    std::unordered_map<std::string, std::unordered_set<std::string>> present;
    {
        auto st = db.prepare("SELECT book_id, position FROM bookmarks");
        while (st.step()) {
            if (st.column_type(0) != core::ColumnType::Text || st.column_type(1) != core::ColumnType::Text) continue;
            present[st.text(0)].insert(st.text(1));
        }
    }
    auto remove = db.prepare("DELETE FROM bookmarks WHERE book_id = ?1 AND position = ?2");
    auto insert = db.prepare("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& [key, m] : state.merged_marks) {
        const auto ids = state.books_by_fp.find(m.fp);
        if (ids == state.books_by_fp.end()) continue;
        for (const auto& id : ids->second) {
            if (gone.contains(id)) continue;
            auto& positions = present[id];
            const bool exists = positions.contains(m.position);
            if (exists && m.deleted) {
                remove.reset();
                remove.bind_all(id, m.position).run();
                positions.erase(m.position);
                ++applied;
            } else if (!exists && !m.deleted) {
                insert.reset();
                insert.bind_all(id, m.position, m.label, m.created_at).run();
                positions.insert(m.position);
                ++applied;
            }
        }
    }
    return applied;
}

void store_merged_state(core::Database& db, const MergeState& state) {
    store_last_synced(db, state.merged_books, state.merged_marks);
}

}  // namespace orvel::connect::sync
