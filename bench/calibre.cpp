// Calibre library figures: a library of 10,000 books written in calibre's schema, read and
// merged into a catalogue that holds every one of its EPUB files. Prints one result per line.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/support/calibre_db.h"
#include "bench_support.h"
#include "core/db.h"
#include "exchange/calibre_reader.h"
#include "exchange/calibre_sync.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

// Builds a calibre library and a catalogue of the same EPUB paths, then times three steps over
// them: reading the library, merging its records into the catalogue, and reading and merging again
// with nothing changed. The two fill loops must derive author, folder and file names alike, or the
// catalogue rows would point at other files than the calibre records. The records read in the
// first step are the input of the second.
constexpr int k_books = 10'000;

}  // namespace

int main() {
    bench::BenchLibrary lib("calibre");
    const fs::path root = lib.dir / "Calibre Library";
    {
        test::CalibreDb db(root);
        // One transaction around all the inserts; SQLite would otherwise commit each statement by
        // itself.
        db.exec("BEGIN");
        for (int i = 0; i < k_books; ++i) {
            const std::string author = fmt::format("Author {}", i % 700);
            const std::string folder = fmt::format("{}/Book {} ({})", author, i, i + 1);
            auto id = db.add_book(fmt::format("Book {}", i), folder, (i % 9) + 1);
            db.author(id, author);
            // Only even numbers get here, so i % 300 yields 150 different series for 5,000 books.
            if (i % 2 == 0) db.series(id, fmt::format("Series {}", i % 300));
            if (i % 3 == 0) db.rating(id, (i % 10) + 1);
            if (i % 4 == 0) db.read(id, "1");
            // The offsets 0, 13 and 26 keep a book's three tags distinct: book 0 gets tags 0, 13
            // and 26, book 199 gets 193, 6 and 19.
            for (int t = 0; t < 3; ++t) db.tag(id, fmt::format("Tag {}", (i * 7 + t * 13) % 200));
            db.format(id, "EPUB", fmt::format("Book {} - {}", i, author));
        }
        db.exec("COMMIT");
    }
    // The catalogue already holds every EPUB, as the scan of the library folder leaves it.
    lib.core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO books (id, path, folder, title, title_chosung, format, kind, size, added_at) "
            "VALUES (?1, ?2, ?3, ?4, ?4, 'epub', 'text', 1, 1)");
        for (int i = 0; i < k_books; ++i) {
            const std::string author = fmt::format("Author {}", i % 700);
            const fs::path file = root / fmt::format("{}/Book {} ({})", author, i, i + 1) / fmt::format("Book {} - {}.epub", i, author);
            // SQLite takes new bindings only on a statement that has been reset after its last
            // run.
            ins.reset();
            ins.bind_all(fmt::format("c{:015d}", i), file.string(), root.string(), fmt::format("file {}", i)).run();
        }
        tx.commit();
    });

    std::vector<exchange::CalibreBook> records;
    double cpu = bench::cpu_ms();
    const double read_ms = bench::time_ms([&] { records = exchange::calibre_read_library(root); });
    std::printf("calibre_read_10000_ms %.1f (%zu books, %.0f ms processor time)\n", read_ms, records.size(),
                bench::cpu_ms() - cpu);

    exchange::CalibreSync first;
    cpu = bench::cpu_ms();
    const double first_ms = bench::time_ms([&] {
        first = lib.core.with_db([&](core::Database& db) { return exchange::calibre_sync_books(db, records); });
    });
    std::printf("calibre_first_sync_10000_ms %.1f (%llu linked, %llu tags added, %.0f ms processor time)\n", first_ms,
                static_cast<unsigned long long>(first.imported), static_cast<unsigned long long>(first.tags_added),
                bench::cpu_ms() - cpu);

    // Reading is timed again here, so compare this figure with the read and first sync together.
    const double again_ms = bench::time_ms([&] {
        records = exchange::calibre_read_library(root);
        lib.core.with_db([&](core::Database& db) { return exchange::calibre_sync_books(db, records); });
    });
    std::printf("calibre_read_and_resync_unchanged_10000_ms %.1f\n", again_ms);
    std::printf("calibre_peak_mb %.1f\n", bench::peak_mb());
    return 0;
}
