// The background work started at setup, one entry per subsystem; set an entry in the change
// that builds it.
#include "app/setup.h"

#include "library/list/library_query.h"
#include "library/purge.h"
#include "library/rename.h"
#include "library/scan/watcher.h"
#include "speech/tray.h"

namespace orvel::app {

namespace {

constexpr SetupHooks k_setup_hooks{
    .start_folder_watcher = library::scan::start_folder_watcher,
    .purge_old_trash = library::purge_old_trash,
    .register_close_handler = speech::register_main_window_handler,
    .finish_interrupted_renames = library::finish_interrupted_renames,
    .startup_scan = library::scan::run_startup_scan,
    .warm_library_list = library::warm_library_list,
};

}  // namespace

const SetupHooks& setup_hooks() { return k_setup_hooks; }

}  // namespace orvel::app
