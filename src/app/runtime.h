#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>
#include <utility>

namespace orvel::app {

// The blocking pool: file, parsing and database work of commands and background jobs.
// Work items that throw are logged as panics; the pool goes on.
void spawn_blocking(std::function<void()> work);

// Runs `fn` on the blocking pool and waits for its result on the calling thread, which must
// not be a thread of the pool itself. Exceptions come back to the caller.
template <class F>
auto on_blocking_pool(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result.get();
}

// Waits for all queued work and stops the pool (at exit and in tests).
void shutdown_runtime();

// Threads for one kind of work that waits (on the network, on a model): at most `max_threads`
// run at once, later work queues in order. Threads start on demand and end after `idle`
// without work, so an idle program keeps none. Work that throws is logged as a panic.
class WorkLane {
public:
    WorkLane(const char* name, unsigned max_threads, std::chrono::milliseconds idle = std::chrono::seconds(10));
    WorkLane(const WorkLane&) = delete;
    WorkLane& operator=(const WorkLane&) = delete;

    // Queues `work`. When the lane has no thread and none can be started, it runs on the
    // blocking pool instead.
    void post(std::function<void()> work);

    unsigned threads() const;
    unsigned max_threads() const { return max_; }

private:
    void worker();

    const char* name_;
    const unsigned max_;
    const std::chrono::milliseconds idle_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    unsigned threads_ = 0;
    unsigned waiting_ = 0;  // threads waiting for work
};

// The lanes of the program. They live until the process ends.
WorkLane& network_lane();    // commands that wait on web servers (pages, catalogues, fetch_text)
WorkLane& ai_run_lane();     // assistant runs
WorkLane& ai_call_lane();    // model lists, probes, key tests, line translation, run start-up
WorkLane& ai_part_lane();    // the chapter calls of summaries, shared by all runs
WorkLane& download_lane();   // book downloads

// How the allocator is set up at start-up. glibc gives each thread that allocates an arena of
// its own and keeps what those arenas free; a few arenas and a trim once work has ended give
// freed memory back to the system.
struct AllocatorSetup {
    int arena_max = 2;         // 0: glibc's own choice (eight per core)
    bool trim_after_work = true;
};
void configure_allocator(AllocatorSetup setup = {});

// Called where work ends (each command, lane item and pool item does): once the program has
// been quiet for a moment, or at the latest a few seconds later, freed memory is returned.
void note_work_ended();

}  // namespace orvel::app
