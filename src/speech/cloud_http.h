#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "net/http.h"

// Sending a cloud speech request and turning its failures into one translated sentence.
namespace orvel::speech {

// The services' fixed addresses (scheme and host). Azure's host starts with the region, which
// must be one DNS label.
inline constexpr std::string_view k_openai_base = "https://api.openai.com";
inline constexpr std::string_view k_google_base = "https://texttospeech.googleapis.com";
inline constexpr std::string_view k_elevenlabs_base = "https://api.elevenlabs.io";
inline constexpr std::string_view k_azure_host_suffix = ".tts.speech.microsoft.com";

// A region usable as a host label: 1 to 63 of [A-Za-z0-9-], no hyphen at either end.
bool is_dns_label(std::string_view s);
// The Azure address for a region that passed is_dns_label.
std::string azure_base(std::string_view region);

// One path segment: every byte but ASCII letters, digits, "-" and "_" percent-encoded.
std::string encode_path_segment(std::string_view s);

// A request to a service on the cloud client: no redirects, the key never leaves for
// another host.
net::HttpRequest cloud_request(std::string method, std::string url);

// Sends the request; answers the response of a 2xx status, else the translated failure. A
// failure status is logged (status and the start of the body with the key masked).
std::expected<net::HttpResponse, std::string> classify_cloud_tts_error(net::HttpRequest request,
                                                                       std::string_view key);

// The text with the key, and runs that look like keys (24 or more letters, digits, "-" and
// "_" in a row), replaced by "***".
std::string mask_secrets(std::string_view text, std::string_view key);

// Test builds define this to send every request to a loopback fake trusting a test
// certificate, with a short time-out. The program's own definition answers a route only when
// ORVEL_TEST_CLOUD_CONNECT_TO ("127.0.0.1:port") and ORVEL_TEST_CLOUD_CA (a PEM file) are set.
struct CloudTestRoute {
    std::string connect_to;  // "127.0.0.1:port"
    std::string ca_file;
    std::chrono::milliseconds total_timeout{0};
};
CloudTestRoute* cloud_test_route();

}  // namespace orvel::speech
