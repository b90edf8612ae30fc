/*
 * Runs the start-up work once per process, in an order that matters: leftovers are cleared and
 * renames settled on the calling thread before anything looks at the library. Slow jobs go to
 * detached threads, each with its own share of the Core.
 */
#include "app/setup.h"

#include <mutex>
#include <thread>

#include "app/panic.h"
#include "app/shell_hooks.h"
#include "core/core.h"
#include "util/partial_files.h"

namespace orvel::app {

namespace fs = std::filesystem;

namespace {

bool ends_with(const fs::path& p, std::string_view suffix) { return std::string_view(p.native()).ends_with(suffix); }

// The lambda copies the shared_ptr, so the Core lives until body returns. The body runs inside
// run_guarded because an exception that leaves a thread's function calls std::terminate.
void start_detached(void (*body)(const std::shared_ptr<core::Core>&), const std::shared_ptr<core::Core>& core) {
    if (!body) return;
    std::thread([body, core] { run_guarded([&] { body(core); }); }).detach();
}

}  // namespace

void clean_speech_folder(const fs::path& tts) {
    std::error_code ec;
    fs::remove_all(tts / "runtime.tmp", ec);
    // A missing folder sets ec and the loop is skipped. Removal errors go to e, so one stuck entry
    // does not end the walk.
    for (fs::directory_iterator it(tts, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (ends_with(it->path(), ".part")) fs::remove(it->path(), e);
    }
    ec.clear();
    for (fs::directory_iterator it(tts / "voices", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (ends_with(it->path(), ".tmp")) fs::remove_all(it->path(), e);
    }
}

void run_setup_steps(const std::shared_ptr<core::Core>& core, const SetupHooks& hooks) {
    // First, so that neither the watcher nor the scan sees a partial file or a half-renamed book.
    util::remove_stale_partial_files(core->folders().data / util::k_partial_registry_folder);
    if (hooks.finish_interrupted_renames) hooks.finish_interrupted_renames(core);
    if (hooks.start_folder_watcher) hooks.start_folder_watcher(core);
    start_detached(hooks.purge_old_trash, core);
    if (hooks.register_close_handler) {
        auto exists = shell_hooks().main_window_exists;
        if (exists && exists()) hooks.register_close_handler();
    }
    // Finished before the first command can start a download into the speech folder.
    clean_speech_folder(core->folders().data / "tts");
    start_detached(hooks.warm_library_list, core);
    start_detached(hooks.startup_scan, core);
}

void run_setup_step(std::shared_ptr<core::Core> core) {
    static std::once_flag once;
    std::call_once(once, [&] { run_setup_steps(core, setup_hooks()); });
}

}  // namespace orvel::app
