#pragma once
// The libcurl set-up of one transfer, shared by HttpClient::send and the executor's loop so
// that both treat a request's limits and callbacks alike. Internal to src/net.
#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "net/http.h"

namespace orvel::net::detail {

// One transfer's state, reached from curl's callbacks. Owns its easy handle and lists.
struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    HttpResponse response;
    bool started = false;                   // on_response has run
    std::optional<std::string> abort_text;  // why a callback stopped the transfer
    bool read_timed_out = false;
    std::chrono::steady_clock::time_point last_activity;
    std::optional<std::chrono::milliseconds> read_timeout;
    curl_off_t last_received = 0;
    std::chrono::steady_clock::time_point head_start;  // on the request's clock
    bool head_done = false;                             // the final answer's headers are in
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_slist* header_list = nullptr;
    curl_slist* connect_list = nullptr;

    // Reads the final answer's status and headers and runs on_response.
    std::optional<std::string> start();
    // Whether the answer has been silent for longer than the read limit.
    bool read_expired(std::chrono::steady_clock::time_point now) const;
    // Whether the final answer's head is later than the request's head deadline.
    bool head_expired() const;
};

// Refuses anything but http and https before curl sees it (curl would know file: and more).
std::optional<HttpError> check_request_url(const HttpRequest& request);

// Makes the easy handle of `request` (which must outlive the transfer) with the client's
// settings. The URL has passed check_request_url.
void prepare_transfer(Transfer& t, const HttpClient& client, const HttpRequest& request);

// The outcome once curl has finished with the transfer.
std::expected<HttpResponse, HttpError> finish_transfer(Transfer& t, CURLcode rc);

// The error of a transfer whose read limit ran out.
HttpError read_timeout_error(const HttpRequest& request);

}  // namespace orvel::net::detail
