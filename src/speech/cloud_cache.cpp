#include "speech/cloud_cache.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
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

enum class Stat { Ok, Gone, Failed };

struct Batch {
    std::vector<Entry> entries;
    std::vector<Stat> stats;
};

Stat stat_entry(int dir_fd, Entry& e) {
    struct stat st {};
    if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Stat::Gone : Stat::Failed;
    e.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
    e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    return Stat::Ok;
}

void stat_batch(int dir_fd, Batch& b) {
    b.stats.resize(b.entries.size());
    for (std::size_t i = 0; i < b.entries.size(); ++i) b.stats[i] = stat_entry(dir_fd, b.entries[i]);
}

// Sizes and times take one stat per entry, which costs more than reading the names: each
// batch of names is statted on a thread of its own while the listing goes on.
constexpr std::size_t k_batch = 1024;

// The folder's entries (one level) with their sizes and times, in listing order; an entry
// removed meanwhile is left out, and one that cannot be read ends the list. Nothing when the
// folder cannot be listed.
std::optional<std::vector<Entry>> list_entries(const Dir& dir) {
    if (!dir.d) return std::nullopt;
    const int fd = ::dirfd(dir.d);
    std::vector<std::unique_ptr<Batch>> batches;
    std::vector<std::thread> workers;
    auto hand_off = [&] {
        Batch& b = *batches.back();
        try {
            workers.emplace_back([fd, &b] { stat_batch(fd, b); });
        } catch (const std::system_error&) {
            stat_batch(fd, b);
        }
    };
    batches.push_back(std::make_unique<Batch>());
    while (dirent* e = ::readdir(dir.d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        batches.back()->entries.push_back(Entry{0, 0, std::string(name)});
        if (batches.back()->entries.size() == k_batch) {
            hand_off();
            batches.push_back(std::make_unique<Batch>());
        }
    }
    stat_batch(fd, *batches.back());
    for (auto& w : workers) w.join();
    std::vector<Entry> out;
    for (auto& b : batches) {
        for (std::size_t i = 0; i < b->entries.size(); ++i) {
            if (b->stats[i] == Stat::Failed) return out;
            if (b->stats[i] == Stat::Ok) out.push_back(std::move(b->entries[i]));
        }
    }
    return out;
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
    // Clips are written beside their final name and renamed in, and removed whole, so the
    // folder's modification time changes whenever its entries do: the last total is kept for a
    // folder whose time has not moved. A folder changed within the last two seconds is listed
    // again, since two changes inside one tick of the file system's clock leave one time.
    struct Seen {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        timespec mtime{};
        CacheInfo info;
    };
    static std::mutex seen_mutex;
    static std::optional<Seen> seen;
    auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };

    CacheInfo info;
    Dir d(dir);
    if (!d.d) return info;
    struct stat st {};
    const bool stated = ::fstat(::dirfd(d.d), &st) == 0;
    if (stated) {
        std::lock_guard lock(seen_mutex);
        if (seen && seen->path == dir.native() && seen->dev == st.st_dev && seen->ino == st.st_ino &&
            same_time(seen->mtime, st.st_mtim))
            return seen->info;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const auto& e : list_entries(d).value_or(std::vector<Entry>{})) {
        ++info.files;
        info.bytes += e.size;
    }
    const bool quiet = now.tv_sec - st.st_mtim.tv_sec >= 2;
    if (stated && quiet) {
        std::lock_guard lock(seen_mutex);
        seen = Seen{dir.native(), st.st_dev, st.st_ino, st.st_mtim, info};
    }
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
    auto listed = list_entries(d);
    if (!listed) return;
    std::vector<Entry>& entries = *listed;
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.size;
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
