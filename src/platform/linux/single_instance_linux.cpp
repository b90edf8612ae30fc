#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/single_instance.h"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr char k_magic[4] = {'O', 'R', 'V', 'L'};
constexpr std::uint32_t k_max_texts = 4096;
constexpr std::size_t k_max_bytes = 1 << 20;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The folder for the lock and the socket: created for the user alone, and refused when it is
// a link or belongs to someone else.
bool private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The request on the wire: "ORVL", the number of texts, then each text as its length and its
// bytes; the current folder first, then the arguments.
std::string encode(const LaunchRequest& req) {
    std::string out(k_magic, sizeof k_magic);
    auto put_u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put_u32(static_cast<std::uint32_t>(req.args.size() + 1));
    auto put_text = [&](const std::string& t) {
        put_u32(static_cast<std::uint32_t>(t.size()));
        out += t;
    };
    put_text(req.current_folder);
    for (const auto& a : req.args) put_text(a);
    return out;
}

bool read_u32(int fd, std::uint32_t& v) {
    unsigned char b[4];
    if (!read_all(fd, b, 4)) return false;
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

bool decode(int fd, LaunchRequest& req) {
    char magic[4];
    if (!read_all(fd, magic, 4) || std::memcmp(magic, k_magic, 4) != 0) return false;
    std::uint32_t count = 0;
    if (!read_u32(fd, count) || count == 0 || count > k_max_texts) return false;
    std::size_t total = 0;
    std::vector<std::string> texts;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!read_u32(fd, len)) return false;
        total += len;
        if (total > k_max_bytes) return false;
        std::string t(len, '\0');
        if (len > 0 && !read_all(fd, t.data(), len)) return false;
        texts.push_back(std::move(t));
    }
    req.current_folder = std::move(texts.front());
    req.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
    return true;
}

void serve(int listener, LaunchHandler handler) {
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            return;
        }
        Fd conn(c);
        // Only this user's own launches may hand over paths.
        if (!peer_is_me(conn.get())) continue;
        set_timeouts(conn.get(), 2);
        LaunchRequest req;
        if (!decode(conn.get(), req)) continue;
        handler(std::move(req));
        const char ack = 'k';
        write_all(conn.get(), &ack, 1);
    }
}

// One attempt to hand the request to the running instance: connect, send, and wait for its
// acknowledgement.
bool hand_over_once(const sockaddr_un& addr, const std::string& msg) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (!peer_is_me(s.get())) return false;
    set_timeouts(s.get(), 2);
    char ack = 0;
    return write_all(s.get(), msg.data(), msg.size()) && read_all(s.get(), &ack, 1) && ack == 'k';
}

}  // namespace

InstanceRole claim_single_instance(const fs::path& folder, const std::string& key, const LaunchRequest& mine,
                                   LaunchHandler handler, std::chrono::milliseconds patience) {
    if (!private_folder(folder)) return InstanceRole::Alone;
    fs::path lock_path = folder / (key + ".lock");
    fs::path socket_path = folder / (key + ".sock");
    sockaddr_un addr;
    if (!fill_address(addr, socket_path)) return InstanceRole::Alone;

    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return InstanceRole::Alone;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return InstanceRole::Alone;
        // Another instance runs. It may hold the lock a moment before it listens, or be busy;
        // it may also be ending. Until the patience runs out: hand over, or take the lock.
        const std::string msg = encode(mine);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            if (hand_over_once(addr, msg)) return InstanceRole::HandedOver;
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;  // the other one has ended
            if (errno != EWOULDBLOCK) return InstanceRole::Unreachable;
            if (std::chrono::steady_clock::now() >= deadline) return InstanceRole::Unreachable;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The lock is ours: any socket left behind belongs to an instance that has ended.
    ::unlink(socket_path.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return InstanceRole::Alone;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return InstanceRole::Alone;
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listener.get(), 8) != 0) return InstanceRole::Alone;

    // Both stay open for the life of the process: the lock marks this instance as running.
    lock.release();
    std::thread([fd = listener.release(), h = std::move(handler)] { serve(fd, h); }).detach();
    return InstanceRole::Primary;
}

}  // namespace orvel::platform
