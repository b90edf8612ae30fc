#pragma once
// The browser bridge's access checks: the listening address, the Host and Origin of every
// request, its method, the token and the size of its body. They read a request through
// RequestHead, so they do not depend on the HTTP server that received it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::shell {

// The cookie that loading "/?token=..." sets.
inline constexpr std::string_view k_token_cookie = "orvel_token";

// The biggest body a command takes: a Base64 picture or file the interface saves
// (annot_save_bytes), settings, highlight texts. Nothing else takes a body.
inline constexpr std::size_t k_max_ipc_body = 64ull << 20;

// What the checks read of a request.
class RequestHead {
public:
    virtual ~RequestHead() = default;
    virtual std::string_view method() const = 0;
    virtual std::string_view path() const = 0;
    // The first value of a header (name matched without case); nothing when there is none.
    virtual std::optional<std::string> header(std::string_view name) const = 0;
    // The first value of a query parameter; nothing when there is none.
    virtual std::optional<std::string> query(std::string_view name) const = 0;
};

// The status and plain text a refused request is answered with.
struct Rejection {
    int status = 0;
    std::string text;
};

// Only literal loopback addresses: 127.0.0.0/8 in dotted form, ::1 (and ::ffff:127.x.y.z).
// A name is never taken, even one that starts like an address ("127.example.com").
bool is_loopback_literal(const std::string& host);

// The value of one cookie in a Cookie header; empty when it is not there.
std::string cookie_value(std::string_view cookie_header, std::string_view name);

class BridgeGuard {
public:
    explicit BridgeGuard(std::string token) : token_(std::move(token)) {}

    const std::string& token() const { return token_; }
    // The Host values the bridge answers ("127.0.0.1:PORT", "localhost:PORT"); set once it is
    // bound, before it serves.
    void set_hosts(std::vector<std::string> hosts) { hosts_ = std::move(hosts); }

    // Every check a request passes before anything of its body is read: the Host is this
    // bridge's own address (no DNS rebinding), an Origin is this bridge's own origin, the
    // method fits the path, the token is there (commands need it in the header: a cookie
    // alone is sent by any page of any port of this machine), and the body fits its cap.
    std::optional<Rejection> check(const RequestHead& req) const;

private:
    bool token_matches(const RequestHead& req, bool header_only) const;
    bool own_host(std::string_view host) const;

    std::string token_;
    std::vector<std::string> hosts_;
};

}  // namespace orvel::shell
