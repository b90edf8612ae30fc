#pragma once
// The phone remote's server: started once into a process-wide slot, stopped by emptying it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

namespace orvel::connect::remote {

struct RemoteInfo {
    std::string url;
    std::string ip;
    std::uint16_t port = 0;
    std::string qr_svg;
};
nlohmann::ordered_json remote_info_json(const RemoteInfo& info);

// The running server's info, or a new server's; a failure text when it cannot start.
std::expected<RemoteInfo, std::string> start_remote_server(core::Core& core);
std::optional<RemoteInfo> running_remote_info();
// Empties the slot at once; the old server answers 503 until it winds down by itself.
void stop_remote_server();
// At exit (before Core goes) and in tests: stops the running server and waits until every
// old one has ended.
void shutdown_remote_servers();

// The address phones on the local network reach this machine at: the local side of a route to
// `target` (a public address; nothing is sent), "127.0.0.1" when there is none.
inline constexpr std::string_view k_route_probe = "8.8.8.8";
std::string lan_address(std::string_view target = k_route_probe);

}  // namespace orvel::connect::remote
