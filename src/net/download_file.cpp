#include "net/download_file.h"

#include "app/data_dirs.h"
#include "library/import_book.h"
#include "core/core.h"
#include "library/scan/scan.h"
#include "util/failure.h"
#include "util/paths.h"

namespace orvel::net {

namespace fs = std::filesystem;

namespace {

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

core::Book create_download_file(core::Core& core, DownloadProgress& progress, const fs::path& temp_path,
                                const fs::path& folder, std::string_view wanted_name) {
    // The name comes from the network; whatever the caller did, it must not leave the folder.
    std::string name(wanted_name);
    if (!is_plain_file_name(name)) name = util::sanitize_file_name(name);
    auto final_path = util::unique_file_path(temp_path, folder, name);
    if (!final_path) {
        std::error_code ignored;
        fs::remove(temp_path, ignored);
        throw Failure(final_path.error());
    }
    progress.file_name = util::file_name_text(*final_path);

    // Downloads into the default folder should show up in the library's folder list too; a
    // folder the user chose elsewhere is theirs to add.
    if (folder == app::default_library_folder()) {
        std::string text = util::path_text(util::canonical_path(folder));
        core.with_db([&](core::Database& db) { library::scan::register_library_folder(db, text); });
    }
    return library::import_book_file(core, final_path->string());
}

}  // namespace orvel::net
