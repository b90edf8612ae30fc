#include "app/runtime.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app/panic.h"

namespace orvel::app {

namespace {
std::mutex g_mu;
std::unique_ptr<asio::thread_pool> g_pool;

asio::thread_pool& pool() {
    std::lock_guard lock(g_mu);
    if (!g_pool) {
        unsigned n = std::clamp(std::thread::hardware_concurrency() * 2, 4u, 32u);
        g_pool = std::make_unique<asio::thread_pool>(n);
    }
    return *g_pool;
}
}  // namespace

void spawn_blocking(std::function<void()> work) {
    asio::post(pool(), [w = std::move(work)] { run_guarded(w); });
}

void shutdown_runtime() {
    std::unique_ptr<asio::thread_pool> p;
    {
        std::lock_guard lock(g_mu);
        p = std::move(g_pool);
    }
    if (p) p->join();
}

}  // namespace orvel::app
