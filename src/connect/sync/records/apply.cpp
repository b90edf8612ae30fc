// Applying the merged generic records to this device's library. Every value that comes from
// another device's file is read defensively: a member of the wrong type takes its default, a
// key that does not parse skips its record, and flag and rating values are kept in range.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "connect/sync/records/records.h"

namespace orvel::connect::sync {

namespace {

using nlohmann::json;

// An empty key gives one empty part and a trailing bar gives a last empty part, so callers can
// check the exact number of parts. The parts are views into the key and are valid only as long as
// its text is.
std::vector<std::string_view> split_key(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = key.find('|', from);
        if (bar == std::string_view::npos) {
            parts.push_back(key.substr(from));
            return parts;
        }
        parts.push_back(key.substr(from, bar - from));
        from = bar + 1;
    }
}

// Null stands for both a missing member and data that is not an object, so the readers below need
// only one test. The pointer goes into data and must not outlive it.
const json* member(const json& data, std::string_view name) {
    if (!data.is_object()) return nullptr;
    const auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

// A JSON null or a number counts as wrong type here and gives the fallback; it is not converted to
// text.
std::string text_or(const json& data, std::string_view name, std::string_view fallback) {
    const json* v = member(data, name);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// Unlike text_or, this lets the caller tell a missing text from an empty one.
std::optional<std::string> opt_text(const json& data, std::string_view name) {
    const json* v = member(data, name);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// The JSON library keeps signed and unsigned integers apart, and its integer test is true for
// both, so the two are separated here. An unsigned value above the int64 maximum takes the
// fallback instead of wrapping to a negative number. A floating-point 3.0 also takes the fallback.
std::int64_t integer_or(const json& data, std::string_view name, std::int64_t fallback) {
    const json* v = member(data, name);
    if (!v) return fallback;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    return fallback;
}

// Integers are accepted as well, so an interval written as 3 is read as 3.0.
double number_or(const json& data, std::string_view name, double fallback) {
    const json* v = member(data, name);
    return v && v->is_number() ? v->get<double>() : fallback;
}

// One shared empty list, so that books_of can return a reference on every path without pointing to
// a temporary.
const std::vector<std::string>& no_books() {
    static const std::vector<std::string> none;
    return none;
}

// With no fingerprint, or one that no book here has, the list is empty. The loops over it then do
// nothing, and the record changes no book's rows. The reference goes into the map or to the shared
// empty list, not to fp, so a temporary fp is fine.
const std::vector<std::string>& books_of(const BooksByFp& books_by_fp, const std::optional<std::string>& fp) {
    if (!fp) return no_books();
    const auto it = books_by_fp.find(*fp);
    return it == books_by_fp.end() ? no_books() : it->second;
}

// Writes one record at a time to the library tables. Each handler takes the identity of its row
// from the key or the fingerprint and the values from the JSON data, and answers a count that
// apply_record_plan adds up. A key of the wrong shape answers 0 and writes nothing. Both
// references must outlive the object.
struct Applier {
    core::Database& db;
    const BooksByFp& books_by_fp;

    // Statements prepared once per apply and reset for each use: tens of thousands of records
    // run the same few texts.
    std::unordered_map<std::string_view, core::Statement> statements;
    // annot_vocab has no index on its words: its rows by (created_at, word), read once.
    std::optional<std::unordered_map<std::string, std::vector<std::int64_t>>> vocab_rows;

    // The map's keys are views, so the SQL text must live as long as this object; the handlers
    // pass string literals. Rehashing does not move the elements of an unordered_map, so a pointer
    // returned earlier stays valid when another text is prepared. Asking for the same text again
    // resets that one statement, so the results of its earlier use must have been read by then.
    core::Statement* stmt(std::string_view sql) {
        auto it = statements.find(sql);
        if (it == statements.end()) return &statements.emplace(sql, db.prepare(sql)).first->second;
        it->second.reset();
        return &it->second;
    }

    // Reports on the latest insert, update or delete only, so it has to be read before the next
    // such statement runs.
    std::uint64_t changes() const { return static_cast<std::uint64_t>(db.changes()); }

    // The number comes first because it can hold no bar: the text up to the first bar is always
    // the time, even when the word has bars of its own. Time 1700 and word "a|b" give "1700|a|b".
    static std::string vocab_key(std::int64_t created_at, std::string_view word) {
        std::string k = std::to_string(created_at);
        k.push_back('|');
        k.append(word);
        return k;
    }

    // Null when a stored row is not plain text and integer, so that the statements' own
    // comparison decides for such a table.
    std::unordered_map<std::string, std::vector<std::int64_t>>* vocab_index() {
        // The map is created before the query runs, so even an empty or unusable table is read
        // only once.
        if (!vocab_rows) {
            vocab_rows.emplace();
            auto st = db.prepare("SELECT id, word, created_at FROM annot_vocab");
            while (st.step()) {
                if (st.column_type(0) != core::ColumnType::Integer || st.column_type(1) != core::ColumnType::Text ||
                    st.column_type(2) != core::ColumnType::Integer) {
                    // Rows read so far are dropped too, since a partial index would make existing
                    // words look absent and lead to second copies. The flag makes all later calls
                    // answer null without reading the table again.
                    vocab_rows->clear();
                    vocab_usable = false;
                    break;
                }
                (*vocab_rows)[vocab_key(st.int64(2), st.text(1))].push_back(st.int64(0));
            }
        }
        return vocab_usable ? &*vocab_rows : nullptr;
    }
    // Turns false at the first row of another type and stays so for the life of this object.
    bool vocab_usable = true;

    // When several collections share a creation time, the lowest id is chosen, so collection and
    // membership settle on the same row.
    std::optional<std::int64_t> collection_by_created_at(std::int64_t created_at) {
        auto st = stmt("SELECT id FROM collections WHERE created_at = ?1 ORDER BY id LIMIT 1");
        st->bind(1, created_at);
        if (!st->step()) return std::nullopt;
        return st->int64(0);
    }

    // Updates or inserts one collection, found by the creation time in its key, such as
    // "col|1700". Tombstones do not come through here: plan_sync_records puts them in
    // collection_deletes. The answer is 1 even when the update leaves the row as it was.
    std::uint64_t collection(std::string_view key, const Rec& r) {
        const auto parts = split_key(key);
        if (parts.size() != 2) return 0;
        const auto created_at = parse_key_integer(parts[1]);
        if (!created_at) return 0;
        const std::string name = text_or(r.data, "name", "");
        const std::int64_t sort = integer_or(r.data, "sort", 0);
        const std::optional<std::string> smart = opt_text(r.data, "smart");
        // Any value but 0 keeps a collection private, as the flag is read everywhere else. Another
        // device may make a collection private but never public: what is private here stays so.
        const std::int64_t secret = integer_or(r.data, "secret", 0) != 0 ? 1 : 0;
        if (const auto id = collection_by_created_at(*created_at)) {
            auto st = stmt(
                "UPDATE collections SET name = ?2, sort = ?3, smart = ?4, "
                "secret = CASE WHEN secret != 0 THEN 1 ELSE ?5 END WHERE id = ?1");
            st->bind_all(*id, name, sort, smart, secret).run();
        } else {
            // The creation time comes from the key, not from the data, so that memberships applied
            // later, and the next run, find this row by it.
            auto st = stmt(
                "INSERT INTO collections (name, sort, smart, secret, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
            st->bind_all(name, sort, smart, secret, *created_at).run();
        }
        return 1;
    }

    // The key must have exactly seven parts. In "hl|x|k|3|10|25|1700" the kind is "k", the chapter
    // 3, the start 10, the end 25 and the creation time 1700. The second part is not read, as the
    // books come from the record's fingerprint. Every local copy of the content gets the change.
    std::uint64_t highlight(std::string_view key, const Rec& r) {
        const auto parts = split_key(key);
        if (parts.size() != 7) return 0;
        const std::string kind(parts[2]);
        const auto chapter = parse_key_integer(parts[3]), start = parse_key_integer(parts[4]),
                   end = parse_key_integer(parts[5]), created_at = parse_key_integer(parts[6]);
        if (!chapter || !start || !end || !created_at) return 0;
        std::uint64_t count = 0;
        // A tombstone needs only the key's values, so its data is not read. Copies without the
        // highlight add 0 to the count.
        if (r.deleted) {
            for (const auto& book : books_of(books_by_fp, r.fp)) {
                auto st = stmt(
                    "DELETE FROM annot_highlights WHERE book_id = ?1 AND kind = ?2 AND chapter = ?3 AND start = ?4 "
                    "AND \"end\" = ?5 AND created_at = ?6");
                st->bind_all(book, kind, *chapter, *start, *end, *created_at).run();
                count += changes();
            }
            return count;
        }
        const std::string text = text_or(r.data, "text", ""), color = text_or(r.data, "color", "yellow"),
                          note = text_or(r.data, "note", "");
        for (const auto& book : books_of(books_by_fp, r.fp)) {
            auto up = stmt(
                "UPDATE annot_highlights SET text = ?7, color = ?8, note = ?9, updated_at = ?10 "
                "WHERE book_id = ?1 AND kind = ?2 AND chapter = ?3 AND start = ?4 AND \"end\" = ?5 AND created_at = ?6");
            up->bind_all(book, kind, *chapter, *start, *end, *created_at, text, color, note, r.updated_at).run();
            // SQLite counts the rows an update matched, even when their values stay the same, so 0
            // means that this copy does not have the highlight yet. The test must directly follow
            // the update.
            if (changes() == 0) {
                auto ins = stmt(
                    "INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, note, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
                ins->bind_all(book, kind, *chapter, *start, *end, text, color, note, *created_at, r.updated_at).run();
            }
            ++count;
        }
        return count;
    }

    // Splits the key at its last bar, so a word may contain bars. In "voc|a|b|1700" the last bar
    // is at 7, the word is the 3 characters from 4, "a|b", and the time is 1700. Rows are then
    // found through the index or, when that is null, by comparing word and time in SQL.
    std::uint64_t vocab(std::string_view key, const Rec& r) {
        const std::size_t bar = key.rfind('|');
        // In a key such as "voc|1700" the last bar is the one at 3, which leaves no room for a
        // word. An empty word, as in "voc||1700", passes.
        if (bar == std::string_view::npos || bar < 4) return 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If position 4 holds one, the word
        // would begin in the middle of a character, so the record is skipped.
        if (key.size() > 4 && (static_cast<unsigned char>(key[4]) & 0xC0) == 0x80) return 0;
        const auto created_at = parse_key_integer(key.substr(bar + 1));
        if (!created_at) return 0;
        const std::string word(key.substr(4, bar - 4));
        auto* index = vocab_index();
        std::vector<std::int64_t>* ids = nullptr;
        if (index) {
            const auto it = index->find(vocab_key(*created_at, word));
            // An emptied list counts as no rows, which is how a word deleted earlier in this apply
            // is seen.
            if (it != index->end() && !it->second.empty()) ids = &it->second;
        }
        if (r.deleted) {
            if (!index) {
                auto st = stmt("DELETE FROM annot_vocab WHERE word = ?1 AND created_at = ?2");
                st->bind_all(word, *created_at).run();
                return changes();
            }
            if (!ids) return 0;
            std::uint64_t count = 0;
            for (const std::int64_t id : *ids) {
                auto st = stmt("DELETE FROM annot_vocab WHERE id = ?1");
                st->bind(1, id).run();
                count += changes();
            }
            // Keeps the index in step with the table. Two different keys can mean the same row,
            // since "1700" and "+1700" parse to the same time, and a later one must not work with
            // ids that are gone.
            ids->clear();
            return count;
        }
        std::optional<std::string> book_id;
        // A vocabulary row names a single book, so the first local copy stands for the content.
        // Without a local copy book_id stays empty: COALESCE then keeps the book an existing row
        // has, and a new row gets none.
        if (const auto fp = opt_text(r.data, "bookFp")) {
            const auto& books = books_of(books_by_fp, fp);
            if (!books.empty()) book_id = books.front();
        }
        const std::string sentence = text_or(r.data, "sentence", ""), definition = text_or(r.data, "definition", "");
        // A missing or unreadable due time falls back to the creation time.
        const std::int64_t due_at = integer_or(r.data, "dueAt", *created_at);
        const double interval = number_or(r.data, "intervalDays", 0.0), ease = number_or(r.data, "ease", 2.5);
        const std::int64_t reps = integer_or(r.data, "reps", 0);
        std::uint64_t updated = 0;
        if (!index) {
            auto up = stmt(
                "UPDATE annot_vocab SET sentence = ?3, definition = ?4, due_at = ?5, interval_days = ?6, ease = ?7, "
                "reps = ?8, book_id = COALESCE(?9, book_id) WHERE word = ?1 AND created_at = ?2");
            up->bind_all(word, *created_at, sentence, definition, due_at, interval, ease, reps, book_id).run();
            updated = changes();
        } else if (ids) {
            for (const std::int64_t id : *ids) {
                auto up = stmt(
                    "UPDATE annot_vocab SET sentence = ?2, definition = ?3, due_at = ?4, interval_days = ?5, ease = ?6, "
                    "reps = ?7, book_id = COALESCE(?8, book_id) WHERE id = ?1");
                up->bind_all(id, sentence, definition, due_at, interval, ease, reps, book_id).run();
                updated += changes();
            }
        }
        // Reached with no rows under this word and time, or when the updates matched nothing. With
        // an index the new row's id is added to it, so that another record for the same word and
        // time updates this row and does not insert a second one.
        if (updated == 0) {
            auto ins = stmt(
                "INSERT INTO annot_vocab (word, sentence, definition, book_id, created_at, due_at, interval_days, ease, "
                "reps) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            ins->bind_all(word, sentence, definition, book_id, *created_at, due_at, interval, ease, reps).run();
            if (index) (*index)[vocab_key(*created_at, word)].push_back(db.last_insert_rowid());
        }
        return 1;
    }

    // The tag is everything after the second bar, so it may contain bars: "tag|x|a|b" gives "a|b".
    // The part between the first two bars is not read; the books come from the record's
    // fingerprint. An insert that is ignored adds 0 to the count.
    std::uint64_t tag(std::string_view key, const Rec& r) {
        const std::size_t first = key.find('|');
        const std::size_t second = first == std::string_view::npos ? first : key.find('|', first + 1);
        if (second == std::string_view::npos) return 0;
        const std::string tag_text(key.substr(second + 1));
        std::uint64_t count = 0;
        for (const auto& book : books_of(books_by_fp, r.fp)) {
            auto st = r.deleted ? stmt("DELETE FROM book_tags WHERE book_id = ?1 AND tag = ?2")
                                : stmt("INSERT OR IGNORE INTO book_tags (book_id, tag) VALUES (?1, ?2)");
            st->bind_all(book, tag_text).run();
            count += changes();
        }
        return count;
    }

    // A tombstone sets the rating to 0. Otherwise 9 becomes 5 and -2 becomes 0, while 4.5 is not
    // an integer and is read as 0. Rows that already hold the value are left out by the WHERE
    // clause, so they are neither written nor counted.
    std::uint64_t rating(const Rec& r) {
        const std::int64_t value = r.deleted ? 0 : std::clamp<std::int64_t>(integer_or(r.data, "rating", 0), 0, 5);
        std::uint64_t count = 0;
        for (const auto& book : books_of(books_by_fp, r.fp)) {
            auto st = stmt("UPDATE books SET rating = ?2 WHERE id = ?1 AND rating != ?2");
            st->bind_all(book, value).run();
            count += changes();
        }
        return count;
    }

    // Links the local copies of a content to the collection whose creation time is the key's
    // second part, or removes the links. It answers 0 when the collection is not here, so
    // collections must be applied before memberships and deleted after them.
    std::uint64_t membership(std::string_view key, const Rec& r) {
        const auto parts = split_key(key);
        if (parts.size() != 3) return 0;
        const auto created_at = parse_key_integer(parts[1]);
        if (!created_at) return 0;
        const auto& books = books_of(books_by_fp, r.fp);
        if (books.empty()) return 0;
        const auto collection = collection_by_created_at(*created_at);
        if (!collection) return 0;
        // Without a readable added time the record's own change time is used. An existing link
        // whose insert is ignored keeps the time it has.
        const std::int64_t added_at = integer_or(r.data, "addedAt", r.updated_at);
        std::uint64_t count = 0;
        for (const auto& book : books) {
            if (r.deleted) {
                auto st = stmt("DELETE FROM collection_books WHERE collection_id = ?1 AND book_id = ?2");
                st->bind_all(*collection, book).run();
            } else {
                auto st = stmt(
                    "INSERT OR IGNORE INTO collection_books (collection_id, book_id, added_at) VALUES (?1, ?2, ?3)");
                st->bind_all(*collection, book, added_at).run();
            }
            count += changes();
        }
        return count;
    }
};

}  // namespace

// Accepts an optional sign followed by ASCII digits and nothing else: "+5" gives 5 and "-5" gives
// -5, while "", "-", "+-5" and " 5" give nothing. Leading zeros are allowed, so different texts
// can give the same number.
std::optional<std::int64_t> parse_key_integer(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a minus sign but not a plus sign.
    const std::string_view text = s.front() == '+' ? digits : s;
    std::int64_t v = 0;
    // A number outside the int64 range, such as 9223372036854775808, is reported as an error here
    // and gives nothing; it is not cut to fit.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// Makes the same choice as the Applier's lookup, the lowest id on a tie. The two queries must stay
// alike, or callers would work on different rows.
std::optional<std::int64_t> find_collection_by_created_at(core::Database& db, std::int64_t created_at) {
    auto st = db.prepare_cached("SELECT id FROM collections WHERE created_at = ?1 ORDER BY id LIMIT 1");
    st->bind(1, created_at);
    if (!st->step()) return std::nullopt;
    return st->int64(0);
}

std::uint64_t apply_sync_records(core::Database& db, const RecordMap& merged_records,
                                 const RecordHashes& local_hashes, const BooksByFp& books_by_fp) {
    return apply_sync_records(db, merged_records, local_hashes, books_by_fp, ApplyHints{});
}

// The plan points into merged_records and into the stored records of the hints, so both must stay
// unchanged until it has been applied. Here it lives just for this one call.
std::uint64_t apply_sync_records(core::Database& db, const RecordMap& merged_records,
                                 const RecordHashes& local_hashes, const BooksByFp& books_by_fp,
                                 const ApplyHints& hints) {
    return apply_record_plan(db, plan_sync_records(merged_records, local_hashes, hints), books_by_fp);
}

// Works out what to write without touching the database. First each record gets its hash, then
// records that differ from the local ones are sorted by kind, and last the rows of
// connect_sync_recs are chosen. Without from_peers all live records are hashed; without stored the
// whole table is rewritten.
RecordPlan plan_sync_records(const RecordMap& merged_records, const RecordHashes& local_hashes,
                             const ApplyHints& hints) {
    RecordPlan plan;

    // Each live record's hash, once: this device's own are known, only the others' are made.
    struct Entry {
        const RecordMap::value_type* record;
        const std::string* own_hash;  // null when there is no local record under the key
        // Filled in by the second pass. A tombstone's points to an empty string in made.
        const std::string* hash;      // null for a tombstone
    };
    std::vector<Entry> entries;
    entries.reserve(merged_records.size());
    std::vector<std::string> made;  // the hashes that were made, in order
    for (const auto& entry : merged_records) {
        const auto& [key, r] = entry;
        const auto own = local_hashes.find(key);
        const std::string* own_hash = own == local_hashes.end() ? nullptr : &own->second;
        // A live record that is known here and not listed in from_peers keeps the local hash,
        // which saves hashing its data again. The others get an entry in made, tombstones an empty
        // one.
        if (r.deleted || !own_hash || !hints.from_peers || hints.from_peers->contains(key))
            made.push_back(r.deleted ? std::string() : record_hash(r.data));
        entries.push_back({&entry, own_hash, nullptr});
    }
    {
        // Pointers into made are taken only now, because it may have moved its strings while it
        // grew. The condition must match the one in the first loop exactly, as m relies on the
        // same order. With a local record, a peer's record and a tombstone, made holds two
        // strings: the second record takes index 0 and the third index 1.
        std::size_t m = 0;
        for (auto& e : entries) {
            const Rec& r = e.record->second;
            if (r.deleted || !e.own_hash || !hints.from_peers || hints.from_peers->contains(e.record->first))
                e.hash = &made[m++];
            else
                e.hash = e.own_hash;
        }
    }

    // What differs from this device's own records, by kind in the order they depend on
    // each other (a membership needs its collection).
    constexpr auto k_order = kRecordKinds;
    std::array<std::vector<const RecordMap::value_type*>, k_order.size()> by_kind;
    for (const auto& e : entries) {
        const auto& [key, r] = *e.record;
        const auto kind = std::ranges::find(k_order, std::string_view(r.kind));
        // A record of an unknown kind is not applied to the library, but it still gets its row in
        // connect_sync_recs below.
        if (kind == k_order.end()) continue;
        if (r.deleted) {
            // Nothing to delete, as this device has no record under the key.
            if (!e.own_hash) continue;
            if (*kind == "col") {
                // Collections go last, after the memberships that name them.
                if (key.starts_with("col|"))
                    if (const auto created_at = parse_key_integer(std::string_view(key).substr(4)))
                        plan.collection_deletes.push_back(*created_at);
                // Taken even when the key does not parse, so such a tombstone deletes no
                // collection.
                continue;
            }
        } else if (e.own_hash && *e.own_hash == *e.hash) {
            // The hash covers only the data. A record that differs just in its change time is not
            // applied again, though its stored row is updated.
            continue;
        }
        by_kind[static_cast<std::size_t>(kind - k_order.begin())].push_back(e.record);
    }
    // Joining the lists in the order of k_order puts all records of one kind before the next;
    // within a kind the order of merged_records is kept.
    for (auto& list : by_kind) plan.changes.insert(plan.changes.end(), list.begin(), list.end());

    if (hints.stored) {
        // The same content as a rewrite, writing only the rows that differ.
        plan.rewrite = false;
        std::size_t held_met = 0;
        for (const auto& e : entries) {
            const auto& [key, r] = *e.record;
            if (const auto held = hints.stored->find(key); held != hints.stored->end()) {
                ++held_met;
                const StoredRec& s = held->second;
                if (s.kind == r.kind && s.fp == r.fp && s.h == *e.hash && s.deleted == r.deleted &&
                    s.updated_at == r.updated_at)
                    continue;
            }
            plan.rows.emplace_back(e.record, *e.hash);
        }
        // Merged keys are unique, so each one met accounts for a different stored key. If 5 are
        // stored and 5 were met, none is stale and the scan is skipped; if 4 were met, it finds
        // the one left over.
        if (held_met < hints.stored->size())
            for (const auto& [key, held] : *hints.stored)
                if (!merged_records.contains(key)) plan.stale_keys.push_back(&key);
        return plan;
    }
    plan.rewrite = true;
    for (const auto& e : entries) plan.rows.emplace_back(e.record, *e.hash);
    return plan;
}

// Carries out a plan in a fixed order: library changes, collection deletes, then the rows of
// connect_sync_recs. The answer covers the library changes only, not the writes to
// connect_sync_recs.
std::uint64_t apply_record_plan(core::Database& db, const RecordPlan& plan, const BooksByFp& books_by_fp) {
    ensure_sync_recs_table(db);
    // Made anew for each call, so its vocabulary index is read from the table as it is now and not
    // kept from an earlier run.
    Applier apply{db, books_by_fp};
    std::uint64_t count = 0;
    for (const auto* entry : plan.changes) {
        const auto& [key, r] = *entry;
        if (r.kind == "col") count += apply.collection(key, r);
        else if (r.kind == "hl") count += apply.highlight(key, r);
        else if (r.kind == "voc") count += apply.vocab(key, r);
        else if (r.kind == "tag") count += apply.tag(key, r);
        else if (r.kind == "rt") count += apply.rating(r);
        else count += apply.membership(key, r);
    }
    // The membership tombstones have been handled by now. Had the collection gone first, they
    // would not have found it by its creation time and its links would have been left to them in
    // vain.
    for (const std::int64_t created_at : plan.collection_deletes) {
        auto st = db.prepare_cached("DELETE FROM collections WHERE created_at = ?1");
        st->bind(1, created_at).run();
        count += static_cast<std::uint64_t>(db.changes());
    }

    // Once the table is empty a plain INSERT is enough. A plan without rewrite may carry a new
    // version of a row that is still there, which is why it uses INSERT OR REPLACE below.
    if (plan.rewrite) db.exec("DELETE FROM connect_sync_recs");
    if (!plan.stale_keys.empty()) {
        auto del = db.prepare("DELETE FROM connect_sync_recs WHERE k = ?1");
        for (const std::string* key : plan.stale_keys) {
            del.bind(1, *key).run();
            // SQLite does not accept new bindings on a statement that has run until it is reset.
            del.reset();
        }
    }
    if (!plan.rows.empty()) {
        auto put = db.prepare(plan.rewrite
                                  ? "INSERT INTO connect_sync_recs (k, kind, fp, h, deleted, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                                  : "INSERT OR REPLACE INTO connect_sync_recs (k, kind, fp, h, deleted, updated_at) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        // Tombstones are stored as well, with an empty hash.
        for (const auto& [entry, h] : plan.rows) {
            const auto& [key, r] = *entry;
            put.bind_all(key, r.kind, r.fp, h, r.deleted, r.updated_at);
            put.run();
            put.reset();
        }
    }
    return count;
}

}  // namespace orvel::connect::sync
