/*
 * Derives the speech paths by joining fixed names and voice ids to the core's data folder, without
 * touching the disk. Only the two presence checks look at the file system, and both answer false
 * on an error instead of throwing.
 */
#include "speech/folders.h"

#include <string>

#include "core/core.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

// Asks for the entry's own metadata without following a link, so a dangling link still counts; a
// missing entry sets the error and gives false.
bool exists_here(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

std::string text(std::string_view s) { return std::string(s); }

}  // namespace

fs::path tts_dir(const core::Core& core) { return core.folders().data / "tts"; }
fs::path runtime_dir(const core::Core& core) { return tts_dir(core) / "runtime"; }
fs::path voices_dir(const core::Core& core) { return tts_dir(core) / "voices"; }
fs::path voice_dir(const core::Core& core, std::string_view voice_id) { return voices_dir(core) / text(voice_id); }
fs::path cloud_cache_dir(const core::Core& core) { return tts_dir(core) / "cloud-cache"; }

fs::path runtime_part_file(const core::Core& core) { return tts_dir(core) / "runtime.tar.bz2.part"; }
fs::path runtime_tmp_dir(const core::Core& core) { return tts_dir(core) / "runtime.tmp"; }
fs::path voice_part_file(const core::Core& core, std::string_view voice_id) {
    return tts_dir(core) / (text(voice_id) + ".tar.bz2.part");
}
// Lies beside the final folder, so moving voices/abc.tmp to voices/abc is a rename within one
// parent.
fs::path voice_tmp_dir(const core::Core& core, std::string_view voice_id) {
    return voices_dir(core) / (text(voice_id) + ".tmp");
}

bool voice_installed(const core::Core& core, std::string_view voice_id) {
    return exists_here(voice_dir(core, voice_id) / text(k_installed_marker));
}

bool runtime_files_present(const fs::path& folder) {
    std::error_code ec;
    // A link to a library (libonnxruntime.so → libonnxruntime.so.1.x) counts when it resolves.
    return fs::exists(folder / text(k_runtime_library), ec) && fs::exists(folder / text(k_onnxruntime_library), ec);
}

}  // namespace orvel::speech
