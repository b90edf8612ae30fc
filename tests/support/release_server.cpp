/*
 * Runs an HTTPS server on a loopback port and points the speech installer at it through a global
 * override pointer. Tests register routes under "/download"; the handler counts each request,
 * copies the route and answers with a 404, a redirect, a chunked body or a body of announced
 * length that can be cut short or paused. One mutex guards the routes, the counts and the pause
 * flags, and one condition variable links the sending thread with wait_held() and release(). The
 * constructor publishes the override last and the destructor withdraws it first.
 */
#include "release_server.h"


#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "net/download_to_file.h"
#include "speech/voices.h"
#include "test_certificate.h"
#include "test_support.h"

namespace orvel::speech {

namespace {
// Null while no ReleaseServer lives; otherwise it points into the Impl of one, which owns the
// overrides.
std::atomic<const InstallOverrides*> g_overrides{nullptr};
}

const InstallOverrides* install_test_overrides() { return g_overrides.load(); }

}  // namespace orvel::speech

namespace orvel::test {

std::string sha256_hex(const std::string& bytes) {
    net::Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex();
}

std::string runtime_archive_path() {
    // The version appears twice, in the folder and in the file name.
    return "/v" + std::string(speech::RUNTIME_VERSION) + "/sherpa-onnx-v" + std::string(speech::RUNTIME_VERSION) +
           "-linux-x64-shared.tar.bz2";
}

struct ReleaseServer::Impl {
    TempDir dir;
    // A value of * exempts all hosts from proxies. Both spellings are set because HTTP clients
    // differ in which one they read.
    ScopedEnv no_proxy{"no_proxy", "*"}, no_proxy_upper{"NO_PROXY", "*"};
    TestCertificate cert{"127.0.0.1", "IP:127.0.0.1"};
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    speech::InstallOverrides overrides;
    const speech::InstallOverrides* previous = nullptr;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, ReleaseRoute> routes;
    std::map<std::string, int> counts;
    // None of these goes back to false, so one release() also lets later held bodies through.
    bool held = false, released = false, stopping = false;

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mu);
        // Counted before the lookup, so requests answered with 404 count too.
        ++counts[req.path];
        const auto it = routes.find(req.path);
        if (it == routes.end()) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        // A copy, so that serve() can replace the route while this answer is still being sent
        // without the lock.
        const ReleaseRoute route = it->second;
        lock.unlock();
        res.status = route.status;
        if (!route.location.empty()) {
            res.set_header("Location", route.location);
            return;
        }
        // The content providers run after this function has returned, so they share ownership of
        // the body.
        auto body = std::make_shared<std::string>(route.body);
        if (route.chunked) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [body, off = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                                 // A body of 40000 bytes goes out as 16384, 16384 and
                                                 // 7232; the next call finds nothing left and ends
                                                 // the stream.
                                                 if (off >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const std::size_t n = std::min<std::size_t>(16384, body->size() - off);
                                                 sink.write(body->data() + off, n);
                                                 off += n;
                                                 return true;
                                             });
            return;
        }
        // The default cut_at is the largest size_t, so the minimum is then the whole body.
        const std::size_t limit = std::min(route.cut_at, body->size());
        const bool hold = route.hold;
        // The full size is announced even when limit is smaller. Returning false at the limit then
        // breaks the transfer off, and the client sees fewer bytes than promised.
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body, limit, hold](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= limit) return false;
                                     // The pause falls on the second call, when the first piece
                                     // has already been written. A limit of one byte never gets
                                     // here.
                                     if (hold && offset > 0) {
                                         std::unique_lock l(mu);
                                         held = true;
                                         cv.notify_all();
                                         cv.wait(l, [&] { return released || stopping; });
                                     }
                                     // A held body comes in two halves, the pause between them.
                                     const std::size_t piece = hold && offset == 0 ? std::max<std::size_t>(1, limit / 2) : 16384;
                                     const std::size_t n = std::min(piece, limit - offset);
                                     return sink.write(body->data() + offset, n);
                                 });
    }
};

ReleaseServer::ReleaseServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert.cert_file.c_str(), impl_->cert.key_file.c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("release server: could not start");
    // One request per connection, so no idle connection stays open waiting for another.
    impl_->server->set_keep_alive_max_count(1);
    impl_->server->Get(".*", [this](const auto& req, auto& res) { impl_->handle(req, res); });
    // Binding before the thread starts makes the port known here, and url() needs it below.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->overrides.release_base = url("");
    impl_->overrides.ca_file = impl_->cert.cert_file;
    // Published once the fields are filled in. The earlier pointer is kept, so servers may nest if
    // they are destroyed in reverse order.
    impl_->previous = speech::g_overrides.exchange(&impl_->overrides);
}

ReleaseServer::~ReleaseServer() {
    // Withdrawn while the Impl still exists, so the global pointer does not outlive what it points
    // to.
    speech::g_overrides.store(impl_->previous);
    {
        std::lock_guard lock(impl_->mu);
        // Wakes a handler paused on a held body; without it the join below would wait for a
        // release() that may never come.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
}

void ReleaseServer::serve(const std::string& path, ReleaseRoute route) {
    std::lock_guard lock(impl_->mu);
    // The same prefix that url() and requests() add. Serving a path again replaces its route.
    impl_->routes["/download" + path] = std::move(route);
}

void ReleaseServer::serve_archive(const std::string& path, std::string bytes, bool with_checksum, bool hold) {
    // The digest has to be taken before bytes is moved into the route. The file name in the
    // checksum line is fixed, whatever the path.
    if (with_checksum) serve(path + ".sha256", {sha256_hex(bytes) + "  archive.tar.bz2\n"});
    ReleaseRoute r;
    r.body = std::move(bytes);
    r.hold = hold;
    serve(path, std::move(r));
}

std::string ReleaseServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + "/download" + path;
}

int ReleaseServer::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->counts.find("/download" + path);
    return it == impl_->counts.end() ? 0 : it->second;
}

void ReleaseServer::wait_held() {
    std::unique_lock lock(impl_->mu);
    // Waits without a time limit, so a client must be fetching a held route by then. Once one body
    // has been held, later calls return at once.
    impl_->cv.wait(lock, [&] { return impl_->held; });
}

void ReleaseServer::release() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->released = true;
    }
    impl_->cv.notify_all();
}

// The installer's pointer leads to this same object, so changes made here reach it without another
// step.
speech::InstallOverrides& ReleaseServer::overrides() { return impl_->overrides; }

}  // namespace orvel::test
