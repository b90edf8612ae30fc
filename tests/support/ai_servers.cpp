/*
 * Runs a real llama-server for tests, on a tiny model that a node script generates. `start` writes
 * the model, launches the server on a free loopback port and polls `/health` until it answers.
 * Child output goes to log files in a temporary folder, and their text ends up in the exception
 * when something fails. The resulting object owns the process, and `stop` or the destructor ends
 * it.
 */
#include "ai_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace orvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the program with its output in `log`. The child dies with the thread that started it, so
// a crashed test leaves no server behind.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    // The argument array and the log path are prepared before the fork, so the child has nothing
    // to allocate between fork and exec. The pointers refer into `args`, which stays alive
    // throughout.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string log_path = log.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was set, that signal would never come. A
        // changed parent pid reveals this, and the child leaves.
        if (::getppid() != parent) ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0U, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status once the child has ended, else nothing.
std::optional<int> exited(pid_t pid) {
    int status = 0;
    // `waitpid` gives 0 while the child still runs. Once a status is returned the child has been
    // reaped, and its pid must not be signalled again.
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return status;
}

// Asks politely first and polls 100 times at 50 ms, about 5 seconds, before killing. Either way
// the child is reaped before this returns.
void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (exited(pid)) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string log_text(const fs::path& log) {
    std::error_code ec;
    if (!fs::exists(log, ec)) return "(no output)";
    const std::string text = read_file(log);
    // Keeps the last 4000 bytes, where the reason for a failure usually stands.
    return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text;
}

// A port nothing listens on now; the server binds it a moment later.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    // Zeroing leaves the port at 0, which lets the kernel choose one; `getsockname` then reads it
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    if (port < 0) throw std::runtime_error("no free loopback port");
    return port;
}

void write_model(const fs::path& model, const fs::path& log) {
    const pid_t pid = spawn({"node", std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/ai/make-tiny-gguf.mjs",
                             model.string()},
                            log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A script ended by a signal counts as failed too, not only one with a non-zero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("make-tiny-gguf.mjs failed:\n" + log_text(log));
}

}  // namespace

// The destructor of `LlamaServer` stops the process before this is destroyed, so the folder with
// the model and logs outlasts the server.
struct LlamaServer::Impl {
    TempDir dir;
    // Requests to the server never go through a proxy.
    ScopedEnv no_proxy{"no_proxy", "*"}, no_proxy_upper{"NO_PROXY", "*"};
    std::string url;
    pid_t pid = -1;
};

LlamaServer::LlamaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<LlamaServer> LlamaServer::start() {
    const char* exe = std::getenv("ORVEL_LLAMA_SERVER");
    // Null means no server is configured; failures after this point throw instead.
    if (!exe || !*exe) return nullptr;
    auto impl = std::make_unique<Impl>();
    const fs::path model = impl->dir / "tiny.gguf";
    write_model(model, impl->dir / "node.log");

    std::string failure;
    // Another process may take the chosen port before the server binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = free_port();
        // Each attempt has its own log, so the final error shows only the output of the last one.
        const fs::path log = impl->dir / ("server-" + std::to_string(attempt) + ".log");
        const pid_t pid = spawn({exe, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port),
                                 "--alias", "tiny", "-t", "1", "-c", "32768", "-np", "1", "--no-jinja",
                                 "--chat-template", "chatml", "--temp", "0"},
                                log);
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(1s);
        client.set_read_timeout(5s);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool ready = false, gone = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            // This check also reaps the child, which is why `gone` later keeps `end` from
            // signalling that pid.
            if (exited(pid)) {
                gone = true;
                break;
            }
            // 503 while the model loads, 200 once it answers.
            if (auto res = client.Get("/health"); res && res->status == 200) ready = true;
            else std::this_thread::sleep_for(50ms);
        }
        if (ready) {
            impl->pid = pid;
            impl->url = "http://127.0.0.1:" + std::to_string(port);
            return std::unique_ptr<LlamaServer>(new LlamaServer(std::move(impl)));
        }
        if (!gone) end(pid);
        failure = (gone ? "it exited:\n" : "no answer on /health within 60 s:\n") + log_text(log);
        // Only an early exit is retried, as a taken port would cause. After a timeout another try
        // could cost a further 60 seconds, so the loop stops.
        if (!gone) break;
    }
    throw std::runtime_error("llama-server did not come up, " + failure);
}

LlamaServer::~LlamaServer() { stop(); }

const std::string& LlamaServer::url() const { return impl_->url; }

void LlamaServer::stop() {
    // The guard matters: `kill` with pid -1 would signal every process the user may reach.
    // Resetting the pid makes a second call, such as the destructor's, do nothing.
    if (impl_->pid > 0) end(impl_->pid);
    impl_->pid = -1;
}

}  // namespace orvel::test
