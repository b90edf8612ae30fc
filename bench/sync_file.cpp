// Writing and reading one device's sync file of about 20 MB: books, bookmarks, generic records
// with data and extras rows, as a large library's file holds them. Writing must give the same
// bytes every time.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "connect/sync/sync_file.h"

using namespace orvel;
using namespace orvel::bench;
using namespace orvel::connect::sync;
using nlohmann::json;

namespace {

std::string fingerprint(std::mt19937_64& rng) {
    return fmt::format("{}-{:016x}{:08x}", rng() % 50'000'000, rng(), static_cast<std::uint32_t>(rng()));
}

// Entries are added until the written file reaches the wanted size.
SyncFile big_file(std::size_t bytes) {
    std::mt19937_64 rng(109);
    SyncFile f;
    f.device = "0123456789abcdef";
    f.device_name = "DESKTOP-BENCH";
    f.written_at = 1'700'000'000'000;
    std::size_t approx = 0;
    for (int i = 0; approx < bytes; ++i) {
        const std::string fp = fingerprint(rng);
        const std::int64_t t = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 100'000'000'000);
        BookRec b{fmt::format("Ein Buch über das Lesen, Band {} — „Teil\" {}", i, i % 7),
                  static_cast<double>(rng() % 1'000'000) / 999'983.0,
                  fmt::format("epubcfi(/6/{}!/4/2/{}:{})", 2 * (i % 90) + 2, i % 40, i % 300),
                  t,
                  i % 5 == 0,
                  i % 11 == 0,
                  t + 1};
        approx += 265;
        for (int m = 0; m < 2; ++m) {
            MarkRec mark{fp, fmt::format("epubcfi(/6/{}!/4/{}:0)", 2 * m + 4, i % 50), "Notiz\tzu „hier“", t - m, m == 1,
                         t + m};
            approx += 232;
            f.marks.emplace(mark_key(mark.fp, mark.position), std::move(mark));
        }
        if (i % 2 == 0) {
            Rec r{"highlight", fp,
                  json{{"chapter", i % 30},
                       {"start", rng() % 10000},
                       {"end", rng() % 10000 + 10000},
                       {"color", "yellow"},
                       {"text", "Ein markierter Satz mit Zeichen wie \\ und \" und é."},
                       {"note", nullptr},
                       {"weight", 0.25 * (i % 4)}},
                  i % 13 == 0, t + 2};
            approx += 300;
            f.records.emplace(fmt::format("hl|{}|{}", fp, i), std::move(r));
        }
        if (i % 10 == 0) {
            f.extras["reading_sessions"][fmt::format("{}|{}", fp, t)] =
                json{{"start", t}, {"end", t + 600'000}, {"pages", i % 40}};
            approx += 127;
        }
        f.books.emplace(fp, std::move(b));
    }
    return f;
}

}  // namespace

int main() {
    const SyncFile file = big_file(20'000'000);
    const std::string bytes = write_sync_file(file).value();

    // Seven runs each; the median, and the best run as the figure least disturbed by other
    // work on the machine.
    constexpr int k_runs = 7;
    bool same = true;
    std::vector<double> writes;
    for (int i = 0; i < k_runs; ++i) {
        std::expected<std::string, std::string> again;
        writes.push_back(time_ms([&] { again = write_sync_file(file); }));
        same = same && again && *again == bytes;
    }
    std::printf("write_sync_file %.1f MB (%zu books, %zu marks, %zu records): median %6.1f ms, best %6.1f ms "
                "(aim: under 150 ms), identical bytes every time: %s\n",
                bytes.size() / 1e6, file.books.size(), file.marks.size(), file.records.size(),
                percentile(writes, 0.5), percentile(writes, 0.0), same ? "yes" : "NO");

    bool read_back = true;
    std::vector<double> parses;
    for (int i = 0; i < k_runs; ++i) {
        std::expected<SyncFile, std::string> f;
        parses.push_back(time_ms([&] { f = parse_sync_file(bytes); }));
        read_back = read_back && f && *f == file;
        // f is freed here, outside the timing: the caller's cost, not the reader's.
    }
    std::printf("parse_sync_file %.1f MB: median %6.1f ms, best %6.1f ms (aim: under 250 ms)%s\n", bytes.size() / 1e6,
                percentile(parses, 0.5), percentile(parses, 0.0), read_back ? "" : ", FAILED TO READ");
    std::vector<double> lexing;
    for (int i = 0; i < k_runs; ++i) lexing.push_back(time_ms([&] { read_back = json::accept(bytes) && read_back; }));
    const double tree = median_ms([&] { json v = json::parse(bytes); });
    std::printf("  for comparison, nlohmann on the same bytes: only checking the syntax median %6.1f ms, best %6.1f ms; "
                "a tree %6.1f ms\n",
                percentile(lexing, 0.5), percentile(lexing, 0.0), tree);
    if (!same || !read_back) return 1;
    return 0;
}
