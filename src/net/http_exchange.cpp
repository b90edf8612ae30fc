// One request's exchange on a worker: its body, the handler and the answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "net/http_exchange.h"

namespace orvel::net::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A chunk's size line, with any extensions.
constexpr std::size_t k_max_chunk_line = 1024;
// Waits are cut into slices this long, so a stopping server is noticed.
constexpr int k_wait_slice_ms = 200;

class Io {
public:
    Io(Connection& c, const std::atomic<bool>& stopping, std::chrono::milliseconds receive_stall)
        : c_(c), stopping_(stopping), receive_stall_(receive_stall) {}

    // Waits until the socket is ready; false past the deadline or the connection's end of
    // life, on stop or on a socket error.
    bool wait(short events, Clock::time_point deadline) const {
        deadline = std::min(deadline, c_.end_of_life);
        for (;;) {
            if (stopping_.load(std::memory_order_relaxed)) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{c_.fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, k_wait_slice_ms)));
            if (n < 0 && errno != EINTR) return false;
            if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }

    // Reads what comes next into `to`; 0 at the end of the stream, a timeout or an error.
    std::size_t read_some(char* to, std::size_t n, Clock::time_point deadline) const {
        for (;;) {
            const ssize_t got = ::recv(c_.fd, to, n, 0);
            if (got > 0) return static_cast<std::size_t>(got);
            if (got == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
            const auto stall_end = receive_stall_.count() > 0 ? Clock::now() + receive_stall_ : deadline;
            if (!wait(POLLIN, std::min(deadline, stall_end))) return 0;
        }
    }

    // Takes exactly `n` bytes of the stream on a socket in blocking mode (see Blocking) through
    // `step`, which answers the count it took (> 0), 0 at the end of the stream, or -1 with
    // errno set, EAGAIN when its receive waited out a wait slice; false past the deadline, a
    // stall, a stop, the end of the stream or another failure.
    template <class Step>
    bool receive_exactly(std::size_t n, Clock::time_point deadline, Step&& step) const {
        deadline = std::min(deadline, c_.end_of_life);
        auto stall_end = receive_stall_.count() > 0 ? Clock::now() + receive_stall_ : deadline;
        while (n > 0) {
            if (stopping_.load(std::memory_order_relaxed)) return false;
            const ssize_t got = step(n);
            if (got > 0) {
                n -= static_cast<std::size_t>(got);
                if (receive_stall_.count() > 0) stall_end = Clock::now() + receive_stall_;
                continue;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            if (Clock::now() >= std::min(deadline, stall_end)) return false;
        }
        return true;
    }

    // Reads exactly `n` bytes, the kernel waiting for all of them within each wait slice.
    bool read_exactly(char* to, std::size_t n, Clock::time_point deadline) const {
        return receive_exactly(n, deadline, [&](std::size_t left) {
            const ssize_t got = ::recv(c_.fd, to, left, MSG_WAITALL);
            if (got > 0) to += got;
            return got;
        });
    }

    int fd() const { return c_.fd; }

    // Appends more of the stream to the connection's input.
    bool pull(Clock::time_point deadline) const {
        char buf[16384];
        const std::size_t n = read_some(buf, sizeof buf, deadline);
        c_.in.append(buf, n);
        return n > 0;
    }

    // Writes every piece; a reader that takes nothing for `stall` ends the connection.
    bool write(iovec* v, int count, std::chrono::milliseconds stall) const {
        while (count > 0) {
            msghdr m{};
            m.msg_iov = v;
            m.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t sent = ::sendmsg(c_.fd, &m, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT, Clock::now() + stall)) return false;
                continue;
            }
            auto left = static_cast<std::size_t>(sent);
            while (count > 0 && left >= v->iov_len) {
                left -= v->iov_len;
                ++v;
                --count;
            }
            if (count > 0) {
                v->iov_base = static_cast<char*>(v->iov_base) + left;
                v->iov_len -= left;
            }
        }
        return true;
    }
    bool write(std::string_view a, std::string_view b, std::chrono::milliseconds stall) const {
        iovec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
        return write(v, 2, stall);
    }

private:
    Connection& c_;
    const std::atomic<bool>& stopping_;
    std::chrono::milliseconds receive_stall_;
};

enum class BodyResult { Done, TooLarge, Bad, Lost };

// Grows the body for `more` bytes by doubling up to the cap: a body cut at the cap then
// never held more than the cap at once, even while it moved to a bigger buffer.
void make_room(std::string& body, std::size_t more, std::size_t cap) {
    const std::size_t want = body.size() + more;
    if (want <= body.capacity()) return;
    body.reserve(std::min(cap, std::max({want, body.capacity() * 2, std::size_t{65536}})));
}

// Moves `n` bytes of the stream into the body: first what was read already, then straight
// from the socket.
bool take(Connection& c, const Io& io, std::string& body, std::size_t n, Clock::time_point deadline) {
    const std::size_t buffered = std::min(n, c.in.size());
    body.append(c.in, 0, buffered);
    c.in.erase(0, buffered);
    std::size_t at = body.size();
    body.resize(at + (n - buffered));
    while (at < body.size()) {
        const std::size_t got = io.read_some(body.data() + at, body.size() - at, deadline);
        if (got == 0) return false;
        at += got;
    }
    return true;
}

// One line of a chunked body (size line or trailer), without its line break.
std::optional<std::string> take_line(Connection& c, const Io& io, std::size_t max, Clock::time_point deadline) {
    for (;;) {
        const auto nl = c.in.find('\n');
        if (nl != std::string::npos) {
            if (nl > max) return std::nullopt;
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (c.in.size() > max || !io.pull(deadline)) return std::nullopt;
    }
}

// A chunk's size line: the size, or nothing when the line is not one.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
    const auto end = std::min(line.find(';'), line.size());
    std::uint64_t size = 0;
    const auto [stop, ec] = std::from_chars(line.data(), line.data() + end, size, 16);
    if (end == 0 || ec != std::errc{} || stop != line.data() + end) return std::nullopt;
    return size;
}

// Trailers after the last chunk are read and dropped, within the head's cap.
bool skip_trailers(Connection& c, const Io& io, const ServerLimits& limits, Clock::time_point deadline) {
    std::size_t trailers = 0;
    for (;;) {
        const auto line = take_line(c, io, limits.max_head, deadline);
        if (!line) return false;
        if (line->empty()) return true;
        trailers += line->size() + 2;
        if (trailers > limits.max_head) return false;
    }
}

BodyResult read_chunked(Connection& c, const Io& io, std::string& body, const ServerLimits& limits,
                        Clock::time_point deadline) {
    for (;;) {
        const auto line = take_line(c, io, k_max_chunk_line, deadline);
        const auto size = line ? chunk_size(*line) : std::nullopt;
        if (!size) return BodyResult::Bad;
        if (*size == 0) break;
        if (*size > limits.max_body - body.size()) return BodyResult::TooLarge;
        make_room(body, static_cast<std::size_t>(*size), limits.max_body);
        if (!take(c, io, body, static_cast<std::size_t>(*size), deadline)) return BodyResult::Lost;
        const auto crlf = take_line(c, io, 1, deadline);
        if (!crlf || !crlf->empty()) return BodyResult::Bad;
    }
    return skip_trailers(c, io, limits, deadline) ? BodyResult::Done : BodyResult::Bad;
}

// A body left to the handler: read straight into the handler's buffer, by its length or
// chunk by chunk.
class StreamedBody final : public BodySource {
public:
    StreamedBody(Connection& c, const Io& io, const ParsedHead& h, const ServerLimits& limits)
        : c_(c), io_(io), limits_(limits), chunked_(h.chunked), left_(h.chunked ? 0 : h.length),
          continue_(h.expect_continue && !h.http10), deadline_(Clock::now() + limits.body_deadline) {
        ended_ = !h.chunked && h.length == 0;
    }

    StreamedBody(const StreamedBody&) = delete;
    StreamedBody& operator=(const StreamedBody&) = delete;

    std::size_t read(char* to, std::size_t n) override {
        const std::size_t want = next_piece(n);
        if (want == 0) return 0;
        std::size_t got = std::min(want, c_.in.size());
        if (got > 0) {
            c_.in.copy(to, got);
            c_.in.erase(0, got);
        } else {
            got = io_.read_some(to, want, deadline_);
            if (got == 0) return fail();
        }
        return took(got);
    }

    std::int64_t read_to_file(int out, std::size_t n) override {
        const std::size_t want = std::min(next_piece(n), k_file_piece);
        if (want == 0) return 0;
        // What came with the head first.
        if (!c_.in.empty()) {
            const std::size_t got = std::min(want, c_.in.size());
            if (!write_all(out, c_.in.data(), got)) return -1;
            c_.in.erase(0, got);
            return static_cast<std::int64_t>(took(got));
        }
        // Whole pieces, moved from the socket to the file in the kernel, or else read with the
        // kernel waiting for each: a few calls per piece, however small the bits the bytes
        // arrive in.
        if (!blocking_) {
            blocking_.emplace(c_.fd);
            pipe_ = Pipe::open(k_file_piece);
        }
        if (pipe_) {
            switch (splice_to(out, want)) {
                case Moved::Whole: return static_cast<std::int64_t>(took(want));
                case Moved::Lost: return static_cast<std::int64_t>(fail());
                case Moved::WriteFailed: return -1;
                case Moved::Unsupported: pipe_.reset(); break;
            }
        }
        if (buffer_.empty()) buffer_.resize(k_file_piece);
        if (!io_.read_exactly(buffer_.data(), want, deadline_)) return static_cast<std::int64_t>(fail());
        if (!write_all(out, buffer_.data(), want)) return -1;
        return static_cast<std::int64_t>(took(want));
    }
    // Ends the blocking reads before the answer is written.
    void settle() {
        pipe_.reset();
        blocking_.reset();
    }

    bool failed() const override { return failed_; }
    // Whether the whole body was taken, so the connection may carry a next request.
    bool ended() const { return ended_ && !failed_; }

private:
    static constexpr std::size_t k_file_piece = 256 * 1024;

    std::size_t fail() {
        failed_ = true;
        return 0;
    }
    // How much of the body the next piece may take: at most `n`, within the current chunk; 0
    // at its end or after a failure.
    std::size_t next_piece(std::size_t n) {
        if (ended_ || failed_ || n == 0) return 0;
        if (continue_) {
            continue_ = false;
            if (!io_.write("HTTP/1.1 100 Continue\r\n\r\n", {}, limits_.send_stall)) return fail();
        }
        if (left_ == 0 && (!chunked_ || !next_chunk())) return 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    }
    std::size_t took(std::size_t got) {
        left_ -= got;
        if (left_ == 0 && !chunked_) ended_ = true;
        return got;
    }
    static bool write_all(int out, const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(out, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // The socket in blocking mode, its receive calls woken every wait slice so that deadlines
    // and a stop are seen; non-blocking again when this ends.
    struct Blocking {
        int fd;
        explicit Blocking(int f) : fd(f) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            timeval slice{0, k_wait_slice_ms * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        }
        ~Blocking() { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
        Blocking(const Blocking&) = delete;
        Blocking& operator=(const Blocking&) = delete;
    };
    // A pipe between the socket and the file, so that the body's pages move from one to the
    // other in the kernel instead of being copied out to this process and back.
    struct Pipe {
        int out = -1;  // read end
        int in = -1;   // write end
        std::size_t size = 0;
        static std::unique_ptr<Pipe> open(std::size_t want) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
            auto p = std::make_unique<Pipe>();
            p->out = fds[0];
            p->in = fds[1];
            // Smaller when the system allows no more; each move then takes less.
            int size = ::fcntl(p->in, F_SETPIPE_SZ, static_cast<int>(want));
            if (size <= 0) size = ::fcntl(p->in, F_GETPIPE_SZ);
            if (size <= 0) return nullptr;
            p->size = static_cast<std::size_t>(size);
            return p;
        }
        Pipe() = default;
        Pipe(const Pipe&) = delete;
        Pipe& operator=(const Pipe&) = delete;
        ~Pipe() {
            for (int fd : {out, in})
                if (fd >= 0) ::close(fd);
        }
    };
    enum class Moved { Whole, Lost, WriteFailed, Unsupported };

    // Moves exactly `n` bytes of the stream to `out` through the pipe, with the deadlines of a
    // read. Unsupported when the socket cannot be spliced from, before anything moved. A file
    // that cannot be spliced to gets the bytes copied, and the next pieces are read.
    Moved splice_to(int out, std::size_t n) {
        int write_error = 0;
        bool socket_unsupported = false;
        bool file_unsupported = false;
        const bool whole = io_.receive_exactly(n, deadline_, [&](std::size_t left) -> ssize_t {
            const ssize_t got = ::splice(io_.fd(), nullptr, pipe_->in, nullptr, std::min(left, pipe_->size), SPLICE_F_MOVE);
            if (got < 0 && errno == EINVAL && !spliced_) socket_unsupported = true;
            if (got <= 0) return got;
            spliced_ = true;
            if (!drain(out, static_cast<std::size_t>(got), file_unsupported)) {
                write_error = errno;
                errno = EPIPE;  // ends the receive
                return -1;
            }
            return got;
        });
        if (file_unsupported) pipe_.reset();
        if (write_error != 0) {
            errno = write_error;
            return Moved::WriteFailed;
        }
        if (whole) return Moved::Whole;
        return socket_unsupported ? Moved::Unsupported : Moved::Lost;
    }

    // Writes the `n` bytes in the pipe to `out`; false with errno set when the file could
    // not be written. A file that cannot be spliced to gets them copied, and `unsupported` set.
    bool drain(int out, std::size_t n, bool& unsupported) {
        while (n > 0) {
            if (!unsupported) {
                const ssize_t w = ::splice(pipe_->out, nullptr, out, nullptr, n, SPLICE_F_MOVE);
                if (w > 0) {
                    n -= static_cast<std::size_t>(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w == 0 || errno != EINVAL) {
                    if (w == 0) errno = EIO;
                    return false;
                }
                unsupported = true;
            }
            if (buffer_.empty()) buffer_.resize(k_file_piece);
            const ssize_t r = ::read(pipe_->out, buffer_.data(), std::min(n, buffer_.size()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r == 0) errno = EIO;
                return false;
            }
            if (!write_all(out, buffer_.data(), static_cast<std::size_t>(r))) return false;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // Reads up to the next chunk's data; false at the body's end or on a failure.
    bool next_chunk() {
        if (started_) {
            const auto crlf = take_line(c_, io_, 1, deadline_);
            if (!crlf || !crlf->empty()) return fail(), false;
        }
        started_ = true;
        const auto line = take_line(c_, io_, k_max_chunk_line, deadline_);
        const auto size = line ? chunk_size(*line) : std::nullopt;
        if (!size) return fail(), false;
        if (*size == 0) {
            if (!skip_trailers(c_, io_, limits_, deadline_)) return fail(), false;
            ended_ = true;
            return false;
        }
        left_ = *size;
        return true;
    }

    Connection& c_;
    const Io& io_;
    const ServerLimits& limits_;
    bool chunked_;
    std::uint64_t left_;  // of the body, or of the current chunk
    bool continue_;
    Clock::time_point deadline_;
    bool started_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::vector<char> buffer_;
    std::optional<Blocking> blocking_;
    std::unique_ptr<Pipe> pipe_;
    bool spliced_ = false;  // something came through the pipe already
};

BodyResult read_body(Connection& c, ParsedHead& h, const ServerLimits& limits, const Io& io) {
    const auto deadline = Clock::now() + limits.body_deadline;
    std::string& body = h.request.body;
    if (h.chunked) return read_chunked(c, io, body, limits, deadline);
    if (h.length > limits.max_body) return BodyResult::TooLarge;
    if (h.length == 0) return BodyResult::Done;
    body.reserve(static_cast<std::size_t>(h.length));
    return take(c, io, body, static_cast<std::size_t>(h.length), deadline) ? BodyResult::Done : BodyResult::Lost;
}

// A streamed answer's sink: raw bytes up to a known length, or chunks.
class StreamSink final : public BodySink {
public:
    StreamSink(const Io& io, bool chunked, std::chrono::milliseconds stall) : io_(io), chunked_(chunked), stall_(stall) {}
    bool write(std::string_view bytes) override {
        if (bytes.empty()) return true;
        if (!chunked_) return io_.write(bytes, {}, stall_);
        char size[24];
        const auto end = fmt::format_to(size, "{:x}\r\n", bytes.size());
        iovec v[3] = {{size, static_cast<std::size_t>(end - size)},
                      {const_cast<char*>(bytes.data()), bytes.size()},
                      {const_cast<char*>("\r\n"), 2}};
        return io_.write(v, 3, stall_);
    }
    bool finish() { return !chunked_ || io_.write("0\r\n\r\n", {}, stall_); }

private:
    const Io& io_;
    bool chunked_;
    std::chrono::milliseconds stall_;
};

bool write_response(const Io& io, ServerResponse& r, const ParsedHead& h, bool keep_alive,
                    const ServerLimits& limits) {
    const bool head_only = h.request.method == "HEAD";
    const std::string head = response_head(r, keep_alive, h.http10, head_only);
    const bool body = status_has_body(r.status) && !head_only;
    if (!body || !r.stream) return io.write(head, body ? r.body_view() : std::string_view(), limits.send_stall);
    if (!io.write(head, {}, limits.send_stall)) return false;
    StreamSink sink(io, !r.stream_length && !h.http10, limits.send_stall);
    return r.stream(sink) && sink.finish();
}

}  // namespace

namespace {

ServerResponse run_handler(const HttpServer::Handler& handler, ServerRequest& req) {
    try {
        return handler(req);
    } catch (const std::exception& e) {
        return server_error(500, e.what());
    } catch (...) {
        return server_error(500, "internal error");
    }
}

// Whether the connection may still carry a request after this one.
bool alive(const Connection& c) { return Clock::now() < c.end_of_life; }

// An HTTP/1.0 stream of no known length ends with its connection.
bool delimited(const ServerResponse& r, const ParsedHead& head) { return !r.stream || r.stream_length || !head.http10; }

Outcome run_streamed(Connection& c, ParsedHead& head, const ServerLimits& limits, const HttpServer::Handler& handler,
                     const std::atomic<bool>& stopping, const Io& io) {
    StreamedBody body(c, io, head, limits);
    head.request.body_source = &body;
    ServerResponse r = run_handler(handler, head.request);
    head.request.body_source = nullptr;
    body.settle();
    // A body the handler left unread closes the connection once the answer is out, so that
    // its bytes are never taken for a request.
    const bool keep =
        head.keep_alive && !r.close && body.ended() && delimited(r, head) && alive(c) && !stopping.load();
    const bool sent = write_response(io, r, head, keep, limits);
    if (!sent) return Outcome::Close;
    if (keep) return Outcome::Keep;
    return body.ended() || body.failed() ? Outcome::Close : Outcome::Linger;
}

}  // namespace

Outcome run_exchange(Connection& c, ParsedHead& head, const ServerLimits& limits, const HttpServer::Handler& handler,
                  const std::atomic<bool>& stopping) {
    const Io io(c, stopping, limits.receive_stall);
    if (limits.stream_bodies) return run_streamed(c, head, limits, handler, stopping, io);
    const bool has_body = head.chunked || head.length > 0;
    if (has_body && head.expect_continue && !head.http10 &&
        !io.write("HTTP/1.1 100 Continue\r\n\r\n", {}, limits.send_stall))
        return Outcome::Close;
    ServerResponse refused;
    switch (read_body(c, head, limits, io)) {
        case BodyResult::Done: break;
        case BodyResult::Lost: return Outcome::Close;
        case BodyResult::TooLarge:
            refused = server_error(413, fmt::format("the body is larger than {} bytes", limits.max_body));
            return write_response(io, refused, head, false, limits) ? Outcome::Linger : Outcome::Close;
        case BodyResult::Bad:
            refused = server_error(400, "bad chunked body");
            return write_response(io, refused, head, false, limits) ? Outcome::Linger : Outcome::Close;
    }
    ServerResponse r = run_handler(handler, head.request);
    const bool keep = head.keep_alive && !r.close && delimited(r, head) && alive(c) && !stopping.load();
    return write_response(io, r, head, keep, limits) && keep ? Outcome::Keep : Outcome::Close;
}

}  // namespace orvel::net::detail
