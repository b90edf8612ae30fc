#include "app/runtime.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app/panic.h"
#include "platform/platform.h"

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

// Freed memory goes back once work has paused this long, or this long after the first work
// that ended since the last trim, whichever comes first.
constexpr auto k_trim_quiet = std::chrono::milliseconds(500);
constexpr auto k_trim_latest = std::chrono::seconds(3);

std::atomic<bool> g_trim_enabled{false};

struct Trimmer {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool started = false;
    Clock::time_point first, last;

    void loop() {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return pending; });
            for (;;) {
                const auto due = std::min(last + k_trim_quiet, first + k_trim_latest);
                if (Clock::now() >= due) break;
                cv.wait_until(lock, due);
            }
            pending = false;
            lock.unlock();
            malloc_trim(0);
            lock.lock();
        }
    }
};

Trimmer& trimmer() {
    static Trimmer* t = new Trimmer;  // its thread runs until the process ends
    return *t;
}

}  // namespace

void spawn_blocking(std::function<void()> work) {
    asio::post(pool(), [w = std::move(work)] {
        run_guarded(w);
        note_work_ended();
    });
}

void shutdown_runtime() {
    std::unique_ptr<asio::thread_pool> p;
    {
        std::lock_guard lock(g_mu);
        p = std::move(g_pool);
    }
    if (p) p->join();
}

WorkLane::WorkLane(const char* name, unsigned max_threads, std::chrono::milliseconds idle)
    : name_(name), max_(std::max(max_threads, 1u)), idle_(idle) {}

void WorkLane::post(std::function<void()> work) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(work));
    if (waiting_ >= queue_.size()) {
        cv_.notify_one();
        return;
    }
    if (threads_ >= max_) return;
    try {
        std::thread([this] { worker(); }).detach();
        ++threads_;
    } catch (const std::system_error&) {
        if (threads_ > 0) return;  // a running thread takes it later
        // No thread at all: the work still runs, on the pool.
        auto stranded = std::move(queue_.back());
        queue_.pop_back();
        spawn_blocking(std::move(stranded));
    }
}

unsigned WorkLane::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

void WorkLane::worker() {
    platform::set_thread_name(name_);
    std::unique_lock lock(mu_);
    for (;;) {
        ++waiting_;
        const bool got = cv_.wait_for(lock, idle_, [&] { return !queue_.empty(); });
        --waiting_;
        if (!got) break;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_guarded(work);
        work = nullptr;  // what it holds goes before the trim is asked for
        note_work_ended();
        lock.lock();
    }
    --threads_;
}

// Bounds: waits cost little (the transfers themselves run on the network loop), so the
// network lane is the widest; model calls are few at a time from one user.
WorkLane& network_lane() {
    static WorkLane* lane = new WorkLane("net-wait", 32);
    return *lane;
}
WorkLane& ai_run_lane() {
    static WorkLane* lane = new WorkLane("ai-run", 8);
    return *lane;
}
WorkLane& ai_call_lane() {
    static WorkLane* lane = new WorkLane("ai-call", 8);
    return *lane;
}
WorkLane& ai_part_lane() {
    static WorkLane* lane = new WorkLane("ai-part", 8);
    return *lane;
}
WorkLane& download_lane() {
    static WorkLane* lane = new WorkLane("download", 8);
    return *lane;
}

void configure_allocator(AllocatorSetup setup) {
    if (setup.arena_max > 0) mallopt(M_ARENA_MAX, setup.arena_max);
    g_trim_enabled.store(setup.trim_after_work, std::memory_order_relaxed);
}

void note_work_ended() {
    if (!g_trim_enabled.load(std::memory_order_relaxed)) return;
    Trimmer& t = trimmer();
    std::lock_guard lock(t.mu);
    const auto now = Trimmer::Clock::now();
    t.last = now;
    if (t.pending) return;
    t.pending = true;
    t.first = now;
    if (!t.started) {
        try {
            std::thread([&t] {
                platform::set_thread_name("mem-trim");
                t.loop();
            }).detach();
            t.started = true;
        } catch (const std::system_error&) {
            t.pending = false;  // tried again when the next work ends
            return;
        }
    }
    t.cv.notify_one();
}

}  // namespace orvel::app
