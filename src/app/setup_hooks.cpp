// The background work started at setup, one entry per subsystem; set an entry in the change
// that builds it.
#include "app/setup.h"

namespace orvel::app {

namespace {

constexpr SetupHooks k_setup_hooks{
    .start_folder_watcher = nullptr,
    .purge_old_trash = nullptr,
    .register_close_handler = nullptr,
    .startup_scan = nullptr,
};

}  // namespace

const SetupHooks& setup_hooks() { return k_setup_hooks; }

}  // namespace orvel::app
