#pragma once
// The shell's own commands ("plugin:<area>|<command>"): checked against the main window's
// capability, then answered by the running shell (desktop window or browser bridge) or by the
// parts every shell shares (application name and version, events, paths, the opener's scope).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatcher.h"
#include "config/capability.h"

namespace orvel::config {
struct AppContext;
}
namespace orvel::app {
class Args;
}

namespace orvel::shell {

// A shell command's handler; it replies once, at once or later (dialogs). It copies what it
// needs from the arguments before it returns.
using ShellHandler = std::function<void(const app::Args& args, app::Reply reply)>;
using ShellHandlers = std::map<std::string, ShellHandler, std::less<>>;

bool is_shell_command(std::string_view name);

// "Command {key} is not supported by this shell": a granted command that this shell lacks.
std::string not_supported(std::string_view key);

// A size or position argument as the interface sends it: {"Logical": {...}}, {"Physical":
// {...}}, {"type": "Logical", "data": {...}} or the bare object (logical).
struct SizeArg {
    double width = 0;
    double height = 0;
    bool physical = false;
};
struct PositionArg {
    double x = 0;
    double y = 0;
    bool physical = false;
};
SizeArg size_arg(const app::Args& args, std::string_view key);
std::optional<SizeArg> opt_size_arg(const app::Args& args, std::string_view key);
PositionArg position_arg(const app::Args& args, std::string_view key);

// Shortcuts of a global-shortcut call: "shortcuts" (a list) or "shortcut" (one).
std::vector<std::string> shortcut_args(const app::Args& args);

// The options object of a dialog call: args["options"] when present, else args itself.
const nlohmann::json& dialog_options(const app::Args& args, const nlohmann::json& whole);

class ShellCommands {
public:
    ShellCommands(std::shared_ptr<const config::AppContext> ctx, ShellHandlers host);
    ~ShellCommands();

    // Runs one shell command for the caller, or refuses it ("Command {} not allowed by ACL").
    void call(std::string_view key, const nlohmann::json& args, const config::Caller& caller, app::Reply reply) const;

    const config::AppContext& context() const { return *ctx_; }

private:
    std::shared_ptr<const config::AppContext> ctx_;
    ShellHandlers host_;
    ShellHandlers common_;
};

// Every call from the interface: shell commands go to the shell, the program's own commands to
// the dispatcher; a page that is not the interface's own content reaches neither.
void route_call(core::Core& core, const ShellCommands& shell, std::string_view name, nlohmann::json args,
                const config::Caller& caller, app::Reply reply);

// The browser bridge's answers: queries as for a 1280 x 820 window that is neither maximised
// nor full screen, window changes accepted and ignored, full screen refused (the page then uses
// its own), and what needs the desktop (dialogs, the system's opener, global shortcuts)
// answered "not available in the browser".
ShellHandlers browser_shell_handlers();

}  // namespace orvel::shell
