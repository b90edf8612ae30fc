// The duplicate finder on 10,000 books: the first search (fingerprints read from the files and
// stored) and the second (fingerprints read back from the catalogue). Prints one result per line.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/core.h"

using namespace orvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
    bench::BenchLibrary lib("duplicates");
    core::Core& core = lib.core;
    const fs::path folder = lib.dir / "Books";
    fs::create_directories(folder);

    // Sizes shared by groups of 20 books, so every book is fingerprinted; one book in 50 is a copy
    // of its neighbour, one in 25 shares its neighbour's title and author.
    const int books = 10000;
    std::string content;
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO books (id, path, folder, title, author, format, kind, size, added_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'epub', 'text', ?6, ?7)");
        for (int i = 0; i < books; ++i) {
            const int source = i % 50 == 1 ? i - 1 : i;
            const std::size_t size = 2000 + static_cast<std::size_t>(source % 500) * 300;
            content.assign(size, static_cast<char>('a' + source % 26));
            auto stamp = fmt::format("book {}", source);
            content.replace(0, stamp.size(), stamp);
            const fs::path path = folder / fmt::format("book-{:05}.epub", i);
            std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
            const int title = i % 25 == 3 ? i - 1 : i;
            ins.reset();
            ins.bind_all(fmt::format("{:016x}", i), path.string(), folder.string(), fmt::format("Title of book {}", title),
                         fmt::format("Author {}", title % 700), static_cast<std::int64_t>(size),
                         static_cast<std::int64_t>(i))
                .run();
        }
        tx.commit();
    });

    for (const char* run : {"first", "second"}) {
        const auto t = Clock::now();
        auto groups = bench::call(core, "lib_find_duplicates", nlohmann::json::object());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        std::printf("lib_find_duplicates 10000 books, %s run: %.1f ms (%zu groups)\n", run, ms, groups.size());
    }
    return 0;
}
