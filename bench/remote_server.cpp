// The phone remote over loopback: the book list of a 50,000-book library; a phone polling the
// state while thousands of connections without the token are held; memory under an endless
// request line and endless headers; upload and download rates against Python's http.server on
// the same file in the same run. Prints one result per line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "connect/remote/remote_server.h"
#include "core/settings.h"

using namespace orvel;
using namespace orvel::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Remote {
    int port = 0;
    std::string token;
};

Remote start(core::Core& core) {
    auto info = connect::remote::start_remote_server(core);
    if (!info) fail("remote_start failed: " + info.error());
    Remote r;
    r.port = info->port;
    r.token = info->url.substr(info->url.find("?t=") + 3);
    return r;
}

// ---- a plain client: the same one for both servers, so only the servers differ ----

// A blocking connection to 127.0.0.1:port, from the loopback address `from` when given; -1
// when it cannot be made.
int connect_to(int port, const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool send_all(int fd, std::string_view s) { return send_all(fd, s.data(), s.size()); }

// One answer's status and body length (the body is read and dropped); nothing when the
// connection ended first. `carry` keeps what arrived past the answer.
std::optional<std::pair<int, std::uint64_t>> read_answer(int fd, std::string& carry, std::vector<char>& buf) {
    while (carry.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return std::nullopt;
        carry.append(buf.data(), static_cast<std::size_t>(n));
    }
    const auto end = carry.find("\r\n\r\n") + 4;
    const int status = std::atoi(carry.c_str() + 9);
    std::string lower = carry.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("content-length:");
    std::uint64_t left = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    const std::uint64_t length = left;
    carry.erase(0, end);
    const std::uint64_t buffered = std::min<std::uint64_t>(left, carry.size());
    carry.erase(0, static_cast<std::size_t>(buffered));
    left -= buffered;
    while (left > 0) {
        const ssize_t n = ::recv(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())), 0);
        if (n <= 0) return std::nullopt;
        left -= static_cast<std::uint64_t>(n);
    }
    return std::pair{status, length};
}

// MB/s of one GET of `target` (the body read in 1 MiB pieces); fails unless the body has `size` bytes.
double download_rate(int port, const std::string& target, std::uint64_t size) {
    const int fd = connect_to(port);
    if (fd < 0) fail("cannot connect for a download");
    std::vector<char> buf(1 << 20);
    std::string carry;
    const auto t0 = Clock::now();
    if (!send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) fail("download request");
    const auto answer = read_answer(fd, carry, buf);
    const double ms = ms_since(t0);
    ::close(fd);
    if (!answer || answer->first != 200 || answer->second != size) fail("download of " + target + " failed");
    return (static_cast<double>(size) / 1e6) / (ms / 1000.0);
}

// MB/s of one PUT of the file's bytes to `target`, until the answer (of that status, any
// for 0) has come.
double upload_rate(int port, const std::string& target, const std::filesystem::path& file, std::uint64_t size,
                   int status = 200) {
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = connect_to(port);
    if (in < 0 || fd < 0) fail("cannot start an upload");
    std::vector<char> buf(1 << 20);
    const auto t0 = Clock::now();
    bool ok = send_all(fd, fmt::format("PUT {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                       target, size));
    for (std::uint64_t at = 0; ok && at < size;) {
        const ssize_t n = ::pread(in, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n <= 0) fail("reading the upload's file");
        ok = send_all(fd, buf.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    std::string carry;
    const auto answer = ok ? read_answer(fd, carry, buf) : std::nullopt;
    const double ms = ms_since(t0);
    ::close(fd);
    ::close(in);
    if (!answer || (status != 0 && answer->first != status)) fail("upload to " + target + " failed");
    return (static_cast<double>(size) / 1e6) / (ms / 1000.0);
}

// Runs a client in a process of its own, as the phone is: the server's threads never share a
// process with it. Answers what it measured.
double in_client_process(const std::function<double()>& client) {
    int out[2];
    if (::pipe(out) != 0) fail("pipe");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        const double value = client();
        [[maybe_unused]] auto n = ::write(out[1], &value, sizeof value);
        std::_Exit(0);
    }
    ::close(out[1]);
    double value = 0;
    if (::read(out[0], &value, sizeof value) != sizeof value) fail("the client process failed");
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return value;
}

// ---- Python's http.server, the plain server the rates are held against ----

// GET as `python3 -m http.server` serves it; PUT written to upload.bin in the same folder,
// read through the handler's own buffered stream.
constexpr const char* k_python_server = R"(
import functools, http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args): pass
    def do_PUT(self):
        left = int(self.headers['Content-Length'])
        with open(os.path.join(sys.argv[2], 'upload.bin'), 'wb') as out:
            while left > 0:
                piece = self.rfile.read(min(left, 262144))
                if not piece: break
                out.write(piece)
                left -= len(piece)
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(Handler, directory=sys.argv[2])).serve_forever()
)";

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct PythonServer {
    pid_t pid = -1;
    int port = 0;
    PythonServer(const std::filesystem::path& dir) : port(free_port()) {
        pid = ::fork();
        if (pid == 0) {
            // Ends with the bench, however the bench ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string p = std::to_string(port);
            ::execlp("python3", "python3", "-c", k_python_server, p.c_str(), dir.c_str(), nullptr);
            std::_Exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (const int fd = connect_to(port); fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        fail("python3's http.server did not start");
    }
    ~PythonServer() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// ---- the benches ----

void fill_library(core::Core& core, const std::filesystem::path& dir, int books) {
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto st = db.prepare(
            "INSERT INTO books (id, path, title, author, format, kind, size, added_at, last_opened, progress) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'text', ?6, ?7, ?8, ?9)");
        for (int i = 0; i < books; ++i) {
            st.bind_all(fmt::format("book-{:06}", i), (dir / fmt::format("b{:06}.epub", i)).string(),
                        fmt::format("A Title Of Book Number {}", i), fmt::format("Author {}", i % 700),
                        i % 25 == 0 ? "folder" : "epub", static_cast<std::int64_t>(100000 + i),
                        static_cast<std::int64_t>(i));
            if (i % 3 == 0) st.bind(8, static_cast<std::int64_t>(1'000'000 + i));
            else st.bind(8, nullptr);
            st.bind(9, (i % 100) / 100.0);
            st.run();
            st.reset();
        }
        tx.commit();
    });
}

void bench_book_list(const Remote& r) {
    httplib::Client client("127.0.0.1", r.port);
    const std::string path = "/api/books?t=" + r.token;
    std::size_t size = 0;
    const double ms = median_ms([&] {
        auto res = client.Get(path.c_str());
        if (!res || res->status != 200) fail("book list failed");
        size = res->body.size();
    });
    std::printf("remote /api/books, 50000 books: %.1f ms median (%zu bytes; aim < 100 ms)\n", ms, size);
    const std::string search = "/api/books?q=Number%2049&t=" + r.token;
    const double search_ms = median_ms([&] {
        auto res = client.Get(search.c_str());
        if (!res || res->status != 200) fail("book search failed");
    });
    std::printf("remote /api/books?q=..., 50000 books: %.1f ms median\n", search_ms);
}

// A phone polling the state on a kept-alive connection for `span`: each poll's time, a lost
// connection's new one included.
std::vector<double> poll_state(const Remote& r, std::chrono::milliseconds span, int& reconnects) {
    std::vector<double> polls;
    std::vector<char> buf(65536);
    const std::string request = "GET /api/state?t=" + r.token + " HTTP/1.1\r\nHost: 192.168.1.2\r\n\r\n";
    int fd = -1;
    std::string carry;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        for (int attempt = 0;; ++attempt) {
            if (attempt == 5) fail("the phone's poll failed five times in a row");
            if (fd < 0) {
                fd = connect_to(r.port);
                carry.clear();
                if (attempt > 0 || !polls.empty()) ++reconnects;
            }
            if (fd >= 0 && send_all(fd, request))
                if (auto a = read_answer(fd, carry, buf); a && a->first == 200) break;
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        polls.push_back(ms_since(t0));
        std::this_thread::sleep_for(20ms);
    }
    if (fd >= 0) ::close(fd);
    return polls;
}

void bench_phone_under_siege(const Remote& r) {
    // Hostile clients come from other loopback addresses, thirty each, as many machines of a
    // shared network would.
    constexpr int k_idle = 3000, k_slow = 20, k_per_address = 30;
    std::vector<int> idle;
    for (int i = 0; i < k_idle; ++i) {
        const std::string from = fmt::format("127.1.{}.{}", (i / k_per_address) / 250, 1 + (i / k_per_address) % 250);
        const int fd = connect_to(r.port, from.c_str());
        if (fd < 0) fail("could not open idle connection " + std::to_string(i) + ": " + std::strerror(errno));
        idle.push_back(fd);
    }
    // Slow heads: a byte every 3 s; a connection the server ends is opened again at once.
    std::atomic<bool> done{false};
    std::atomic<int> slow_opened{0};
    std::thread slow([&] {
        std::vector<int> fds(k_slow, -1);
        std::vector<Clock::time_point> next(k_slow, Clock::now());
        while (!done) {
            for (int i = 0; i < k_slow; ++i) {
                char probe;
                if (fds[i] >= 0 && ::recv(fds[i], &probe, 1, MSG_DONTWAIT) >= 0) {
                    ::close(fds[i]);  // answered (408) or closed
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i] = connect_to(r.port, fmt::format("127.2.0.{}", 1 + i).c_str());
                    if (fds[i] < 0) continue;
                    ++slow_opened;
                    send_all(fds[i], "GET /?t=guess HTTP/1.1\r\n");
                }
                if (Clock::now() >= next[i]) {
                    send_all(fds[i], "X");
                    next[i] = Clock::now() + 3s;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    });
    int reconnects = 0;
    const auto polls = poll_state(r, 15s, reconnects);
    done = true;
    slow.join();
    int still_open = 0;
    for (int fd : idle) {
        char probe;
        if (::recv(fd, &probe, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++still_open;
        ::close(fd);
    }
    std::printf("remote /api/state with %d idle and %d slow-loris connections held without the token: p99 %.2f ms, "
                "max %.2f ms over %zu polls, %d reconnects (aim p99 < 100 ms); the server kept %d idle ones, "
                "%d slow ones were opened\n",
                k_idle, k_slow, percentile(polls, 0.99), percentile(polls, 1.0), polls.size(), reconnects, still_open,
                slow_opened.load());
}

// Sends `head` and then `filler` repeated up to `total` bytes, until the server ends the
// connection; the RSS growth while it runs and once the socket is closed, and the bytes sent.
void bench_endless(const Remote& r, const char* what, const std::string& head, const std::string& filler,
                   std::uint64_t total) {
    const double before = rss_mb();
    std::uint64_t sent = 0;
    const double growth = peak_above_mb([&] {
        const int fd = connect_to(r.port);
        if (fd < 0) fail("cannot connect");
        if (send_all(fd, head)) {
            sent = head.size();
            while (sent < total && send_all(fd, filler)) sent += filler.size();
        }
        ::close(fd);
    });
    std::this_thread::sleep_for(500ms);
    std::printf("remote under %s: RSS growth %.1f MiB while sending (aim < 64), %.1f MiB after close; the server "
                "ended it after %.1f KiB\n",
                what, growth, rss_mb() - before, static_cast<double>(sent) / 1024.0);
}

// Bytes from a fixed generator, so that nothing compresses or repeats in a way a cache would see.
std::uint64_t write_payload(const std::filesystem::path& file, std::uint64_t size) {
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t at = 0; at < size; at += 1 << 20) {
        for (auto& v : block) v = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    return size;
}

void bench_rates(core::Core& core, const Remote& r, const std::filesystem::path& dir) {
    constexpr std::uint64_t size = 512ull << 20;
    const auto served = dir / "served";
    std::filesystem::create_directories(served);
    const auto file = served / "payload.pdf";
    write_payload(file, size);
    core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, title, format, kind, size, added_at) VALUES ('dl', ?1, 'Payload', 'pdf', 'pdf', ?2, 0)")
            .bind_all(file.string(), static_cast<std::int64_t>(size))
            .run();
    });
    PythonServer python(served);
    // Interleaved runs, each server first in turn, and the median of each: load on a shared
    // machine hits both alike. Each written file goes before the next run, so that no run
    // writes against more unwritten pages than another.
    constexpr int k_runs = 7;
    std::vector<double> py_down, remote_down, py_up, remote_up, remote_copy;
    const auto incoming = dir / "incoming";
    const auto rate = [](std::vector<double>& into, const std::function<double()>& client) {
        into.push_back(in_client_process(client));
    };
    const auto gone = [](const std::filesystem::path& p) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    };
    for (int run = 0; run < k_runs; ++run) {
        const auto python_runs = [&] {
            rate(py_down, [&] { return download_rate(python.port, "/payload.pdf", size); });
            rate(py_up, [&] { return upload_rate(python.port, "/upload.bin", file, size); });
            gone(served / "upload.bin");
        };
        const auto remote_runs = [&] {
            rate(remote_down, [&] { return download_rate(r.port, "/api/file/dl?t=" + r.token, size); });
            rate(remote_up, [&] {
                return upload_rate(r.port, fmt::format("/api/upload?name=up{}.pdf&t={}", run, r.token), file, size);
            });
            gone(incoming / fmt::format("up{}.pdf", run));
            // The same bytes as an EPUB: the import gives up at once (no ZIP directory at the
            // end), so this is mostly the body's way to its file and final name.
            rate(remote_copy, [&] {
                return upload_rate(r.port, fmt::format("/api/upload?name=up{}.epub&t={}", run, r.token), file, size, 0);
            });
            gone(incoming / fmt::format("up{}.epub", run));
        };
        if (run % 2 == 0) python_runs(), remote_runs();
        else remote_runs(), python_runs();
    }
    const auto median = [](const std::vector<double>& v) { return percentile(v, 0.5); };
    std::printf("remote download of 512 MiB: %.0f MB/s; python3 -m http.server %.0f MB/s: %.0f %% (aim >= 90 %%; "
                "medians of %d interleaved runs)\n",
                median(remote_down), median(py_down), 100 * median(remote_down) / median(py_down), k_runs);
    std::printf("remote upload of 512 MiB: %.0f MB/s with the import of the PDF, %.0f MB/s for the body's copy alone; "
                "http.server's handler %.0f MB/s: %.0f %% and %.0f %% (aim >= 90 %%; medians of %d interleaved runs)\n",
                median(remote_up), median(remote_copy), median(py_up), 100 * median(remote_up) / median(py_up),
                100 * median(remote_copy) / median(py_up), k_runs);
}

void bench_download_with_polls(const Remote& r, std::uint64_t size) {
    std::atomic<bool> done{false};
    std::vector<double> polls;
    int reconnects = 0;
    std::thread poller([&] {
        while (!done) {
            auto some = poll_state(r, 200ms, reconnects);
            polls.insert(polls.end(), some.begin(), some.end());
        }
    });
    const double rate = download_rate(r.port, "/api/file/dl?t=" + r.token, size);
    done = true;
    poller.join();
    std::printf("remote download while the state is polled: %.0f MB/s; /api/state p99 %.2f ms over %zu polls (aim < 20)\n",
                rate, percentile(polls, 0.99), polls.size());
}

}  // namespace

int main() {
    // Thousands of connections on both ends of loopback.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    BenchLibrary lib("remote");
    const auto incoming = lib.dir / "incoming";
    lib.core.with_db([&](core::Database& db) {
        core::set_setting(db, "ui", nlohmann::json{{"downloadDir", incoming.string()}}.dump());
    });
    fill_library(lib.core, lib.dir, 50000);
    const Remote r = start(lib.core);
    bench_book_list(r);
    bench_phone_under_siege(r);
    bench_endless(r, "a 1.5 GiB request line", "GET /", std::string(1 << 20, 'a'), 3ull << 29);
    std::string header_line = "X-Pad: " + std::string(8 * 1024 - 9, 'h') + "\r\n";
    bench_endless(r, "1 GiB of 8 KiB header lines", "GET /?t=guess HTTP/1.1\r\n", repeat(header_line, 1 << 20), 1ull << 30);
    bench_rates(lib.core, r, lib.dir);
    bench_download_with_polls(r, 512ull << 20);
    connect::remote::shutdown_remote_servers();
    return 0;
}
