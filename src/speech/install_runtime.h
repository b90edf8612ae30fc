#pragma once
#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "speech/install_failure.h"

namespace orvel::core {
class Core;
}

namespace orvel::speech {

// Downloads and unpacks the runtime when its libraries are missing. One install at a time does
// this; the others wait and then find it present.
InstallStep ensure_runtime(core::Core& core, std::string_view voice_id, const std::atomic<bool>& cancel);

// Copies every shared library ("*.so", "*.so.N...") found below `from` flat into `to`; links
// among them stay links to the copied file.
std::expected<void, std::string> copy_runtime_libraries(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

}  // namespace orvel::speech
