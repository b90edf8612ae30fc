/*
 * Keeps AI answers in the ai_cache table and finds them again by book, kind and key. ai_cache_get
 * also compares the hash, and both it and ai_cache_put log a Failure and carry on, so a broken
 * cache costs a repeated answer and not an error. The commands look rows up without the hash, so
 * they can show an answer whose input has since changed. They pass database errors on as reply
 * text and parse what they find as JSON.
 */
#include "ai/answer_cache.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/commands.h"
#include "app/args.h"
#include "app/log.h"
#include "core/core.h"
#include "util/paths.h"

namespace orvel::ai {
namespace {

// "+" optional, then decimal digits only, without overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    // One plus is dropped here because from_chars accepts none. It takes no minus for unsigned
    // types either, so "+7" gives 7 while "++7" and "-7" fail.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Text left over counts as a failure, so "7x" is not read as 7.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The defaulted comparison follows member order, chapter before tenth, so {4, 10} sorts below {5,
// 0}. Swapping the members would change which list ai_cached_characters picks.
struct CharsKey {
    std::uint64_t chapter;
    std::uint32_t tenth;
    auto operator<=>(const CharsKey&) const = default;
};

// Splits at the first colon, so "12:7" gives {12, 7}. An empty side fails, and so does a second
// colon, which ends up among the digits of the tenth.
std::optional<CharsKey> parse_chars_key(std::string_view key) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto chapter = parse_unsigned<std::uint64_t>(key.substr(0, colon));
    auto tenth = parse_unsigned<std::uint32_t>(key.substr(colon + 1));
    if (!chapter || !tenth) return std::nullopt;
    return CharsKey{*chapter, *tenth};
}

// A stored value that no longer parses is shown as nothing, never as an error.
nlohmann::ordered_json stored_json(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    auto parsed = nlohmann::ordered_json::parse(*value, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

// The commands answer SQLite's text as it is, untranslated.
template <class F>
decltype(auto) with_db_reply(core::Core& core, F&& f) {
    try {
        return core.with_db(std::forward<F>(f));
    } catch (const core::DbError& e) {
        throw app::ReplyText(e.what());
    }
}

}  // namespace

std::uint32_t ratio_tenth(double ratio) {
    // Written as a negation so that NaN also gives 0 and never reaches the integer cast. Further
    // down, 0.37 gives 3, and 1.0 or more gives 10.
    if (!(ratio > 0)) return 0;
    return static_cast<std::uint32_t>(std::floor(std::min(1.0, ratio) * 10));
}

// A row stored under another hash is a miss, but it is left in place; the next ai_cache_put for
// the same key overwrites it.
std::optional<std::string> ai_cache_get(core::Core& core, std::string_view book_id, std::string_view kind,
                                        std::string_view key, std::string_view hash) {
    try {
        return core.with_db([&](core::Database& db) -> std::optional<std::string> {
            auto st = db.prepare_cached(
                "SELECT value FROM ai_cache WHERE book_id = ?1 AND kind = ?2 AND key = ?3 AND hash = ?4");
            st->bind_all(book_id, kind, key, hash);
            if (!st->step()) return std::nullopt;
            return st->opt_text(0);
        });
    } catch (const Failure& e) {
        app::log_warn(fmt::format("ai cache read failed: {}", e.what()));
        return std::nullopt;
    }
}

void ai_cache_put(core::Core& core, std::string_view book_id, std::string_view kind, std::string_view key,
                  std::string_view hash, std::string_view value) {
    try {
        // The hash is not part of the conflict target, so an answer for changed input replaces the
        // old row instead of standing beside it. SQLite accepts this target only when a unique
        // index or primary key covers these three columns.
        core.with_db([&](core::Database& db) {
            auto st = db.prepare_cached(
                "INSERT INTO ai_cache (book_id, kind, key, hash, value, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                "ON CONFLICT (book_id, kind, key) DO UPDATE SET hash = excluded.hash, value = excluded.value, "
                "created_at = excluded.created_at");
            st->bind_all(book_id, kind, key, hash, value, static_cast<std::int64_t>(util::now_ms()));
            st->run();
        });
    } catch (const Failure& e) {
        app::log_warn(fmt::format("ai cache write failed: {}", e.what()));
    }
}

app::CommandResult ai_clear_cache(core::Core& core, const app::Args& args) {
    const auto book_id = args.opt_text("bookId");
    with_db_reply(core, [&](core::Database& db) {
        // Without a book id the whole table is emptied, for every book and kind.
        if (book_id) {
            auto st = db.prepare("DELETE FROM ai_cache WHERE book_id = ?1");
            st.bind(1, *book_id);
            st.run();
        } else {
            db.exec("DELETE FROM ai_cache");
        }
    });
    return nullptr;
}

// Picks the greatest key that is not past the reading position. At chapter 5 and ratio 0.37 the
// target is {5, 3}: of "4:10", "5:2" and "5:6" it takes "5:2", since "5:6" lies ahead of the
// reader.
app::CommandResult ai_cached_characters(core::Core& core, const app::Args& args) {
    const std::string book_id = args.text("bookId");
    const CharsKey target{args.u64("chapter"), ratio_tenth(args.number("ratio"))};
    // The keys alone decide, so they are read first and only the chosen row's value after: a
    // book holds up to eleven lists of several kilobytes per chapter, and reading every value
    // costs more than the whole choice. typeof() reads the record header, not the value.
    std::optional<CharsKey> best;
    std::optional<std::int64_t> best_row;
    std::optional<std::string> best_value;
    with_db_reply(core, [&](core::Database& db) {
        auto keys = db.prepare_cached(
            "SELECT rowid, key FROM ai_cache WHERE book_id = ?1 AND kind = 'chars' AND typeof(value) = 'text'");
        keys->bind(1, book_id);
        while (keys->step()) {
            // SQLite types each value and not just the column, so a key can be a blob; such rows
            // are passed over.
            if (keys->column_type(1) != core::ColumnType::Text) continue;
            const auto key = parse_chars_key(keys->text(1));
            // Of equal keys the row read later wins.
            if (!key || *key > target || (best && *key < *best)) continue;
            best = key;
            best_row = keys->int64(0);
        }
        // With no usable key best_value stays empty and the command answers null.
        if (!best_row) return;
        auto value = db.prepare_cached("SELECT value FROM ai_cache WHERE rowid = ?1");
        value->bind(1, *best_row);
        if (value->step()) best_value = value->opt_text(0);
    });
    return stored_json(best_value);
}

// The key is the page index in plain decimal, so it must be written in that form to be found here.
app::CommandResult ai_cached_bubbles(core::Core& core, const app::Args& args) {
    const std::string book_id = args.text("bookId");
    const std::string page = std::to_string(args.u64("pageIndex"));
    const auto value = with_db_reply(core, [&](core::Database& db) -> std::optional<std::string> {
        auto st = db.prepare_cached("SELECT value FROM ai_cache WHERE book_id = ?1 AND kind = 'bubbles' AND key = ?2");
        st->bind_all(book_id, page);
        if (!st->step()) return std::nullopt;
        return st->opt_text(0);
    });
    return stored_json(value);
}

}  // namespace orvel::ai
