/*
 * Keeps the vocabulary rows of annot_vocab and plans their reviews by spaced repetition. A new
 * word is due at once; annot_vocab_review loads its interval, ease and count, passes them with the
 * grade to schedule_next_review, and stores the new state with a due time of now plus the returned
 * delay. The scheduling uses neither clock nor database, so equal input gives equal output.
 */
#include "annotations/vocab.h"
#include "annotations/commands.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "library/privacy/secret.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::annotations {

using nlohmann::ordered_json;

namespace {

// A double, because intervals may be fractions of a day, such as 7.5.
constexpr double k_day_ms = 86400000.0;
constexpr std::int64_t k_again_delay_ms = 600000;
// Bounds on the factor by which intervals grow. The lower one is applied when grade 0 reduces the
// ease, the upper one when an easy grade raises it; grade 1 leaves the ease as stored.
constexpr double k_min_ease = 1.3;
constexpr double k_max_ease = 3.2;
constexpr double k_again_ease_step = 0.2;
constexpr double k_easy_ease_step = 0.15;
constexpr double k_easy_factor = 1.3;
constexpr double k_easy_min_days = 4;

constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();

// Days to ms, truncated toward zero and held at the largest 64-bit value.
std::int64_t days_to_ms(double days) {
    const double ms = days * k_day_ms;
    // 2^63 is exactly representable; anything at or above it (or NaN) saturates.
    if (!(ms < 9223372036854775808.0)) return k_i64_max;
    // Casting a double beyond the 64-bit range would be undefined, hence the test above. 7.5 days
    // gives 648000000 ms.
    return static_cast<std::int64_t>(ms);
}

void check_column(const core::Statement& st, int col, core::ColumnType want) {
    if (st.column_type(col) != want) throw core::DbError(fmt::format("Invalid column type at index: {}", col));
}

// A REAL column may hold an integer (a value written by hand or by an older build); both read as a number.
double read_real(const core::Statement& st, int col) {
    const auto type = st.column_type(col);
    if (type != core::ColumnType::Real && type != core::ColumnType::Integer)
        throw core::DbError(fmt::format("Invalid column type at index: {}", col));
    return st.real(col);
}

// For columns that may be empty: the word's book_id and the title from the left join.
void check_text_or_null(const core::Statement& st, int col) {
    const auto type = st.column_type(col);
    if (type != core::ColumnType::Text && type != core::ColumnType::Null)
        throw core::DbError(fmt::format("Invalid column type at index: {}", col));
}

}  // namespace

// Grade 0 starts the word over, grade 1 lengthens the interval by the ease, and any higher grade
// counts as easy. With interval 3, ease 2.5 and reps 2, grade 1 gives 7.5 days; grade 2 gives 3 *
// 2.5 * 1.3 = 9.75 days and raises the ease to 2.65.
ScheduledReview schedule_next_review(const ReviewState& current, std::uint8_t grade) {
    const double interval = current.interval_days;
    const double ease = current.ease;
    const std::int64_t reps = current.reps;
    ScheduledReview out;
    if (grade == 0) {
        out.next.interval_days = 0;
        // Ease 2.5 drops to 2.3, while 1.4 stops at 1.3.
        out.next.ease = ease - k_again_ease_step > k_min_ease ? ease - k_again_ease_step : k_min_ease;
        out.next.reps = 0;
        // The wait is a fixed ten minutes and not derived from the interval, which is 0 here and
        // would make the word due at once.
        out.delay_ms = k_again_delay_ms;
        return out;
    }
    if (grade == 1) {
        // The first two successes take fixed steps of 1 and 3 days whatever the ease; the stored
        // interval is multiplied only from the third on, and never falls below one day.
        if (reps == 0) out.next.interval_days = 1;
        else if (reps == 1) out.next.interval_days = 3;
        else out.next.interval_days = interval * ease > 1 ? interval * ease : 1;
        out.next.ease = ease;
    } else {
        if (reps == 0) {
            out.next.interval_days = k_easy_min_days;
        } else {
            // An interval under a day counts as one: 0.5 with ease 2.5 gives 1 * 2.5 * 1.3 = 3.25,
            // which is then raised to the minimum of 4.
            const double base = interval > 1 ? interval : 1;
            const double next = base * ease * k_easy_factor;
            out.next.interval_days = next > k_easy_min_days ? next : k_easy_min_days;
        }
        out.next.ease = ease + k_easy_ease_step < k_max_ease ? ease + k_easy_ease_step : k_max_ease;
    }
    // The count stays at the largest value, since adding one to it would overflow.
    out.next.reps = reps == k_i64_max ? reps : reps + 1;
    out.delay_ms = days_to_ms(out.next.interval_days);
    return out;
}

app::CommandResult annot_vocab_add(core::Core& core, const app::Args& args) {
    const std::string raw_word = args.text("word");
    const std::string sentence = args.text("sentence");
    const std::string definition = args.text("definition");
    const std::optional<std::string> book_id = args.opt_text("bookId");
    // Only the word is trimmed, not the sentence, so " apple " finds the entry stored as "apple"
    // when the sentence is identical.
    const std::string word(util::trim_ws(raw_word));
    if (word.empty()) throw Failure("empty word");
    return core.with_db([&](core::Database& db) -> ordered_json {
        // Looked up and written under one lock, so two adds of the same pair cannot both insert.
        auto found = db.prepare_cached("SELECT id FROM annot_vocab WHERE word = ?1 AND sentence = ?2");
        found->bind_all(word, sentence);
        if (found->step()) {
            // The id is copied out before the reset, which gives up the row it is read from.
            const std::int64_t id = found->int64(0);
            found->reset();
            // Only the definition is replaced, so adding a known pair again keeps its review
            // progress, book and creation time.
            db.prepare("UPDATE annot_vocab SET definition = ?2 WHERE id = ?1").bind_all(id, definition).run();
            return id;
        }
        found->reset();
        const auto now = static_cast<std::int64_t>(util::now_ms());
        // ?5 fills both created_at and due_at, which makes the word due immediately. Interval,
        // ease and reps are not named and take the table's defaults.
        db.prepare(
              "INSERT INTO annot_vocab (word, sentence, definition, book_id, created_at, due_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?5)")
            .bind_all(word, sentence, definition, book_id, now)
            .run();
        return db.last_insert_rowid();
    });
}

app::CommandResult annot_vocab_list(core::Core& core, const app::Args&) {
    ordered_json out = ordered_json::array();
    core.with_db([&](core::Database& db) {
        // The shelf decides only whether the title is joined; every word is listed.
        const std::string condition = library::secret_books_filter("b.id");
        // The condition stands in the ON clause on purpose: there a filtered book only leaves the
        // title null, whereas in a WHERE clause it would remove the word's row.
        auto st = db.prepare(fmt::format(
            "SELECT v.id, v.word, v.sentence, v.definition, v.book_id, b.title, v.created_at, v.due_at, "
            "v.interval_days, v.ease, v.reps FROM annot_vocab v LEFT JOIN books b ON b.id = v.book_id AND {} "
            "ORDER BY v.created_at DESC",
            condition));
        using core::ColumnType;
        while (st.step()) {
            // Columns 8 and 9 are missing from these checks because read_real checks them itself.
            check_column(st, 0, ColumnType::Integer);
            for (int col : {1, 2, 3}) check_column(st, col, ColumnType::Text);
            for (int col : {4, 5}) check_text_or_null(st, col);
            for (int col : {6, 7, 10}) check_column(st, col, ColumnType::Integer);
            ordered_json item;
            item["id"] = st.int64(0);
            item["word"] = st.text(1);
            item["sentence"] = st.text(2);
            item["definition"] = st.text(3);
            if (auto b = st.opt_text(4)) item["bookId"] = std::move(*b);
            else item["bookId"] = nullptr;
            if (auto t = st.opt_text(5)) item["bookTitle"] = std::move(*t);
            else item["bookTitle"] = nullptr;
            item["createdAt"] = st.int64(6);
            item["dueAt"] = st.int64(7);
            item["intervalDays"] = read_real(st, 8);
            item["ease"] = read_real(st, 9);
            item["reps"] = st.int64(10);
            out.push_back(std::move(item));
        }
    });
    return out;
}

app::CommandResult annot_vocab_review(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    const std::uint64_t grade = args.u64("grade");
    // Tested before the narrowing to 8 bits below, which would turn 256 into 0 and reset the word.
    if (grade > 255) args.fail("grade", fmt::format("invalid value: integer `{}`, expected u8", grade));
    core.with_db([&](core::Database& db) {
        auto st = db.prepare("SELECT interval_days, ease, reps FROM annot_vocab WHERE id = ?1");
        st.bind(1, id);
        if (!st.step()) throw Failure("Query returned no rows");
        ReviewState current;
        current.interval_days = read_real(st, 0);
        current.ease = read_real(st, 1);
        check_column(st, 2, core::ColumnType::Integer);
        current.reps = st.int64(2);
        // All three values are copied out by now. Loading, scheduling and storing share one
        // with_db call, so the new state is computed from the row it replaces.
        st.reset();
        const ScheduledReview r = schedule_next_review(current, static_cast<std::uint8_t>(grade));
        // The delay counts from the moment of review and not from the old due time, so a word
        // reviewed late still gets its full interval.
        const auto now = static_cast<std::int64_t>(util::now_ms());
        // Past the 64-bit range the word simply stays due at the last representable time.
        const std::int64_t due = r.delay_ms > k_i64_max - now ? k_i64_max : now + r.delay_ms;
        db.prepare("UPDATE annot_vocab SET interval_days = ?2, ease = ?3, reps = ?4, due_at = ?5 WHERE id = ?1")
            .bind_all(id, r.next.interval_days, r.next.ease, r.next.reps, due)
            .run();
    });
    return nullptr;
}

app::CommandResult annot_vocab_delete(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    // An id without a row is no error; the command answers null either way.
    core.with_db([&](core::Database& db) { db.prepare("DELETE FROM annot_vocab WHERE id = ?1").bind(1, id).run(); });
    return nullptr;
}

}  // namespace orvel::annotations
