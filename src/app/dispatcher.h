#pragma once
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

namespace orvel::app {

class Args;

// Results keep their keys in the order the handler wrote them.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// A handler reads its arguments through Args and answers its result or its error text.
// Throwing orvel::Failure fails the command like an error result; any other exception is a
// panic that fails only this call.
using CommandHandler = CommandResult (*)(core::Core& core, const Args& args);

enum class RunsOn { Main, Pool };

struct CommandSpec {
    std::string_view name;
    CommandHandler handler;
    RunsOn runs_on;
};

// The command table: every command the interface can call.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

using Reply = std::function<void(const CommandResult&)>;

// Routes one call. Answers false (and replies "Command {name} not found") for an unknown name;
// otherwise the call gets exactly one reply, at once for main-thread commands, later for the
// others, which run on the blocking pool.
bool dispatch(core::Core& core, std::string_view name, nlohmann::json args, Reply reply);

// Runs a command on the calling thread and answers its reply (tests, the browser bridge).
CommandResult call_command(core::Core& core, std::string_view name, const nlohmann::json& args);

}  // namespace orvel::app
