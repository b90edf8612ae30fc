#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The on-disk cache of cloud speech clips: one flat folder, a file per clip named by the
// request's digest, the modification time as the time of last use.
namespace orvel::speech {

inline constexpr std::uint64_t k_cloud_cache_prune_above = 419'430'400;
inline constexpr std::uint64_t k_cloud_cache_prune_to = 377'487'360;

// One cloud synthesis request.
struct CloudRequest {
    std::string provider;
    std::string voice;
    std::string text;
    float rate = 1.0f;
    std::optional<std::string> lang;
    std::optional<std::string> region;
    std::optional<std::string> model;
};

// rate × 100 in single precision, rounded half away from zero, saturated to 32 bits.
std::int32_t rate_hundredths(float rate);
// 32 lower-case hex digits: the start of the BLAKE3 digest of
// "provider|model|voice|rate in hundredths|lang|text" (region not included, text untrimmed).
std::string cloud_cache_key(const CloudRequest& req);

struct CacheInfo {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
// Every entry of the folder, one level; {0, 0} when it cannot be listed.
CacheInfo cloud_cache_info(const std::filesystem::path& dir);
// Removes the folder with its contents; a missing folder is fine. The system's error text.
std::optional<std::string> clear_cloud_cache(const std::filesystem::path& dir);

// Above 400 MiB, deletes the least recently used entries until at most 360 MiB remain.
void prune_cloud_cache(const std::filesystem::path& dir);
// Runs prune_cloud_cache on a detached thread of its own.
void start_cloud_cache_prune(std::filesystem::path dir);

// A cached clip, with its time of last use moved to now; nothing on any read failure.
std::optional<std::string> read_cached_clip(const std::filesystem::path& dir, std::string_view key);
// Stores a clip through a temporary file of its own; failures are ignored.
void store_cached_clip(const std::filesystem::path& dir, std::string_view key, std::string_view bytes);

}  // namespace orvel::speech
