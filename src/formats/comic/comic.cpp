/*
 * Opens comics of four formats and returns the bytes of a page by its index. Loading fixes the
 * page order in the list of names; for folders and zip files a second list with the same indexes
 * says where each page lies. Pages of RAR and 7z comics are read from a cache directory that an
 * extraction job fills, and a reader waits on that job until its page is ready or the time is up.
 * The first page can also be read without that cache, straight from the archive.
 */
#include "formats/comic/comic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include <fmt/format.h>

#include "formats/comic/archive.h"
#include "formats/comic/extract.h"
#include "formats/comic/page_list.h"
#include "formats/loader.h"
#include "platform/platform.h"
#include "util/natural.h"
#include "util/paths.h"
#include "util/zip.h"

namespace orvel::formats {

namespace fs = std::filesystem;
using comic::Comic;
using comic::ComicKind;

namespace {

// A whole file, never more than the page limit.
std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return std::unexpected(platform::os_error_text(err));
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > comic::k_page_limit) {
        ::close(fd);
        return std::unexpected(fmt::format("page too large: {}", path.filename().string()));
    }
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated from where it stopped. If
    // the file shrank after fstat, read returns 0 and the buffer is cut to what arrived; bytes
    // added after fstat are left out.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(platform::os_error_text(err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::expected<std::shared_ptr<Comic>, std::string> load_zip_comic(const fs::path& path) {
    auto archive = comic::open_comic_zip(path);
    if (!archive) return std::unexpected(archive.error());
    std::vector<comic::ZipPage> pages = comic::list_zip_pages(*archive);
    // Sorts name and entry as one pair, before they are split into two lists, so the lists stay
    // aligned. Names that compare equal keep the order they were listed in.
    std::stable_sort(pages.begin(), pages.end(), [](const comic::ZipPage& a, const comic::ZipPage& b) {
        return util::natural_cmp(a.name, b.name) < 0;
    });
    auto out = std::make_shared<Comic>();
    out->kind = ComicKind::Zip;
    out->pages.reserve(pages.size());
    out->entries.reserve(pages.size());
    for (auto& p : pages) {
        out->pages.push_back(std::move(p.name));
        out->entries.push_back(p.entry);
    }
    // Moved after the pages have been listed from it; the entry numbers stored above refer to this
    // archive.
    out->archive = std::make_shared<util::ZipArchive>(std::move(*archive));
    return out;
}

// lstat does not follow a symbolic link, so a dangling link counts as present. An error of any
// kind counts as absent, which makes load_comic ask for an extraction.
bool marker_present(const fs::path& cache) {
    struct stat st {};
    return ::lstat((cache / comic::k_done_marker).c_str(), &st) == 0;
}

// The first entry named `wanted`, read straight from a RAR or 7z archive (in a child).
std::expected<std::string, std::string> read_archive_page(const fs::path& path, comic::ArchiveKind kind,
                                                          const std::string& wanted) {
    std::string page;
    comic::ArchiveChildLimits limits;
    // The page itself may take the whole page limit. The extra 16 MiB is for the framing: an 'h'
    // record takes nine bytes, and a 'd' record adds nine to its piece of at most 8192.
    limits.max_records_bytes = comic::k_page_limit + 16ull * 1024 * 1024;
    auto done = comic::run_archive_child(
        path, kind,
        [&wanted](comic::ArchiveReader& reader, const comic::RecordSink& send) -> std::expected<void, std::string> {
            for (;;) {
                auto entry = reader.next();
                if (!entry) return std::unexpected(entry.error());
                if (!*entry) return std::unexpected(std::string("page not found"));
                const comic::ArchiveEntry& e = **entry;
                send('h', {});  // entries passed count as progress
                if (e.directory || e.link) continue;
                // The stored name is normalised first, so `wanted` has to be in that form already.
                // Returning from here ends the pass at the first match, without unpacking what
                // follows.
                if (comic::normalize_entry_name(e.name) != wanted) continue;
                return reader.read(e, [&send](std::string_view piece) -> std::expected<void, std::string> {
                    send('d', piece);
                    return {};
                }, comic::k_page_limit);
            }
        },
        [&page](char k, std::string_view bytes) {
            if (k == 'd') page.append(bytes);
        },
        limits);
    if (!done) return std::unexpected(done.error());
    return page;
}

}  // namespace

int comic_reader_generation() { return 1; }

std::expected<std::shared_ptr<Comic>, std::string> load_comic(const fs::path& path, std::string_view format,
                                                              const fs::path& page_cache) {
    if (format == "folder") {
        auto files = comic::list_folder_images(path);
        if (!files) return std::unexpected(files.error());
        auto out = std::make_shared<Comic>();
        out->kind = ComicKind::Folder;
        out->pages.reserve(files->size());
        // Taken from the files in their own order, before the list is moved away, so a page's
        // index also finds its file.
        for (const auto& f : *files) out->pages.push_back(util::file_name_text(f));
        out->files = std::move(*files);
        return out;
    }
    if (format == "cbz") return load_zip_comic(path);
    if (format != "cbr" && format != "cb7") return std::unexpected(fmt::format("not a comic format: {}", format));

    auto names = comic::list_comic_pages(path, format);
    if (!names) return std::unexpected(names.error());
    auto out = std::make_shared<Comic>();
    out->kind = ComicKind::Extracted;
    out->pages = std::move(*names);
    out->cache = page_cache;
    // With the marker in place no job is attached, and read_page goes straight to the cache.
    // Otherwise the comic is returned with its job, and read_page does the waiting.
    if (!marker_present(page_cache)) out->job = comic::join_or_start_extraction(path, format, page_cache);
    return out;
}

std::expected<std::string, std::string> comic::read_page(const Comic& comic, std::uint64_t index,
                                                         std::chrono::milliseconds wait) {
    if (index >= comic.pages.size()) return std::unexpected(std::string("page out of range"));
    const std::string& name = comic.pages[index];
    switch (comic.kind) {
        case ComicKind::Folder: return read_whole_file(comic.files[index]);
        case ComicKind::Zip: {
            // Held through the whole read, so callers of this function read pages of one archive
            // one at a time.
            std::lock_guard lock(comic.archive->mutex());
            return util::read_zip_entry_at(*comic.archive, static_cast<std::size_t>(comic.entries[index]), k_page_limit);
        }
        case ComicKind::Extracted: break;
    }
    if (comic.job) {
        ExtractJob& job = *comic.job;
        std::unique_lock lock(job.mutex);
        // The limit counts from the request, not from the last wake-up.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Tested before the end of the job, so a page that was already extracted is served
            // even if the job failed later.
            if (job.done_pages.contains(name)) break;
            if (job.finished) {
                if (job.failure_text) return std::unexpected(*job.failure_text);
                return std::unexpected(std::string("page missing from archive"));
            }
            if (job.changed.wait_until(lock, deadline) == std::cv_status::timeout)
                return std::unexpected(std::string("timed out waiting for extraction"));
        }
    }
    // The job's lock ended with the block above, so reading the file does not hold it.
    return read_whole_file(comic.cache / name);
}

std::expected<std::string, std::string> read_comic_page(const Comic& comic, std::uint64_t index) {
    return comic::read_page(comic, index, comic::k_page_wait);
}

std::optional<std::string> comic_page_name(const Comic& comic, std::uint64_t index) {
    if (index >= comic.pages.size()) return std::nullopt;
    return comic.pages[index];
}

std::expected<std::string, std::string> read_first_comic_page(const fs::path& path, std::string_view format) {
    auto names = comic::list_comic_pages(path, format);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return std::unexpected(std::string("no images"));
    if (format == "folder" || format == "cbz") {
        // The empty cache path is harmless, because load_comic does not use it for these two
        // formats.
        auto loaded = load_comic(path, format, {});
        if (!loaded) return std::unexpected(loaded.error());
        return read_comic_page(**loaded, 0);
    }
    // Takes the same first name that load_comic would put at index 0, but starts no extraction job
    // and needs no cache directory.
    return read_archive_page(path, *comic::archive_kind_for_format(format), names->front());
}

}  // namespace orvel::formats
