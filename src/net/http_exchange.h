#pragma once
// The HTTP server's pieces below its I/O loop: finding and parsing a request head, and one
// request's exchange on a worker (body, handler, answer).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_server.h"

namespace orvel::net::detail {

// Open connections per client address, counted down as each closes, on whatever thread.
struct PeerTally {
    std::mutex mu;
    std::unordered_map<std::string, std::size_t> open;
    // The address's count with this connection.
    std::size_t add(const std::string& peer) {
        std::lock_guard lock(mu);
        return ++open[peer];
    }
    void remove(const std::string& peer) {
        std::lock_guard lock(mu);
        if (auto it = open.find(peer); it != open.end() && --it->second == 0) open.erase(it);
    }
};

struct Connection {
    int fd = -1;
    std::string peer;  // the client's address bytes
    // When the connection's whole life ends (max() when it has no bound).
    std::chrono::steady_clock::time_point end_of_life = std::chrono::steady_clock::time_point::max();
    bool proven = false;  // a request of it passed the head check
    std::string in;  // received bytes not yet taken
    // How far the head scan has come in `in`, and where its current line starts.
    std::size_t scanned = 0;
    std::size_t line_start = 0;
    bool request_line_seen = false;

    std::shared_ptr<PeerTally> tally;  // counts this connection under `peer` when set

    explicit Connection(int f) : fd(f) {}
    ~Connection() {
        if (fd >= 0) ::close(fd);
        if (tally) tally->remove(peer);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Forgets the scan state once a head is taken out of `in`.
    void reset_scan() { scanned = line_start = 0, request_line_seen = false; }
};

enum class HeadScan { Incomplete, Complete, LineTooLong, HeadTooLarge };

// Scans what arrived since the last call. On Complete, `head_end` is the length of the head
// including its blank line. Blank lines before a request line are dropped.
HeadScan scan_head(Connection& c, const ServerLimits& limits, std::size_t& head_end);

struct ParsedHead {
    ServerRequest request;
    bool keep_alive = true;
    bool http10 = false;
    bool chunked = false;
    std::uint64_t length = 0;
    bool expect_continue = false;
    int error_status = 0;  // the request cannot be served: answer this and close
    std::string error_text;
};

ParsedHead parse_head(std::string_view head);

// The error answer the server itself gives: plain text, connection closed.
ServerResponse server_error(int status, std::string_view text);

// The bytes of an answer's status line and headers; `head_only` for an answer to HEAD.
std::string response_head(const ServerResponse& r, bool keep_alive, bool http10, bool head_only = false);
// Whether an answer of this status carries a body at all.
bool status_has_body(int status);

// What becomes of a connection after an exchange.
enum class Outcome {
    Keep,    // it waits for the next request
    Close,
    Linger,  // an error answer was sent before the body was read: close once it has left
};

// One request on a worker: reads the body, runs the handler, writes the answer.
Outcome run_exchange(Connection& c, ParsedHead& head, const ServerLimits& limits, const HttpServer::Handler& handler,
                  const std::atomic<bool>& stopping);

}  // namespace orvel::net::detail
