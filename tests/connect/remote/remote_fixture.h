#pragma once
// A running phone remote over a test library, and plain HTTP exchanges with it.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "connect/remote/remote_server.h"
#include "core/settings.h"
#include "support/raw_connection.h"
#include "support/test_support.h"

namespace orvel::test {

// One answer as it came over the wire.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool complete = false;  // the body arrived whole (by its length, or up to the close)

    // The first value of a header, matched without case; empty when missing.
    std::string header(std::string_view name) const {
        std::string lower_head;
        for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n";
        for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += ":";
        auto at = lower_head.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        auto end = head.find("\r\n", at);
        std::string v = head.substr(at, end - at);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
};

// Reads one answer from a connection; a HEAD answer has no body whatever its length says.
inline Answer read_answer(const RawConnection& c, bool head_request = false) {
    Answer a;
    std::string got;
    char buf[65536];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) return a;
        got.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = got.find("\r\n\r\n");
    a.head = got.substr(0, end);
    a.status = status_of(a.head);
    a.body = got.substr(end + 4);
    if (head_request || a.status == 204 || a.status == 100) {
        a.complete = true;
        return a;
    }
    const std::string length = a.header("Content-Length");
    if (!length.empty()) {
        const std::size_t want = std::strtoull(length.c_str(), nullptr, 10);
        while (a.body.size() < want) {
            const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            a.body.append(buf, static_cast<std::size_t>(n));
        }
        a.complete = a.body.size() == want;
    } else {
        for (ssize_t n; (n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0;) a.body.append(buf, static_cast<std::size_t>(n));
        a.complete = true;
    }
    return a;
}

// Whether a connection still takes a request after its last answer (a connection the server
// closed gives no answer).
inline bool takes_another_request(const RawConnection& c, const std::string& request) {
    if (!c.send_all(request)) return false;
    return read_answer(c).status != 0;
}

// Waits for `done` to hold, checking every 20 ms for up to 30 s; whether it came to hold.
inline bool wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the awaited state never came";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One request on a connection of its own.
inline Answer http_exchange(int port, const std::string& request, bool head_request = false) {
    RawConnection c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send_all(request));
    return read_answer(c, head_request);
}

inline std::string get_request(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The port and token of a started server's url.
struct Started {
    int port = 0;
    std::string token;
    std::string url;
};

inline Started start_remote(core::Core& core) {
    auto info = connect::remote::start_remote_server(core);
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error());
    Started s;
    if (!info) return s;
    s.port = info->port;
    s.url = info->url;
    s.token = info->url.substr(info->url.find("?t=") + 3);
    return s;
}

// A library with a running remote; every server has ended when the test does.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Uploads land in a folder of the test's own.
        tc.core->with_db([&](core::Database& db) {
            core::set_setting(db, "ui", nlohmann::json{{"downloadDir", (tc.dir.path() / "incoming").string()}}.dump());
        });
        remote = start_remote(*tc.core);
    }
    std::filesystem::path incoming() const { return tc.dir.path() / "incoming"; }
    void TearDown() override { connect::remote::shutdown_remote_servers(); }

    std::string target(std::string_view path, std::string_view extra = "") const {
        return std::string(path) + "?t=" + remote.token + std::string(extra);
    }
    Answer get(std::string_view path, std::string_view extra = "") const {
        return http_exchange(remote.port, get_request(target(path, extra)));
    }

    TestCore tc;
    Started remote;
};

// Records the events sent while alive.
class EventLog {
public:
    EventLog() {
        id_ = app::add_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mu_);
            events_.emplace_back(name, payload);
        });
    }
    ~EventLog() { app::remove_event_sink(id_); }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    int id_ = 0;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace orvel::test
