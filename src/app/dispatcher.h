#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

namespace orvel::app {

class Args;

// Results keep their keys in the order the handler wrote them.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// An answer whose JSON text is already written (the long book lists): the bridges send that
// text as it is, so no tree of the whole list is built, copied or dumped on the way.
nlohmann::ordered_json json_text_answer(std::vector<std::uint8_t> text);
// The compact JSON text the interface receives for an answer (UTF-8 kept, invalid UTF-8
// replaced by U+FFFD).
std::string answer_text(const nlohmann::ordered_json& answer);
// The same text without copying a written answer: a view of the answer's own bytes, or of
// `dumped`, which then holds the dumped tree. The view lives as long as both do.
std::string_view answer_text_view(const nlohmann::ordered_json& answer, std::string& dumped);
// The same text moved out of the answer: a written answer's own bytes, or the dumped tree.
std::variant<std::string, std::vector<std::uint8_t>> take_answer_text(nlohmann::ordered_json& answer);
// The text the interface receives for a failed command: {"error": text}, the text made valid UTF-8.
std::string error_answer_text(std::string_view error);
// The answer as a value: written text is parsed back (tests and callers that read it).
nlohmann::ordered_json answer_value(nlohmann::ordered_json answer);

// An answer of raw bytes ("audio/wav", "audio/mpeg" or "application/octet-stream"; any other
// type is a fault of the caller): the interface receives an array buffer, not JSON.
nlohmann::ordered_json raw_bytes_answer(std::vector<std::uint8_t> bytes, std::string_view media_type);
struct RawBytes {
    std::span<const std::uint8_t> bytes;
    std::string_view media_type;
};
// The bytes of a raw answer, which live as long as the answer; none for any other answer.
std::optional<RawBytes> raw_bytes_of(const nlohmann::ordered_json& answer);

// A handler reads its arguments through Args and answers its result or its error text.
// Throwing orvel::Failure fails the command like an error result; any other exception is a
// panic that fails only this call.
using CommandHandler = CommandResult (*)(core::Core& core, const Args& args);

// Takes the result by value: a reply that keeps it (the browser bridge) moves it on.
using Reply = std::function<void(CommandResult)>;

// A command that answers from a queue of its own: it reads its arguments on the calling thread
// and then answers through `reply` exactly once, at once or later from its queue. Its errors are
// answered as they are (the handler translates them).
using QueuedHandler = void (*)(core::Core& core, const Args& args, Reply reply);

enum class RunsOn { Main, Pool };

struct CommandSpec {
    std::string_view name;
    CommandHandler handler;
    RunsOn runs_on;
    QueuedHandler queued = nullptr;  // set instead of handler
};

// The command table: every command the interface can call.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Routes one call. Answers false (and replies "Command {name} not found") for an unknown name;
// otherwise the call gets exactly one reply, at once for main-thread commands, later for the
// others, which run on the blocking pool.
bool dispatch(core::Core& core, std::string_view name, nlohmann::json args, Reply reply);

// Runs a command on the calling thread and answers its reply (tests, the browser bridge).
CommandResult call_command(core::Core& core, std::string_view name, const nlohmann::json& args);

}  // namespace orvel::app
