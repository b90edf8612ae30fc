#include "connect/sync/records/records.h"

#include <charconv>
#include <cmath>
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
        if (c >= 0x80) {
            std::size_t next = i;
            if (util::decode_utf8(s, next) == util::k_replacement_char) out.append("\xEF\xBF\xBD");
            else out.append(s.substr(i, next - i));
            i = next;
            continue;
        }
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
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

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

const std::string* fp_of(const FpByBook& fp_by_book, const std::string& book_id) {
    const auto it = fp_by_book.find(book_id);
    return it == fp_by_book.end() ? nullptr : &it->second;
}

void put(std::map<std::string, LocalRec>& out, std::string key, LocalRec rec) {
    out.insert_or_assign(std::move(key), std::move(rec));
}

void collect_highlights(core::Database& db, const FpByBook& fp_by_book, std::map<std::string, LocalRec>& out) {
    auto st = db.prepare(
        "SELECT book_id, kind, chapter, start, \"end\", text, color, note, created_at, updated_at FROM annot_highlights");
    while (st.step()) {
        const std::string book_id = text_column(st, 0);
        std::string kind = text_column(st, 1);
        const std::int64_t chapter = int_column(st, 2), start = int_column(st, 3), end = int_column(st, 4);
        std::string text = text_column(st, 5), color = text_column(st, 6), note = text_column(st, 7);
        const std::int64_t created_at = int_column(st, 8), updated_at = int_column(st, 9);
        const std::string* fp = fp_of(fp_by_book, book_id);
        if (!fp) continue;
        std::string key = fmt::format("hl|{}|{}|{}|{}|{}|{}", *fp, kind, chapter, start, end, created_at);
        json data = {{"kind", std::move(kind)}, {"chapter", chapter}, {"start", start},         {"end", end},
                     {"text", std::move(text)}, {"color", std::move(color)}, {"note", std::move(note)},
                     {"createdAt", created_at}};
        put(out, std::move(key), LocalRec{"hl", updated_at, *fp, std::move(data)});
    }
}

void collect_vocab(core::Database& db, const FpByBook& fp_by_book, std::map<std::string, LocalRec>& out) {
    auto st = db.prepare(
        "SELECT word, sentence, definition, book_id, created_at, due_at, interval_days, ease, reps FROM annot_vocab");
    while (st.step()) {
        std::string word = text_column(st, 0);
        std::string sentence = text_column(st, 1), definition = text_column(st, 2);
        const std::optional<std::string> book_id = opt_text_column(st, 3);
        const std::int64_t created_at = int_column(st, 4), due_at = int_column(st, 5);
        const double interval = real_column(st, 6), ease = real_column(st, 7);
        const std::int64_t reps = int_column(st, 8);
        const std::string* fp = book_id ? fp_of(fp_by_book, *book_id) : nullptr;
        std::string key = fmt::format("voc|{}|{}", word, created_at);
        json data = {{"word", std::move(word)},
                     {"sentence", std::move(sentence)},
                     {"definition", std::move(definition)},
                     {"bookFp", fp ? json(*fp) : json(nullptr)},
                     {"createdAt", created_at},
                     {"dueAt", due_at},
                     {"intervalDays", finite_or_null(interval)},
                     {"ease", finite_or_null(ease)},
                     {"reps", reps}};
        put(out, std::move(key), LocalRec{"voc", std::nullopt, std::nullopt, std::move(data)});
    }
}

}  // namespace

std::string compact_json_text(const json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string record_hash(const json& data) {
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
    std::map<std::string, LocalRec> out;
    if (table_exists(db, "annot_highlights")) collect_highlights(db, fp_by_book, out);
    if (table_exists(db, "annot_vocab")) collect_vocab(db, fp_by_book, out);

    std::unordered_map<std::int64_t, std::int64_t> collection_created_by_id;
    if (table_exists(db, "collections")) {
        auto st = db.prepare("SELECT id, name, sort, smart, secret, created_at FROM collections");
        while (st.step()) {
            const std::int64_t id = int_column(st, 0);
            std::string name = text_column(st, 1);
            const std::int64_t sort = int_column(st, 2);
            std::optional<std::string> smart = opt_text_column(st, 3);
            const std::int64_t secret = int_column(st, 4), created_at = int_column(st, 5);
            collection_created_by_id.insert_or_assign(id, created_at);
            json data = {{"name", std::move(name)},
                         {"sort", sort},
                         {"smart", smart ? json(std::move(*smart)) : json(nullptr)},
                         {"secret", secret}};
            put(out, fmt::format("col|{}", created_at), LocalRec{"col", std::nullopt, std::nullopt, std::move(data)});
        }
    }
    if (table_exists(db, "collection_books")) {
        auto st = db.prepare("SELECT collection_id, book_id, added_at FROM collection_books");
        while (st.step()) {
            const std::int64_t collection_id = int_column(st, 0);
            const std::string book_id = text_column(st, 1);
            const std::int64_t added_at = int_column(st, 2);
            const auto col = collection_created_by_id.find(collection_id);
            const std::string* fp = fp_of(fp_by_book, book_id);
            if (col == collection_created_by_id.end() || !fp) continue;
            put(out, fmt::format("cb|{}|{}", col->second, *fp),
                LocalRec{"cb", std::nullopt, *fp, json{{"addedAt", added_at}}});
        }
    }
    if (table_exists(db, "book_tags")) {
        auto st = db.prepare("SELECT book_id, tag FROM book_tags");
        while (st.step()) {
            const std::string book_id = text_column(st, 0);
            const std::string tag = text_column(st, 1);
            const std::string* fp = fp_of(fp_by_book, book_id);
            if (!fp) continue;
            put(out, fmt::format("tag|{}|{}", *fp, tag), LocalRec{"tag", std::nullopt, *fp, json::object()});
        }
    }
    if (rating_column_exists(db)) {
        auto st = db.prepare("SELECT id, rating FROM books WHERE rating != 0");
        while (st.step()) {
            const std::string book_id = text_column(st, 0);
            const std::int64_t rating = int_column(st, 1);
            const std::string* fp = fp_of(fp_by_book, book_id);
            if (!fp) continue;
            put(out, fmt::format("rt|{}", *fp), LocalRec{"rt", std::nullopt, *fp, json{{"rating", rating}}});
        }
    }
    return out;
}

LoadedRecords load_sync_records(core::Database& db, const FpByBook& fp_by_book, std::int64_t now) {
    ensure_sync_recs_table(db);
    auto local = collect_sync_records(db, fp_by_book);

    StoredRecs stored;
    {
        auto st = db.prepare("SELECT k, kind, fp, h, deleted, updated_at FROM connect_sync_recs");
        while (st.step()) {
            StoredRec s;
            std::string k = text_column(st, 0);
            s.kind = text_column(st, 1);
            s.fp = opt_text_column(st, 2);
            s.h = text_column(st, 3);
            s.deleted = int_column(st, 4) != 0;
            s.updated_at = int_column(st, 5);
            stored.insert_or_assign(std::move(k), std::move(s));
        }
    }
    std::unordered_set<std::string_view> local_fps;
    for (const auto& [book, fp] : fp_by_book) local_fps.insert(fp);

    LoadedRecords out;
    out.local_hashes.reserve(local.size());
    for (auto& [key, rec] : local) {
        std::string h = record_hash(rec.data);
        std::int64_t updated_at = 0;
        const auto held = stored.find(key);
        if (held == stored.end()) {
            updated_at = rec.own_change_time.value_or(now);
        } else if (!held->second.deleted && held->second.h == h) {
            updated_at = held->second.updated_at;
        } else if (rec.own_change_time) {
            const std::int64_t after = held->second.updated_at == INT64_MAX ? INT64_MAX : held->second.updated_at + 1;
            updated_at = std::max(*rec.own_change_time, after);
        } else {
            updated_at = now;
        }
        out.local_hashes.emplace(key, std::move(h));
        out.local_records.emplace_hint(out.local_records.end(), key,
                                       Rec{std::move(rec.kind), std::move(rec.fp), std::move(rec.data), false, updated_at});
    }
    for (const auto& [key, s] : stored) {
        if (local.contains(key)) continue;
        if (s.fp && !local_fps.contains(*s.fp)) continue;  // its book content left this library
        out.local_records.emplace(key, Rec{s.kind, s.fp, nullptr, true, s.deleted ? s.updated_at : now});
    }
    out.stored = std::move(stored);
    return out;
}

}  // namespace orvel::connect::sync
