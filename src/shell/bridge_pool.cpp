/*
 * Runs queued jobs on a set of threads, each looping in work. A job that calls hand_over_current
 * reaches its pool through the thread-local pointer, gets a replacement thread started and marks
 * its own thread to end after the job. Such a thread leaves its id in ended_, and the next
 * hand-over joins it; shutdown joins whatever is left. mu_ guards all the shared state.
 */
#include "shell/bridge_pool.h"

namespace orvel::shell {

thread_local RequestPool* RequestPool::t_pool = nullptr;
thread_local bool RequestPool::t_handed_over = false;

RequestPool::RequestPool(std::size_t threads, std::size_t max_handed_over) : max_handed_over_(max_handed_over) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < threads; ++i) start_thread();
}

RequestPool::~RequestPool() { shutdown(); }

void RequestPool::enqueue(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

void RequestPool::shutdown() {
    std::list<std::thread> all;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // The list is taken out so that joining happens without mu_, which the threads need to
        // finish. A second call finds it empty, so the destructor may follow an explicit shutdown.
        all.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : all)
        if (t.joinable()) t.join();
}

bool RequestPool::hand_over_current() {
    RequestPool* pool = t_pool;
    if (!pool) return false;
    // A repeated call within one job is neither counted nor given another replacement.
    if (t_handed_over) return true;
    std::lock_guard lock(pool->mu_);
    // Once stopping, no thread may be added: shutdown has already taken the list it joins.
    if (pool->stopping_ || pool->handed_over_ >= pool->max_handed_over_) return false;
    ++pool->handed_over_;
    t_handed_over = true;
    pool->reap();
    pool->start_thread();
    return true;
}

void RequestPool::start_thread() {
    threads_.emplace_back([this] { work(); });
}

// Joins the handed-over threads that have ended. Holds mu_.
void RequestPool::reap() {
    for (auto id : ended_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                // The thread listed its id in its last locked section of work, so this wait under
                // mu_ is short.
                it->join();
                threads_.erase(it);
                break;
            }
        }
    }
    ended_.clear();
}

void RequestPool::work() {
    t_pool = this;
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            if (stopping_ && jobs_.empty()) break;
            fn = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without mu_, since the job may itself queue work or hand its thread over.
        fn();
        if (t_handed_over) {
            std::lock_guard lock(mu_);
            --handed_over_;
            // During shutdown the id is not listed, because shutdown holds the thread and joins it
            // itself.
            if (!stopping_) ended_.push_back(std::this_thread::get_id());
            break;
        }
    }
    t_pool = nullptr;
}

}  // namespace orvel::shell
