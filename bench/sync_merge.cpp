// The folder sync's book share: the first fingerprints of 10,000 book files, the fingerprint
// of a 2 GB file, and the merge of 10,000 books and 20,000 bookmarks with three other devices'
// files (stamping, merging, applying and storing). Prints one result per line.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "connect/sync/fingerprint.h"
#include "connect/sync/merge.h"
#include "connect/sync/state_store.h"
#include "core/core.h"

using namespace orvel;
using namespace orvel::connect::sync;
namespace fs = std::filesystem;

namespace {

// A file of `size` bytes whose two windows hold data and whose middle is a hole.
void write_book(const fs::path& p, std::size_t size, unsigned seed) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) bench::fail("cannot create " + p.string());
    // A file shorter than the window gets a pattern of its own length, and the tail below is then
    // skipped.
    std::string window(std::min<std::size_t>(size, kFingerprintWindow), '\0');
    // The bytes depend on the seed modulo 256, so books 0 and 256 start with the same pattern and
    // differ in size.
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    if (::pwrite(fd, window.data(), window.size(), 0) < 0) bench::fail("write");
    if (size > window.size()) {
        // The tail never reaches back into the first window. For a size of one and a quarter
        // windows it is a quarter window long and starts where the first ends. Writing at an
        // offset past the end leaves a gap that reads as zeros.
        const std::size_t tail = std::min<std::size_t>(kFingerprintWindow, size - window.size());
        if (::pwrite(fd, window.data(), tail, static_cast<off_t>(size - tail)) < 0) bench::fail("write");
    }
    ::close(fd);
}

// Runs the same list through fingerprint_books twice: first with an empty cache, then with the
// cache loaded from what the first pass stored. Files are written before the clock starts, and
// loading the cache is in neither figure.
void bench_first_fingerprints(bench::BenchLibrary& lib) {
    const fs::path folder = lib.dir / "Books";
    fs::create_directories(folder);
    std::vector<FingerprintInput> books;
    for (int i = 0; i < 10'000; ++i) {
        // The product is reduced first, so sizes run from 2,000 to 401,999 bytes. 7,919 shares no
        // factor with 400,000, so no two of the 10,000 files have the same size.
        const std::size_t size = 2'000 + static_cast<std::size_t>(i) * 7'919 % 400'000;
        const fs::path p = folder / fmt::format("book-{:05}.epub", i);
        write_book(p, size, static_cast<unsigned>(i));
        // The last value is the index i, not a time read from the disk. Both passes get this same
        // list, so the second one asks for what the first one stored.
        books.push_back({fmt::format("{:016x}", i), p, static_cast<std::int64_t>(size), i});
    }
    FingerprintPass pass;
    const double hash_ms = bench::time_ms([&] { pass = fingerprint_books(books, {}); });
    const double store_ms = bench::time_ms([&] {
        lib.core.with_db([&](core::Database& db) {
            for (const auto& f : pass.fresh) store_fingerprint(db, f.book_id, f.size, f.mtime, f.fp);
        });
    });
    FingerprintCache cache;
    lib.core.with_db([&](core::Database& db) { cache = load_fingerprint_cache(db); });
    // This replaces the first pass, so the count printed below is what still had to be computed
    // despite the cache.
    const double cached_ms = bench::time_ms([&] { pass = fingerprint_books(books, cache); });
    std::printf("first fingerprints, 10000 files: %.1f ms (hashing %.1f, storing %.1f; aim 3000)\n", hash_ms + store_ms,
                hash_ms, store_ms);
    std::printf("fingerprints from the cache, 10000 books: %.1f ms (%zu computed)\n", cached_ms, pass.fresh.size());
}

void bench_large_file(bench::BenchLibrary& lib) {
    const fs::path p = lib.dir / "large.pdf";
    // The shift is done in size_t, since 2 << 30 does not fit a 32-bit int.
    const std::size_t size = std::size_t{2} << 30;
    write_book(p, size, 3);
    // One reading takes so little time that 21 runs are made for a steadier median.
    const double ms = bench::median_ms([&] {
        if (!content_fingerprint(p)) bench::fail("large file");
    }, 21);
    std::printf("fingerprint of a 2 GB file: %.3f ms (aim 2)\n", ms);
    fs::remove(p);
}

// Makes a book's fingerprint from its index, the same for the local library and the peers, so
// their entries meet in the merge. The product wraps at 32 bits, but the factor is odd, so
// different indexes keep different digits. Index 1 gives 1001-, sixteen zeros and 9e3779b1.
std::string fp_of(int i) { return fmt::format("{}-{:024x}", 1000 + i, i * 2654435761u); }

// Fills one library and runs three rounds on it: the first sync without peers, a merge with three
// changed peer files, and the same files again. Each round builds on what the one before stored,
// so their order is fixed. Returns the three times in that order.
std::array<double, 3> bench_merge() {
    bench::BenchLibrary lib("sync-merge");
    core::Core& core = lib.core;
    constexpr int kBooks = 10'000, kMarksPerBook = 2;
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto book = db.prepare(
            "INSERT INTO books (id, path, title, format, kind, size, mtime, added_at, last_opened, progress, position) "
            "VALUES (?1, ?2, ?3, 'epub', 'text', ?4, ?5, 1, ?6, ?7, ?8)");
        auto mark = db.prepare("INSERT INTO bookmarks (book_id, position, label, created_at) VALUES (?1, ?2, ?3, ?4)");
        for (int i = 0; i < kBooks; ++i) {
            const std::string id = fmt::format("{:016x}", i);
            book.reset();
            book.bind_all(id, fmt::format("/books/{}.epub", i), fmt::format("Title {}", i), std::int64_t{1000 + i},
                          std::int64_t{i}, std::int64_t{1'000'000 + i}, (i % 100) / 100.0, fmt::format("ch{}", i % 30))
                .run();
            for (int k = 0; k < kMarksPerBook; ++k) {
                mark.reset();
                mark.bind_all(id, fmt::format("epubcfi(/6/{}!/4/{})", k * 2 + 2, i), fmt::format("Mark {} of {}", k, i),
                              std::int64_t{500'000 + i})
                    .run();
            }
        }
        tx.commit();
    });

    // One step 1-5 round; fingerprints are given, as the cache gives them in a routine run.
    auto round = [&](std::int64_t now, const std::vector<SyncFile>& peers, MergeState* out) {
        std::vector<CatalogueBook> rows;
        core.with_db([&](core::Database& db) { rows = load_visible_books(db); });
        std::vector<LocalBook> books;
        books.reserve(rows.size());
        // Reads the index back out of the hexadecimal id to find the fingerprint. This and loading
        // the rows happen before the clock starts.
        for (auto& r : rows) books.push_back({r.id, fp_of(std::stoi(r.id, nullptr, 16)), std::move(r.state)});
        std::int64_t applied = 0;
        double t_local = 0, t_merge = 0, t_apply = 0, t_store = 0;
        const double cpu0 = bench::cpu_ms();
        const double ms = bench::time_ms([&] {
            // The state lives inside the timed call, so freeing it counts as well, except in the
            // first round, which moves it out.
            MergeState state;
            t_local = bench::time_ms([&] {
                core.with_db([&](core::Database& db) {
                    // Joins the library's books with the sync rows stored by the last round. The
                    // marks are added to this same state, so the books have to be built first.
                    state = build_local_books(books, load_sync_books(db), now);
                    build_local_marks(db, state, load_sync_marks(db), now);
                });
            });
            t_merge = bench::time_ms([&] {
                for (const auto& p : peers) merge_sync_file(state, p);
            });
            core.with_db([&](core::Database& db) {
                // Applying and storing share one transaction: the library and the sync rows the
                // next round starts from change together or not at all. The commit is counted in
                // t_store.
                core::Transaction tx(db);
                t_apply = bench::time_ms([&] { applied = apply_books_and_marks(db, books, state); });
                t_store = bench::time_ms([&] {
                    store_merged_state(db, state);
                    tx.commit();
                });
            });
            // Moved out only after the state has been stored.
            if (out) *out = std::move(state);
        });
        std::printf("  (steps 1-2 %.1f ms, step 3 %.1f, step 4 %.1f, step 5 and commit %.1f; processor %.1f ms)\n",
                    t_local, t_merge, t_apply, t_store, bench::cpu_ms() - cpu0);
        return std::pair{ms, applied};
    };

    // What the first round merged becomes the common starting point of all three peers.
    MergeState first;
    auto [first_ms, first_applied] = round(2'000'000, {}, &first);

    // Three devices that each changed a share of the books and bookmarks since.
    std::vector<SyncFile> peers(3);
    for (int d = 0; d < 3; ++d) {
        SyncFile& f = peers[d];
        f.device = fmt::format("peer{}", d);
        f.books = first.merged_books;
        f.marks = first.merged_marks;
        int n = 0;
        // n counts positions in the map, so each device changes a tenth of the books and, below,
        // deletes a twentieth of the marks. The stamps 3,000,000 + d lie between the first round
        // (2,000,000) and the second (4,000,000), so the changes are dated after the first sync
        // and not in the future.
        for (auto& [fp, b] : f.books)
            if (n++ % 10 == d) {
                b.progress = 0.5;
                b.updated_at = 3'000'000 + d;
            }
        n = 0;
        for (auto& [key, m] : f.marks)
            if (n++ % 20 == d) {
                m.deleted = true;
                m.updated_at = 3'000'000 + d;
            }
        // Each device adds 1,000 marks, device 1 to books 1, 11, 21 and so on. The position
        // carries d, so devices cannot produce the same key.
        for (int i = d; i < kBooks; i += 10) {
            const std::string fp = fp_of(i);
            f.marks[mark_key(fp, fmt::format("new/{}", d))] = {fp, fmt::format("new/{}", d), "New", 3'000'000, false,
                                                               3'000'000};
        }
    }
    auto [merge_ms, merge_applied] = round(4'000'000, peers, nullptr);
    // The peers are unchanged and only the clock is later, which gives the cost of a routine run
    // without news; the applied count below shows whether anything was still written.
    auto [again_ms, again_applied] = round(5'000'000, peers, nullptr);
    std::printf("  (applied: first %lld, with peers %lld, again %lld)\n", static_cast<long long>(first_applied),
                static_cast<long long>(merge_applied), static_cast<long long>(again_applied));
    return {first_ms, merge_ms, again_ms};
}

}  // namespace

int main() {
    // The merge first: writing a gigabyte of book files leaves the disk busy for a while. Each
    // figure is the median of three fresh libraries.
    std::vector<double> first, peers, again;
    for (int i = 0; i < 3; ++i) {
        // The names follow the order bench_merge returns: first sync, with peers, again. A new
        // library per turn makes the first sync a real first one each time.
        const auto [a, b, c] = bench_merge();
        first.push_back(a);
        peers.push_back(b);
        again.push_back(c);
    }
    std::printf("merge steps 1-5, 10000 books, 20000 marks, first sync: %.1f ms\n", bench::percentile(first, 0.5));
    std::printf("merge steps 1-5, 10000 books, 20000 marks, 3 peer files: %.1f ms (aim 300)\n",
                bench::percentile(peers, 0.5));
    std::printf("merge steps 1-5, the same 3 peer files again: %.1f ms\n", bench::percentile(again, 0.5));
    bench::BenchLibrary lib("sync-fingerprint");
    bench_first_fingerprints(lib);
    bench_large_file(lib);
    return 0;
}
