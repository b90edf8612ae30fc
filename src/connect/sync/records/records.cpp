/*
 * Reads the library's rows, turns them into keyed JSON records and gives each a hash and a change
 * time. The reading half needs the database and fills a RecordRows; the building and stamping half
 * works on that alone, so a caller can let go of the database in between. Stamping compares the
 * fresh hashes with the rows kept in connect_sync_recs: an equal hash keeps the old time, a
 * different one gets a new time, and a kept row that no fresh record matches can become a
 * tombstone. All of this rests on the compact JSON text, because the hashes are taken over it.
 */
#include "connect/sync/records/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "connect/sync/state_store.h"
#include "core/book.h"
#include "util/blake3.h"
#include "util/unicode.h"

namespace orvel::connect::sync {

namespace {

using nlohmann::json;
using core::int_column;
using core::real_column;

// IF NOT EXISTS leaves an existing table as it is, so a column added here would not reach a
// database that already has the table.
constexpr std::string_view k_create_recs =
    "CREATE TABLE IF NOT EXISTS connect_sync_recs (\n"
    "    k TEXT PRIMARY KEY,\n"
    "    kind TEXT NOT NULL,\n"
    "    fp TEXT,\n"
    "    h TEXT NOT NULL,\n"
    "    deleted INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at INTEGER NOT NULL\n"
    ")";

// The compact text of a JSON value as the sync file writes it (compact_json_text below).
void append_text(std::string& out, std::string_view s) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Well-formed sequences are copied byte for byte, and a malformed one becomes U+FFFD, so
        // the output stays valid UTF-8. A genuine U+FFFD in the text takes the same branch and
        // yields the same three bytes.
        if (c >= 0x80) {
            std::size_t next = i;
            if (util::decode_utf8(s, next) == util::k_replacement_char) out.append("\xEF\xBF\xBD");
            else out.append(s.substr(i, next - i));
            i = next;
            continue;
        }
        // The index moves on before the switch, because the cases below continue the outer loop
        // directly and would otherwise meet the same byte again.
        ++i;
        switch (c) {
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\b': out.append("\\b"); continue;
            case '\t': out.append("\\t"); continue;
            case '\n': out.append("\\n"); continue;
            case '\f': out.append("\\f"); continue;
            case '\r': out.append("\\r"); continue;
            default: break;
        }
        if (c < 0x20) {
            out.append("\\u00");
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

template <class Int>
void append_integer(std::string& out, Int v) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the
    // conversion cannot run out of room and its error code is not looked at.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Recurses through the value without adding any whitespace. Objects are sorted maps in this JSON
// type, so the text, and with it the hash, does not depend on the order in which members were
// added.
void append_value(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, item] : v.get_ref<const json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_text(out, k);
                out.push_back(':');
                append_value(out, item);
            }
            out.push_back('}');
            break;
        }
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.get_ref<const json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, item);
            }
            out.push_back(']');
            break;
        }
        case json::value_t::string: append_text(out, v.get_ref<const std::string&>()); break;
        case json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
        case json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
        // Unsigned values have their own case because one above INT64_MAX would change its value
        // if read as signed. A small number such as 5 gives the same text from either case.
        case json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
        case json::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) {
                out.append("null");
                break;
            }
            char buf[40];
            const auto r = std::to_chars(buf, buf + sizeof buf, d);
            const std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
            out.append(t);
            // Keeps a real apart from an integer in the text: 3.0 is converted to "3" and gets
            // ".0" added, while "0.5" and "1e+20" already show what they are.
            if (t.find_first_of(".e") == std::string_view::npos) out.append(".0");
            break;
        }
        case json::value_t::binary: out.append(v.dump()); break;
        case json::value_t::null:
        case json::value_t::discarded: out.append("null"); break;
    }
}

// A real the data can hold: JSON has no infinities or NaN.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Objects are built member by member: the braced form makes an array of every pair first,
// which costs more than the object on tens of thousands of records.
json one_member(const char* name, std::int64_t value) {
    json out = json::object();
    out.get_ref<json::object_t&>().emplace(name, value);
    return out;
}

// Answers null for a book without a fingerprint. The pointer leads into the caller's map, so it
// holds only while that entry stays in place.
const std::string* fp_of(const FpByBook& fp_by_book, const std::string& book_id) {
    const auto it = fp_by_book.find(book_id);
    return it == fp_by_book.end() ? nullptr : &it->second;
}

// The last row wins when two share a key. This can happen when two local books have the same
// fingerprint F: the tag x on both gives the single record "tag|F|x".
void put(std::map<std::string, LocalRec>& out, std::string key, LocalRec rec) {
    out.insert_or_assign(std::move(key), std::move(rec));
}

// The rows come as the tables hold them; turning them into records needs no database.
void build_highlights(std::vector<RecordRows::Highlight>& rows, const FpByBook& fp_by_book,
                      std::map<std::string, LocalRec>& out) {
    for (auto& r : rows) {
        const std::string* fp = fp_of(fp_by_book, r.book_id);
        if (!fp) continue;
        // The key must be formatted before the fields are moved into the data below. Text, colour
        // and note are left out of it, so editing them changes the hash of the same record and
        // does not make a new one.
        std::string key = fmt::format("hl|{}|{}|{}|{}|{}|{}", *fp, r.kind, r.chapter, r.start, r.end, r.created_at);
        json data = json::object();
        auto& o = data.get_ref<json::object_t&>();
        o.emplace("kind", std::move(r.kind));
        o.emplace("chapter", r.chapter);
        o.emplace("start", r.start);
        o.emplace("end", r.end);
        o.emplace("text", std::move(r.text));
        o.emplace("color", std::move(r.color));
        o.emplace("note", std::move(r.note));
        o.emplace("createdAt", r.created_at);
        put(out, std::move(key), LocalRec{"hl", r.updated_at, *fp, std::move(data)});
    }
}

void build_vocab(std::vector<RecordRows::Vocab>& rows, const FpByBook& fp_by_book, std::map<std::string, LocalRec>& out) {
    for (auto& r : rows) {
        // A word is kept even when its book is unknown. The fingerprint goes only into the data
        // and the record's own fp stays empty, so merging does not drop a word because its book is
        // missing here.
        const std::string* fp = r.book_id ? fp_of(fp_by_book, *r.book_id) : nullptr;
        std::string key = fmt::format("voc|{}|{}", r.word, r.created_at);
        json data = json::object();
        auto& o = data.get_ref<json::object_t&>();
        o.emplace("word", std::move(r.word));
        o.emplace("sentence", std::move(r.sentence));
        o.emplace("definition", std::move(r.definition));
        o.emplace("bookFp", fp ? json(*fp) : json(nullptr));
        o.emplace("createdAt", r.created_at);
        o.emplace("dueAt", r.due_at);
        o.emplace("intervalDays", finite_or_null(r.interval));
        o.emplace("ease", finite_or_null(r.ease));
        o.emplace("reps", r.reps);
        put(out, std::move(key), LocalRec{"voc", std::nullopt, std::nullopt, std::move(data)});
    }
}

void build_others(RecordRows& rows, const FpByBook& fp_by_book, std::map<std::string, LocalRec>& out);

// Highlights and words are built beside the rest: the kinds' keys never meet, so the maps
// join without a change.
std::map<std::string, LocalRec> build_records(RecordRows& rows, const FpByBook& fp_by_book) {
    // With both launch flags the library may run a task on another thread or only when its result
    // is asked for; the result must be the same either way. The tasks need no lock: each one
    // empties its own vector of rows, fills its own map and only reads the fingerprints.
    auto in_parallel = [](auto f) { return std::async(std::launch::async | std::launch::deferred, std::move(f)); };
    auto highlights = in_parallel([&] {
        std::map<std::string, LocalRec> part;
        build_highlights(rows.highlights, fp_by_book, part);
        return part;
    });
    auto vocab = in_parallel([&] {
        std::map<std::string, LocalRec> part;
        build_vocab(rows.vocab, fp_by_book, part);
        return part;
    });
    std::map<std::string, LocalRec> out;
    build_others(rows, fp_by_book, out);
    // Both results are fetched before the merge; a task that failed rethrows its exception here.
    auto hl = highlights.get();
    auto voc = vocab.get();
    out.merge(hl);
    out.merge(voc);
    return out;
}

void build_others(RecordRows& rows, const FpByBook& fp_by_book, std::map<std::string, LocalRec>& out) {
    // Row ids differ between devices, so memberships are keyed by their collection's creation
    // time. With collection 7 created at 1000, a membership of 7 for a book with fingerprint F
    // becomes "cb|1000|F". The map has to be complete before the memberships are walked.
    std::unordered_map<std::int64_t, std::int64_t> collection_created_by_id;
    collection_created_by_id.reserve(rows.collections.size());
    for (auto& r : rows.collections) {
        collection_created_by_id.insert_or_assign(r.id, r.created_at);
        json data = json::object();
        auto& o = data.get_ref<json::object_t&>();
        o.emplace("name", std::move(r.name));
        o.emplace("sort", r.sort);
        o.emplace("smart", r.smart ? json(std::move(*r.smart)) : json(nullptr));
        o.emplace("secret", r.secret);
        put(out, fmt::format("col|{}", r.created_at), LocalRec{"col", std::nullopt, std::nullopt, std::move(data)});
    }
    for (const auto& r : rows.memberships) {
        const auto col = collection_created_by_id.find(r.collection_id);
        const std::string* fp = fp_of(fp_by_book, r.book_id);
        // A membership is dropped when either end cannot be named to other devices. If the
        // collections table is missing, the map is empty and all memberships end here.
        if (col == collection_created_by_id.end() || !fp) continue;
        put(out, fmt::format("cb|{}|{}", col->second, *fp),
            LocalRec{"cb", std::nullopt, *fp, one_member("addedAt", r.added_at)});
    }
    for (const auto& r : rows.tags) {
        const std::string* fp = fp_of(fp_by_book, r.book_id);
        if (!fp) continue;
        // The key already says everything about a tag, so its data is an empty object and its hash
        // never changes. Only its presence or absence can count as a change.
        put(out, fmt::format("tag|{}|{}", *fp, r.tag), LocalRec{"tag", std::nullopt, *fp, json::object()});
    }
    for (const auto& r : rows.ratings) {
        const std::string* fp = fp_of(fp_by_book, r.book_id);
        if (!fp) continue;
        put(out, fmt::format("rt|{}", *fp), LocalRec{"rt", std::nullopt, *fp, one_member("rating", r.rating)});
    }
}

RecordRows read_record_rows(core::Database& db) {
    // A table that does not exist is read as an empty one. The column numbers below follow the
    // order of each SELECT list, so the two must be changed together.
    RecordRows rows;
    if (table_exists(db, "annot_highlights")) {
        auto st = db.prepare(
            "SELECT book_id, kind, chapter, start, \"end\", text, color, note, created_at, updated_at FROM annot_highlights");
        while (st.step()) {
            auto& r = rows.highlights.emplace_back();
            r.book_id = text_column(st, 0);
            r.kind = text_column(st, 1);
            r.chapter = int_column(st, 2);
            r.start = int_column(st, 3);
            r.end = int_column(st, 4);
            r.text = text_column(st, 5);
            r.color = text_column(st, 6);
            r.note = text_column(st, 7);
            r.created_at = int_column(st, 8);
            r.updated_at = int_column(st, 9);
        }
    }
    if (table_exists(db, "annot_vocab")) {
        auto st = db.prepare(
            "SELECT word, sentence, definition, book_id, created_at, due_at, interval_days, ease, reps FROM annot_vocab");
        while (st.step()) {
            auto& r = rows.vocab.emplace_back();
            r.word = text_column(st, 0);
            r.sentence = text_column(st, 1);
            r.definition = text_column(st, 2);
            // NULL is kept apart from an empty id here: a word without a book skips the
            // fingerprint lookup altogether.
            r.book_id = opt_text_column(st, 3);
            r.created_at = int_column(st, 4);
            r.due_at = int_column(st, 5);
            r.interval = real_column(st, 6);
            r.ease = real_column(st, 7);
            r.reps = int_column(st, 8);
        }
    }
    // Memberships name their collection by row id, so without the collections none is read.
    if (table_exists(db, "collections")) {
        auto st = db.prepare("SELECT id, name, sort, smart, secret, created_at FROM collections");
        while (st.step()) {
            auto& r = rows.collections.emplace_back();
            r.id = int_column(st, 0);
            r.name = text_column(st, 1);
            r.sort = int_column(st, 2);
            r.smart = opt_text_column(st, 3);
            r.secret = int_column(st, 4);
            r.created_at = int_column(st, 5);
        }
    }
    if (table_exists(db, "collection_books")) {
        auto st = db.prepare("SELECT collection_id, book_id, added_at FROM collection_books");
        while (st.step()) {
            const std::int64_t collection_id = int_column(st, 0);
            std::string book_id = text_column(st, 1);
            const std::int64_t added_at = int_column(st, 2);
            rows.memberships.push_back({collection_id, std::move(book_id), added_at});
        }
    }
    if (table_exists(db, "book_tags")) {
        auto st = db.prepare("SELECT book_id, tag FROM book_tags");
        while (st.step()) {
            std::string book_id = text_column(st, 0);
            std::string tag = text_column(st, 1);
            rows.tags.push_back({std::move(book_id), std::move(tag)});
        }
    }
    if (rating_column_exists(db)) {
        // An unrated book makes no record. Setting a rating back to 0 therefore leaves its stored
        // "rt" row unmatched, and stamping turns that into a deletion.
        auto st = db.prepare("SELECT id, rating FROM books WHERE rating != 0");
        while (st.step()) {
            std::string book_id = text_column(st, 0);
            const std::int64_t rating = int_column(st, 1);
            rows.ratings.push_back({std::move(book_id), rating});
        }
    }
    return rows;
}

}  // namespace

std::string compact_json_text(const json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string record_hash(const json& data) {
    // Eight bytes give the 16 digits. Changing this length or the compact text would make the
    // stored hashes differ, and unchanged records would then be stamped as changed.
    return util::Blake3Hasher().update(compact_json_text(data)).finalize_hex(8);
}

bool table_exists(core::Database& db, std::string_view table) {
    auto st = db.prepare_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st->bind(1, table);
    return st->step();
}

bool rating_column_exists(core::Database& db) {
    auto st = db.prepare("PRAGMA table_info(\"books\")");
    bool found = false;
    while (st.step())
        if (st.column_type(1) == core::ColumnType::Text && st.text(1) == "rating") found = true;
    return found;
}

void ensure_sync_recs_table(core::Database& db) { db.exec(k_create_recs); }

std::map<std::string, LocalRec> collect_sync_records(core::Database& db, const FpByBook& fp_by_book) {
    // Leaves connect_sync_recs alone, so these records carry no stamps and include no tombstones.
    RecordRows rows = read_record_rows(db);
    return build_records(rows, fp_by_book);
}

RecordRows read_sync_record_rows(core::Database& db) {
    // Must come before the SELECT below, which could not be prepared without the table. The
    // function can therefore write to the database despite its name.
    ensure_sync_recs_table(db);
    RecordRows rows = read_record_rows(db);
    auto st = db.prepare("SELECT k, kind, fp, h, deleted, updated_at FROM connect_sync_recs");
    while (st.step()) {
        StoredRec s;
        std::string k = text_column(st, 0);
        s.kind = text_column(st, 1);
        s.fp = opt_text_column(st, 2);
        s.h = text_column(st, 3);
        s.deleted = int_column(st, 4) != 0;
        s.updated_at = int_column(st, 5);
        rows.stored.emplace_back(std::move(k), std::move(s));
    }
    return rows;
}

LoadedRecords load_sync_records(core::Database& db, const FpByBook& fp_by_book, std::int64_t now) {
    return stamp_sync_records(read_sync_record_rows(db), fp_by_book, now);
}

LoadedRecords stamp_sync_records(RecordRows rows, const FpByBook& fp_by_book, std::int64_t now) {
    // Building moves the strings out of the table rows but leaves rows.stored untouched; that part
    // is taken over next, and then what remains is freed.
    auto local = build_records(rows, fp_by_book);
    StoredRecs stored;
    stored.reserve(rows.stored.size());
    for (auto& [k, s] : rows.stored) stored.insert_or_assign(std::move(k), std::move(s));
    rows = {};
    // The views point into fp_by_book, which must stay unchanged until the function returns.
    std::unordered_set<std::string_view> local_fps;
    for (const auto& [book, fp] : fp_by_book) local_fps.insert(fp);

    LoadedRecords out;
    out.local_hashes.reserve(local.size());
    // The stored rows a local record met; every other one is a deletion since.
    std::unordered_set<const StoredRec*> met;
    // The set holds addresses of elements inside the stored map, so nothing may be erased from
    // that map or moved out of it until the deletion loop has finished.
    met.reserve(std::min(local.size(), stored.size()));
    // The hashes in a few slices at once.
    std::vector<std::string> hashes(local.size());
    {
        std::vector<const LocalRec*> recs;
        recs.reserve(local.size());
        for (const auto& [key, rec] : local) recs.push_back(&rec);
        constexpr std::size_t k_slices = 3;
        // Rounds up so that three slices cover everything: 7 records give slices of 3, 3 and 1,
        // and 4 records give two slices of 2. With no records the step is 0, but the loop does not
        // start.
        const std::size_t per = (recs.size() + k_slices - 1) / k_slices;
        std::vector<std::future<void>> slices;
        for (std::size_t from = 0; from < recs.size(); from += per)
            slices.push_back(std::async(std::launch::async | std::launch::deferred, [&, from] {
                // Slices write to separate elements, so they need no lock. The start index is
                // captured by value because the loop goes on changing it while a slice may be
                // running.
                for (std::size_t i = from; i < std::min(recs.size(), from + per); ++i) hashes[i] = record_hash(recs[i]->data);
            }));
        for (auto& f : slices) f.get();
    }
    // The hashes were filled in the map's own order, and the map has not changed since, so a plain
    // counter pairs each record with its hash.
    std::size_t at = 0;
    for (auto& [key, rec] : local) {
        std::string h = std::move(hashes[at++]);
        std::int64_t updated_at = 0;
        const auto held = stored.find(key);
        if (held != stored.end()) met.insert(&held->second);
        if (held == stored.end()) {
            updated_at = rec.own_change_time.value_or(now);
        } else if (!held->second.deleted && held->second.h == h) {
            // Unchanged since the last run, so the old time stays. A new one would make this copy
            // beat a real edit from another device.
            updated_at = held->second.updated_at;
        } else if (rec.own_change_time) {
            // A changed or revived record must be later than its stored version, since merging
            // prefers the later time. With 500 stored, an own time of 450 gives 501 and one of 700
            // gives 700. At INT64_MAX adding one would overflow, so the value stays there.
            const std::int64_t after = held->second.updated_at == INT64_MAX ? INT64_MAX : held->second.updated_at + 1;
            updated_at = std::max(*rec.own_change_time, after);
        } else {
            updated_at = now;
        }
        updated_at = bounded_stamp(updated_at, now);
        out.local_hashes.emplace(key, std::move(h));
        // The source map is walked in key order, so the end is the right hint and insertion needs
        // no search. This empties the local record, which is not used again.
        out.local_records.emplace_hint(out.local_records.end(), key,
                                       Rec{std::move(rec.kind), std::move(rec.fp), std::move(rec.data), false, updated_at});
    }
    for (const auto& [key, s] : stored) {
        if (met.contains(&s)) continue;
        // Rows without a fingerprint pass this test, so an unmatched word or collection can still
        // become a deletion.
        if (s.fp && !local_fps.contains(*s.fp)) continue;  // its book content left this library
        // A kind this program does not make came from another device: it was never held here,
        // so it is not this device's to delete.
        if (!is_record_kind(s.kind)) continue;
        // A tombstone carries null data and gets no entry in local_hashes. A new deletion is
        // stamped with this run's time, while an older one keeps its own, so that it can age past
        // the expiry limit and leave the sync file.
        out.local_records.emplace(key, Rec{s.kind, s.fp, nullptr, true, bounded_stamp(s.deleted ? s.updated_at : now, now)});
    }
    // Moved only now because the loop above still reads these rows; the caller later passes them
    // on as a hint for the apply.
    out.stored = std::move(stored);
    return out;
}

}  // namespace orvel::connect::sync
