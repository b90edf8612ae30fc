#pragma once
// A small bounded HTTP/1.1 server. One I/O thread accepts connections and reads request
// heads, so idle and slow clients cost a socket and a few bytes, never a thread. A head is
// checked on that thread; a refused one is answered at once and its connection closed without
// reading the body. An accepted request then moves to a worker, which reads its body (cut at
// the cap while it streams, chunked or not) or hands it to the handler unread, runs the handler
// and writes the answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::net {

struct ServerLimits {
    std::size_t max_request_line = 8 * 1024;
    std::size_t max_head = 64 * 1024;
    // The largest body any request may send.
    std::size_t max_body = 0;
    // A connection has this long to send a whole head, from its first byte on.
    std::chrono::milliseconds head_deadline{10'000};
    // A kept-alive connection closes when no new request starts within this time.
    std::chrono::milliseconds keep_alive{5'000};
    std::chrono::milliseconds body_deadline{60'000};
    // A connection whose reader takes nothing for this long is dropped.
    std::chrono::milliseconds send_stall{30'000};
    // Past this many connections in all, or from one address, the oldest idle one (of that
    // address) is closed: first one closing anyway, then one that never had a request taken,
    // then any.
    std::size_t max_connections = 4096;
    std::size_t max_connections_per_peer = SIZE_MAX;
    // A body that sends nothing for this long is dropped; 0: only body_deadline counts.
    std::chrono::milliseconds receive_stall{0};
    // A connection's whole life, from its accept on, its requests and answers included; 0: none.
    std::chrono::milliseconds max_lifetime{0};
    // Bodies are left to the handler (ServerRequest::body), which reads them as they come;
    // max_body does not apply.
    bool stream_bodies = false;
    int backlog = 512;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body read as it arrives (ServerLimits::stream_bodies).
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to `n` bytes; 0 once the body has ended, or when reading failed (failed()).
    virtual std::size_t read(char* to, std::size_t n) = 0;
    // Moves up to `n` bytes into the file `out` at its offset, in pieces the kernel waits to
    // fill; the count, 0 as read() gives it, or -1 with errno set when the file could not be
    // written.
    virtual std::int64_t read_to_file(int out, std::size_t n) = 0;
    // Whether the body stopped short: the client went away or stalled, or sent bad chunks.
    virtual bool failed() const = 0;
};

struct ServerRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // percent-decoded, without the query
    std::string query;   // as sent, without "?"
    HeaderList headers;
    // The declared body length; a chunked body has none.
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::string body;
    // With ServerLimits::stream_bodies, the body still to read (null for a head check, and
    // otherwise); a client waiting for "100 Continue" gets it at the first read.
    BodySource* body_source = nullptr;

    // The first value of a header (name matched without case).
    std::optional<std::string_view> header(std::string_view name) const;
    // The first value of a query parameter, decoded ("+" is a space).
    std::optional<std::string> param(std::string_view name) const;
};

// "%XX" becomes its byte (a "%" without two hexadecimal digits stays), and with
// `plus_is_space` "+" a space. Bytes as sent: a path or query may name any file, so nothing
// is replaced.
std::string percent_decode(std::string_view s, bool plus_is_space);

// Where a streamed answer writes; false once the reader is gone or too slow.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual bool write(std::string_view bytes) = 0;
};

struct ServerResponse {
    int status = 200;
    // Content-Length, Transfer-Encoding and Connection are the server's own and are dropped,
    // except a Content-Length answering HEAD.
    HeaderList headers;
    // The answer's bytes, moved in (never copied on the way out).
    std::variant<std::string, std::vector<std::uint8_t>> body;
    // When set, the body is written by this function on the worker; it answers false to end
    // early. With a length, exactly that many bytes follow; without, the answer is chunked.
    std::function<bool(BodySink&)> stream;
    std::optional<std::uint64_t> stream_length;
    // The connection closes after this answer.
    bool close = false;

    static ServerResponse text(int status, std::string body, std::string_view type);
    void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    std::string_view body_view() const;
};

class HttpServer {
public:
    // Runs on the I/O thread with the request's head (the body is empty) and must not block.
    // An answer refuses the request.
    using HeadCheck = std::function<std::optional<ServerResponse>(const ServerRequest&)>;
    // Runs on a worker with the whole request.
    using Handler = std::function<ServerResponse(ServerRequest&)>;
    // Runs a worker's job. Every job must have ended before the server is destroyed.
    using Executor = std::function<void(std::function<void()>)>;

    HttpServer(ServerLimits limits, HeadCheck check, Handler handler, Executor executor);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds to a literal IPv4 or IPv6 address (port 0 picks a free one); answers the port or
    // -1 when it cannot bind.
    int bind(const std::string& host, int port);
    // Serves on the calling thread until stop().
    void serve();
    // Ends serve(); workers still answering finish their answer and close.
    void stop();
    // Requests being answered on workers now.
    std::size_t exchanges_in_progress() const;

    struct Loop;

private:
    std::unique_ptr<Loop> loop_;
};

}  // namespace orvel::net
