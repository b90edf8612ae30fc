/*
 * Keeps a stored list of calibre roots and merges the records read from them into the catalogue.
 * Import links a root and merges it at once, while a sync walks the stored list and merges the
 * roots that are also library folders. Roots are matched to folders by exact text, so both lists
 * must hold the same form of a path. Calibre's database is read outside with_db, and the merge
 * runs inside it.
 */
#include "exchange/calibre_link.h"
#include "exchange/commands.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "app/log.h"
#include "core/core.h"
#include "core/db.h"
#include "core/settings.h"
#include "library/scan/scan.h"
#include "library/scan/watcher.h"
#include "util/failure.h"
#include "util/paths.h"

namespace orvel::exchange {

using nlohmann::json;

std::vector<std::string> calibre_roots_get(core::Database& db) {
    std::optional<std::string> value;
    try {
        value = core::get_setting(db, k_calibre_roots_key);
    } catch (const Failure&) {
        return {};
    }
    if (!value) return {};
    // With exceptions off, bad JSON gives a discarded value, which the array test below turns into
    // an empty list.
    json v = json::parse(*value, nullptr, false);
    if (!v.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : v) {
        // One entry that is not a string voids the whole list: ["/a", 5] reads as no roots.
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Replaces the whole list, so callers read it, change it and write it back within one with_db
// call.
void calibre_roots_set(core::Database& db, const std::vector<std::string>& roots) {
    core::set_setting(db, k_calibre_roots_key, json(roots).dump());
}

std::string calibre_root_text(const std::string& path) { return util::path_text(util::canonical_path(path)); }

CalibreSync calibre_auto_sync(core::Core& core, const std::optional<std::vector<std::string>>& only_folders) {
    std::vector<std::string> roots, folders;
    core.with_db([&](core::Database& db) {
        roots = calibre_roots_get(db);
        try {
            folders = library::scan::list_folder_paths(db);
        } catch (const Failure&) {
            // Without the folder list no root can qualify, so the sync ends with zero sums instead
            // of failing.
            folders.clear();
        }
    });
    CalibreSync sums;
    if (folders.empty()) return sums;
    auto among = [](const std::vector<std::string>& list, const std::string& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    for (const auto& root : roots) {
        if (!among(folders, root)) continue;
        if (only_folders && !among(*only_folders, root)) continue;
        try {
            // Read without the library's lock: a slow calibre database blocks nothing else.
            auto records = calibre_read_library(root);
            // A root that throws adds nothing to the sums, and the loop goes on with the next one.
            sums += core.with_db([&](core::Database& db) { return calibre_sync_books(db, records); });
        } catch (const Failure& e) {
            app::log_warn(fmt::format("calibre sync {}: {}", root, e.what()));
        }
    }
    return sums;
}

app::CommandResult lib_calibre_import(core::Core& core, const app::Args& args) {
    const std::string path = args.text("path");
    // Read before anything is changed: a folder without a readable calibre database throws here
    // and is neither added nor linked.
    auto records = calibre_read_library(path);
    library::scan::add_library_folder(core, path);
    const std::string root = calibre_root_text(path);
    CalibreSync result = core.with_db([&](core::Database& db) {
        auto roots = calibre_roots_get(db);
        // Importing the same root again merges it anew but does not list it twice.
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) {
            roots.push_back(root);
            calibre_roots_set(db, roots);
        }
        return calibre_sync_books(db, records);
    });
    library::scan::watch_folder(root);
    app::emit_library_changed();
    return to_json(result);
}

app::CommandResult lib_calibre_linked(core::Core& core, const app::Args&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    core.with_db([&](core::Database& db) {
        const auto folders = library::scan::list_folder_paths(db);
        // A root whose folder has left the library stays in the setting but is not reported.
        for (const auto& root : calibre_roots_get(db))
            if (std::find(folders.begin(), folders.end(), root) != folders.end()) out.push_back(root);
    });
    return out;
}

app::CommandResult lib_calibre_unlink(core::Core& core, const app::Args& args) {
    const std::string path = args.text("path");
    core.with_db([&](core::Database& db) {
        auto roots = calibre_roots_get(db);
        // Compares the text as given, so the path must be spelled as lib_calibre_linked returns
        // it.
        std::erase(roots, path);
        calibre_roots_set(db, roots);
    });
    return nullptr;
}

app::CommandResult lib_calibre_sync(core::Core& core, const app::Args&) {
    // Rescans first, so the merge works on the catalogue as the rescan leaves it.
    library::scan::rescan_all_folders(core);
    CalibreSync sums = calibre_auto_sync(core);
    app::emit_library_changed();
    return to_json(sums);
}

}  // namespace orvel::exchange
