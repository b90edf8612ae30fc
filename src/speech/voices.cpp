/*
 * Looks voices up in the built-in catalogue, keeps one process-wide table of running installs, and
 * reports the state of the runtime and the voices as JSON. The status call takes the running
 * install ids once, then walks the catalogue and combines each fixed row with what is found for
 * that voice at that moment. Nothing is cached here, so each call measures the installed folders
 * again.
 */
#include "speech/voices.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "speech/folders.h"
#include "util/cancel_jobs.h"
#include "util/failure.h"
#include "util/paths.h"

namespace orvel::speech {

namespace {

// Never destroyed: install tasks are not joined at exit.
util::CancelJobs& install_jobs() {
    static auto* jobs = new util::CancelJobs;
    return *jobs;
}

nlohmann::ordered_json voice_info(const core::Core& core, const VoiceEntry& v, bool installing) {
    const bool installed = voice_installed(core, v.id);
    nlohmann::ordered_json langs = nlohmann::ordered_json::array();
    for (auto l : v.langs) langs.push_back(l);
    // An ordered object keeps its keys in the order they are assigned below.
    nlohmann::ordered_json o;
    o["id"] = v.id;
    o["name"] = v.name;
    o["langs"] = std::move(langs);
    o["size"] = v.size;
    o["speakers"] = v.speakers;
    o["license"] = v.license;
    o["note"] = v.note;
    o["multilingual"] = v.multilingual;
    o["recommended"] = v.recommended;
    o["installed"] = installed;
    o["installing"] = installing;
    // A voice that does not count as installed reports 0, whatever its folder holds, and its
    // folder is not measured.
    o["diskSize"] = installed ? folder_size(voice_dir(core, v.id)) : 0;
    return o;
}

}  // namespace

// The pointer leads into the constant catalogue, so it stays valid for the whole run and must not
// be freed; null means an unknown id.
const VoiceEntry* find_voice(std::string_view voice_id) {
    for (const auto& v : VOICE_CATALOG)
        if (v.id == voice_id) return &v;
    return nullptr;
}

std::string unknown_voice_text(std::string_view voice_id) { return "unknown voice " + std::string(voice_id); }

const VoiceEntry& voice_catalog_entry(std::string_view voice_id) {
    if (const auto* v = find_voice(voice_id)) return *v;
    throw Failure(unknown_voice_text(voice_id));
}

std::uint64_t folder_size(const std::filesystem::path& folder) { return util::path_size(folder); }

bool add_install_job(std::string_view voice_id, const CancelFlag& flag) { return install_jobs().add(voice_id, flag); }
void remove_install_job(std::string_view voice_id) { install_jobs().remove(voice_id); }
void cancel_install_job(std::string_view voice_id) { install_jobs().cancel(voice_id); }
std::vector<std::string> install_job_ids() { return install_jobs().ids(); }

app::CommandResult audio_status(core::Core& core, const app::Args&) {
    // One snapshot serves the whole list, so an install that starts or ends during the loop cannot
    // change the answer halfway.
    const std::vector<std::string> installing = install_job_ids();
    nlohmann::ordered_json voices = nlohmann::ordered_json::array();
    for (const auto& v : VOICE_CATALOG)
        voices.push_back(voice_info(core, v, std::ranges::find(installing, v.id) != installing.end()));
    nlohmann::ordered_json out;
    out["runtimeInstalled"] = runtime_files_present(runtime_dir(core));
    out["runtimeVersion"] = RUNTIME_VERSION;
    out["voices"] = std::move(voices);
    return out;
}

}  // namespace orvel::speech
