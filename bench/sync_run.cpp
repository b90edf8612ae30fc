// Whole folder sync runs on a large library: 10,000 books, 20,000 bookmarks and 50,000
// generic records, with three other devices' files of about 15 MB. A warm run without changes,
// the longest time another command waits for the database meanwhile, and the first apply of
// everything on a second device. First of all the first sync of a second device that finds the
// reading state and bookmarks of 1,000, 3,000 and 10,000 books, against the sqlite3 shell dumping
// the same rows and reading them into a fresh database in the same rounds. Prints one result per
// line; `bench_sync_run first` stops after the first syncs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "connect/sync/device.h"
#include "connect/sync/extras.h"
#include "connect/sync/fingerprint.h"
#include "connect/sync/merge.h"
#include "connect/sync/records/records.h"
#include "connect/sync/run.h"
#include "connect/sync/state_store.h"
#include "connect/sync/sync_file.h"
#include "core/core.h"
#include "core/schema.h"

using namespace orvel;
using namespace orvel::connect::sync;
namespace fs = std::filesystem;

namespace {

constexpr int kBooks = 10'000;

void write_book(const fs::path& p, int seed) {
    std::string bytes(4096, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7919) & 0xff);
    std::memcpy(bytes.data(), &seed, sizeof seed);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) bench::fail("write");
    ::close(fd);
}

// The books (own paths, the shared contents) and, with `content`, the marks and records.
void fill(bench::BenchLibrary& lib, const fs::path& books, bool content) {
    lib.core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto book = db.prepare(
            "INSERT INTO books (id, path, title, format, kind, size, mtime, added_at, last_opened, progress, rating) "
            "VALUES (?1, ?2, ?3, 'epub', 'text', 4096, 1, 1, ?4, ?5, ?6)");
        for (int i = 0; i < kBooks; ++i) {
            const std::string id = fmt::format("{}-{:05}", content ? "a" : "b", i);
            book.bind_all(id, (books / fmt::format("book-{:05}.epub", i)).string(), fmt::format("Buch {} über das Lesen", i),
                          content ? std::optional<std::int64_t>(1'600'000'000'000 + i) : std::nullopt,
                          content ? (i % 100) / 100.0 : 0.0, content ? i % 6 : 0);
            book.run();
            book.reset();
        }
        if (!content) {
            tx.commit();
            return;
        }
        auto mark = db.prepare("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, 'Notiz', ?3)");
        for (int i = 0; i < 20'000; ++i) {
            mark.bind_all(fmt::format("a-{:05}", i % kBooks), fmt::format("epubcfi(/6/{}!/4/2:{})", i / kBooks * 2 + 4, i),
                          1'600'000'000'000 + i);
            mark.run();
            mark.reset();
        }
        // 50,000 records: ~8,333 ratings (a sixth of the books has none), highlights, words,
        // 500 collections, tags and memberships making up the rest.
        auto hl = db.prepare(
            "INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, note, created_at, updated_at) "
            "VALUES (?1, 'text', ?2, ?3, ?4, 'Ein hervorgehobener Satz aus dem Buch', 'yellow', 'Notiz', ?5, ?5)");
        for (int i = 0; i < 12'000; ++i) {
            hl.bind_all(fmt::format("a-{:05}", i % kBooks), i % 30, i, i + 40, 1'600'000'000'000 + i);
            hl.run();
            hl.reset();
        }
        auto voc = db.prepare(
            "INSERT INTO annot_vocab (word, sentence, definition, book_id, created_at, due_at) "
            "VALUES (?1, 'Ein Satz mit dem Wort.', 'eine Erklärung', ?2, ?3, ?3)");
        for (int i = 0; i < 10'000; ++i) {
            voc.bind_all(fmt::format("wort{}", i), fmt::format("a-{:05}", i % kBooks), 1'600'000'000'000 + i);
            voc.run();
            voc.reset();
        }
        auto col = db.prepare("INSERT INTO collections (name, created_at) VALUES (?1, ?2)");
        for (int i = 0; i < 500; ++i) {
            col.bind_all(fmt::format("Sammlung {}", i), 1'600'000'000'000 + i);
            col.run();
            col.reset();
        }
        db.exec("INSERT INTO collection_books SELECT c.id, b.id, 1 FROM collections c JOIN books b "
                "ON CAST(substr(b.id, 3) AS INTEGER) % 500 = c.id - 1 WHERE CAST(substr(b.id, 3) AS INTEGER) < 9600");
        auto tag = db.prepare("INSERT INTO book_tags VALUES (?1, ?2)");
        for (int i = 0; i < 9'567; ++i) {
            tag.bind_all(fmt::format("a-{:05}", i % kBooks), fmt::format("tag{}", i / kBooks));
            tag.run();
            tag.reset();
        }
        tx.commit();
    });
}

// Runs the sync while another thread keeps asking for the database: the longest it waited is
// the longest locked phase as other commands see it.
struct Timed {
    SyncResult result;
    double ms = 0;
    double longest_wait_ms = 0;
};
Timed timed_run(bench::BenchLibrary& lib, const fs::path& folder) {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread probe([&] {
        while (!done.load()) {
            const auto a = std::chrono::steady_clock::now();
            lib.core.with_db([](core::Database&) {});
            longest = std::max(longest, bench::ms_since(a));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    Timed t;
    t.ms = bench::time_ms([&] {
        auto r = run_folder_sync(lib.core, folder.string());
        if (!r) bench::fail("sync: " + r.error());
        t.result = *r;
    });
    done = true;
    probe.join();
    t.longest_wait_ms = longest;
    return t;
}

// The steps of one run taken one by one, as the run takes them, each timed: where the time
// of a whole run goes. Answers "phase ms, ..." for the report line.
std::string phases(bench::BenchLibrary& lib, const fs::path& folder) {
    const fs::path dir = folder / "orvel-sync";
    std::string device;
    std::vector<CatalogueBook> rows;
    FingerprintCache cache;
    const double p3 = bench::time_ms([&] {
        lib.core.with_db([&](core::Database& db) {
            device = *device_id(db);
            rows = load_visible_books(db);
            cache = load_fingerprint_cache(db);
        });
    });
    std::vector<LocalBook> books;
    const double p4 = bench::time_ms([&] {
        std::vector<FingerprintInput> inputs;
        for (const auto& b : rows) inputs.push_back({b.id, b.path, b.size, b.mtime});
        auto pass = fingerprint_books(inputs, cache);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!pass.fps[i].empty()) books.push_back({rows[i].id, pass.fps[i], rows[i].state});
    });
    const std::int64_t now = 1'800'000'000'000;
    MergeState state;
    SyncExtras extras;
    SyncedMarks synced_marks;
    std::vector<BookmarkRow> bookmark_rows;
    RecordRows record_rows;
    double p6_books = 0, p6_marks = 0, p6_extras = 0, p6_records = 0;
    const double p6 = bench::time_ms([&] {
        lib.core.with_db([&](core::Database& db) {
            p6_books = bench::time_ms([&] { state = build_local_books(books, load_sync_books(db), now); });
            p6_marks = bench::time_ms([&] {
                synced_marks = load_sync_marks(db);
                bookmark_rows = read_bookmark_rows(db);
            });
            p6_extras = bench::time_ms([&] { extras = collect_sync_extras(db, state.fp_by_book); });
            p6_records = bench::time_ms([&] { record_rows = read_sync_record_rows(db); });
        });
    });
    LoadedRecords local;
    const double stamp_marks =
        bench::time_ms([&] { build_local_marks(std::move(bookmark_rows), state, std::move(synced_marks), now); });
    const double stamp_records = bench::time_ms([&] { local = stamp_sync_records(std::move(record_rows), state.fp_by_book, now); });
    lib.core.with_db([&](core::Database& db) {
        std::map<std::string, LocalRec> collected;
        const double collect = bench::time_ms([&] { collected = collect_sync_records(db, state.fp_by_book); });
        const double hashing = bench::time_ms([&] {
            for (const auto& [k, r] : collected) record_hash(r.data);
        });
        std::printf("  records made from the database (not a step of the run): collecting %.0f ms, hashing %.0f ms\n",
                    collect, hashing);
    });
    RecordMap merged = local.local_records;
    std::unordered_set<std::string> from_peers;
    const double p8 = bench::time_ms([&] {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!is_peer_sync_file(e.path().filename().string(), device)) continue;
            auto f = read_sync_file(e.path());
            if (!f) continue;
            merge_sync_file(state, *f);
            for (const auto& [k, r] : f->records) {
                auto [held, inserted] = merged.try_emplace(k, r);
                if (inserted || held->second.updated_at < r.updated_at) from_peers.insert(k);
                if (!inserted && held->second.updated_at < r.updated_at) held->second = r;
            }
        }
    });
    RecordPlan plan;
    const double planning = bench::time_ms(
        [&] { plan = plan_sync_records(merged, local.local_hashes, ApplyHints{&local.stored, &from_peers}); });
    double p11_books = 0, p11_records = 0, p11_store = 0;
    const double p11 = bench::time_ms([&] {
        lib.core.with_db([&](core::Database& db) {
            core::Transaction tx(db);
            p11_books = bench::time_ms([&] { apply_books_and_marks(db, books, state); });
            p11_records = bench::time_ms([&] { apply_record_plan(db, plan, state.books_by_fp); });
            p11_store = bench::time_ms([&] { store_merged_state(db, state); });
            // Left as it was: the timed run after this one is to find the same state.
        });
    });
    SyncFile out;
    out.books = state.merged_books;
    out.marks = state.merged_marks;
    out.records = merged;
    std::string text;
    const double serialise = bench::time_ms([&] { text = *write_sync_file(out); });
    std::printf("  serialising the own file: %.0f ms\n", serialise);
    return fmt::format("read {:.0f} (locked), fingerprints {:.0f}, reading rows {:.0f} (locked: books {:.0f}, marks {:.0f}, "
                       "extras {:.0f}, records {:.0f}), stamping marks {:.0f} and records {:.0f}, peer files one by one {:.0f}, "
                       "planning the records' apply {:.0f}, apply {:.0f} (locked: books and marks {:.0f}, records {:.0f}, "
                       "store {:.0f}, then rolled back)",
                       p3, p4, p6, p6_books, p6_marks, p6_extras, p6_records, stamp_marks, stamp_records, p8, planning, p11,
                       p11_books, p11_records, p11_store);
}

// The sqlite3 shell dumping the books and bookmarks of a library and reading them into a fresh
// database: what moving the same rows costs without any sync logic. `like_library` reads them
// into a fresh library database (the program's tables and indexes, its journal and its
// synchronous setting), as the sync writes them; without it the shell makes a bare database
// (no secondary indexes, rollback journal). Negative without the shell.
double dump_and_read_ms(const fs::path& db, const fs::path& fresh, bool like_library) {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return -1;
    std::error_code ec;
    for (const char* tail : {"", "-wal", "-shm", "-journal"}) fs::remove(fresh.string() + tail, ec);
    std::string cmd;
    if (like_library) {
        { core::Database made = core::open_library_db(fresh); }
        cmd = fmt::format("{{ echo 'PRAGMA synchronous = NORMAL; BEGIN;'; sqlite3 -readonly '{}' '.dump --data-only books "
                          "bookmarks'; echo 'COMMIT;'; }} | sqlite3 -bail '{}' >/dev/null",
                          db.string(), fresh.string());
    } else {
        cmd = fmt::format("sqlite3 -readonly '{}' '.dump books bookmarks' | sqlite3 '{}'", db.string(), fresh.string());
    }
    ::sync();  // what earlier steps left to write is not timed here
    int rc = 0;
    const double ms = bench::time_ms([&] { rc = std::system(cmd.c_str()); });
    return rc == 0 ? ms : -1;
}

// n books under the ids "<prefix>-00000" on, their files in lib's "Books" in folders of a
// hundred, as libraries keep them (one folder of ten thousand files would time the file
// system's lookups); with `content` their progress and position and 2n bookmarks.
void fill_reading_state(bench::BenchLibrary& lib, int n, bool content) {
    auto path = [&](int i) { return lib.dir / "Books" / fmt::format("{:03}", i / 100) / fmt::format("book-{:05}.epub", i); };
    fs::create_directories(lib.dir / "Sync");
    for (int i = 0; i < n; ++i) {
        if (i % 100 == 0) fs::create_directories(path(i).parent_path());
        write_book(path(i), i);
    }
    lib.core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto book = db.prepare(
            "INSERT INTO books (id, path, title, format, kind, size, mtime, added_at, last_opened, progress, position) "
            "VALUES (?1, ?2, ?3, 'epub', 'text', 4096, 1, 1, ?4, ?5, ?6)");
        for (int i = 0; i < n; ++i) {
            book.bind_all(fmt::format("{}-{:05}", content ? "a" : "b", i),
                          path(i).string(), fmt::format("Buch {}", i),
                          content ? std::optional<std::int64_t>(1'600'000'000'000 + i) : std::nullopt,
                          content ? (i % 100) / 100.0 : 0.0,
                          content ? std::optional<std::string>(fmt::format("epubcfi(/6/{}!/4/2:{})", i % 40, i)) : std::nullopt);
            book.run();
            book.reset();
        }
        if (content) {
            auto mark = db.prepare("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, 'Notiz', ?3)");
            for (int i = 0; i < 2 * n; ++i) {
                mark.bind_all(fmt::format("a-{:05}", i % n), fmt::format("epubcfi(/6/{}!/4/2:{})", i / n * 2 + 4, i),
                              1'600'000'000'000 + i);
                mark.run();
                mark.reset();
            }
        }
        tx.commit();
    });
}

// A's n books with their progress and 2n bookmarks, and A's own file after its first run.
struct FirstSyncSource {
    int n;
    std::unique_ptr<bench::BenchLibrary> a;
    fs::path file;
};
FirstSyncSource first_sync_source(int n) {
    FirstSyncSource s{n, std::make_unique<bench::BenchLibrary>(fmt::format("sync-first-a-{}", n)), {}};
    fill_reading_state(*s.a, n, true);
    timed_run(*s.a, s.a->dir / "Sync");
    for (const auto& e : fs::directory_iterator(s.a->dir / "Sync" / "orvel-sync")) s.file = e.path();
    return s;
}

// One round for A's n books: B, made afresh, the same contents and nothing else, whose very
// first run (fingerprints included) applies A's file; then the two anchors. Answers the run's
// time, the anchor into a library database and the bare anchor.
std::array<double, 3> first_sync_round(const FirstSyncSource& src, int round) {
    bench::BenchLibrary b(fmt::format("sync-first-b-{}-{}", src.n, round));
    fill_reading_state(b, src.n, false);
    fs::create_directories(b.dir / "Sync" / "orvel-sync");
    fs::copy_file(src.file, b.dir / "Sync" / "orvel-sync" / src.file.filename());
    ::sync();  // the files and rows just made are not written back while the run is timed
    const Timed first = timed_run(b, b.dir / "Sync");
    if (first.result.applied < static_cast<std::uint64_t>(3 * src.n)) bench::fail("the first sync applied too little");
    return {first.ms, dump_and_read_ms(src.a->dir / "library.db", b.dir / "anchor.db", true),
            dump_and_read_ms(src.a->dir / "library.db", b.dir / "bare.db", false)};
}

// The first sync of a second device at 1,000, 3,000 and 10,000 books, the sizes taken in turn
// within each round so that the load of the machine meets all alike; medians of the rounds.
void first_syncs() {
    constexpr int k_rounds = 7;
    const std::array<int, 3> sizes{1'000, 3'000, 10'000};
    std::vector<FirstSyncSource> sources;
    for (const int n : sizes) sources.push_back(first_sync_source(n));
    std::vector<std::array<std::vector<double>, 3>> times(sizes.size());
    for (int round = 0; round < k_rounds; ++round)
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto t = first_sync_round(sources[i], round);
            for (std::size_t k = 0; k < 3; ++k) times[i][k].push_back(t[k]);
        }
    // A round's run and anchors follow each other, so the ratio within a round is the one the
    // machine's changing load disturbs least.
    auto median_ratio = [&](std::size_t i, std::size_t anchor) {
        std::vector<double> r;
        for (int k = 0; k < k_rounds; ++k)
            if (times[i][anchor][k] > 0) r.push_back(times[i][0][k] / times[i][anchor][k]);
        return r.empty() ? 0.0 : bench::percentile(r, 0.5);
    };
    std::vector<double> runs;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double ms = bench::percentile(times[i][0], 0.5);
        std::printf("first sync of %d books, %d bookmarks and their progress (median of %d rounds): %.0f ms; sqlite3 dump "
                    "and read of the same rows into a library database %.0f ms, ratio %.2f (aim 1.2); into a bare "
                    "database (no indexes, rollback journal) %.0f ms, ratio %.2f (ratios: medians of the rounds' own)\n",
                    sizes[i], 2 * sizes[i], k_rounds, ms, bench::percentile(times[i][1], 0.5), median_ratio(i, 1),
                    bench::percentile(times[i][2], 0.5), median_ratio(i, 2));
        runs.push_back(ms);
    }
    std::printf("from 1,000 to 3,000 books: %.1f times the time (linear: 3); to 10,000: %.1f (linear: 10)\n",
                runs[1] / runs[0], runs[2] / runs[0]);
}

}  // namespace

// With "first", only the first syncs of a second device.
int main(int argc, char** argv) {
    first_syncs();
    if (argc > 1 && std::string_view(argv[1]) == "first") return 0;

    bench::BenchLibrary a("sync-run-a"), b("sync-run-b");
    const fs::path books_a = a.dir / "Books", books_b = b.dir / "Books";
    fs::create_directories(books_a);
    fs::create_directories(books_b);
    for (int i = 0; i < kBooks; ++i) {
        write_book(books_a / fmt::format("book-{:05}.epub", i), i);
        write_book(books_b / fmt::format("book-{:05}.epub", i), i);
    }
    fill(a, books_a, true);
    fill(b, books_b, false);

    const fs::path folder_a = a.dir / "Sync", folder_b = b.dir / "Sync";
    fs::create_directories(folder_a);
    fs::create_directories(folder_b);
    const Timed first = timed_run(a, folder_a);
    std::printf("first run on A (fingerprints included): %.0f ms, pushed %llu\n", first.ms,
                static_cast<unsigned long long>(first.result.pushed));

    // Three other devices holding the same state.
    const fs::path dir_a = folder_a / "orvel-sync";
    fs::path own;
    for (const auto& e : fs::directory_iterator(dir_a)) own = e.path();
    const auto size = fs::file_size(own);
    for (const char* peer : {"1111111111111111", "2222222222222222", "3333333333333333"})
        fs::copy_file(own, dir_a / (std::string(peer) + ".json"));
    timed_run(a, folder_a);
    const double cpu_before = bench::cpu_ms();
    const Timed warm = timed_run(a, folder_a);
    const double warm_cpu = bench::cpu_ms() - cpu_before;
    std::printf("warm run, no changes, three %.1f MB peer files: %.0f ms (aim 1500), applied %llu, devices %llu\n",
                static_cast<double>(size) / 1e6, warm.ms, static_cast<unsigned long long>(warm.result.applied),
                static_cast<unsigned long long>(warm.result.devices));
    std::printf("longest wait for the database during it: %.0f ms (aim 250 per locked phase); processor time %.0f ms\n",
                warm.longest_wait_ms, warm_cpu);
    std::printf("its steps, ms: %s\n", phases(a, folder_a).c_str());

    // B: the same contents under other ids, nothing else; its first run with A's file applies all.
    timed_run(b, folder_b);
    fs::copy_file(own, folder_b / "orvel-sync" / own.filename());
    const Timed apply = timed_run(b, folder_b);
    std::printf("first apply of 50000 records and 20000 marks: %.0f ms (aim 3000), applied %llu\n", apply.ms,
                static_cast<unsigned long long>(apply.result.applied));
    std::printf("longest wait for the database during it: %.0f ms\n", apply.longest_wait_ms);
    return 0;
}
