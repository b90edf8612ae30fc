/*
 * Opens ZIP archives through libzip, from a path or from bytes in memory, and lists, finds and
 * reads their entries. Both ways of opening end in an Impl on the heap, which owns the libzip
 * handle and, for an in-memory archive, the bytes that handle reads. A read by name goes through
 * find_zip_entry to an index and then to read_zip_entry_at, which enforces the size limit. No
 * function here locks the mutex, so a caller can hold it across several calls without deadlock.
 */
#include "util/zip.h"

#include <zip.h>

#include <algorithm>

#include "util/unicode.h"

namespace orvel::util {

struct ZipArchive::Impl {
    zip_t* za = nullptr;
    std::string bytes;  // backing store of an in-memory archive
    mutable std::mutex mu;
    // The body runs before the members are destroyed, so the handle is discarded while bytes still
    // exists.
    ~Impl() {
        if (za) zip_discard(za);
    }
};

namespace {

// Returns a copy because libzip owns the message, which may go away with the error; callers take
// the text before zip_error_fini.
std::string error_text(zip_error_t* e) { return zip_error_strerror(e); }

std::string error_text_for_code(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = error_text(&e);
    zip_error_fini(&e);
    return text;
}

// Bounds only the first allocation: an entry that declares 200 MiB reserves 64 MiB and grows
// further only as data really arrives.
constexpr std::uint64_t k_reserve_cap = 64ull * 1024 * 1024;

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        return std::unexpected(error_text_for_code(code));
    }
    ZipArchive a;
    a.impl_ = std::make_unique<Impl>();
    a.impl_->za = za;
    return a;
}

std::expected<ZipArchive, std::string> ZipArchive::open_bytes(std::string bytes) {
    ZipArchive a;
    a.impl_ = std::make_unique<Impl>();
    // The libzip source points into this string instead of copying it, so the string must reach
    // its final place in the heap-allocated Impl first. Moving the ZipArchive later does not
    // change that address.
    a.impl_->bytes = std::move(bytes);
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* src = zip_source_buffer_create(a.impl_->bytes.data(), a.impl_->bytes.size(), 0, &e);
    if (!src) {
        std::string text = error_text(&e);
        zip_error_fini(&e);
        return std::unexpected(text);
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &e);
    if (!za) {
        // A failed open leaves the source with the caller. After a success the archive owns it,
        // and freeing it here would free it twice.
        zip_source_free(src);
        std::string text = error_text(&e);
        zip_error_fini(&e);
        return std::unexpected(text);
    }
    zip_error_fini(&e);
    a.impl_->za = za;
    return a;
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from archive has no Impl, so it may only be assigned to or destroyed.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

zip* ZipArchive::handle() const { return impl_->za; }
std::mutex& ZipArchive::mutex() const { return impl_->mu; }

std::size_t ZipArchive::entry_count() const {
    zip_int64_t n = zip_get_num_entries(impl_->za, 0);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::string ZipArchive::entry_name(std::size_t index) const {
    const char* n = zip_get_name(impl_->za, index, 0);
    return n ? std::string(n) : std::string();
}

std::optional<std::uint64_t> ZipArchive::entry_size(std::size_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    return st.size;
}

std::optional<std::size_t> ZipArchive::locate_exact(std::string_view name) const {
    // libzip takes a C string, so a name with an embedded NUL would be cut there and could match a
    // different, shorter entry.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string n(name);
    zip_int64_t i = zip_name_locate(impl_->za, n.c_str(), 0);
    if (i < 0) return std::nullopt;
    return static_cast<std::size_t>(i);
}

std::vector<ZipFileEntry> list_zip_files(const ZipArchive& archive) {
    std::vector<ZipFileEntry> out;
    const std::size_t n = archive.entry_count();
    for (std::size_t i = 0; i < n; ++i) {
        const char* raw = zip_get_name(archive.handle(), i, ZIP_FL_ENC_RAW);
        if (!raw) continue;
        const std::string_view stored(raw);
        if (stored.ends_with('/') || stored.ends_with('\\')) continue;
        // The index counts folders too, so it can be passed straight to read_zip_entry_at.
        out.push_back({i, std::string(stored)});
    }
    return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits
// after it, as in "100%", stays as it is.
std::string percent_decode_lossy(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return to_valid_utf8(out);
}

namespace {

std::string_view strip_slashes(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return name;
}

}  // namespace

// The exact lookup comes first, so an entry whose stored name really contains "%20" wins over one
// with a space. The last step scans the whole archive and returns the first match in archive
// order.
std::optional<std::size_t> find_zip_entry(const ZipArchive& archive, std::string_view name) {
    std::string_view stripped = strip_slashes(name);
    if (auto i = archive.locate_exact(stripped)) return i;
    if (stripped.find('%') != std::string_view::npos)
        if (auto i = archive.locate_exact(percent_decode_lossy(stripped))) return i;
    std::string wanted = to_lower_full(stripped);
    std::size_t n = archive.entry_count();
    for (std::size_t i = 0; i < n; ++i) {
        const char* entry = zip_get_name(archive.handle(), i, 0);
        if (entry && to_lower_full(entry) == wanted) return i;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> read_zip_entry_at(const ZipArchive& archive, std::size_t index,
                                                          std::uint64_t limit) {
    zip_t* za = archive.handle();
    std::string name = archive.entry_name(index);
    auto declared = archive.entry_size(index);
    if (declared && *declared > limit) return std::unexpected("entry too large: " + name);
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (!f) return std::unexpected(error_text(zip_get_error(za)));
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min(declared.value_or(0), std::min(k_reserve_cap, limit))));
    char buf[64 * 1024];
    for (;;) {
        zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got < 0) {
            std::string text = error_text(zip_file_get_error(f));
            zip_fclose(f);
            return std::unexpected(text);
        }
        if (got == 0) break;
        // The declared size can be absent or wrong, so the real count is checked too, before
        // appending. An entry of exactly limit bytes passes.
        if (out.size() + static_cast<std::uint64_t>(got) > limit) {
            zip_fclose(f);
            return std::unexpected("entry too large: " + name);
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    // Closing can still report an error after the last read; the collected bytes are then
    // discarded.
    int rc = zip_fclose(f);
    if (rc != 0) {
        return std::unexpected(error_text_for_code(rc));
    }
    return out;
}

std::expected<std::string, std::string> read_zip_entry(const ZipArchive& archive, std::string_view name,
                                                       std::uint64_t limit) {
    auto index = find_zip_entry(archive, name);
    if (!index) return std::unexpected("entry not found: " + std::string(strip_slashes(name)));
    return read_zip_entry_at(archive, *index, limit);
}

}  // namespace orvel::util
