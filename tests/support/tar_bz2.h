/*
 * Builds a compressed tar archive in memory from a list of entries. The small tar_ functions make
 * the entries, and make_tar_bz2 writes a header for each in the given order, followed by the
 * content of non-empty files. libarchive hands the compressed bytes to detail::append, which
 * collects them in one string. Names and link targets are passed on as given, so tests can
 * describe unusual archives as well.
 */
#pragma once
// bzip2-compressed tar archives written by libarchive, for the install tests and benchmark.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::test {

struct TarEntry {
    enum class Kind { File, Dir, Symlink, Hardlink };
    std::string name;
    Kind kind = Kind::File;
    std::string data;    // a file's content, or a link's target
    // A fixed time, so that an archive's headers do not depend on when the test runs.
    long mtime = 1'700'000'000;
};

inline TarEntry tar_file(std::string name, std::string data) { return {std::move(name), TarEntry::Kind::File, std::move(data)}; }
inline TarEntry tar_dir(std::string name) { return {std::move(name), TarEntry::Kind::Dir, {}}; }
inline TarEntry tar_symlink(std::string name, std::string target) {
    return {std::move(name), TarEntry::Kind::Symlink, std::move(target)};
}
inline TarEntry tar_hardlink(std::string name, std::string target) {
    return {std::move(name), TarEntry::Kind::Hardlink, std::move(target)};
}

namespace detail {

// libarchive's write callback; user is the output string. Returning n reports that all the bytes
// were taken, where a smaller count would mean a partial write.
inline la_ssize_t append(archive*, void* user, const void* data, size_t n) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

}  // namespace detail

// The archive's bytes.
inline std::string make_tar_bz2(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    // Plain ustar headers where they suffice, with pax extensions for entries that need them, such
    // as very long names.
    archive_write_set_format_pax_restricted(a);
    // Keeps libarchive from padding the end of the output to a full block.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, &detail::append, nullptr) != ARCHIVE_OK) throw std::runtime_error("tar open");
    for (const auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_mtime(ae, e.mtime, 0);
        switch (e.kind) {
            case TarEntry::Kind::File:
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_perm(ae, 0644);
                // The size belongs to the header, so it must be set before archive_write_header;
                // libarchive takes no more data than it announces.
                archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
                break;
            case TarEntry::Kind::Dir:
                archive_entry_set_filetype(ae, AE_IFDIR);
                archive_entry_set_perm(ae, 0755);
                break;
            case TarEntry::Kind::Symlink:
                archive_entry_set_filetype(ae, AE_IFLNK);
                archive_entry_set_perm(ae, 0777);
                archive_entry_set_symlink(ae, e.data.c_str());
                break;
            case TarEntry::Kind::Hardlink:
                // A hard link is a regular entry that names another path. It carries no content of
                // its own, so data serves as the target and is not written as a body.
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_perm(ae, 0644);
                archive_entry_set_hardlink(ae, e.data.c_str());
                break;
        }
        if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == TarEntry::Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    // Closing flushes what the compressor still holds into out, so it must come before the return.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}


}  // namespace orvel::test
