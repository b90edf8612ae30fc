/*
 * Keeps the process's hooks behind one mutex; readers call their copy unlocked, and an edit must
 * not re-enter.
 */
#include "app/shell_hooks.h"

#include <mutex>

namespace orvel::app {

namespace {
std::mutex g_mu;
ShellHooks g_hooks;
}  // namespace

ShellHooks shell_hooks() {
    std::lock_guard lock(g_mu);
    return g_hooks;
}

void update_shell_hooks(const std::function<void(ShellHooks&)>& edit) {
    std::lock_guard lock(g_mu);
    edit(g_hooks);
}

}  // namespace orvel::app
