#pragma once
#include <functional>
#include <string_view>

namespace orvel::shell {

// Content routes whose answer may wait a long time for its bytes: a comic page waiting for its
// extraction, a page enlarged on request, a catalogue's cover fetched from its server. Both bridges run them on a small pool of their own,
// so a slow one never holds a thread that commands or other content need.
bool is_slow_content(std::string_view content_path);  // the path after "/orvel/"
void run_slow_content(std::function<void()> work);

}  // namespace orvel::shell
