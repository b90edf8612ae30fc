#pragma once
// Loopback fakes of the four cloud speech services over TLS, answering as the services
// document, with a test certificate made for their host names.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech/cloud_http.h"
#include "support/keys.h"
#include "support/test_certificate.h"
#include "test_support.h"

namespace orvel::test {

// A short MP3 made with LAME (mono, 24 kHz) of a tone lasting `ms`.
std::string make_mp3(int ms, int hz = 440);

struct SeenRequest {
    std::string method, host, path, query, body;
    std::string target;  // as sent, not decoded
    httplib::Headers headers;
    std::string header(const std::string& name) const;
};

// The service a host name belongs to: "openai", "azure", "google", "elevenlabs" or "".
std::string service_of_host(const std::string& host);

// A canned answer that replaces the documented one for a service's next requests.
struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class CloudFakes {
public:
    CloudFakes();
    ~CloudFakes();
    CloudFakes(const CloudFakes&) = delete;
    CloudFakes& operator=(const CloudFakes&) = delete;

    // The clip every synthesis answers.
    std::string clip = make_mp3(120);
    // Requests as they arrived.
    std::vector<SeenRequest> requests() const;
    // Replaces the answers of one service ("" for all): each call takes the next, the last one stays.
    void answer(const std::string& service, std::vector<FakeAnswer> answers);
    // Why the last request broke the service's published rules, or "" when none did.
    std::string last_violation() const;
    int port() const { return port_; }
    const std::string& ca_file() const { return cert_.cert_file; }

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    // For the services' host names, reached through curl's connect-to.
    TestCertificate cert_{"speech fakes",
                          "DNS:api.openai.com,DNS:texttospeech.googleapis.com,DNS:api.elevenlabs.io,"
                          "DNS:*.tts.speech.microsoft.com"};
    std::unique_ptr<httplib::SSLServer> server_;
    ScopedEnv no_proxy_, no_proxy_upper_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::map<std::string, std::vector<FakeAnswer>> answers_;
    std::string violation_;
};

// Routes the cloud requests of the scope to `connect_to` (a fake, or a port that answers
// nothing), trusting the test certificate, with a short time-out.
class CloudRouteScope {
public:
    CloudRouteScope(std::string connect_to, std::string ca_file,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    explicit CloudRouteScope(const CloudFakes& fakes);
    ~CloudRouteScope();
};

}  // namespace orvel::test
