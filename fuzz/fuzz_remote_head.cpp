// The phone remote's request heads as they arrive from the network: the server's head reader
// (request line and head caps, the bytes split into reads of any size, pipelined requests),
// the head parser and its framing rules, then the remote's reading of the target (decoded
// path, parameters, route) and its token comparison.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connect/remote/routes.h"
#include "net/http_exchange.h"
#include "util/secret.h"
#include "util/unicode.h"

namespace {

using namespace orvel;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void read_target(const net::ServerRequest& req) {
    namespace remote = connect::remote;
    const remote::Target t = remote::split_target(req.target);
    check(util::is_valid_utf8(t.path));
    for (const auto& [name, value] : t.params) check(util::is_valid_utf8(name) && util::is_valid_utf8(value));
    const remote::Route route = remote::route_of(req.method, t.path);
    check(route != remote::Route::Upload || req.method == "POST" || req.method == "PUT");
    if (const auto token = remote::query_param(t.params, "t"))
        check(util::same_secret(*token, *token) && !util::same_secret(*token, *token + "0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says how the rest arrives: in reads of 1 to 256 bytes.
    const std::size_t piece = 1 + data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    // Small caps, so that the fuzzer reaches them.
    net::ServerLimits limits;
    limits.max_request_line = 300;
    limits.max_head = 1200;
    net::detail::Connection c(-1);
    for (std::size_t at = 0; at < input.size();) {
        c.in.append(input.substr(at, piece));
        at += piece;
        for (;;) {
            std::size_t head_end = 0;
            const auto scan = net::detail::scan_head(c, limits, head_end);
            if (scan == net::detail::HeadScan::Incomplete) {
                // What waits for the rest of a head never grows past the cap.
                check(c.in.size() <= limits.max_head);
                break;
            }
            if (scan != net::detail::HeadScan::Complete) return 0;
            check(head_end <= limits.max_head && head_end <= c.in.size());
            net::detail::ParsedHead parsed = net::detail::parse_head(std::string_view(c.in).substr(0, head_end));
            c.in.erase(0, head_end);
            c.reset_scan();
            if (parsed.error_status != 0) return 0;
            const net::ServerRequest& req = parsed.request;
            check(!req.target.empty() && req.target.front() == '/');
            check(!(req.chunked && req.content_length));
            read_target(req);
            // A body would follow; heads after one are not read as heads.
            if (req.chunked || req.content_length.value_or(0) > 0) return 0;
        }
    }
    return 0;
}
