// Memory and threads over bursts, as a reader open for days meets them. For each allocator
// set-up (a child process each): the resident size idle, at the peak and 1, 3 and 6 s after
// each burst of 30 feed_fetch of a 10 MB feed of 10,000 items, 6 ai_list_models of a 31 MB
// answer, and 5 lib_list of 100,000 books; then (the program's own set-up) lib_list while 16
// web_save wait on silent servers, and the thread count under bursts of model lists, probes,
// key tests and downloads.
//   bench_memory_return            every set-up
//   bench_memory_return SETUP      one: glibc, arenas, trim, program, jemalloc
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "bench_support.h"
#include "core/db.h"
#include "core/settings.h"
#include "net/executor.h"
#include "tests/support/silent_server.h"
#include "web/download.h"

using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how much memory and how many threads stay behind after bursts of work, under several
// allocator set-ups. Without an argument, main starts itself again for each set-up in turn,
// because an allocator has to be chosen before a process has done its work. run_setup then fills a
// library, starts a local Site and hands each burst to measure, where Burst sends the calls and
// waits for them while Sampler watches the process. Server and client share one process, so the
// server's buffers and threads are in the figures too. Only the set-up called program goes on to
// the last two measurements.
constexpr const char* k_jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";

// status_mb divides the number it reads by 1024, as for a size in kB. Multiplying gives the count
// back exactly, since 1024 is a power of two: 12 becomes 0.01171875 and then 12 again.
int thread_count() { return static_cast<int>(bench::status_mb("Threads:") * 1024.0); }

// Calls sent as the interface sends them, all at once; waits for every answer.
class Burst {
public:
    explicit Burst(core::Core& core) : core_(core) {}
    // Counts the call before sending it, since its answer may come on another thread before
    // dispatch returns. The lock is let go first because the callback takes the same one. The
    // callback keeps a pointer to this Burst, so wait() has to return before the Burst is
    // destroyed.
    void send(std::string_view name, nlohmann::json args) {
        {
            std::lock_guard lock(mu_);
            ++sent_;
        }
        app::dispatch(core_, name, std::move(args), [this, n = std::string(name)](app::CommandResult r) {
            std::lock_guard lock(mu_);
            // Only the first failure is kept. A failed call still counts as answered, otherwise
            // wait() would never end.
            if (!r && failures_.empty()) failures_ = n + ": " + r.error();
            ++answered_;
            // Notified with the lock held: wait() cannot return, and the Burst cannot be
            // destroyed, while notify_all is still running.
            cv_.notify_all();
        });
    }
    // Returns at once if nothing was sent, as 0 equals 0.
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return answered_ == sent_; });
    }
    // Empty when no call has failed so far; complete only after wait().
    std::string failure() {
        std::lock_guard lock(mu_);
        return failures_;
    }

private:
    core::Core& core_;
    std::mutex mu_;
    std::condition_variable cv_;
    int sent_ = 0, answered_ = 0;
    std::string failures_;
};

// The resident size and thread count, sampled every 5 ms while alive.
class Sampler {
public:
    // The two maxima are kept apart and may come from different samples. A rise shorter than the
    // pause between samples can be missed, and the count includes the sampler's own thread.
    Sampler() : thread_([this] {
        while (!done_) {
            const double mb = bench::rss_mb();
            const int threads = thread_count();
            {
                std::lock_guard lock(mu_);
                peak_ = std::max(peak_, mb);
                threads_ = std::max(threads_, threads);
            }
            std::this_thread::sleep_for(5ms);
        }
    }) {}
    // The flag has to be set before the join, which then takes about one pause at most.
    ~Sampler() {
        done_ = true;
        thread_.join();
    }
    double peak() {
        std::lock_guard lock(mu_);
        return peak_;
    }
    int threads() {
        std::lock_guard lock(mu_);
        return threads_;
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mu_;
    double peak_ = 0;
    int threads_ = 0;
    // Declared last on purpose: members are built in this order, and the thread uses the flag, the
    // lock and both maxima as soon as it starts.
    std::thread thread_;
};

std::string feed_document() {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Big</title><link>http://big.test/</link>";
    // Comes to 999 bytes an item. The filler, 26 bytes at a time, stops once an item has reached
    // 959, and the closing tags add 21, so items end between 980 and 1005 bytes and the feed near
    // 10 MB.
    const std::size_t item_bytes = (10'000'000 - 200) / 10'000;
    for (int i = 0; i < 10'000; ++i) {
        std::string item = fmt::format(
            "<item><title>Item {0}</title><link>http://big.test/i/{0}</link><guid>g{0}</guid>"
            "<pubDate>Tue, 02 Jan 2024 00:00:00 GMT</pubDate><description>",
            i);
        while (item.size() + 40 < item_bytes) item += "A short line of the item. ";
        doc += item + "</description></item>";
    }
    return doc + "</channel></rss>";
}

std::string models_document() {
    std::string doc = "{\"object\":\"list\",\"data\":[";
    // The size is checked before each entry, so the last one carries the text just past 31,000,000
    // bytes.
    for (int i = 0; doc.size() < 31'000'000; ++i) {
        if (i) doc += ',';
        doc += fmt::format(
            "{{\"id\":\"vendor/model-{0}-instruct\",\"object\":\"model\",\"name\":\"Model {0}\",\"context_length\":{1},"
            "\"architecture\":{{\"input_modalities\":[\"text\"{2}]}},\"description\":\"A model of the list, "
            "number {0}, with some words about what it does well and what it costs.\"}}",
            i, 4096 + i % 100'000, i % 3 ? "" : ",\"image\"");
    }
    return doc + "]}";
}

// Plainer rows than a real library would hold: no book has been opened, rated or made secret. With
// 100,000 books, each of the 500 folders gets 200.
void fill_library(core::Core& core, int books) {
    core.with_db([&](core::Database& db) {
        core::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO books (id, path, folder, title, author, series, volume, format, kind, size, added_at, "
            "last_opened, progress, finished, rating, secret) VALUES (?1, ?2, '/lib', ?3, ?4, ?5, ?6, 'epub', 'text', 1, "
            "?7, NULL, 0, 0, 0, 0)");
        for (int i = 0; i < books; ++i) {
            ins.reset();
            ins.bind_all(fmt::format("{:016x}", i), fmt::format("/lib/f{}/Book {}.epub", i % 500, i),
                         fmt::format("Title {}", i), fmt::format("Author {}", i % 5000),
                         fmt::format("Series {}", i % 20000), double(i % 5 + 1), std::int64_t(i));
            ins.run();
        }
        tx.commit();
    });
}

// A local web server with two large documents and two slow answers. The documents are built once,
// before the server starts, and so belong to the idle size. Each response takes its own copy of
// the text, which is part of what a burst adds. The handlers point into this object, so the server
// thread must end before it does.
struct Site {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string feed = feed_document(), models = models_document();
    Site() {
        server.Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed, "application/rss+xml");
        });
        server.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(models, "application/json");
        });
        // A slow model list and a slow book, for the thread counts.
        server.Get("/slow/v1/models", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1s);
            res.set_content("{\"data\":[{\"id\":\"m\"}]}", "application/json");
        });
        server.Get(R"(/book/(\d+)\.txt)", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1s);
            res.set_content(std::string(100'000, 'a'), "text/plain");
        });
        // A slow answer holds a worker for a whole second. With 64 of them many can wait at once,
        // and the load stays on the client side instead of queueing here.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        // The port is bound before the thread starts, so url() can already use it; the loop below
        // then waits until the server accepts calls.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Site() {
        // Makes listen_after_bind return; without it the join would wait forever.
        server.stop();
        thread.join();
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

// One burst: the resident size before, at the peak and some seconds after its last answer.
void measure(const char* label, core::Core& core, const std::function<void(Burst&)>& send) {
    std::this_thread::sleep_for(1s);
    const double before = bench::rss_mb();
    Sampler sampler;
    Burst burst(core);
    const auto start = Clock::now();
    send(burst);
    burst.wait();
    const double took = bench::ms_since(start);
    if (!burst.failure().empty()) bench::fail(burst.failure());
    // Read before the pauses, so it covers the burst alone. The sampler runs on, and the thread
    // count printed below also takes in the six seconds after it.
    const double peak = sampler.peak();
    std::vector<double> after;
    // The pauses add up: the samples are taken 1, 3 and 6 seconds after the last answer.
    for (auto wait : {1s, 2s, 3s}) {
        std::this_thread::sleep_for(wait);
        after.push_back(bench::rss_mb());
    }
    std::printf("  %-30s before %6.0f MB, peak %6.0f MB, after 1 s %6.0f, 3 s %6.0f, 6 s %6.0f MB (%+.0f), %.1f s, %d threads\n",
                label, before, peak, after[0], after[1], after[2], after[2] - before, took / 1e3, sampler.threads());
    // Output to a pipe or file is held back in a buffer; this shows each line as soon as it is
    // measured.
    std::fflush(stdout);
}

// Runs every measurement for one set-up in the current process. The allocator is configured first,
// before the library, the server and their threads start to allocate. For jemalloc the settings
// are the same as for glibc, since main's loop has already preloaded the other allocator; started
// by hand, the name alone does not load it.
int run_setup(const std::string& setup) {
    if (setup == "glibc" || setup == "jemalloc") app::configure_allocator({.arena_max = 0, .trim_after_work = false});
    else if (setup == "arenas") app::configure_allocator({.arena_max = 2, .trim_after_work = false});
    else if (setup == "trim") app::configure_allocator({.arena_max = 0, .trim_after_work = true});
    else if (setup == "program") app::configure_allocator();
    else bench::fail("unknown set-up " + setup);
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);

    bench::BenchLibrary lib("memory");
    core::Core& core = lib.core;
    fill_library(core, 100'000);
    const auto downloads = lib.dir / "downloads";
    core.with_db([&](core::Database& db) {
        // Sends the downloads of the last part into the library's own directory, not the user's.
        core::set_setting(db, "ui", nlohmann::json{{"downloadDir", downloads.string()}}.dump());
    });
    Site site;
    // What the first calls build once (clients, caches) is idle memory, not a burst's.
    bench::call(core, "lib_list", {{"q", {{"sort", "title"}}}});
    bench::call(core, "feed_fetch", {{"url", site.url("/feed.xml")}});
    // The set-up's own garbage goes before the idle figure, whatever the allocator does later.
    malloc_trim(0);
    std::this_thread::sleep_for(1s);
    std::printf("%s (idle %.0f MB, %d threads)\n", setup.c_str(), bench::rss_mb(), thread_count());

    measure("30 feed_fetch, 10 MB feed", core, [&](Burst& b) {
        for (int i = 0; i < 30; ++i) b.send("feed_fetch", {{"url", site.url("/feed.xml")}});
    });
    measure("6 ai_list_models, 31 MB", core, [&](Burst& b) {
        // The provider adds /models to the base address, which reaches the large document of Site.
        for (int i = 0; i < 6; ++i) b.send("ai_list_models", {{"provider", "llamacpp"}, {"baseUrl", site.url("/v1")}});
    });
    measure("5 lib_list, 100,000 books", core, [&](Burst& b) {
        for (const char* sort : {"title", "recent", "author", "added", "title"}) b.send("lib_list", {{"q", {{"sort", sort}}}});
    });
    // The other set-ups differ only in how memory is returned, which the three bursts have shown.
    if (setup != "program") return 0;

    // lib_list while 16 saves wait on servers that never answer.
    auto list_ms = [&] {
        // Seven runs, as in the loop below, so that the two medians compare like with like.
        return bench::median_ms([&] { bench::call_bridge(core, "lib_list", {{"q", {{"sort", "title"}}}}); }, 7);
    };
    const double idle_ms = list_ms();
    double waiting_ms = 0;
    {
        test::SilentServer silent;
        if (!silent.listening()) bench::fail("listen");
        Burst saves(core);
        // The wait after this loop holds the lists back until all 16 saves are connected, so that
        // every one of them is really waiting during the timing.
        for (int i = 0; i < 16; ++i) saves.send("web_save", {{"url", silent.url(fmt::format("/a/{}", i))}});
        while (silent.connections() < 16) std::this_thread::sleep_for(5ms);
        // Library lists as the interface sends them, through the pool.
        std::vector<double> t;
        for (int i = 0; i < 7; ++i) {
            std::promise<void> done;
            const auto a = Clock::now();
            // The callback refers to done, which lives for one round only; waiting on the future
            // keeps it alive until the answer is in.
            app::dispatch(core, "lib_list", {{"q", {{"sort", "title"}}}}, [&](app::CommandResult) { done.set_value(); });
            done.get_future().wait();
            t.push_back(bench::ms_since(a));
        }
        waiting_ms = bench::percentile(t, 0.5);
        // The order matters: nothing answers the saves until the servers hang up, and their
        // callbacks must have run before saves is destroyed. Their failures are expected, so they
        // are not looked at.
        silent.hang_up();
        saves.wait();
    }
    std::printf("  lib_list, 100,000 books: idle %.1f ms, while 16 web_save wait on silent servers %.1f ms (%.2fx)\n",
                idle_ms, waiting_ms, waiting_ms / idle_ms);

    // Threads under bursts of slow work of every kind.
    std::this_thread::sleep_for(11s);  // the lanes' idle threads end
    // Taken before the sampler starts, so the sampler's thread is part of the rise printed at the
    // end.
    const int idle_threads = thread_count();
    Sampler sampler;
    {
        Burst burst(core);
        // 240 calls are sent without waiting for any of them, and the 60 downloads are started on
        // top while those are still running.
        for (int i = 0; i < 60; ++i) {
            burst.send("ai_list_models", {{"provider", "llamacpp"}, {"baseUrl", site.url("/slow/v1")}});
            burst.send("ai_test_key", {{"provider", "llamacpp"}, {"baseUrl", site.url("/slow/v1")}});
            burst.send("ai_probe_local", nlohmann::json::object());
            burst.send("fetch_text", {{"url", site.url(fmt::format("/book/{}.txt", i))}});
        }
        for (int i = 0; i < 60; ++i) bench::call(core, "download_book", {{"url", site.url(fmt::format("/book/{}.txt", i))}});
        // The answers come first, then the loop waits for downloads that outlast their calls. Both
        // have to end before the maximum is read and before the site they fetch from stops.
        burst.wait();
        while (web::running_downloads() > 0) std::this_thread::sleep_for(20ms);
    }
    std::printf("  threads: idle %d, at most %d (+%d) under 60 each of ai_list_models, ai_test_key, ai_probe_local, "
                "fetch_text and download_book\n",
                idle_threads, sampler.threads(), sampler.threads() - idle_threads);
    return 0;
}

}  // namespace

// An argument runs that one set-up in this process, which is also how the children come in again
// through execl.
int main(int argc, char** argv) {
    if (argc > 1) return run_setup(argv[1]);
    for (const char* setup : {"glibc", "arenas", "trim", "jemalloc", "program"}) {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The loader reads LD_PRELOAD only when a program starts, so it is set between fork
            // and execl. Set in the child alone, it does not reach the set-up that follows.
            if (std::strcmp(setup, "jemalloc") == 0) {
                // Where the library is not installed, this set-up is passed over without a word
                // and the next one runs.
                if (::access(k_jemalloc, R_OK) != 0) std::_Exit(0);
                ::setenv("LD_PRELOAD", k_jemalloc, 1);
                ::setenv("MALLOC_CONF", "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0", 1);
            }
            ::execl("/proc/self/exe", argv[0], setup, static_cast<char*>(nullptr));
            // Reached only if execl fails; the child must not go on with the parent's loop.
            std::_Exit(1);
        }
        // Waiting here keeps the set-ups from running side by side and disturbing each other's
        // figures. One that fails does not stop those after it.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return 0;
}
