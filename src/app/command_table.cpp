// The command table: name, handler, and where the handler runs. A command is listed here in
// the change that builds it; any other name answers "Command {name} not found".
#include "app/dispatcher.h"
#include "commands/settings_commands.h"

namespace orvel::app {

namespace {

using namespace orvel::commands;
[[maybe_unused]] constexpr RunsOn Main = RunsOn::Main;
constexpr RunsOn Pool = RunsOn::Pool;

const CommandSpec k_commands[] = {
    {"get_settings", get_settings, Pool},
    {"set_settings", set_settings, Pool},
};

}  // namespace

std::span<const CommandSpec> command_table() { return k_commands; }

}  // namespace orvel::app
