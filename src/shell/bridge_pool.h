#pragma once
// The browser bridge's request threads. A thread serving an answer that lasts (an event
// stream, a comic page waiting for its extraction) hands itself over: it leaves the pool's
// count, a fresh thread takes its place, and it ends once its connection is done. So those
// answers never take the threads that commands and other content need.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::shell {

class RequestPool {
public:
    RequestPool(std::size_t threads, std::size_t max_handed_over);
    ~RequestPool();
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    void enqueue(std::function<void()> fn);
    // Runs the jobs already queued, then joins every thread.
    void shutdown();

    // On a thread of a pool: hands the thread over (see above). False when the pool already
    // has max_handed_over threads handed over, or when called elsewhere.
    static bool hand_over_current();

private:
    void start_thread();
    void reap();
    void work();

    static thread_local RequestPool* t_pool;
    static thread_local bool t_handed_over;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> ended_;
    std::size_t handed_over_ = 0;
    const std::size_t max_handed_over_;
    bool stopping_ = false;
};

}  // namespace orvel::shell
