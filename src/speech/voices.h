#pragma once
// The built-in catalogue of installable voices, the table of running installs, and the status
// of the runtime and of every voice as the settings screen shows it.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/commands.h"

namespace orvel::speech {

struct VoiceEntry {
    std::string_view id;
    std::string_view name;
    std::string_view archive;
    std::span<const std::string_view> langs;
    std::string_view license;
    std::string_view note;
    std::uint64_t size;
    std::uint32_t speakers;
    bool multilingual;
    bool recommended;
};

inline constexpr std::string_view RUNTIME_VERSION = "1.13.8";

namespace catalog_langs {
inline constexpr std::string_view supertonic[] = {
    "ko", "en", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};
inline constexpr std::string_view ko[] = {"ko"};
inline constexpr std::string_view en[] = {"en"};
}  // namespace catalog_langs

// In the order audio_status lists them.
inline constexpr std::array<VoiceEntry, 4> VOICE_CATALOG{{
    {"supertonic3", "Supertonic 3", "sherpa-onnx-supertonic-3-tts-int8-2026-05-11.tar.bz2", catalog_langs::supertonic,
     "OpenRAIL (Supertone)", "supertonic", 128774318, 10, true, true},
    {"mimic3-ko-kss", "KSS (Mimic 3)", "vits-mimic3-ko_KO-kss_low.tar.bz2", catalog_langs::ko, "CC BY-NC-SA 4.0", "kss",
     66838474, 1, false, false},
    {"piper-en-hfc", "Piper HFC Female", "vits-piper-en_US-hfc_female-medium-int8.tar.bz2", catalog_langs::en,
     "CC BY 4.0 (Hi-Fi TTS)", "piper", 21021379, 1, false, false},
    {"piper-en-libritts", "Piper LibriTTS-R", "vits-piper-en_US-libritts_r-medium-int8.tar.bz2", catalog_langs::en,
     "CC BY 4.0 (LibriTTS-R)", "libritts", 23398348, 904, false, false},
}};

// The row with exactly this id (no trimming, no case folding), or nothing.
const VoiceEntry* find_voice(std::string_view voice_id);
std::string unknown_voice_text(std::string_view voice_id);
// The row with exactly this id; throws Failure "unknown voice {id}".
const VoiceEntry& voice_catalog_entry(std::string_view voice_id);

// Bytes of every regular file below the folder; 0 when it cannot be read.
std::uint64_t folder_size(const std::filesystem::path& folder);

// Running installs by voice id, each with its cancel flag.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Inserts a job; false when the voice already has one.
bool add_install_job(std::string_view voice_id, const CancelFlag& flag);
void remove_install_job(std::string_view voice_id);
// Sets the job's cancel flag; nothing when the voice has no job.
void cancel_install_job(std::string_view voice_id);
std::vector<std::string> install_job_ids();


}  // namespace orvel::speech
