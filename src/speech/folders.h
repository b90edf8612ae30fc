#pragma once
// The speech folders below the data folder: the runtime's libraries, one folder per installed
// voice (complete once its marker is written), the cloud cache, and the names of unfinished
// downloads and unpackings that start-up removes.
#include <filesystem>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::speech {

inline constexpr std::string_view k_installed_marker = ".installed";
// The two libraries the runtime needs; both must be present in the runtime folder.
inline constexpr std::string_view k_runtime_library = "libsherpa-onnx-c-api.so";
inline constexpr std::string_view k_onnxruntime_library = "libonnxruntime.so";

// tts
std::filesystem::path tts_dir(const core::Core& core);
// tts/runtime
std::filesystem::path runtime_dir(const core::Core& core);
// tts/voices
std::filesystem::path voices_dir(const core::Core& core);
// tts/voices/{id}; the id is not checked and nothing is created.
std::filesystem::path voice_dir(const core::Core& core, std::string_view voice_id);
// tts/cloud-cache
std::filesystem::path cloud_cache_dir(const core::Core& core);

// tts/runtime.tar.bz2.part and tts/runtime.tmp
std::filesystem::path runtime_part_file(const core::Core& core);
std::filesystem::path runtime_tmp_dir(const core::Core& core);
// tts/{id}.tar.bz2.part and tts/voices/{id}.tmp
std::filesystem::path voice_part_file(const core::Core& core, std::string_view voice_id);
std::filesystem::path voice_tmp_dir(const core::Core& core, std::string_view voice_id);

// Whether the voice's marker exists (any entry of that name whose metadata can be read).
bool voice_installed(const core::Core& core, std::string_view voice_id);
// Whether both runtime libraries exist in the folder.
bool runtime_files_present(const std::filesystem::path& folder);

}  // namespace orvel::speech
