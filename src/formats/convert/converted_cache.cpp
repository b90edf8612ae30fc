// The converted-EPUB cache: a convertible book is converted once per file version and read
// through the EPUB kept in the "converted" folder of the local cache.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/core.h"
#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "formats/loader.h"
#include "platform/platform.h"
#include "util/paths.h"

namespace orvel::formats {
namespace fs = std::filesystem;
namespace {

constexpr int k_conversion_version = 2;

std::atomic<std::uint64_t> g_part_counter{0};

// Conversions in progress, by target path: a second load of the same book version waits for
// the first instead of converting again.
struct InFlight {
    std::mutex mutex;
    std::condition_variable done;
    std::set<std::string> targets;
};
InFlight& in_flight() {
    static InFlight f;
    return f;
}

class InFlightGuard {
public:
    explicit InFlightGuard(std::string key) : key_(std::move(key)) {
        auto& f = in_flight();
        std::unique_lock lock(f.mutex);
        f.done.wait(lock, [&] { return !f.targets.contains(key_); });
        f.targets.insert(key_);
    }
    ~InFlightGuard() {
        auto& f = in_flight();
        {
            std::lock_guard lock(f.mutex);
            f.targets.erase(key_);
        }
        f.done.notify_all();
    }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;

private:
    std::string key_;
};

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// Older conversions of the same book; names that begin with the current target (the target
// and its temporary files) stay.
void remove_stale(const fs::path& folder, std::string_view id, std::string_view target_name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    const std::string prefix = fmt::format("{}-", id);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = util::file_name_text(it->path());
        if (!name.starts_with(prefix) || name.starts_with(target_name)) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

}  // namespace

std::expected<fs::path, std::string> ensure_converted_epub(const core::Folders& folders, const BookFile& book) {
    struct stat st;
    if (::stat(book.path.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);

    const fs::path folder = folders.local / "converted";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));

    const std::string target_name = fmt::format("{}-{}-{}-v{}.epub", book.id, size, mtime, k_conversion_version);
    const fs::path target = folder / target_name;
    if (is_regular(target)) return target;

    InFlightGuard guard(target.string());
    if (is_regular(target)) return target;  // another load converted it while this one waited

    remove_stale(folder, book.id, target_name);

    auto content = convert_document(book.path, book.format);
    if (!content) return std::unexpected(fmt::format("convert: {}: {}", book.path.string(), content.error()));

    const std::uint64_t n = g_part_counter.fetch_add(1);
    const fs::path part = folder / fmt::format("{}.{}-{}.part", target_name, ::getpid(), n);
    if (auto w = write_epub(*content, book.id, part); !w) {
        std::error_code rm;
        fs::remove(part, rm);
        return std::unexpected(w.error());
    }
    fs::rename(part, target, ec);
    if (ec) {
        std::error_code rm;
        fs::remove(part, rm);
        if (!is_regular(target)) return std::unexpected(platform::os_error_text(ec));
    }
    return target;
}

}  // namespace orvel::formats
