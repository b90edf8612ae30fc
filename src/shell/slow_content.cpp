#include "shell/slow_content.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app/panic.h"

namespace orvel::shell {

namespace {
constexpr int k_slow_content_threads = 4;
}

bool is_slow_content(std::string_view content_path) {
    return content_path.starts_with("page/") || content_path.starts_with("hq/") || content_path.starts_with("catalogue-cover/");
}

void run_slow_content(std::function<void()> work) {
    // Kept for the life of the process: a page still waiting at exit must not hold the exit up.
    static auto* pool = new asio::thread_pool(k_slow_content_threads);
    asio::post(*pool, [w = std::move(work)] { app::run_guarded(w); });
}

}  // namespace orvel::shell
