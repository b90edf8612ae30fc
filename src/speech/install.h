#pragma once
// Installing a catalogue voice (and the runtime with the first one) in the background,
// cancelling an install, and deleting a voice. Installs report only through `audio://install`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "speech/commands.h"

namespace orvel::speech {

struct InstallProgress {
    std::string id;
    std::string stage;  // runtime, download, extract, done, error, cancelled
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;
    // With an error: what happened, in a word the interface words for the user (see
    // install_failure.h); nothing when the failure fits none.
    std::optional<std::string> cause;
};
void emit_install_progress(const InstallProgress& progress);

// The whole install of one voice: runtime when missing, download, unpacking, check, move into
// place, marker; ends the voice's job and sends the final event.
void install_voice_task(core::Core& core, const std::string& voice_id, std::shared_ptr<std::atomic<bool>> cancel);


}  // namespace orvel::speech
