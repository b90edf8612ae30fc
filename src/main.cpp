#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai/runs.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "config/app_context.h"
#include "connect/remote/remote_server.h"
#include "core/core.h"
#include "net/executor.h"
#include "platform/platform.h"
#include "shell/browser_bridge.h"
#include "speech/engine_runtime.h"
#if ORVEL_HAVE_DESKTOP
#include "shell/gtk/desktop_shell.h"
#endif

using namespace orvel;

namespace {

int run(const std::vector<std::string>& args) {
    std::string serve;
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--serve" && i + 1 < args.size()) serve = args[i + 1];

#if ORVEL_HAVE_DESKTOP
    // The display is opened first, so that a fatal start-up failure can show its message box.
    bool desktop = serve.empty() && shell::desktop_available();
#else
    bool desktop = false;
#endif
    auto core = app::start_backend(args);
    // Phone remote servers use Core from their own threads; they end before it goes.
    struct RemoteServersEnd {
        ~RemoteServersEnd() { connect::remote::shutdown_remote_servers(); }
    } remote_servers_end;
    // A later launch of the desktop program hands its arguments to the running one and ends.
    if (serve.empty())
        if (auto code = app::hand_over_to_running_instance(*core)) return *code;
    auto ctx = std::make_shared<const config::AppContext>(config::build_app_context_on_thread(shell::embedded_assets()));
    if (!serve.empty()) return shell::run_browser_bridge(core, std::move(ctx), serve);
#if ORVEL_HAVE_DESKTOP
    if (desktop) return shell::run_desktop(core, std::move(ctx));
#endif
    std::fprintf(stderr,
                 "No display is available for the window. To use the reader in a browser, run:\n"
                 "  orvel-reader --serve 127.0.0.1:0\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A speech worker hosts one voice engine for the program that started it, and nothing else.
    if (argc == 3 && std::strcmp(argv[1], "--speech-worker") == 0) return speech::run_speech_worker(std::atoi(argv[2]));
    // Before any other thread allocates: a reader stays open for days, and what its bursts
    // (huge model lists, long feeds, big libraries) free must go back to the system.
    app::configure_allocator();
    platform::set_thread_name("main");
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = 101;
    try {
        code = run(args);
        // Open AI runs close with their cancel event, then the transfers still open (streams,
        // downloads) end as cancelled before the process does.
        ai::close_all_runs();
        net::shutdown_executor();
    } catch (...) {
        app::log_current_exception();
        std::fputs("Orvel Reader panicked; see the log for details\n", stderr);
        code = 101;
    }
    std::fflush(stdout);
    return code;
}
