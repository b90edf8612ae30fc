#pragma once
#include <filesystem>
#include <memory>

namespace orvel::core {
class Core;
}

namespace orvel::app {

// The background work each subsystem starts at setup. Unset entries are skipped. Each
// subsystem sets its own entry in setup_hooks.cpp in the change that builds it.
struct SetupHooks {
    // Creates the folder watcher with its debounce thread, watches every library folder and
    // registers the watcher for the folder commands. Runs on the setup thread.
    void (*start_folder_watcher)(const std::shared_ptr<core::Core>& core) = nullptr;
    // Purges books more than 30 days in the trash. Runs on a thread of its own.
    void (*purge_old_trash)(const std::shared_ptr<core::Core>& core) = nullptr;
    // Registers read-aloud's close handler on the main window (only when it exists).
    void (*register_close_handler)() = nullptr;
    // Settles a batch of renames that a killed process left half done. Runs on the setup thread.
    void (*finish_interrupted_renames)(const std::shared_ptr<core::Core>& core) = nullptr;
    // Scans every library folder once. Runs on a thread of its own.
    void (*startup_scan)(const std::shared_ptr<core::Core>& core) = nullptr;
    // Reads the library's list once, so that the interface's first list finds it ready. Runs on
    // a thread of its own, started before the scan.
    void (*warm_library_list)(const std::shared_ptr<core::Core>& core) = nullptr;
};

const SetupHooks& setup_hooks();

// The setup step: runs once per process, after the shell has set up its facilities and before
// its event loop delivers events. Both shells call it; later calls do nothing.
void run_setup_step(std::shared_ptr<core::Core> core);
// The steps themselves, with the hooks given (tests).
void run_setup_steps(const std::shared_ptr<core::Core>& core, const SetupHooks& hooks);

// Removes what an unfinished download left in the speech folder: `runtime.tmp`, direct
// entries ending in ".part", and voice folders ending in ".tmp". Failures are ignored.
void clean_speech_folder(const std::filesystem::path& tts);

}  // namespace orvel::app
