/*
 * Helpers that clean file names, move a file to a free name, compare paths, and read or measure
 * files. unique_file_path tries the wanted name and then numbered ones, through claim_name or,
 * where that is unsupported, claim_by_placeholder; both leave their error in errno for it to
 * report. The two containment tests work on the text of the paths and do not look at the disk, so
 * symbolic links are not resolved.
 */
#include "util/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "platform/platform.h"
#include "util/unicode.h"

namespace orvel::util {

namespace fs = std::filesystem;

std::string strip_verbatim_prefix(std::string_view text) {
    // The longer prefix is tested first because it also starts with the shorter one. A network
    // path keeps its two leading backslashes: \\?\UNC\host\share becomes \\host\share.
    if (text.size() >= 8 && text.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(text.substr(8));
    if (text.size() >= 4 && text.substr(0, 4) == "\\\\?\\") return std::string(text.substr(4));
    return std::string(text);
}

fs::path canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    // A path that cannot be resolved, for example because it does not exist, is used as given.
    if (ec) resolved = path;
    std::string text = resolved.string();
    std::string stripped = strip_verbatim_prefix(text);
    if (stripped.size() == text.size()) return resolved;
    return fs::path(stripped);
}

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string file_name_text(const fs::path& path) { return to_valid_utf8(path.filename().native()); }

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A dot at the very start marks no extension, so ".profile" is all stem; "a.tar.gz" splits
    // into "a.tar" and "gz".
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

namespace {

bool is_forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
        default: return false;
    }
}

std::string_view trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

bool is_reserved_device_name(std::string_view name) {
    // The stem ends at the first dot, not the last, so "con.tar.gz" counts as reserved too.
    std::size_t dot = name.find('.');
    std::string stem = ascii_upper(name.substr(0, dot));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string sanitize_file_name(std::string_view input) {
    std::string replaced;
    replaced.reserve(input.size());
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::size_t start = pos;
        char32_t c = decode_utf8(input, pos);
        // A genuine U+FFFD is three bytes long and is copied as it stands; one decoded from
        // another number of bytes stands for malformed input and is written out as a proper
        // character.
        if (is_forbidden(c)) replaced.push_back('_');
        else if (c == k_replacement_char && pos - start != 3) append_utf8(replaced, c);
        else replaced.append(input.substr(start, pos - start));
    }
    // The outer trim removes spaces that the dots were hiding: " . a" becomes ". a", then " a",
    // then "a".
    std::string name(trim_ws(trim_dots(trim_ws(replaced))));
    if (char_count(name) > 150) {
        auto [stem, ext] = split_extension(name);
        // Limits count characters, not bytes. A stem of 200 letters with ".epub" is cut to 140 and
        // gets its extension back, 145 in all. cut and ext point into name, so the new text is
        // built in full before it is assigned.
        std::string_view cut = take_chars(name, 140);
        if (stem.size() != name.size()) {
            while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.remove_suffix(1);
            name = std::string(cut) + "." + std::string(ext);
        } else {
            name = std::string(cut);
        }
    }
    // These checks follow the trimming, which can empty the name or bare a device name: "CON."
    // becomes "CON" and then "_CON".
    if (name.empty()) name = "download";
    if (is_reserved_device_name(name)) name.insert(name.begin(), '_');
    return name;
}

namespace {

// Taken leads to the next numbered name, Unsupported to the placeholder method, and Failed ends
// the search.
enum class Claim { Done, Taken, Unsupported, Failed };

// Moves source to candidate unless something is there: an atomic rename that never replaces.
// Renaming over a placeholder would do too, but on ext4 replacing a file by a rename makes
// the kernel allocate and start writing the whole moved file at once, which for a large
// download or upload costs as much as receiving it.
Claim claim_name(const fs::path& source, const fs::path& candidate) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return Claim::Done;
    if (errno == EEXIST) return Claim::Taken;
    // A file system without the no-replace flag reports EINVAL, and a kernel without the call
    // ENOSYS.
    return errno == EINVAL || errno == ENOSYS ? Claim::Unsupported : Claim::Failed;
}

// Where that rename is not supported: a placeholder made new, then replaced by the rename.
Claim claim_by_placeholder(const fs::path& source, const fs::path& candidate) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken.
    fs::file_status st = fs::symlink_status(candidate, ec);
    if (!ec && st.type() != fs::file_type::not_found) return Claim::Taken;
    // O_EXCL makes the creation itself the test, so a file that appeared since the check above is
    // not overwritten.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? Claim::Taken : Claim::Failed;
    ::close(fd);
    if (::rename(source.c_str(), candidate.c_str()) != 0) {
        // unlink may change errno, which the caller still needs for its message.
        int err = errno;
        ::unlink(candidate.c_str());
        errno = err;
        return Claim::Failed;
    }
    return Claim::Done;
}

}  // namespace

// The move itself claims the name, so two callers after the same name cannot both get it.
// wanted_name should be a single component, since joining an absolute path would drop the folder.
std::expected<fs::path, std::string> unique_file_path(const fs::path& source, const fs::path& folder,
                                                      std::string_view wanted_name) {
    auto [stem, ext] = split_extension(wanted_name);
    std::string suffix = stem.size() == wanted_name.size() ? std::string() : "." + std::string(ext);
    // Cleared at the first Unsupported, so later names go straight to the placeholder.
    bool no_replace = true;
    for (int n = 1; n < 10000; ++n) {
        // "report.pdf" is followed by "report (2).pdf", "report (3).pdf" and so on up to 9999.
        fs::path candidate =
            folder / (n == 1 ? std::string(wanted_name) : std::string(stem) + " (" + std::to_string(n) + ")" + suffix);
        Claim claim = no_replace ? claim_name(source, candidate) : Claim::Unsupported;
        if (claim == Claim::Unsupported) {
            no_replace = false;
            claim = claim_by_placeholder(source, candidate);
        }
        switch (claim) {
            case Claim::Done: return candidate;
            case Claim::Taken: continue;
            case Claim::Unsupported:
            case Claim::Failed: return std::unexpected(platform::os_error_text(errno));
        }
    }
    return std::unexpected("no free file name");
}

// Joins text as a further component: "a" and "b" give "a/b", not "ab".
fs::path path_with_suffix(const fs::path& path, std::string text) { return path / fs::path(std::move(text)); }

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Compares whole components, so "/a/bc" is not within "/a/b", and normalizes first, so "/a/b/../c"
// is not either. A path is within itself.
bool path_is_within(const fs::path& root, const fs::path& child) {
    fs::path r = root.lexically_normal(), c = child.lexically_normal();
    auto ri = r.begin(), ci = c.begin();
    for (; ri != r.end(); ++ri, ++ci) {
        if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator
        if (ci == c.end() || *ri != *ci) return false;
    }
    return true;
}

bool path_is_below(const fs::path& root, const fs::path& child) {
    if (!child.is_absolute() || !path_is_within(root, child)) return false;
    // The root itself gives ".", which is what sets this test apart from path_is_within.
    const fs::path below = child.lexically_normal().lexically_relative(root.lexically_normal());
    return !below.empty() && below != "." && *below.begin() != "..";
}

std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buf[64 * 1024];
    while (in) {
        in.read(buf, sizeof buf);
        // The last read usually falls short and ends the loop, so its gcount bytes must be added
        // before the stream is tested again.
        bytes.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so at most one block beyond the limit is held in memory. A
        // file of exactly limit bytes is accepted.
        if (bytes.size() > limit) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::uint64_t path_size(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec) return 0;
    if (fs::is_directory(st)) {
        // status followed links and this does not: a real directory is walked, a link to one is
        // not.
        const auto link = fs::symlink_status(path, ec);
        if (!ec && !fs::is_symlink(link)) {
            std::uint64_t total = 0;
            fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
            if (ec) return 0;
            for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
                // A failed step ends the walk, and the total so far is returned.
                if (ec) break;
                std::error_code e2;
                const auto s = it->symlink_status(e2);
                // Links are skipped, so files they point to add nothing to the total.
                if (e2 || fs::is_directory(s) || fs::is_symlink(s)) continue;
                const auto n = it->file_size(e2);
                if (!e2) total += n;
            }
            return total;
        }
    }
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

}  // namespace orvel::util
