// Library query latency on a large catalogue: 100,000 books, 300,000 tags, 50 smart collections,
// one library folder with 50,000 sub-folders. Prints one result per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "core/core.h"
#include "core/schema.h"
#include "features/library_ext/secret.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {


}  // namespace

int main() {
    bench::BenchLibrary lib("library");
    core::Core& core = lib.core;

    const int books = 100000, subfolders = 50000;
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO books (id, path, folder, title, author, series, volume, format, kind, size, added_at, "
            "last_opened, progress, finished, rating, secret) VALUES (?1, ?2, '/lib', ?3, ?4, ?5, ?6, 'epub', 'text', 1, "
            "?7, ?8, ?9, 0, ?10, ?11)");
        auto tag = db.prepare("INSERT INTO book_tags (book_id, tag) VALUES (?1, ?2)");
        for (int i = 0; i < books; ++i) {
            std::string id = fmt::format("{:016x}", i);
            ins.reset();
            ins.bind_all(id, fmt::format("/lib/f{}/Book {}.epub", i % subfolders, i), fmt::format("Title {}", i),
                         fmt::format("Author {}", i % 5000), fmt::format("Series {}", i % 20000), double(i % 5 + 1),
                         std::int64_t(i), i % 3 ? std::optional<std::int64_t>(i) : std::nullopt, (i % 10) / 10.0, i % 6,
                         i % 50 == 0 ? 1 : 0);
            ins.run();
            for (int k = 0; k < 3; ++k) {
                tag.reset();
                tag.bind_all(id, fmt::format("tag{}", (i * 7 + k * 13) % 2000));
                tag.run();
            }
        }
        db.exec("INSERT INTO folders (path, added_at) VALUES ('/lib', 0)");
        auto coll = db.prepare("INSERT INTO collections (name, smart, secret, created_at) VALUES (?1, ?2, 0, 0)");
        for (int c = 0; c < 50; ++c) {
            coll.reset();
            coll.bind_all(fmt::format("smart {}", c),
                          fmt::format(R"({{"match":"all","rules":[{{"field":"rating","op":"gte","value":"{}"}}]}})", c % 5))
                .run();
        }
        tx.commit();
        db.exec("ANALYZE");
    });

    auto call = [&](const char* name, const nlohmann::json& args) { return bench::call(core, name, args); };
    for (bool unlocked : {false, true}) {
        library_ext::set_secret_unlocked(unlocked);
        const char* state = unlocked ? "unlocked" : "locked";
        for (const char* sort : {"title", "tag", "rating"}) {
            nlohmann::json q = {{"q", {{"sort", sort}}}};
            double ms = bench::median_ms([&] { call("lib_list", q); });
            std::printf("lib_list sort=%s shelf=%s: %.1f ms\n", sort, state, ms);
        }
    }
    library_ext::set_secret_unlocked(false);
    std::printf("lib_list answer size: %.1f MB\n", call("lib_list", {{"q", nlohmann::json::object()}}).dump().size() / 1e6);
    std::printf("lib_list smart collection: %.1f ms\n", bench::median_ms([&] { call("lib_list", {{"q", {{"collectionId", 3}}}}); }));
    std::printf("lib_home: %.1f ms\n", bench::median_ms([&] { call("lib_home", {{"stalledBefore", 50000}}); }));
    std::printf("lib_folder_tree (1 root, %d sub-folders): %.1f ms\n", subfolders,
                bench::median_ms([&] { call("lib_folder_tree", nlohmann::json::object()); }));

    app::shutdown_runtime();
    return 0;
}
