/*
 * Makes sure the runtime's libraries are in place, with one download serving all voices. When
 * either library is missing, ensure_runtime takes a process-wide lock, looks again, then fetches
 * the archive, unpacks it into a temporary folder and copies just the shared libraries into one
 * flat folder. The temporary folder is removed whether or not the copying worked, and the
 * libraries are looked for once more before success is reported.
 */
#include "speech/install_runtime.h"

#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "speech/folders.h"
#include "speech/install_archive.h"
#include "speech/install_download.h"
#include "speech/install_endpoints.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, std::string>;

// Accepts "libx.so" and "libx.so.1.2" in either letter case, but not "libx.sock".
bool is_shared_library(std::string_view name) {
    const std::string lower = util::ascii_lower(name);
    return lower.ends_with(".so") || lower.find(".so.") != std::string::npos;
}

Step fail(const std::error_code& ec) { return std::unexpected(platform::os_error_text(ec)); }

// The target is a bare file name, so the link resolves within its own folder. The old entry is
// removed first because create_symlink fails where something already exists.
Step replace_with_link(const fs::path& link, const fs::path& target_name) {
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target_name, link, ec);
    return ec ? fail(ec) : Step();
}

// Removing first matters when `to` is a link: copy_file would follow it and overwrite the file it
// points at.
Step replace_with_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove(to, ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? fail(ec) : Step();
}

std::mutex& runtime_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

Step copy_runtime_libraries(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return fail(ec);
    std::vector<fs::path> links;
    fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        const auto st = it->symlink_status(e);
        // The status is that of the entry itself, so links are told apart from files here and kept
        // for the second pass.
        if (e || !is_shared_library(util::file_name_text(it->path()))) continue;
        if (fs::is_symlink(st)) links.push_back(it->path());
        else if (fs::is_regular_file(st)) {
            // Subfolders are dropped: lib/libx.so lands as libx.so, and a later file of the same
            // name replaces an earlier one.
            if (auto r = replace_with_copy(it->path(), to / it->path().filename()); !r) return r;
        }
    }
    // Links after the files, so that each can point at its copied target by name.
    for (const auto& link : links) {
        std::error_code e;
        // Follows the whole chain: with libx.so → libx.so.1 → libx.so.1.2, both links end up
        // pointing straight at libx.so.1.2.
        const fs::path target = fs::canonical(link, e);
        // Links that dangle, lead out of the unpacked folder or do not end at a file are left out
        // without an error.
        if (e || !util::path_is_within(fs::canonical(from, e), target) || !fs::is_regular_file(target, e)) continue;
        const fs::path dest = to / link.filename();
        const fs::path copied = to / target.filename();
        // Copies the contents under the link's name when the target was not copied itself, or when
        // both have the same file name in different folders, where a link would point at itself.
        const Step r = fs::exists(copied, e) && copied != dest ? replace_with_link(dest, target.filename())
                                                               : replace_with_copy(target, dest);
        if (!r) return r;
    }
    return {};
}

InstallStep ensure_runtime(core::Core& core, std::string_view voice_id, const std::atomic<bool>& cancel) {
    const fs::path dir = runtime_dir(core);
    if (runtime_files_present(dir)) return {};
    // Held through download and copying, so a second install waits here and then finds the files
    // with the check below.
    std::lock_guard lock(runtime_mutex());
    if (runtime_files_present(dir)) return {};
    const fs::path part = runtime_part_file(core);
    if (auto r = fetch_archive({runtime_archive_url(), part, std::string(voice_id), "runtime", cancel}); !r) return r;
    const fs::path tmp = runtime_tmp_dir(core);
    if (auto r = unpack_download(part, tmp, cancel); !r) return unpack_failed(r.error());
    const Step copied = copy_runtime_libraries(tmp, dir);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (!copied) return install_failed(install_cause::disk, copied.error());
    // An archive can unpack and copy without error yet lack a needed library; that counts as
    // damaged, not as a disk failure.
    if (!runtime_files_present(dir)) return install_failed(install_cause::damaged, "runtime files missing after extraction");
    return {};
}

}  // namespace orvel::speech
