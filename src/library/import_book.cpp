/*
 * Brings a single file or image folder into the catalogue, and works out where downloads go. An
 * import resolves the path, classifies what is there, reads its metadata and stores the row, then
 * answers the book as the catalogue holds it. Failing to read the folder list or the settings is
 * tolerated; other failures reach the caller.
 */
#include "library/import_book.h"

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/data_dirs.h"
#include "core/core.h"
#include "core/identity.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "library/scan/scan.h"
#include "util/failure.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library {

namespace fs = std::filesystem;

core::Book import_book_file(core::Core& core, const std::string& path) {
    fs::path canonical = util::canonical_path(path);
    std::error_code ec;
    auto st = fs::status(canonical, ec);
    if (ec) throw Failure(platform::os_error_text(ec));
    // A missing path can also be reported by its type alone with ec clear, so it gets the system's
    // text here.
    if (st.type() == fs::file_type::not_found) throw Failure(platform::os_error_text(ENOENT));

    std::optional<core::ScannedFile> file;
    if (fs::is_directory(st)) {
        file = core::classify_image_folder(canonical);
    } else {
        auto size = fs::file_size(canonical, ec);
        // Checked after each call, since the next one overwrites ec.
        if (ec) throw Failure(platform::os_error_text(ec));
        auto mtime = fs::last_write_time(canonical, ec);
        if (ec) throw Failure(platform::os_error_text(ec));
        file = core::classify_book_file(canonical, size, mtime);
    }
    if (!file) throw Failure("unsupported file");

    std::vector<std::string> folders;
    // If the list cannot be read, the book is imported as belonging to no folder.
    try {
        folders = core.with_db([](core::Database& db) { return scan::list_folder_paths(db); });
    } catch (const Failure&) {
    }
    std::string folder = scan::owning_folder(folders, util::path_text(canonical));
    auto meta = scan::read_book_metadata(*file, folder.empty() ? std::nullopt : std::optional<std::string>(folder));
    if (!meta) throw Failure("unsupported file");

    std::string id = core.with_db([&](core::Database& db) {
        scan::upsert_scanned_books(db, {*meta});
        // The path may already have a row under another id, which then wins over the freshly made
        // one. Reviving and answering must use that stored id.
        std::string stored = core::book_id_by_path(db, meta->path).value_or(meta->id);
        auto revive = db.prepare_cached("UPDATE books SET hidden = 0, deleted_at = NULL WHERE id = ?1");
        revive->bind(1, stored).run();
        return stored;
    });
    return core::book_by_id(core, id);
}

fs::path download_dir(core::Core& core) {
    std::optional<std::string> text;
    try {
        text = core.with_db([](core::Database& db) { return core::get_setting(db, "ui"); });
    } catch (const Failure&) {
    }
    if (text) {
        auto doc = app::parse_json_bounded(*text);
        if (doc.is_object()) {
            auto it = doc.find("downloadDir");
            if (it != doc.end() && it->is_string()) {
                const auto& dir = it->get_ref<const std::string&>();
                // Trimming serves only the test for a blank value; the folder is returned exactly
                // as written, spaces included.
                if (!util::trim_ws(dir).empty()) return fs::path(dir);
            }
        }
    }
    return app::default_library_folder();
}

}  // namespace orvel::library
