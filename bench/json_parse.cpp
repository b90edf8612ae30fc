// Reading JSON from outside at growing sizes: a command body of many empty objects (read by the
// bridges' strict reader and answered) and a backup of many bookmarks (read, checked and merged
// into a library). Each line gives the time and the peak memory above what was resident before,
// so that growth shows: for a linear reader the cost per item stays flat.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "bench_support.h"
#include "exchange/backup.h"
#include "util/safe_write.h"


using namespace orvel;
using namespace orvel::bench;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// {"value":[{}, {}, ...]}: four bytes per object.
std::string empty_objects_body(std::size_t n) {
    std::string body = R"({"value":[)";
    body.reserve(n * 4 + 16);
    for (std::size_t i = 0; i < n; ++i) body += i == 0 ? "{}" : ", {}";
    return body + "]}";
}

void command_bodies() {
    const std::size_t sizes[] = {100'000, 200'000, 400'000};
    BenchLibrary lib("json-body");
    for (std::size_t n : sizes) {
        const std::string body = empty_objects_body(n);
        ::malloc_trim(0);
        const double before = rss_mb();
        reset_peak();
        const double answered = median_ms([&] {
            json args = app::parse_call_body("get_settings", "application/json", body);
            call_text(lib.core, "get_settings", args);
        });
        const double peak = peak_since_reset_mb() - before;
        const double lenient = median_ms([&] { (void)app::parse_json_bounded(body); });
        const double plain = median_ms([&] { (void)json::parse(body); });
        std::printf("command body %3zuk empty objects (%4.1f MB): answered %7.1f ms (%5.0f ns per object), peak +%5.1f MB, "
                    "lenient read %6.1f ms, nlohmann's plain parse %6.1f ms\n",
                    n / 1000, body.size() / 1e6, answered, answered * 1e6 / n, peak, lenient, plain);
    }
}

constexpr int k_books = 1000;

std::string backup_text(std::size_t bookmarks) {
    json books = json::array();
    for (int b = 0; b < k_books; ++b)
        books.push_back({{"id", fmt::format("b{}", b)}, {"path", fmt::format("/lib/b{}.epub", b)}, {"lastOpened", 0}});
    json marks = json::array();
    for (std::size_t i = 0; i < bookmarks; ++i)
        marks.push_back({{"bookId", fmt::format("b{}", i % k_books)},
                         {"createdAt", i},
                         {"label", ""},
                         {"position", fmt::format("c:{}:0.5", i)}});
    const json doc = {{"app", "orvel-reader"}, {"bookmarks", std::move(marks)}, {"books", std::move(books)}, {"version", 1}};
    return exchange::backup_archive_bytes(doc.dump());
}

void backups() {
    const std::size_t sizes[] = {100'000, 200'000, 300'000, 400'000};
    for (std::size_t n : sizes) {
        BenchLibrary lib("json-backup");
        lib.core.with_db([](core::Database& db) {
            core::Transaction tx(db);
            for (int b = 0; b < k_books; ++b)
                db.prepare_cached("INSERT INTO books (id, path, title, format, kind, added_at) VALUES (?1, ?2, 't', 'epub', 'text', 0)")
                    ->bind_all(fmt::format("b{}", b), fmt::format("/lib/b{}.epub", b))
                    .run();
            tx.commit();
        });
        const fs::path file = lib.dir / "bench.orvelbackup";
        std::size_t zip_bytes = 0;
        {
            const std::string bytes = backup_text(n);
            zip_bytes = bytes.size();
            if (auto w = util::write_file_replacing(file, bytes); !w) fail(w.error());
        }
        const double read = median_ms([&] { (void)exchange::read_backup_document(file); }, 3);
        // The peak of the import alone: what building the file left behind goes back first.
        ::malloc_trim(0);
        const double before = rss_mb();
        reset_peak();
        exchange::BackupImportResult r;
        const double imported = time_ms([&] { r = exchange::import_backup(lib.core, file.string()); });
        const double peak = peak_since_reset_mb() - before;
        if (r.bookmarks != n) fail(fmt::format("backup import added {} of {} bookmarks", r.bookmarks, n));
        std::printf("backup %3zuk bookmarks (%4.1f MB zip): imported %7.1f ms (%4.1f us per bookmark), peak +%6.1f MB, "
                    "read and parsed %6.1f ms\n",
                    n / 1000, zip_bytes / 1e6, imported, imported * 1e3 / n, peak, read);
    }
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    command_bodies();
    backups();
    return 0;
}
