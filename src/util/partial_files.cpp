/*
 * Keeps one entry file for each registered partial file, with that file's path as its content. The
 * constructor writes the entry and the destructor deletes it, so an entry that outlives its
 * process points to a leftover. The clean-up treats every entry as stale, so it must run before
 * new registrations are made.
 */
#include "util/partial_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/platform.h"
#include "util/safe_write.h"

namespace orvel::util {

namespace fs = std::filesystem;

namespace {

// A registration names one path; anything longer than a path can be is not ours.
constexpr std::uintmax_t k_max_entry_bytes = 8192;

}  // namespace

PartialFileRegistration::PartialFileRegistration(const fs::path& registry, const fs::path& part) {
    std::error_code ec;
    fs::create_directories(registry, ec);
    const fs::path entry = registry / (platform::random_hex(8) + ".path");
    // entry_ is set only after a successful write; otherwise the destructor has nothing to delete.
    if (write_file_replacing(entry, part.native(), FileSync::Skip)) entry_ = entry;
}

PartialFileRegistration::~PartialFileRegistration() {
    if (!entry_.empty()) ::unlink(entry_.c_str());
}

void remove_stale_partial_files(const fs::path& registry) {
    std::error_code ec;
    for (fs::directory_iterator it(registry, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        std::error_code e;
        if (entry.extension() == ".path" && fs::file_size(entry, e) <= k_max_entry_bytes && !e) {
            std::ifstream in(entry, std::ios::binary);
            const std::string named((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            struct stat st {};
            const std::string_view name(named);
            // lstat does not follow links, so a symbolic link with such a name is left alone.
            if ((name.ends_with(".part") || name.ends_with(".upload")) && ::lstat(named.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ::unlink(named.c_str());
        }
        fs::remove(entry, e);
    }
}

}  // namespace orvel::util
