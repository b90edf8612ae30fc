// Library query latency on a large catalogue: 100,000 books, 300,000 tags, 50 smart collections,
// one library folder with 50,000 sub-folders. Prints one result per line.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "core/core.h"
#include "core/schema.h"
#include "core/book.h"
#include "core/book_rows.h"
#include "library/list/library_query.h"
#include "library/privacy/secret.h"

using namespace orvel;
namespace fs = std::filesystem;

// Fills a fresh library with made-up rows, then times the commands that read it, lib_list above
// all. The rows follow from the loop index alone, so two runs query the same data. Three
// environment variables change the course: one warms the list first, one repeats a single list and
// ends the run, one also writes answers to files. The locked or unlocked state of the secret shelf
// is shared by the calls, so the code sets it before a group of lists and locks it again
// afterwards. The later figures compare lib_list with a JSON tree, the sqlite3 shell and a busy
// sidebar.
int main() {
    bench::BenchLibrary lib("library");
    core::Core& core = lib.core;

    // Two books share a sub-folder: books 12 and 50012 both lie in /lib/f12.
    const int books = 100000, subfolders = 50000;
    core.with_db([&](core::Database& db) {
        // One transaction for all the rows; a commit per row would make the filling far slower
        // than the queries.
        core::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO books (id, path, folder, title, author, series, volume, format, kind, size, added_at, "
            "last_opened, progress, finished, rating, secret) VALUES (?1, ?2, '/lib', ?3, ?4, ?5, ?6, 'epub', 'text', 1, "
            "?7, ?8, ?9, 0, ?10, ?11)");
        auto tag = db.prepare("INSERT INTO book_tags (book_id, tag) VALUES (?1, ?2)");
        for (int i = 0; i < books; ++i) {
            std::string id = fmt::format("{:016x}", i);
            ins.reset();
            // The remainders spread the values: 20 books to an author, 5 to a series, ratings 0 to
            // 5, progress 0 to 0.9. Every third book has no opening time and every fiftieth is
            // secret, 2,000 in all. Book 100, for example, gets Author 100, rating 4 and progress
            // 0, was opened at 100 and is secret.
            ins.bind_all(id, fmt::format("/lib/f{}/Book {}.epub", i % subfolders, i), fmt::format("Title {}", i),
                         fmt::format("Author {}", i % 5000), fmt::format("Series {}", i % 20000), double(i % 5 + 1),
                         std::int64_t(i), i % 3 ? std::optional<std::int64_t>(i) : std::nullopt, (i % 10) / 10.0, i % 6,
                         i % 50 == 0 ? 1 : 0);
            ins.run();
            for (int k = 0; k < 3; ++k) {
                tag.reset();
                // The steps 0, 13 and 26 stay different modulo 2000, so a book never gets the same
                // tag twice. Book 1 gets tag7, tag20 and tag33, and each tag ends up on 150 books.
                tag.bind_all(id, fmt::format("tag{}", (i * 7 + k * 13) % 2000));
                tag.run();
            }
        }
        db.exec("INSERT INTO folders (path, added_at) VALUES ('/lib', 0)");
        auto coll = db.prepare("INSERT INTO collections (name, smart, secret, created_at) VALUES (?1, ?2, 0, 0)");
        for (int c = 0; c < 50; ++c) {
            coll.reset();
            // The doubled braces are fmt's escape for single ones. Thresholds run from 0 to 4, so
            // some collections match every book and others only ratings 4 and 5; collection 7 asks
            // for a rating of at least 2.
            coll.bind_all(fmt::format("smart {}", c),
                          fmt::format(R"({{"match":"all","rules":[{{"field":"rating","op":"gte","value":"{}"}}]}})", c % 5))
                .run();
        }
        tx.commit();
        // Run once the tables are full, so that SQLite's planner has statistics for these row
        // counts and not for empty tables.
        db.exec("ANALYZE");
    });

    auto call = [&](const char* name, const nlohmann::json& args) { return bench::call(core, name, args); };
    auto text = [&](const char* name, const nlohmann::json& args) { return bench::call_text(core, name, args); };
    auto bridge = [&](const char* name, const nlohmann::json& args) { return bench::call_bridge(core, name, args); };
    // ORVEL_BENCH_WARM=1 reads the list as start-up does before the interface's first list.
    if (std::getenv("ORVEL_BENCH_WARM")) {
        // The empty deleter matters: the core belongs to lib, and a plain shared_ptr would delete
        // it a second time.
        auto shared = std::shared_ptr<core::Core>(&core, [](core::Core*) {});
        std::printf("lib_list start-up warm-up: %.1f ms\n", bench::time_ms([&] { library::warm_library_list(shared); }));
    }
    // The first list of the process pays for fresh buffers; the figures below are the lists after it.
    const long faults_first = bench::minor_faults();
    const double first_ms = bench::time_ms([&] { bridge("lib_list", {{"q", {{"sort", "recent"}}}}); });
    std::printf("lib_list first call: %.1f ms, %ld page faults\n", first_ms, bench::minor_faults() - faults_first);
    // ORVEL_BENCH_PROFILE=<sort> repeats one list for a profiler and stops there.
    if (const char* sort = std::getenv("ORVEL_BENCH_PROFILE")) {
        for (int i = 0; i < 40; ++i) bridge("lib_list", {{"q", {{"sort", sort}}}});
        return 0;
    }
    // The general-purpose dump of the same rows (the book columns and the extras kept in
    // `books`) runs between the program's figures, so both see the same load.
    const std::string shell_sql = fmt::format("SELECT {}, rating, secret, deleted_at FROM books", core::k_book_columns);
    std::vector<double> shell_runs;
    auto shell_dump = [&] {
        // A negative time means there was no dump to measure. It is left out, so it cannot pull
        // the median down.
        double ms = bench::sqlite_json_dump_ms(lib.dir / "library.db", shell_sql);
        if (ms >= 0) shell_runs.push_back(ms);
    };
    for (bool unlocked : {false, true}) {
        library::set_secret_unlocked(unlocked);
        const char* state = unlocked ? "unlocked" : "locked";
        // The first list after the shelf is unlocked (or locked again) reads the rows afresh.
        std::printf("lib_list first after the shelf is %s: %.1f ms\n", state,
                    bench::time_ms([&] { bridge("lib_list", {{"q", {{"sort", "recent"}}}}); }));
        for (const char* sort : {"recent", "title", "author", "added", "progress", "rating", "tag"}) {
            nlohmann::json q = {{"q", {{"sort", sort}}}};
            // Both counters run across all the repeats inside median_ms, and the 5 below turns
            // them into a figure per call. It has to match the number of repeats median_ms makes
            // by default. The time printed is a median, while these two are means.
            const long faults = bench::minor_faults();
            const double cpu = bench::cpu_ms();
            double ms = bench::median_ms([&] { bridge("lib_list", q); });
            std::printf("lib_list sort=%s shelf=%s: %.1f ms (processor %.1f ms, %ld page faults per call)\n", sort, state,
                        ms, (bench::cpu_ms() - cpu) / 5, (bench::minor_faults() - faults) / 5);
            shell_dump();
        }
    }
    // Locked again, so that the figures below do not depend on the last round of the loop.
    library::set_secret_unlocked(false);

    // ORVEL_BENCH_ANSWERS=<folder> writes the answers of a few views there, to compare builds.
    if (const char* folder = std::getenv("ORVEL_BENCH_ANSWERS")) {
        fs::create_directories(folder);
        // Counts on across both states: the 11 queries give list-00 to list-10 while locked and
        // list-11 to list-21 while unlocked. A query added in the middle renumbers the files after
        // it, and folders written before and after no longer line up.
        int n = 0;
        for (bool unlocked : {false, true}) {
            library::set_secret_unlocked(unlocked);
            for (const nlohmann::json& q : {nlohmann::json{{"sort", "title"}}, nlohmann::json{{"sort", "tag"}, {"order", "asc"}},
                                            nlohmann::json{{"sort", "rating"}, {"filter", "new"}},
                                            nlohmann::json{{"collectionId", 3}, {"sort", "author"}},
                                            nlohmann::json{{"tag", "tag7"}}, nlohmann::json{{"series", "Series 12"}},
                                            nlohmann::json{{"folder", "/lib/f12"}}, nlohmann::json{{"query", "Title 12"}},
                                            nlohmann::json{{"filter", "reading"}}, nlohmann::json{{"filter", "trash"}},
                                            nlohmann::json::object()}) {
                const std::string answer = text("lib_list", {{"q", q}});
                // Asked again straight away, so that an answer which changes between two equal
                // calls stops the run before it is written.
                const std::string again = text("lib_list", {{"q", q}});
                if (answer != again) bench::fail(fmt::format("lib_list {} answered twice differs", q.dump()));
                std::ofstream(fs::path(folder) / fmt::format("list-{:02}.json", n++), std::ios::binary) << answer;
            }
        }
        library::set_secret_unlocked(false);
    }

    const nlohmann::json all = {{"q", nlohmann::json::object()}};
    std::string answer = text("lib_list", all);
    std::printf("lib_list answer size: %.1f MB\n", answer.size() / 1e6);
    std::size_t parsed = 0;
    // What the receiver of the answer would pay to read it, apart from the cost of making it.
    std::printf("lib_list answer parsed by a JSON parser: %.1f ms\n",
                bench::median_ms([&] { parsed = nlohmann::json::parse(answer).size(); }));
    if (parsed == 0) bench::fail("the answer parsed to nothing");
    answer = {};
    {
        // A tree of one object per book, then dumped, as answers not written as text are.
        double ms = bench::median_ms([&] {
            // Starts from the query itself, so the figure holds the reading of the rows, the
            // building of the tree and the dump, as lib_list's own figure does.
            auto rows = core.with_db([&](core::Database& db) { return library::run_library_query(db, {}); });
            nlohmann::ordered_json tree = nlohmann::ordered_json::array();
            for (const std::uint32_t i : rows->order()) tree.push_back(rows->list_item(i));
            (void)tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        });
        std::printf("lib_list through a JSON tree (for comparison): %.1f ms\n", ms);
    }
    // Both are read before the call, since the call itself raises the peak.
    const double before = bench::rss_mb(), peak_before = bench::peak_mb();
    const double peak = bench::peak_above_mb([&] { bridge("lib_list", all); });
    std::printf("lib_list peak memory while answering: %.1f MB above the %.1f MB before (process peak %.1f -> %.1f MB)\n",
                peak, before, peak_before, bench::peak_mb());
    answer = {};
    shell_dump();
    // Up to 15 runs: 7 sorts in each of two states and the one just above. Without any, -1.0 is
    // printed in place of a median.
    std::printf("sqlite3 shell JSON dump of the same rows: %.1f ms (median of %zu runs)\n",
                shell_runs.empty() ? -1.0 : bench::percentile(shell_runs, 0.5), shell_runs.size());
    std::printf("lib_list smart collection: %.1f ms\n", bench::median_ms([&] { bridge("lib_list", {{"q", {{"collectionId", 3}}}}); }));
    // Times in this library are row numbers, so 50000 lies in the middle of the range.
    std::printf("lib_home: %.1f ms\n", bench::median_ms([&] { call("lib_home", {{"stalledBefore", 50000}}); }));
    std::printf("lib_folder_tree (1 root, %d sub-folders): %.1f ms\n", subfolders,
                bench::median_ms([&] { call("lib_folder_tree", nlohmann::json::object()); }));

    std::printf("lib_collections (50 smart collections): %.1f ms\n",
                bench::median_ms([&] { call("lib_collections", nlohmann::json::object()); }));
    {
        // On a change the library page's list is asked for beside the sidebar's lists.
        std::vector<double> waits;
        // Only the list is timed, while the two threads compete with it for the database and the
        // processor. Both are joined within the round, so no work runs on into the next one, and
        // the middle of the five waits is reported.
        for (int i = 0; i < 5; ++i) {
            std::thread collections([&] { call("lib_collections", nlohmann::json::object()); });
            std::thread tree([&] { call("lib_folder_tree", nlohmann::json::object()); });
            waits.push_back(bench::time_ms([&] { bridge("lib_list", all); }));
            collections.join();
            tree.join();
        }
        std::printf("lib_list beside lib_collections and lib_folder_tree: %.1f ms\n", bench::percentile(waits, 0.5));
    }

    // Comes before the return, so the runtime is shut down while lib and its core still exist.
    app::shutdown_runtime();
    return 0;
}
