/*
 * Turns command arguments into calls on the download engine: one handler starts a download and
 * replies with its id while the transfer runs on, the other replies with the folder downloads go
 * to.
 */
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "library/import_book.h"
#include "util/paths.h"
#include "web/commands.h"
#include "web/download.h"

namespace orvel::web {

app::CommandResult download_book(core::Core& core, const app::Args& args) {
    DownloadRequest request{args.text("url"), args.opt_text("fileName")};
    return nlohmann::ordered_json(start_download(core, std::move(request)));
}

app::CommandResult default_download_dir(core::Core& core, const app::Args&) {
    return nlohmann::ordered_json(util::path_text(library::download_dir(core)));
}

}  // namespace orvel::web
