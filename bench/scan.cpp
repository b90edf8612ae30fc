// Library scan figures: a generated library of 10,000 small EPUBs in 500 folders.
// Prints one result per line.
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "app/dispatcher.h"
#include "core/book.h"
#include "library/list/books_list.h"
#include "core/core.h"
#include "core/schema.h"
#include "library/scan/scan.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

// The product, 500 × 20 = 10,000 books, is also written out in the name of the list_books_10000_ms
// result, and with the 90,000 rows inserted later it makes the 100,000 in the last two names.
// Change them together.
constexpr int k_folders = 500;
constexpr int k_per_folder = 20;

// The title goes into the XML unescaped, so it must hold no markup characters; main passes "Book
// 0" to "Book 9999".
void write_epub(const fs::path& p, const std::string& title) {
    static const std::string container =
        R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
        R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)";
    std::string opf = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">)"
                      R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">x</dc:identifier><dc:title>)" +
                      title +
                      R"(</dc:title><dc:creator>Bench Author</dc:creator><dc:language>en</dc:language></metadata>)"
                      R"(<manifest><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest>)"
                      R"(<spine><itemref idref="c1"/></spine></package>)";
    std::string chapter = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>" + title + "</p></body></html>";
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    auto add = [&](const char* name, const std::string& data, bool store) {
        auto* src = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
        // EPUB wants its mimetype entry uncompressed; the other entries keep libzip's default
        // compression.
        if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    };
    add("mimetype", "application/epub+zip", true);
    add("META-INF/container.xml", container, false);
    add("OEBPS/content.opf", opf, false);
    add("OEBPS/c1.xhtml", chapter, false);
    zip_close(z);
}

// The steady clock never steps back, so a change of the system time during a run cannot bend a
// result.
double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The anchor of the first scan: the folder walked for its EPUBs, then each opened with libzip
// and its container and package document read, on as many threads as the scan reads with, and
// nothing else.
double plain_libzip_read_ms(const fs::path& lib) {
    // The clock starts before the directory walk, so finding the files counts as part of the
    // anchor.
    auto t = std::chrono::steady_clock::now();
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(lib))
        if (e.is_regular_file() && e.path().extension() == ".epub") files.push_back(e.path());
    // next hands out indices into files and read sums the bytes of all threads. Both are atomic
    // because every worker shares them.
    std::atomic<std::size_t> next{0}, read{0};
    auto work = [&] {
        std::vector<char> buf(1 << 16);
        // fetch_add returns the old value, so no two threads get the same file. With 3 files and 2
        // threads, the indices 0, 1 and 2 are read once each, and 3 and 4 end the two loops.
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            int err = 0;
            zip_t* z = zip_open(files[i].c_str(), ZIP_RDONLY, &err);
            // An archive that does not open is passed over without a message; only a run that
            // reads no bytes at all is reported below.
            if (!z) continue;
            for (const char* name : {"META-INF/container.xml", "OEBPS/content.opf"}) {
                if (zip_file_t* f = zip_fopen(z, name, 0)) {
                    // zip_fread gives 0 at the end of the entry and -1 on an error, and both end
                    // the loop. The bytes are only counted, and each read overwrites the last.
                    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;)
                        read += static_cast<std::size_t>(n);
                    zip_fclose(f);
                }
            }
            zip_close(z);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < library::scan::metadata_workers(files.size()); ++i) threads.emplace_back(work);
    // The threads use files, next and read by reference, so they must be joined before these go
    // out of scope. Joining also makes the time run until the slowest thread is done.
    for (auto& th : threads) th.join();
    if (read == 0) std::fprintf(stderr, "the plain read found nothing\n");
    return ms_since(t);
}

// The time is taken before the result is checked. A failure is reported on stderr, away from the
// results on stdout, and its time is still returned.
double list_books_ms(core::Core& core) {
    auto t = std::chrono::steady_clock::now();
    auto r = app::call_command(core, "list_books", {{"query", ""}, {"filter", "all"}, {"sort", "title"}});
    double ms = ms_since(t);
    if (!r) std::fprintf(stderr, "list_books failed: %s\n", r.error().c_str());
    return ms;
}

}  // namespace

int main() {
    // The random suffix gives each run a folder of its own, which the end of main deletes.
    fs::path root = fs::temp_directory_path() / ("orvel-bench-scan-" + std::to_string(std::random_device{}()));
    fs::path lib = root / "library";
    for (int f = 0; f < k_folders; ++f) {
        fs::path d = lib / ("Series " + std::to_string(f));
        fs::create_directories(d);
        // File names count volumes from 1 within a folder, while titles count through the whole
        // library: f = 3, b = 4 gives "Book 3 Vol 5.epub" with the title "Book 64". The touching
        // loop further down rebuilds these file names, so both places must agree.
        for (int b = 0; b < k_per_folder; ++b)
            write_epub(d / ("Book " + std::to_string(f) + " Vol " + std::to_string(b + 1) + ".epub"),
                       "Book " + std::to_string(f * k_per_folder + b));
    }
    // The library is a sibling of these folders under root, so the walk over it never meets the
    // databases and covers.
    core::Folders folders{root / "data", root / "local", root / "local" / "covers", root / "local" / "extract"};
    for (const auto& p : {folders.data, folders.local, folders.covers, folders.extract}) fs::create_directories(p);
    const int total = k_folders * k_per_folder;

    // The first scan, each time into a new library, and the anchor take turns (which goes first
    // alternates), so that both see the same load and the same page cache; medians of the rounds.
    constexpr int k_rounds = 7;
    std::vector<double> scans, plains, shares, listed_shares;
    // Declared outside the rounds because the core of the last round, with its filled database,
    // serves the rescans and list timings that follow.
    std::shared_ptr<core::Core> core;
    std::uint64_t added = 0;
    for (int round = 0; round < k_rounds; ++round) {
        double scan_ms = 0, listed_ms = 0, plain_ms = 0;
        auto scan = [&] {
            // The previous core is let go before the next one opens a database file named after
            // the round. A fresh file makes every round a first scan, and all of this happens
            // before the clock starts.
            core.reset();
            const fs::path db = folders.data / ("library-" + std::to_string(round) + ".db");
            core = std::make_shared<core::Core>(folders, core::open_library_db(db));
            // The scan until its result is in, and what the user waits for: the folder added and
            // its books listed, as the interface lists them once the result is in. The upkeep
            // queued after the scan runs beside the list, as it does in the program; it is
            // waited for outside the time.
            auto t = std::chrono::steady_clock::now();
            auto r = library::scan::add_library_folder(*core, lib.string());
            scan_ms = ms_since(t);
            list_books_ms(*core);
            listed_ms = ms_since(t);
            added = r.added;
            // Waiting here keeps leftover upkeep from running into the plain read or the next
            // round and slowing it.
            if (r.upkeep.valid()) r.upkeep.wait();
        };
        if (round % 2 == 0) {
            scan();
            plain_ms = plain_libzip_read_ms(lib);
        } else {
            plain_ms = plain_libzip_read_ms(lib);
            scan();
        }
        scans.push_back(scan_ms);
        plains.push_back(plain_ms);
        // 100 means the scan is as fast as the plain read, less means slower: 400 ms against a
        // scan of 800 ms gives 50. The share is formed within a round, so load that weighs on both
        // sides largely cancels out.
        shares.push_back(100.0 * plain_ms / scan_ms);
        listed_shares.push_back(100.0 * plain_ms / listed_ms);
    }
    const double first_ms = bench::percentile(scans, 0.5), plain_ms = bench::percentile(plains, 0.5);
    // A median of 2,000 ms would print 10,000 / 2 = 5,000 books per second. The count in brackets
    // is what the last round added.
    std::printf("scan_first_books_per_second %.0f (%llu books, median of %d)\n", total / (first_ms / 1000.0),
                static_cast<unsigned long long>(added), k_rounds);
    std::printf("scan_plain_libzip_read_books_per_second %.0f (%u threads, median of %d)\n", total / (plain_ms / 1000.0),
                library::scan::metadata_workers(total), k_rounds);
    std::printf("scan_first_share_of_plain_read_percent %.0f (median of the rounds' shares; range %.0f to %.0f)\n",
                bench::percentile(shares, 0.5), *std::min_element(shares.begin(), shares.end()),
                *std::max_element(shares.begin(), shares.end()));
    std::printf("scan_first_and_list_share_of_plain_read_percent %.0f (median; range %.0f to %.0f)\n",
                bench::percentile(listed_shares, 0.5), *std::min_element(listed_shares.begin(), listed_shares.end()),
                *std::max_element(listed_shares.begin(), listed_shares.end()));

    auto t = std::chrono::steady_clock::now();
    library::scan::scan_folder(*core, lib.string());
    std::printf("scan_unchanged_rescan_ms %.1f\n", ms_since(t));

    // Five seconds ahead of now is later than any time the files got when they were written, so
    // the new time surely differs from the old one.
    auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
    // 1% of the library is 100 files. 37 and 500 share no factor, so the 100 steps land in 100
    // different folders: i = 14 gives 518 % 500 = 18 and touches "Series 18/Book 18 Vol 15.epub".
    for (int i = 0; i < total / 100; ++i) {
        int f = (i * 37) % k_folders, b = i % k_per_folder;
        fs::last_write_time(lib / ("Series " + std::to_string(f)) /
                                ("Book " + std::to_string(f) + " Vol " + std::to_string(b + 1) + ".epub"),
                            later);
    }
    t = std::chrono::steady_clock::now();
    auto touched = library::scan::scan_folder(*core, lib.string());
    std::printf("scan_rescan_1pct_touched_ms %.1f (%llu re-read)\n", ms_since(t),
                static_cast<unsigned long long>(touched.changed));

    std::printf("list_books_10000_ms %.1f\n", list_books_ms(*core));

    // These rows go straight into the table with no files behind them, so this step comes after
    // the last scan.
    core->with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto st = db.prepare(
            "INSERT INTO books (id, path, folder, title, author, format, kind, size, mtime, added_at, title_chosung) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'epub', 'text', 1000, 0, ?6, '')");
        for (int i = 0; i < 90'000; ++i) {
            char id[17];
            // "f" and 15 digits make 16 characters, which with the closing zero fill id exactly; i
            // = 42 gives f000000000000042.
            std::snprintf(id, sizeof id, "f%015d", i);
            // SQLite takes new values only once a statement that has run is reset.
            st.reset();
            st.bind_all(std::string(id), "/bench/extra/" + std::to_string(i) + ".epub", std::string("/bench/extra"),
                        "Extra Book " + std::to_string(i), std::string("Author ") + std::to_string(i % 500),
                        static_cast<std::int64_t>(i))
                .run();
        }
        tx.commit();
    });
    // The program's list and the sqlite3 shell's JSON dump of the same rows take turns, so
    // both see the same load; medians of five.
    std::vector<double> ours, shell;
    const std::string sql = "SELECT " + std::string(core::k_book_columns) + " FROM books";
    long faults = 0;
    for (int i = 0; i < 5; ++i) {
        const long before = bench::minor_faults();
        ours.push_back(list_books_ms(*core));
        faults += bench::minor_faults() - before;
        // The dump reads the database of the last round, library-6.db, which the core still has
        // open. A negative time stands for no measurement and is left out; if no dump gives one,
        // the shell's line is not printed.
        if (double ms = bench::sqlite_json_dump_ms(folders.data / ("library-" + std::to_string(k_rounds - 1) + ".db"), sql); ms >= 0) shell.push_back(ms);
    }
    std::printf("list_books_100000_ms %.1f (%ld page faults per call)\n", bench::percentile(ours, 0.5), faults / 5);
    if (!shell.empty()) std::printf("sqlite3_shell_json_dump_100000_ms %.1f\n", bench::percentile(shell, 0.5));

    // The core has its database inside root, so it is released before the folder is deleted. With
    // the error code, a failed deletion neither throws nor changes the exit status.
    core.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
