#pragma once
#include <memory>
#include <string>


namespace orvel::core {
class Core;
}
namespace orvel::config {
struct AppContext;
}

namespace orvel::shell {

// The browser bridge: the back end behind loopback HTTP, so that the real interface can run in
// a browser. Every request carries the token (header X-Orvel-Token, query "token", or the
// cookie that loading "/?token=..." sets); without it the answer is 403. The shell's own
// commands ("plugin:...") get the browser's answers (browser_shell_handlers).
class BrowserBridge {
public:
    BrowserBridge(std::shared_ptr<core::Core> core, std::shared_ptr<const config::AppContext> ctx, std::string token);
    ~BrowserBridge();

    // Binds to host:port (port 0 picks a free one); host must be a loopback address.
    // Answers the bound port; throws orvel::Failure when it cannot bind.
    int bind(const std::string& host, int port);
    // Serves until stop(); blocks.
    void serve();
    void stop();
    const std::string& token() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "--serve HOST:PORT": runs the bridge, printing "serving http://HOST:PORT/?token=TOKEN".
int run_browser_bridge(std::shared_ptr<core::Core> core, std::shared_ptr<const config::AppContext> ctx,
                       const std::string& address);

}  // namespace orvel::shell
