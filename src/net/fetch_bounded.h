#pragma once
// A small document fetched whole with the program's general HTTP client, bounded while it arrives.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvel::net {

struct FetchedBytes {
    long status = 0;
    std::string content_type;  // as sent, empty when none
    std::string body;
};

// Fetches with net_client: the whole exchange within `timeout`, at most `limit` bytes (refused
// as they arrive), 4xx and 5xx refused. Without `follow_redirects` a redirect is the answer.
std::expected<FetchedBytes, std::string> fetch_bounded(std::string_view url, std::uint64_t limit,
                                                      std::chrono::milliseconds timeout, bool follow_redirects = true);

}  // namespace orvel::net
