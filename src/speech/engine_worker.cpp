/*
 * Runs a voice engine in a child process and exchanges length-prefixed messages with it over a
 * socket pair. Starting a worker spawns the child, sends the load message and waits for the sample
 * rate. Each generation then sends one request and blocks for one reply. Replies carry no request
 * number and the worker object has no lock, so calls on one worker must not overlap. Destroying
 * the object closes the socket, which is the signal to end, and then reaps the child.
 */
#include "speech/engine_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/log.h"
#include "speech/engine_wire.h"
#include "speech/wav.h"

extern char** environ;

namespace orvel::speech {

namespace wire {

// Loops because the kernel may take only part of a message. With a 10-byte body, 14 bytes are due;
// if 6 go out, the 4-byte length part is dropped, left becomes 2, and the next call resumes at
// body byte 2 with 8 to go.
bool send_message(int fd, std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    // The length and the body go out together without joining them into one buffer first.
    iovec parts[2] = {{const_cast<std::uint32_t*>(&n), 4}, {const_cast<char*>(bytes.data()), bytes.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    while (m.msg_iovlen > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the whole program when a worker dies.
        const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        auto left = static_cast<std::size_t>(w);
        // Equality counts as finished, which also drops an empty body, whose length and remainder
        // are both 0.
        while (m.msg_iovlen > 0 && left >= m.msg_iov->iov_len) {
            left -= m.msg_iov->iov_len;
            ++m.msg_iov;
            --m.msg_iovlen;
        }
        if (m.msg_iovlen > 0) {
            m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + left;
            m.msg_iov->iov_len -= left;
        }
    }
    return true;
}

namespace {

// A stream socket may deliver a message in pieces, so this reads on until n bytes are in. A return
// of 0 from recv means the peer closed, and a message cut off there counts as failed.
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

std::optional<std::string> receive_message(int fd) {
    std::uint32_t n = 0;
    // The length is checked before the buffer is allocated, so a garbled prefix cannot ask for up
    // to 4 GiB.
    if (!read_exact(fd, reinterpret_cast<char*>(&n), 4) || n > k_max_message) return std::nullopt;
    std::string msg(n, '\0');
    if (!read_exact(fd, msg.data(), n)) return std::nullopt;
    return msg;
}

std::optional<BytesMessage> receive_bytes_message(int fd) {
    std::uint32_t n = 0;
    // Zero is refused here, unlike in receive_message: the operation byte must exist, and n - 1
    // below would wrap around to a huge size.
    if (!read_exact(fd, reinterpret_cast<char*>(&n), 4) || n == 0 || n > k_max_message) return std::nullopt;
    BytesMessage m;
    if (!read_exact(fd, reinterpret_cast<char*>(&m.op), 1)) return std::nullopt;
    m.body.resize(n - 1);
    if (!read_exact(fd, reinterpret_cast<char*>(m.body.data()), n - 1)) return std::nullopt;
    return m;
}

}  // namespace wire

namespace {

// Guards g_program, which one thread may set while another is starting a worker.
std::mutex g_program_mutex;
std::string g_program;

// The running program's own file, through the kernel's link to it: it stays the file this
// process runs from even after an upgrade replaced or removed it on disk.
std::string worker_program() {
    std::lock_guard lock(g_program_mutex);
    return g_program.empty() ? std::string("/proc/self/exe") : g_program;
}

// The worker's end of the socket becomes its descriptor 3.
constexpr int k_worker_fd = 3;

// Returns the child's process id and the program's end of the socket; the caller then owns both
// and must close the one and reap the other. On failure neither end stays open.
std::expected<std::pair<pid_t, int>, std::string> spawn_worker() {
    int sv[2];
    // Not starting is no fault of the voice's files.
    constexpr std::string_view not_started = "synthesis failed";
    // Close-on-exec keeps both ends out of other children the program starts. A stray copy of the
    // program's end would stop the worker from ever seeing the socket close.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        app::log_warn(fmt::format("tts: could not start the speech worker: {}", std::strerror(errno)));
        return std::unexpected(std::string(not_started));
    }
    // A sentence's samples fit the socket at once, so the worker writes its answer in one go
    // instead of waiting for the program to read each part (the system may grant less).
    for (int fd : sv) {
        // 4 MiB holds 1,048,576 floats, about 21 seconds at 48 kHz, before the kernel's own
        // overhead.
        const int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (sv[1] == k_worker_fd) {
        // dup2 onto itself would keep close-on-exec set.
        const int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, k_worker_fd + 1);
        ::close(sv[1]);
        // If the move failed this is -1, which skips the spawn below and is reported as EBADF.
        sv[1] = moved;
    }
    const std::string program = worker_program();
    std::string mode = "--speech-worker", fd_text = std::to_string(k_worker_fd);
    char* argv[] = {const_cast<char*>(program.c_str()), mode.data(), fd_text.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The worker reads nothing from the program's standard input, while descriptors 1 and 2 are
    // inherited, so its output goes where the program's goes.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 has no close-on-exec flag and so survives into the worker. It must
    // come before the closefrom action, which closes sv[1] itself when that is 4 or higher.
    posix_spawn_file_actions_adddup2(&fa, sv[1], k_worker_fd);
    // Nothing else of the program's (listening sockets, files) goes along.
    posix_spawn_file_actions_addclosefrom_np(&fa, k_worker_fd + 1);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so the log text below is made
    // from rc.
    const int rc = sv[1] < 0 ? EBADF : ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The program must drop its copy of the worker's end. While it stayed open, a dead worker
    // would not show as end of stream and a receive would block forever.
    if (sv[1] >= 0) ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        app::log_warn(fmt::format("tts: could not start the speech worker {}: {}", program, std::strerror(rc)));
        return std::unexpected(std::string(not_started));
    }
    return std::pair{pid, sv[0]};
}

// Gives the worker's own error text only when the reply is a complete Error message with non-empty
// text; everything else becomes the fallback.
std::string error_of(const std::optional<std::string>& reply, std::string_view fallback) {
    if (!reply) return std::string(fallback);
    wire::Reader r(*reply);
    if (r.op() != wire::Error) return std::string(fallback);
    std::string text = r.str();
    return r.ok() && !text.empty() ? text : std::string(fallback);
}

}  // namespace

// Affects workers started afterwards; an empty path restores the program's own file.
void set_speech_worker_program(std::string path) {
    std::lock_guard lock(g_program_mutex);
    g_program = std::move(path);
}

std::expected<std::unique_ptr<SpeechWorker>, std::string> SpeechWorker::start(const EngineLoad& load,
                                                                           std::int32_t& sample_rate) {
    auto spawned = spawn_worker();
    if (!spawned) return std::unexpected(spawned.error());
    // From here the object owns the process and the socket, so each early return below also closes
    // the socket and reaps the child.
    std::unique_ptr<SpeechWorker> worker(new SpeechWorker(spawned->first, spawned->second));
    wire::Writer w(wire::Load);
    w.u32(static_cast<std::uint32_t>(load.preload.size()));
    for (const auto& p : load.preload) w.str(p);
    // Fields carry no tags, so this order is the protocol and the worker must read them in the
    // same one. Both lists are preceded by their count.
    w.str(load.library).u32(load.supertonic ? 1 : 0).i32(load.threads);
    w.u32(static_cast<std::uint32_t>(load.paths.size()));
    for (const auto& p : load.paths) w.str(p);
    constexpr std::string_view broken = "could not load the voice model";
    if (!wire::send_message(worker->fd_, w.bytes())) return std::unexpected(std::string(broken));
    // Waits without a time limit while the engine loads. If loading ends the worker's process, the
    // socket closes and this comes back empty.
    const auto reply = wire::receive_message(worker->fd_);
    if (!reply) return std::unexpected(std::string(broken));
    wire::Reader r(*reply);
    if (r.op() != wire::Ok) return std::unexpected(error_of(reply, broken));
    sample_rate = r.i32();
    if (!r.ok()) return std::unexpected(std::string(broken));
    return worker;
}

bool SpeechWorker::send_generate(const GenerateRequest& q, wire::Samples format) {
    wire::Writer w(wire::Generate);
    w.str(q.text).i32(q.sid).f32(q.speed).i32(q.steps).str(q.extra).u32(static_cast<std::uint32_t>(format));
    return wire::send_message(fd_, w.bytes());
}

// An Error reply leaves died false, since the worker answered and can take another request. A
// missing reply, or an Ok reply shorter than its sample count says, sets it.
std::expected<std::vector<float>, std::string> SpeechWorker::generate(const GenerateRequest& q, bool& died) {
    constexpr std::string_view failed = "synthesis failed";
    died = false;
    std::optional<std::string> reply;
    if (send_generate(q, wire::Samples::Float)) reply = wire::receive_message(fd_);
    if (!reply) {
        died = true;
        return std::unexpected(std::string(failed));
    }
    wire::Reader r(*reply);
    if (r.op() != wire::Ok) return std::unexpected(error_of(reply, failed));
    const std::uint32_t n = r.u32();
    // Widened before multiplying: in 32 bits a count of 0x40000000 times 4 would wrap to 0 and
    // pass the length check.
    const std::string_view bytes = r.raw(std::size_t{n} * sizeof(float));
    if (!r.ok()) {
        died = true;
        return std::unexpected(std::string(failed));
    }
    std::vector<float> samples(n);
    // The samples start 5 bytes into the message, after the operation byte and the count, so they
    // may be misaligned for float and are copied as bytes.
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    return samples;
}

std::expected<std::vector<std::uint8_t>, std::string> SpeechWorker::generate_wav(const GenerateRequest& q, bool& died) {
    constexpr std::string_view failed = "synthesis failed";
    died = false;
    std::optional<wire::BytesMessage> reply;
    if (send_generate(q, wire::Samples::Wav)) reply = wire::receive_bytes_message(fd_);
    // An image shorter than its header, or of an odd size, is a broken worker.
    if (!reply || (reply->op == wire::Ok && (reply->body.size() < k_wav_header || reply->body.size() % 2 != 0))) {
        died = true;
        return std::unexpected(std::string(failed));
    }
    if (reply->op == wire::Ok) return std::move(reply->body);
    // The receive split the operation byte from the body; it is put back in front so that error_of
    // can parse a whole message.
    const std::string error(1, static_cast<char>(reply->op));
    return std::unexpected(error_of(error + std::string(reply->body.begin(), reply->body.end()), failed));
}

SpeechWorker::~SpeechWorker() {
    // Closing the socket asks the worker to release its engine and end.
    ::close(fd_);
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(3);
    int status = 0;
    pid_t done = 0;
    // waitpid with WNOHANG gives 0 while the worker still runs, its id once it has ended and -1 on
    // an error. The destructor can therefore block its caller for about 3 seconds before it
    // resorts to SIGKILL.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0) {
        if (steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            app::log_warn(fmt::format("tts: the speech worker {} did not end in time and was stopped", pid_));
            return;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    // Without a collected child, status holds nothing to report.
    if (done < 0) return;
    if (WIFSIGNALED(status))
        app::log_warn(fmt::format("tts: the speech worker {} ended by signal {}", pid_, WTERMSIG(status)));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        app::log_warn(fmt::format("tts: the speech worker {} ended with exit code {}", pid_, WEXITSTATUS(status)));
}

}  // namespace orvel::speech
