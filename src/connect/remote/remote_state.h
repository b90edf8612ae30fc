#pragma once
// What the desktop reader shows, as the phone polls it: one process-wide value behind its own
// lock, kept across server starts and stops.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace orvel::connect::remote {

struct RemoteState {
    std::optional<std::string> book_id;
    std::optional<std::string> title;
    std::optional<std::string> label;
    double progress = 0;
    std::string tts;
};

RemoteState remote_state_snapshot();
void set_remote_state(RemoteState state);
// The compact JSON the phone reads: bookId, title, label, progress, tts.
std::string remote_state_json(const RemoteState& state);

// Counts the uploads that reached their temporary file; each takes the next value.
std::uint64_t next_upload_number();

}  // namespace orvel::connect::remote
