// Scan figures for a large catalogue that the walk can only partly read: the removal filter
// over 20,000 stored rows and 2,000 unreadable folders, and the scan of library folders
// nested inside one that holds 20,000 rows. Prints one result per line.
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/identity.h"
#include "library/scan/scan.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

constexpr int k_rows = 20'000;
constexpr int k_unreadable = 2'000;
constexpr int k_nested = 20;

void insert_rows(core::Core& core, const std::string& folder, const std::vector<std::string>& paths) {
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto st = db.prepare(
            "INSERT INTO books (id, path, folder, title, format, kind, size, mtime, added_at) "
            "VALUES (?1, ?2, ?3, ?4, 'epub', 'text', 1, 1, 1)");
        for (const auto& p : paths) {
            st.reset();
            st.bind_all(core::book_id_for_path(p), p, folder, p).run();
        }
        tx.commit();
    });
}

std::int64_t row_count(core::Core& core) {
    return core.with_db([](core::Database& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM books");
        st.step();
        return st.int64(0);
    });
}

// Every listing fails: each directory the walk meets is an unreadable entry.
std::error_code failing_lister(const fs::path&, std::vector<library::scan::DirEntry>&) {
    return std::make_error_code(std::errc::permission_denied);
}

}  // namespace

int main() {
    // Removal filter: the library folder lists 2,000 folders, none of which can be read; the
    // 20,000 stored rows lie in them and must all stay.
    {
        bench::BenchLibrary lib("scan-removal");
        fs::path folder = lib.dir / "library";
        fs::create_directories(folder);
        const std::string text = folder.string();
        lib.core.with_db([&](core::Database& db) { library::scan::register_library_folder(db, text); });
        std::vector<std::string> paths;
        for (int i = 0; i < k_rows; ++i)
            paths.push_back(fmt::format("{}/Série {:04}/Livre {:05}.epub", text, i % k_unreadable, i));
        insert_rows(lib.core, text, paths);

        library::scan::ScanOptions opt;
        opt.lister = [&](const fs::path& dir, std::vector<library::scan::DirEntry>& out) -> std::error_code {
            if (dir != folder) return failing_lister(dir, out);
            for (int d = 0; d < k_unreadable; ++d) {
                library::scan::DirEntry e;
                e.path = folder / fmt::format("Série {:04}", d);
                e.type = fs::file_type::directory;
                out.push_back(std::move(e));
            }
            return {};
        };
        double ms = bench::median_ms([&] {
            auto r = library::scan::scan_folder(lib.core, text, opt);
            if (r.removed != 0) bench::fail("rows under unreadable folders were removed");
        });
        if (row_count(lib.core) != k_rows) bench::fail("rows lost");
        std::printf("scan_removal_filter_%d_rows_%d_unreadable_ms %.1f\n", k_rows, k_unreadable, ms);
    }

    // Nested folders: an outer folder's 20,000 rows lie inside 20 registered inner folders.
    // Each inner scan picks the rows it owns out of the outer folder's; the outer scan skips
    // the inner folders and keeps their rows. No listing succeeds, so nothing is removed.
    {
        bench::BenchLibrary lib("scan-nested");
        fs::path outer = lib.dir / "Bibliothèque";
        std::vector<std::string> inner;
        for (int n = 0; n < k_nested; ++n) {
            inner.push_back((outer / fmt::format("Étagère {:02}", n)).string());
            fs::create_directories(inner.back());
        }
        const std::string outer_text = outer.string();
        lib.core.with_db([&](core::Database& db) {
            library::scan::register_library_folder(db, outer_text);
            for (const auto& f : inner) library::scan::register_library_folder(db, f);
        });
        std::vector<std::string> paths;
        for (int i = 0; i < k_rows; ++i)
            paths.push_back(fmt::format("{}/Auteur {:03}/Livre {:05}.epub", inner[i % k_nested], i % 500, i));
        insert_rows(lib.core, outer_text, paths);

        library::scan::ScanOptions opt;
        opt.lister = failing_lister;
        double inner_ms = bench::median_ms([&] { library::scan::scan_folder(lib.core, inner[0], opt); });
        double all_ms = bench::time_ms([&] {
            for (const auto& f : inner) library::scan::scan_folder(lib.core, f, opt);
            library::scan::scan_folder(lib.core, outer_text, opt);
        });
        if (row_count(lib.core) != k_rows) bench::fail("rows lost");
        std::printf("scan_nested_inner_folder_%d_outer_rows_ms %.1f\n", k_rows, inner_ms);
        std::printf("scan_nested_all_%d_folders_%d_rows_ms %.1f\n", k_nested + 1, k_rows, all_ms);
    }
    return 0;
}
