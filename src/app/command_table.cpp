// The command table: name, handler, and where the handler runs. A command is listed here in
// the change that builds it; any other name answers "Command {name} not found".
#include "app/dispatcher.h"
#include "commands/settings_commands.h"
#include "features/library_ext/organize/folder_tree.h"
#include "features/library_ext/organize/home.h"
#include "features/library_ext/organize/library_query.h"
#include "features/library_ext/organize/series.h"
#include "features/library_ext/secret.h"

namespace orvel::app {

namespace {

using namespace orvel::commands;
using namespace orvel::library_ext;
[[maybe_unused]] constexpr RunsOn Main = RunsOn::Main;
constexpr RunsOn Pool = RunsOn::Pool;

const CommandSpec k_commands[] = {
    {"get_settings", get_settings, Pool},
    {"set_settings", set_settings, Pool},
    {"lib_list", lib_list, Pool},
    {"lib_new_arrivals", lib_new_arrivals, Pool},
    {"lib_home", lib_home, Pool},
    {"lib_series", lib_series, Pool},
    {"lib_folder_tree", lib_folder_tree, Pool},
    {"lib_set_secret", lib_set_secret, Pool},
    {"lib_secret_lock", lib_secret_lock, Pool},
    {"lib_secret_unlock", lib_secret_unlock, Pool},
    {"lib_secret_set_password", lib_secret_set_password, Pool},
    {"lib_secret_status", lib_secret_status, Pool},
};

}  // namespace

std::span<const CommandSpec> command_table() { return k_commands; }

}  // namespace orvel::app
