#pragma once
// The capability of the main window: which of the shell's own commands
// ("plugin:<area>|<command>") the interface may call, from where, and the opener's URL scope.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::config {

// "*" matches any run of characters ("/" included), "?" one character; case-sensitive, whole text.
bool glob_match(std::string_view pattern, std::string_view text);

struct CommandGrant {
    std::vector<std::string> windows;   // glob patterns of the calling window's label
    std::vector<std::string> webviews;  // glob patterns of the calling web view's label
    bool local = true;                  // the application's own content
    std::string remote_url;             // glob pattern of a remote page's address (when not local)
    std::optional<std::uint64_t> scope;
    bool operator==(const CommandGrant&) const = default;
};

// A scope: allowed and denied entries, each a map of one text (the opener's "url").
struct ScopeEntry {
    std::map<std::string, std::string> values;
    bool operator==(const ScopeEntry&) const = default;
};
struct Scope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

struct ResolvedCapability {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;
};

// Who calls: the window's and web view's labels and the calling page.
struct Caller {
    std::string_view window = "main";
    std::string_view webview = "main";
    bool local = true;          // the page is the application's own content
    std::string_view url = {};  // the page's address
};

// The main window's capability as the program is built.
ResolvedCapability main_capability();

// Whether the call may run; the refusal text "Command {key} not allowed by ACL" otherwise.
// A name that does not begin with "plugin:" is one of the program's own commands: allowed
// from the application's own content without a lookup, refused from any other page.
std::optional<std::string> check_command(const ResolvedCapability& cap, std::string_view key, const Caller& caller);

// The opener's check of one address: refused ("Not allowed to open url {url}") unless it
// matches an allowed pattern and no denied one; a call that names a program to open it with
// is refused too, because the scope's entries leave the choice to the system.
std::optional<std::string> check_open_url(const ResolvedCapability& cap, std::string_view url,
                                          const std::optional<std::string>& with = std::nullopt);

// The shell's permission catalogue: for each area, its default permission set.
struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;
};
using PermissionCatalogue = std::map<std::string, std::vector<PermissionSet>, std::less<>>;
PermissionCatalogue permission_catalogue();

struct RuntimePermissions {
    PermissionCatalogue catalogue;
    ResolvedCapability resolved;
    bool own_command_permissions = false;  // the program declares none for its own commands
};

}  // namespace orvel::config
