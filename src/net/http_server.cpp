// The HTTP server's I/O loop: accepting, reading heads, refusing, and the connections that
// come back from workers to wait for their next request.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <unordered_map>

#include "net/http_exchange.h"

namespace orvel::net {

namespace {

using Clock = std::chrono::steady_clock;
using detail::Connection;

// A refused connection's answer gets this long to leave, and this much of what the client
// still sends is read and dropped meanwhile: closing on unread bytes would reset the
// connection and could take the answer with it.
constexpr auto k_linger = std::chrono::seconds(2);
// The limit is exclusive: a closing connection may send exactly 65536 more bytes, and the read
// that brings the total to 65537 or beyond drops it at once, before its linger time is up.
constexpr std::size_t k_linger_bytes = 64 * 1024;
// Serves both as the epoll timeout and as the least time between sweeps. An event 199 ms after a
// sweep is too early for the next one, and the wait after it can last another 200 ms, so an
// expired deadline may go unnoticed for about 400 ms.
constexpr auto k_sweep_every = std::chrono::milliseconds(200);

}  // namespace

// Holds the state shared by the I/O thread and the workers. A connection waiting for a head, or
// closing, has a slot here; one being answered has none and is counted in active instead.
// hand_over() moves it from the first state to the second, and the worker returns it through back
// and wake_fd, so slots and ages are used by the I/O thread without a lock.
struct HttpServer::Loop {
    enum class Phase { Head, Closing };
    struct Slot {
        std::shared_ptr<Connection> conn;
        Phase phase = Phase::Head;
        Clock::time_point deadline;
        bool waiting = true;  // nothing of a request has come yet
        bool http10 = false;
        // The slot's own place in ages, so that drop() can unlink it without searching the list.
        std::list<int>::iterator age;
        std::string out;  // a refusal still to send
        std::size_t drained = 0;
    };

    ServerLimits limits;
    HeadCheck check;
    Handler handler;
    Executor executor;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    // Held back so that a process out of descriptors can still accept and close.
    int spare_fd = -1;
    // Set under back_mu, but also read without it by run() and, through run_exchange(), by
    // workers, hence atomic.
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> active{0};
    std::shared_ptr<detail::PeerTally> peers = std::make_shared<detail::PeerTally>();
    std::unordered_map<int, Slot> slots;
    std::list<int> ages;  // oldest first
    std::mutex back_mu;
    std::vector<std::pair<std::shared_ptr<Connection>, bool>> back;  // with whether it lingers

    ~Loop() {
        slots.clear();
        for (int fd : {listen_fd, epoll_fd, wake_fd, spare_fd})
            if (fd >= 0) ::close(fd);
    }

    void watch(int fd, std::uint32_t events, int op) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(epoll_fd, op, fd, &e);
    }

    // The connection joins the young end of ages even when it comes back from a worker, so age
    // counts from its last return and not from its accept. Its deadline never passes the end of
    // its life.
    void add(std::shared_ptr<Connection> conn, Clock::time_point deadline, bool waiting) {
        const int fd = conn->fd;
        Slot& s = slots[fd];
        deadline = std::min(deadline, conn->end_of_life);
        s.conn = std::move(conn);
        s.deadline = deadline;
        s.waiting = waiting;
        s.age = ages.insert(ages.end(), fd);
        watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }

    // An fd without a slot is ignored. Whatever reference the caller has to the slot dangles
    // afterwards, so callers return at once or look the fd up again.
    void drop(int fd) {
        auto it = slots.find(fd);
        if (it == slots.end()) return;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        // The iterator lives inside the slot, so the list entry has to go before the slot does.
        ages.erase(it->second.age);
        slots.erase(it);
    }

    // The idle connection to close for room, of one address or of any: the oldest closing
    // one, else the oldest that never had a request taken, else the oldest; -1 when every
    // such connection is on a worker.
    int victim(const std::string* peer) const {
        int fresh = -1, proven = -1;
        for (int fd : ages) {
            const Slot& s = slots.at(fd);
            if (peer && s.conn->peer != *peer) continue;
            if (s.phase == Phase::Closing) return fd;
            int& first = s.conn->proven ? proven : fresh;
            if (first < 0) first = fd;
        }
        return fresh >= 0 ? fresh : proven;
    }

    // Makes room for a new connection under both caps; false when none can be made.
    bool make_room(const Connection& conn) {
        if (peers->add(conn.peer) > limits.max_connections_per_peer) {
            const int fd = victim(&conn.peer);
            if (fd < 0) return false;
            drop(fd);
        }
        // The newcomer has no slot yet, hence >= here: with a cap of 4096, 4095 others still leave
        // room and 4096 cost one of them its place. A connection dropped for the per-address cap
        // above is already gone from this sum.
        if (slots.size() + active.load() >= limits.max_connections) {
            const int fd = victim(nullptr);
            if (fd < 0) return false;
            drop(fd);
        }
        return true;
    }

    // The key is the raw address, 4 bytes for IPv4 or 16 for IPv6, without the port, so that all
    // connections from one address compare equal. It is not printable text.
    static std::string peer_of(const sockaddr_storage& addr) {
        if (addr.ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
            return std::string(reinterpret_cast<const char*>(&a), sizeof a);
        }
        if (addr.ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
            return std::string(reinterpret_cast<const char*>(&a), sizeof a);
        }
        return {};
    }

    void accept_ready() {
        // The bound keeps a flood of new connections from starving the others. The listening
        // socket is watched level-triggered, so what remains queued is reported again by the next
        // epoll_wait.
        for (int round = 0; round < 256; ++round) {
            sockaddr_storage addr{};
            socklen_t addr_len = sizeof addr;
            const int fd =
                ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Without a free descriptor the pending connection would stay queued and wake the
                // loop over and over. Giving up the spare lets it be accepted and closed, after
                // which the spare is taken again; if that fails, spare_fd is -1 and the next such
                // error just returns.
                if ((errno == EMFILE || errno == ENFILE) && spare_fd >= 0) {
                    ::close(spare_fd);
                    if (const int shed = ::accept(listen_fd, nullptr, nullptr); shed >= 0) ::close(shed);
                    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    continue;
                }
                return;
            }
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto conn = std::make_shared<Connection>(fd);
            conn->peer = peer_of(addr);
            conn->tally = peers;
            const auto now = Clock::now();
            if (limits.max_lifetime.count() > 0) conn->end_of_life = now + limits.max_lifetime;
            if (!make_room(*conn)) continue;
            add(std::move(conn), now + limits.head_deadline, true);
        }
    }

    // Sends what the socket takes now. If some is left, EPOLLOUT brings readable() back here; once
    // all is out, the write side is shut and only reading goes on, to drain the client. A send
    // error drops the slot, so callers must not use s afterwards without checking.
    void flush(int fd, Slot& s) {
        while (!s.out.empty()) {
            const ssize_t n = ::send(fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
                    return;
                }
                drop(fd);
                return;
            }
            s.out.erase(0, static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    }

    // Answers on this thread and closes; the rest of the request is never read.
    void refuse(int fd, Slot& s, const ServerResponse& r) {
        s.phase = Phase::Closing;
        s.deadline = Clock::now() + k_linger;
        s.out = detail::response_head(r, false, s.http10);
        if (detail::status_has_body(r.status)) s.out += r.body_view();
        flush(fd, s);
    }

    // The local conn keeps the connection alive while drop() removes its slot and its epoll entry;
    // from then on only the worker reads the socket. s is invalid after the drop.
    void hand_over(int fd, Slot& s, detail::ParsedHead parsed) {
        auto conn = std::move(s.conn);
        conn->proven = true;
        drop(fd);
        ++active;
        auto head = std::make_shared<detail::ParsedHead>(std::move(parsed));
        executor([this, conn, head] {
            // Stays Close if the exchange throws, so a failed connection is not given back.
            auto outcome = detail::Outcome::Close;
            try {
                outcome = detail::run_exchange(*conn, *head, limits, handler, stopping);
            } catch (...) {
            }
            --active;
            if (outcome != detail::Outcome::Close) give_back(conn, outcome == detail::Outcome::Linger);
        });
    }

    void give_back(const std::shared_ptr<Connection>& conn, bool linger) {
        {
            std::lock_guard lock(back_mu);
            // Tested under the same lock stop() takes to set the flag, so nothing is queued once
            // stopping is set.
            if (stopping) return;
            back.emplace_back(conn, linger);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    // Looks at what a connection sent so far: waits for more, refuses, or hands it over.
    void advance(int fd, Slot& s) {
        std::size_t head_end = 0;
        switch (detail::scan_head(*s.conn, limits, head_end)) {
            case detail::HeadScan::Incomplete: return;
            case detail::HeadScan::LineTooLong: return refuse(fd, s, detail::server_error(414, "the request line is too long"));
            case detail::HeadScan::HeadTooLarge: return refuse(fd, s, detail::server_error(431, "the request head is too large"));
            case detail::HeadScan::Complete: break;
        }
        Connection& c = *s.conn;
        detail::ParsedHead parsed = detail::parse_head(std::string_view(c.in).substr(0, head_end));
        c.in.erase(0, head_end);
        c.reset_scan();
        // Set before the refusals below, since refuse() builds its answer's head from it.
        s.http10 = parsed.http10;
        if (parsed.error_status) return refuse(fd, s, detail::server_error(parsed.error_status, parsed.error_text));
        if (auto refusal = check(parsed.request)) return refuse(fd, s, *refusal);
        // With max_body at 1000, a declared length of 1000 passes and 1001 is refused. A chunked
        // body declares no length, so it cannot be judged here.
        if (!limits.stream_bodies && !parsed.chunked && parsed.length > limits.max_body)
            return refuse(fd, s, detail::server_error(413, "the body is too large"));
        hand_over(fd, s, std::move(parsed));
    }

    void readable(int fd, std::uint32_t events) {
        auto it = slots.find(fd);
        // An earlier event of the same batch may have dropped this connection.
        if (it == slots.end()) return;
        Slot& s = it->second;
        if (s.phase == Phase::Closing && (events & EPOLLOUT)) {
            flush(fd, s);
            if (!slots.contains(fd)) return;
        }
        char buf[16384];
        // One read per event is enough: epoll is level-triggered and reports again whatever is
        // left.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) return drop(fd);
        if (s.phase == Phase::Closing) {
            s.drained += static_cast<std::size_t>(n);
            if (s.drained > k_linger_bytes) drop(fd);
            return;
        }
        // A connection past its life takes no new request: one whose client keeps it busy may
        // never be idle when the sweep looks.
        const auto now = Clock::now();
        if (now >= s.conn->end_of_life) return drop(fd);
        // Only the first bytes of a request move the deadline; later ones do not, so a client that
        // trickles its head gains no time. With the default limits, a kept-alive connection that
        // starts a request after 3 s idle has until 13 s to finish the head.
        if (s.waiting) {
            s.waiting = false;
            s.deadline = std::min(now + limits.head_deadline, s.conn->end_of_life);
        }
        s.conn->in.append(buf, static_cast<std::size_t>(n));
        advance(fd, s);
    }

    void take_back() {
        std::uint64_t count = 0;
        // Resets the counter before the queue is taken. The other way round, a connection queued
        // between the two steps would have its wake-up consumed and would sit in back until some
        // other wake.
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
        std::vector<std::pair<std::shared_ptr<Connection>, bool>> returned;
        {
            std::lock_guard lock(back_mu);
            returned.swap(back);
        }
        const auto now = Clock::now();
        for (auto& [conn, linger] : returned) {
            const int fd = conn->fd;
            if (linger) {
                add(std::move(conn), now + k_linger, false);
                Slot& s = slots[fd];
                s.phase = Phase::Closing;
                // Nothing is left to send here, so this just shuts the write side and leaves the
                // connection draining.
                flush(fd, s);
                continue;
            }
            if (now >= conn->end_of_life) continue;
            // Pipelined bytes already started the next request.
            const bool waiting = conn->in.empty();
            add(std::move(conn), now + (waiting ? limits.keep_alive : limits.head_deadline), waiting);
            // These bytes have already left the socket, so epoll may never report them; they must
            // be looked at now.
            if (!waiting) advance(fd, slots[fd]);
        }
    }

    void sweep() {
        const auto now = Clock::now();
        // Collected first, because refuse() and drop() can erase from slots, which would break the
        // iteration above.
        std::vector<int> due;
        for (const auto& [fd, s] : slots)
            if (s.deadline <= now) due.push_back(fd);
        for (int fd : due) {
            Slot& s = slots[fd];
            // Only a client that has begun a request gets a 408. An idle connection, or one whose
            // linger time is over, is closed without a word.
            if (s.phase == Phase::Head && !s.waiting)
                refuse(fd, s, detail::server_error(408, "the request took too long"));
            else
                drop(fd);
        }
    }

    void run() {
        epoll_event events[256];
        auto last_sweep = Clock::now();
        while (!stopping.load()) {
            const int n = ::epoll_wait(epoll_fd, events, 256, static_cast<int>(k_sweep_every.count()));
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listen_fd) accept_ready();
                else if (fd == wake_fd) take_back();
                else readable(fd, events[i].events);
            }
            if (Clock::now() - last_sweep >= k_sweep_every) {
                sweep();
                last_sweep = Clock::now();
            }
        }
        slots.clear();
        ages.clear();
        // Releases connections that workers queued before stopping was set; later ones are turned
        // away by give_back().
        std::lock_guard lock(back_mu);
        back.clear();
    }
};

HttpServer::HttpServer(ServerLimits limits, HeadCheck check, Handler handler, Executor executor)
    : loop_(std::make_unique<Loop>()) {
    loop_->limits = limits;
    loop_->check = std::move(check);
    loop_->handler = std::move(handler);
    loop_->executor = std::move(executor);
    loop_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    loop_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop_->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    loop_->watch(loop_->wake_fd, EPOLLIN, EPOLL_CTL_ADD);
}

// stop() only signals and does not wait, so serve() must have returned before the server is
// destroyed.
HttpServer::~HttpServer() { stop(); }

std::size_t HttpServer::exchanges_in_progress() const { return loop_->active.load(); }

int HttpServer::bind(const std::string& host, int port) {
    // Set only after every step below succeeded, so a failed bind may be retried but a second
    // successful one is not possible.
    if (loop_->listen_fd >= 0) return -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // getsockname() overwrites addr with the bound address, which is how port 0 turns into the
    // port the system picked.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, loop_->limits.backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    loop_->listen_fd = fd;
    loop_->watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    return ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

void HttpServer::serve() {
    if (loop_->listen_fd >= 0) loop_->run();
}

// Final: nothing clears the flag, so a later serve() ends without handling any event. The eventfd
// keeps its count, so the wake-up is not lost if the loop is not in epoll_wait at that moment.
void HttpServer::stop() {
    {
        std::lock_guard lock(loop_->back_mu);
        loop_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(loop_->wake_fd, &one, sizeof one);
}

}  // namespace orvel::net
