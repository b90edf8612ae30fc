#pragma once
// A loopback HTTP server for the network tests.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"

namespace orvel::test {

// An HTTP server on 127.0.0.1 for the length of a test. Requests never leave the machine:
// the proxy variables are cleared so that curl connects directly.
class LoopbackServer {
public:
    LoopbackServer() : no_proxy_("no_proxy", "*"), no_proxy_upper_("NO_PROXY", "*") {
        // Pooled connections of the clients must not keep the server from stopping.
        server.set_keep_alive_max_count(1);
    }
    ~LoopbackServer() {
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    httplib::Server server;

private:
    test::ScopedEnv no_proxy_, no_proxy_upper_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace orvel::test
