#include "speech/cloud_cache.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "util/blake3.h"
#include "util/paths.h"
#include "util/safe_write.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

// A clip is a sentence or two of speech; anything far larger is no clip of ours.
constexpr std::uint64_t k_max_clip_bytes = 64ull * 1024 * 1024;

struct Entry {
    std::int64_t mtime;  // in 100 ns steps
    std::uint64_t size;
    std::string name;
};

struct Dir {
    DIR* d = nullptr;
    explicit Dir(const fs::path& p) : d(::opendir(p.c_str())) {}
    ~Dir() {
        if (d) ::closedir(d);
    }
};

// The folder's entries (one level) with their sizes and times, in listing order; calls f per
// entry. False when the folder cannot be listed.
template <class F>
bool list_entries(const Dir& dir, F&& f) {
    if (!dir.d) return false;
    const int fd = ::dirfd(dir.d);
    while (true) {
        errno = 0;
        dirent* e = ::readdir(dir.d);
        if (!e) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed since the listing named it
            break;
        }
        const bool folder = S_ISDIR(st.st_mode);
        f(Entry{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100,
                folder ? 0 : static_cast<std::uint64_t>(st.st_size), std::string(name)});
    }
    return true;
}

}  // namespace

std::int32_t rate_hundredths(float rate) {
    const float r = std::round(rate * 100.0f);
    if (std::isnan(r)) return 0;
    if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

std::string cloud_cache_key(const CloudRequest& req) {
    std::string text = req.provider;
    text += '|';
    text += req.model.value_or("");
    text += '|';
    text += req.voice;
    text += '|';
    text += std::to_string(rate_hundredths(req.rate));
    text += '|';
    text += req.lang.value_or("");
    text += '|';
    text += req.text;
    return util::blake3_hex(text).substr(0, 32);
}

CacheInfo cloud_cache_info(const fs::path& dir) {
    CacheInfo info;
    Dir d(dir);
    list_entries(d, [&](const Entry& e) {
        ++info.files;
        info.bytes += e.size;
    });
    return info;
}

std::optional<std::string> clear_cloud_cache(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
    fs::remove_all(dir, ec);
    if (ec) return platform::os_error_text(ec);
    return std::nullopt;
}

void prune_cloud_cache(const fs::path& dir) {
    Dir d(dir);
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    if (!list_entries(d, [&](Entry e) {
            total += e.size;
            entries.push_back(std::move(e));
        }))
        return;
    if (total <= k_cloud_cache_prune_above) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
    const int fd = ::dirfd(d.d);
    for (const auto& e : entries) {
        if (total <= k_cloud_cache_prune_to) return;
        if (::unlinkat(fd, e.name.c_str(), 0) == 0) total = e.size > total ? 0 : total - e.size;
    }
}

void start_cloud_cache_prune(fs::path dir) {
    try {
        std::thread([dir = std::move(dir)] {
            try {
                prune_cloud_cache(dir);
            } catch (...) {
                // Pruning is best effort; the next stored clip starts it again.
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

std::optional<std::string> read_cached_clip(const fs::path& dir, std::string_view key) {
    const fs::path file = dir / (std::string(key) + ".bin");
    auto bytes = util::read_file_bounded(file, k_max_clip_bytes);
    if (!bytes) return std::nullopt;
    // The modification time is the time of last use, which pruning goes by.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::utimensat(AT_FDCWD, file.c_str(), times, 0);
    return bytes;
}

void store_cached_clip(const fs::path& dir, std::string_view key, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path part = dir / (std::string(key) + "." + platform::random_hex(8) + ".part");
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = util::write_all(fd, bytes).has_value();
    const bool closed = ::close(fd) == 0;
    if (written && closed) fs::rename(part, dir / (std::string(key) + ".bin"), ec);
}

}  // namespace orvel::speech
