#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.h"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home() {
    const char* h = std::getenv("HOME");
    if (h && *h) return fs::path(h);
    return std::nullopt;
}

std::optional<fs::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v == '/') return fs::path(v);
    return std::nullopt;
}

// XDG_DOCUMENTS_DIR from ~/.config/user-dirs.dirs ("$HOME/Documents" form).
std::optional<fs::path> xdg_documents() {
    auto h = home();
    if (!h) return std::nullopt;
    fs::path cfg = env_dir("XDG_CONFIG_HOME").value_or(*h / ".config");
    std::ifstream in(cfg / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=\"";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (auto q = v.find('"'); q != std::string::npos) v.resize(q);
        if (v.rfind("$HOME", 0) == 0) v = h->string() + v.substr(5);
        if (!v.empty() && v[0] == '/') return fs::path(v);
    }
    return *h / "Documents";
}

MessageBoxFn& box_handler() {
    static MessageBoxFn fn;
    return fn;
}
std::mutex g_box_mu;

}  // namespace

std::optional<fs::path> known_folder(KnownFolder which) {
    switch (which) {
        case KnownFolder::RoamingAppData:
            if (auto d = env_dir("XDG_DATA_HOME")) return d;
            if (auto h = home()) return *h / ".local" / "share";
            return std::nullopt;
        case KnownFolder::LocalAppData:
            if (auto d = env_dir("XDG_CACHE_HOME")) return d;
            if (auto h = home()) return *h / ".cache";
            return std::nullopt;
        case KnownFolder::Documents:
            return xdg_documents();
        case KnownFolder::Profile:
            return home();
        case KnownFolder::UserConfig:
            if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
            if (auto h = home()) return *h / ".config";
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

int os_error_code(int e) {
    switch (e) {
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EMFILE: case ENFILE: return 4;
        case EACCES: case EPERM: return 5;
        case EROFS: return 19;
        case EBUSY: case ETXTBSY: return 32;
        case EINVAL: return 87;
        case ENOSPC: case EDQUOT: return 112;
        case ENOTEMPTY: return 145;
        case EEXIST: return 183;
        case ENAMETOOLONG: return 206;
        case EXDEV: return 17;
        case EISDIR: return 5;
        case EIO: return 1117;
        case ELOOP: return 1921;
        // Sockets, numbered as Windows sockets number them.
        case EADDRINUSE: return 10048;
        case ENETUNREACH: return 10051;
        case ECONNRESET: return 10054;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case EHOSTUNREACH: return 10065;
        // No Windows counterpart: a number no Windows error uses below 2000 and no row
        // of the error table matches.
        default: return 1000 + e;
    }
}

std::string os_error_text(int e) {
    // Linux's own words for the log; the number is what the error table translates for the user.
    char buf[256];
    const char* msg = ::strerror_r(e, buf, sizeof buf);  // the GNU form answers the text
    return fmt::format("{} (os error {})", msg, os_error_code(e));
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

void random_bytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no entropy source: nothing secure can be made
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    random_bytes(raw.data(), bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool set_env(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0; }

void set_error_box_handler(MessageBoxFn fn) {
    std::lock_guard lock(g_box_mu);
    box_handler() = std::move(fn);
}

void show_error_box(const std::string& caption, const std::string& text) {
    MessageBoxFn fn;
    {
        std::lock_guard lock(g_box_mu);
        fn = box_handler();
    }
    if (fn) fn(caption, text);
}

void return_freed_memory() { malloc_trim(0); }

void set_thread_name(const char* name) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s", name);
    pthread_setname_np(pthread_self(), buf);
}

std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec (a missing program) as posix_spawnp's own result.
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return os_error_text(rc);
    // Nobody waits for the program; a small thread reaps it so that no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

std::optional<std::string> open_folder_in_file_manager(const fs::path& folder) {
    return spawn_detached("xdg-open", {folder.string()});
}

std::optional<std::string> open_url_in_browser(const std::string& url) {
    // The link is one argument of its own; xdg-open takes no options after it.
    return spawn_detached("xdg-open", {url});
}

namespace {

constexpr unsigned k_route_up = 0x0001;
constexpr unsigned k_route_reject = 0x0200;

// A route on an interface other than loopback, up and not a reject route, in one of the
// kernel's route tables; nothing when the table cannot be read. Any route counts, not only a
// default one: a network reached through a proxy on the local network, or a default route kept
// in a policy table of its own, still has one here. IPv4 lines: interface, destination, gateway,
// flags, ...; IPv6 lines: destination, prefix length, source, source length, next hop, metric,
// references, use, flags, interface.
std::optional<bool> route_in(const char* table, bool v6) {
    std::ifstream in(table);
    if (!in) return std::nullopt;
    std::string line;
    if (!v6) std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t start = line.find_first_not_of(" \t", at);
            if (start == std::string::npos) break;
            const std::size_t end = line.find_first_of(" \t", start);
            f.push_back(line.substr(start, end - start));
            at = end == std::string::npos ? line.size() : end;
        }
        if (f.size() < (v6 ? 10u : 4u)) continue;
        const std::string& dev = v6 ? f[9] : f[0];
        const unsigned flags = static_cast<unsigned>(std::strtoul((v6 ? f[8] : f[3]).c_str(), nullptr, 16));
        // Multicast and link-local routes come with any interface that is up, network or not.
        if (v6 && (f[0].starts_with("ff") || f[0].starts_with("fe80"))) continue;
        if (dev != "lo" && (flags & k_route_up) && !(flags & k_route_reject)) return true;
    }
    return false;
}

}  // namespace

bool has_network_route() {
    const auto v4 = route_in("/proc/net/route", false);
    const auto v6 = route_in("/proc/net/ipv6_route", true);
    if (!v4 && !v6) return true;
    return v4.value_or(false) || v6.value_or(false);
}

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::string> os_version_text() {
    std::ifstream in("/etc/os-release");
    std::string line, name;
    auto unquote = [](std::string v) {
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    };
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) name = unquote(line.substr(12));
    }
    auto trim = [](std::string s) {
        auto b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return std::string();
        auto e = s.find_last_not_of(" \t\r\n");
        return s.substr(b, e - b + 1);
    };
    name = trim(name);
    if (name.empty()) return std::nullopt;
    return name;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t nul = all.find('\0', start);
        if (nul == std::string::npos) nul = all.size();
        out.push_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

std::optional<fs::path> runtime_folder() { return env_dir("XDG_RUNTIME_DIR"); }

}  // namespace orvel::platform
