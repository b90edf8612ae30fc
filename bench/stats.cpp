// Reading statistics over five years of history: 100,000 reading-session rows (about 55 books a
// day) over 2,000 books. Prints one result per line.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/core.h"
#include "core/db.h"
#include "library/privacy/secret.h"
#include "library/stats/reading_stats.h"

using namespace orvel;

// Fills the library in one transaction, then times lib_stats and lib_year_recap with the secret
// shelf locked and unlocked, and last the day totals and two query plans by themselves. Dates,
// counts and keys are fixed, so two runs measure the same rows.
int main() {
    bench::BenchLibrary lib("stats");
    core::Core& core = lib.core;
    const int books = 2000, rows = 100000;
    const std::int64_t first_day = *library::parse_day("2021-01-01");
    // Five years with one leap day (2024) make 1,826 days, so the last one, first_day + 1825, is
    // 2025-12-31.
    const std::int64_t days = 5 * 365 + 1;
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO books (id, path, title, author, format, kind, size, added_at, finished, finished_at, secret) "
            "VALUES (?1, ?2, ?3, ?4, 'epub', 'text', 1, 0, ?5, ?6, ?7)");
        for (int i = 0; i < books; ++i) {
            ins.reset();
            // A quarter of the books are finished and one in 40 is secret; 40 is a multiple of 4,
            // so the 50 secret books are finished ones too.
            ins.bind_all(fmt::format("{:016x}", i), fmt::format("/lib/{}.epub", i), fmt::format("Title {}", i),
                         fmt::format("Author {}", i % 300), i % 4 == 0, static_cast<std::int64_t>(1'600'000'000'000LL + i * 60'000'000LL),
                         i % 40 == 0);
            ins.run();
        }
        auto s = db.prepare(
            "INSERT OR IGNORE INTO reading_sessions (day, book_id, seconds, pages, progress, updated_at) VALUES (?1, ?2, ?3, 3, 0.01, 0)");
        // Written day after day, as the reader does: about 55 books a day.
        const int per_day = (rows + static_cast<int>(days) - 1) / static_cast<int>(days);
        // per_day is rounded up: 100,000 / 1,826 is 54.8, hence 55. With 54 the last rows would
        // fall after the final day; with 55 they end at d = 1818, seven days before it.
        for (int r = 0; r < rows; ++r) {
            const int d = r / per_day, k = r % per_day;
            s.reset();
            // k stays below 55, so k * 31 is at most 1,674, less than the 2,000 books: no book
            // comes twice on one day. Row 56 (d = 1, k = 1) goes to book 38.
            s.bind_all(library::format_day(first_day + d), fmt::format("{:016x}", (d * 7 + k * 31) % books),
                       std::int64_t(60 + r % 1800));
            s.run();
        }
        tx.commit();
        // Gathers the statistics SQLite's planner chooses by, so it has to follow the inserts and
        // precede the timings.
        db.exec("ANALYZE");
    });
    // OR IGNORE skips a conflicting row without an error, so the rows are counted here, not
    // assumed.
    const std::int64_t stored = core.with_db([](core::Database& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM reading_sessions");
        st.step();
        return st.int64(0);
    });
    std::printf("reading_sessions rows: %lld\n", static_cast<long long>(stored));
    const std::string today = library::format_day(first_day + days - 1);
    for (bool unlocked : {false, true}) {
        library::set_secret_unlocked(unlocked);
        const char* state = unlocked ? "unlocked" : "locked";
        double cpu = bench::cpu_ms();
        std::printf("lib_stats days=30 shelf=%s: %.1f ms", state, bench::median_ms([&] {
                        bench::call(core, "lib_stats", {{"today", today}, {"days", 30}, {"yearStartMs", 1'700'000'000'000LL}});
                    }));
        // The processor time covers all runs of the median_ms call above; the 5 has to match the
        // number of runs it makes by default.
        std::printf(" (processor %.1f ms per call)\n", (bench::cpu_ms() - cpu) / 5);
        std::printf("lib_stats days=366 shelf=%s: %.1f ms\n", state, bench::median_ms([&] {
                        bench::call(core, "lib_stats", {{"today", today}, {"days", 366}, {"yearStartMs", 1'700'000'000'000LL}});
                    }));
        cpu = bench::cpu_ms();
        std::printf("lib_year_recap 2024 shelf=%s: %.1f ms", state, bench::median_ms([&] {
                        bench::call(core, "lib_year_recap",
                                    {{"year", 2024}, {"yearStartMs", 1'704'067'200'000LL}, {"yearEndMs", 1'735'689'600'000LL}});
                    }));
        std::printf(" (processor %.1f ms per call)\n", (bench::cpu_ms() - cpu) / 5);
    }
    library::set_secret_unlocked(false);
    std::printf("per-day totals alone: %.1f ms\n", bench::median_ms([&] {
                    core.with_db([](core::Database& db) { (void)library::load_day_totals(db); });
                }));
    for (const char* sql : {"SELECT day, seconds FROM reading_sessions",
                            "SELECT s.book_id, b.title, b.author, s.total FROM (SELECT book_id, SUM(seconds) AS total FROM "
                            "reading_sessions WHERE day >= '2025-01-01' AND day <= '2025-12-31' GROUP BY book_id) s JOIN books b "
                            "ON b.id = s.book_id ORDER BY s.book_id"}) {
        core.with_db([&](core::Database& db) {
            // SQLite returns the steps of the plan instead of running the query; column 3 holds
            // the readable text of a step.
            auto st = db.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
            std::string plan;
            while (st.step()) plan += (plan.empty() ? "" : "; ") + st.text(3);
            std::printf("query plan: %s\n", plan.c_str());
        });
    }
    return 0;
}
