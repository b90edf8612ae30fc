// Writing and reading one device's sync file of about 20 MB: books, bookmarks, generic records
// with data and extras rows, as a large library's file holds them. Writing must give the same
// bytes every time. Then hostile files near the size cap read as a run reads them: the time and
// the peak memory of the process (each in a child of its own), against the file's size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unordered_set>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "connect/sync/extras.h"
#include "connect/sync/records/records.h"
#include "connect/sync/run.h"
#include "connect/sync/sync_file.h"

using namespace orvel;
using namespace orvel::bench;
using namespace orvel::connect::sync;
using nlohmann::json;

namespace {

// Returns a decimal number below 50,000,000, a dash and 24 hex digits (16 from one draw, 8 from
// the low half of another).
std::string fingerprint(std::mt19937_64& rng) {
    return fmt::format("{}-{:016x}{:08x}", rng() % 50'000'000, rng(), static_cast<std::uint32_t>(rng()));
}

// Entries are added until the written file reaches the wanted size.
SyncFile big_file(std::size_t bytes) {
    // The fixed seed makes the generated content repeat from run to run, so timings can be
    // compared.
    std::mt19937_64 rng(109);
    SyncFile f;
    f.device = "0123456789abcdef";
    f.device_name = "DESKTOP-BENCH";
    f.written_at = 1'700'000'000'000;
    // An estimate from fixed sizes per entry, which saves writing the file out to measure it. One
    // book with its two marks and its share of records and extras adds about 892 bytes on average,
    // so 20,000,000 bytes take some 22,400 books. The true size is the one main prints.
    std::size_t approx = 0;
    for (int i = 0; approx < bytes; ++i) {
        const std::string fp = fingerprint(rng);
        const std::int64_t t = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 100'000'000'000);
        // The title holds umlauts, typographic quotes and a plain quote that JSON must escape, and
        // the progress is a fraction with many digits, so both text and number handling get real
        // work.
        BookRec b{fmt::format("Ein Buch über das Lesen, Band {} — „Teil\" {}", i, i % 7),
                  static_cast<double>(rng() % 1'000'000) / 999'983.0,
                  fmt::format("epubcfi(/6/{}!/4/2/{}:{})", 2 * (i % 90) + 2, i % 40, i % 300),
                  t,
                  i % 5 == 0,
                  i % 11 == 0,
                  t + 1};
        approx += 265;
        for (int m = 0; m < 2; ++m) {
            // The second mark of a book (m = 1) is a deleted one. The positions differ (6/4 and
            // 6/6), so both get a key of their own.
            MarkRec mark{fp, fmt::format("epubcfi(/6/{}!/4/{}:0)", 2 * m + 4, i % 50), "Notiz\tzu „hier“", t - m, m == 1,
                         t + m};
            approx += 232;
            // std::move is only a cast here: the key is built from the mark before emplace moves
            // the mark into the map.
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
            // The key ends with i, so it stays unique whatever fingerprint was drawn.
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

// A file of `count` entries made by `entry` under the member `map` (extras: one table).
std::string hostile_text(std::string_view map, std::size_t count, const std::function<std::string(std::size_t)>& entry) {
    // The text is put together by hand, so no JSON tree of millions of entries has to be built
    // first. `entry` must return a whole "key":value pair without a comma; the loop sets the
    // commas.
    std::string text = R"({"version":2,"device":"x","deviceName":"x","writtenAt":1,")";
    text.append(map).append(map == "extras" ? R"(":{"reading_sessions":{)" : R"(":{)");
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text.push_back(',');
        text += entry(i);
    }
    // Extras have one level more than the other maps, the table name, and so need a third closing
    // brace.
    text.append(map == "extras" ? "}}}" : "}}");
    return text;
}

// The text is freed before the child starts, so that the child's peak is the reading's own.
void read_hostile(const std::filesystem::path& dir, const std::string& label, std::string text) {
    const std::string name = "hostile.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child opens it.
    std::ofstream(dir / name, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    const double mb = static_cast<double>(text.size()) / 1e6;
    // Assigning a new string gives the buffer back, where clear() would keep its capacity. The
    // size was taken above, as it is needed for the ratio.
    text = std::string();
    in_child(label, [&] {
        // The one book the reader is told is here. The generated records use fingerprints that
        // begin with 9-, so none of them belongs to it.
        static const std::unordered_set<std::string_view> here = {"1-0123456789abcdef01234567"};
        PeerFileFilter filter;
        filter.contents = &here;
        filter.latest = 1'800'000'000'000;
        filter.newest_version = kSyncFileVersion;
        filter.kinds = kRecordKinds;
        filter.tables = EXTRA_TABLES;
        filter.foreign_bytes = kForeignSyncBytes;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        std::expected<SyncFile, std::string> f;
        double ms = 0;
        // f is declared outside the measured call, so the result is still held when the peak is
        // taken and freeing it is not timed.
        const double above = peak_above_mb([&] { ms = time_ms([&] { f = read_sync_file(fd, name, dir / name, filter); }); });
        ::close(fd);
        // Extras are counted by table, not by row: a table adds one however many rows it holds.
        const std::size_t kept = f ? f->records.size() + f->extras.size() : 0;
        return fmt::format("{:.0f} MB file {} in {:.0f} ms ({} entries kept), {:.0f} MB more while reading ({:.1f}x)", mb,
                           f ? "read" : "refused", ms, kept, above, above / mb);
    });
}

}  // namespace

int main() {
    {
        // The process id in the name keeps two runs at the same time out of each other's folder.
        // This block comes before big_file, so the children start from a parent that does not hold
        // the 20 MB file yet.
        const auto dir = std::filesystem::temp_directory_path() / fmt::format("orvel-bench-hostile-{}", ::getpid());
        std::filesystem::create_directories(dir);
        std::printf("hostile peer files, read as a run reads them (the memory the reading adds; aim 3x the file):\n");
        read_hostile(dir, "  records of books not here",
                     hostile_text("records", 1'000'000, [](std::size_t i) {
                         return fmt::format(R"("hl|9-{0:024}|text|1|2|3|{0}":{{"kind":"hl","fp":"9-{0:024}","data":{{"text":)"
                                            R"("Ein markierter Satz aus einem Buch, das hier keiner hat.","color":"yellow",)"
                                            R"("note":""}},"deleted":false,"updatedAt":1}})",
                                            i);
                     }));
        // A row such as "00000000":{} takes 14 bytes with its comma, so the file is about 42 MB:
        // very little text for each entry the reader meets.
        read_hostile(dir, "  empty extras rows", hostile_text("extras", 3'000'000, [](std::size_t i) {
                         return fmt::format(R"("{:08}":{{}})", i);
                     }));
        // About 52 bytes a record, so some 260 MB for the five million.
        read_hostile(dir, "  tiny records of an unknown kind", hostile_text("records", 5'000'000, [](std::size_t i) {
                         return fmt::format(R"("z|{:020}":{{"kind":"z","updatedAt":1}})", i);
                     }));
        std::error_code ec;
        // With the error code a failed clean-up does not throw and end the run before the other
        // timings.
        std::filesystem::remove_all(dir, ec);
    }


    const SyncFile file = big_file(20'000'000);
    // The reference for all that follows: later writes must equal these bytes, and the parsers
    // read them. value() throws if the writing failed.
    const std::string bytes = write_sync_file(file).value();

    // Seven runs each; the median, and the best run as the figure least disturbed by other
    // work on the machine.
    constexpr int k_runs = 7;
    bool same = true;
    std::vector<double> writes;
    for (int i = 0; i < k_runs; ++i) {
        std::expected<std::string, std::string> again;
        writes.push_back(time_ms([&] { again = write_sync_file(file); }));
        // Compared outside the timed call. The order matters: `again` is tested before it is
        // dereferenced.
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
        // The whole content is compared with the source, so an entry lost or changed in the round
        // trip counts as a failure, not just a parse error.
        read_back = read_back && f && *f == file;
        // f is freed here, outside the timing: the caller's cost, not the reader's.
    }
    std::printf("parse_sync_file %.1f MB: median %6.1f ms, best %6.1f ms (aim: under 250 ms)%s\n", bytes.size() / 1e6,
                percentile(parses, 0.5), percentile(parses, 0.0), read_back ? "" : ", FAILED TO READ");
    std::vector<double> filtered;
    for (int i = 0; i < k_runs; ++i) {
        std::expected<SyncFile, std::string> f;
        // The default filter has to let everything through, as the result is compared with the
        // complete file. read_back carries on from the loop above, so a failure there shows in
        // this line too.
        filtered.push_back(time_ms([&] { f = parse_sync_file(bytes, PeerFileFilter{}); }));
        read_back = read_back && f && *f == file;
    }
    std::printf("  entry by entry, as a run reads another device's file: median %6.1f ms, best %6.1f ms%s\n",
                percentile(filtered, 0.5), percentile(filtered, 0.0), read_back ? "" : ", FAILED TO READ");
    std::vector<double> lexing;
    // accept stands first on purpose: behind a false read_back, && would skip it and the timing
    // would measure nothing.
    for (int i = 0; i < k_runs; ++i) lexing.push_back(time_ms([&] { read_back = json::accept(bytes) && read_back; }));
    // The tree is destroyed inside the timed call, so this figure includes freeing it, unlike the
    // parse timings above.
    const double tree = median_ms([&] { json v = json::parse(bytes); });
    std::printf("  for comparison, nlohmann on the same bytes: only checking the syntax median %6.1f ms, best %6.1f ms; "
                "a tree %6.1f ms\n",
                percentile(lexing, 0.5), percentile(lexing, 0.0), tree);
    // The exit code reports wrong content only; a missed time aim or a refused hostile file does
    // not change it.
    if (!same || !read_back) return 1;
    return 0;
}
