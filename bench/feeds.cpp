// Feeds: parse_feed on a 10 MiB RSS document (10,000 items) and a 10 MiB Atom document, with
// the peak memory of a process that does only that; one entry holding 100,000 and 150,000
// enclosures (RSS) and attachments (JSON Feed), whose time per link must not grow; then feed_check of 100 loopback feeds that
// each answer after 300 ms, and the same with one more feed that never answers.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "web/feed.h"

using namespace orvel;
using Clock = std::chrono::steady_clock;

namespace {

// 10 MiB, the size both generated documents aim for.
constexpr std::size_t k_doc_bytes = 10'485'760;

std::string rss_document() {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Big</title><link>https://big.example/</link>";
    // Gives 1,048 bytes per item after 200 set aside for the channel's head and tail. The filler
    // is 29 bytes long and stops once an item reaches 1,008, so with its 28 closing bytes each
    // item ends between 1,036 and 1,064 and the document lands close to 10 MiB.
    const std::size_t item_bytes = (k_doc_bytes - 200) / 10'000;
    for (int i = 0; i < 10'000; ++i) {
        std::string item = "<item><title>Post " + std::to_string(i) + "</title><link>https://big.example/p/" +
                           std::to_string(i) + "</link><guid>id-" + std::to_string(i) +
                           "</guid><pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate><description><![CDATA[<p><img src=\"/i/" +
                           std::to_string(i) + ".jpg\"> ";
        while (item.size() + 40 < item_bytes) item += "Some words of the post body. ";
        item += "</p>]]></description></item>";
        doc += item;
    }
    return doc + "</channel></rss>";
}

std::string atom_document() {
    std::string doc = "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Big</title>";
    int i = 0;
    // Stops with up to 2,000 bytes to spare, more than one entry needs, so the document stays just
    // under the target. The number of entries follows from that and is reported with the result.
    while (doc.size() + 2000 < k_doc_bytes) {
        std::string entry = "<entry><id>tag:big.example," + std::to_string(i) + "</id><title type=\"html\">Entry " +
                            std::to_string(i) + "</title><link rel=\"alternate\" href=\"/e/" + std::to_string(i) +
                            "\"/><updated>2024-01-01T00:00:00Z</updated><author><name>A</name></author>"
                            "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">";
        // Twenty paragraphs of 50 bytes: 1,000 bytes of nested XHTML per entry, so the parser
        // meets many small elements and not one long text.
        for (int p = 0; p < 20; ++p) entry += "<p>Para <b>bold</b> and <a href=\"/x\">link</a>.</p>";
        entry += "</div></content></entry>";
        doc += entry;
        ++i;
    }
    return doc + "</feed>";
}

// Builds the document inside the child, so its memory figure covers that text and the parsing but
// no other case. The three parses run one after another, each result freed before the next begins.
void parse_bench(const std::string& label, std::string (*make)()) {
    bench::in_child(label, [make] {
        const std::string doc = make();
        const auto base = *util::Url::parse("https://big.example/feed");
        std::size_t items = 0;
        std::vector<double> times;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = Clock::now();
            const auto parsed = web::parse_feed(doc, "application/xml", base);
            times.push_back(bench::ms_since(t0));
            items = parsed.feed.items.size();
        }
        return fmt::format("{:.1f} MiB, {} items, median {:.0f} ms", doc.size() / 1048576.0, items,
                           bench::percentile(times, 50));
    });
}

// One entry with n book files: RSS enclosures or JSON Feed attachments.
std::string many_enclosures(int n, bool json) {
    // The JSON opening leaves four levels open: the feed object, the item list, the item and its
    // attachments. The tail "]}]}" closes them in reverse order.
    std::string doc = json ? R"({"version":"https://jsonfeed.org/version/1.1","items":[{"id":"1","attachments":[)"
                           : "<rss version=\"2.0\"><channel><title>Files</title><item><title>All</title>";
    for (int i = 0; i < n; ++i) {
        const std::string url = "https://files.example/books/" + std::to_string(i) + ".epub";
        // The comma goes before each attachment except the first, so the array has no trailing
        // comma, which JSON forbids.
        if (json)
            doc += std::string(i ? "," : "") + R"({"url":")" + url + R"(","mime_type":"application/epub+zip"})";
        else
            doc += "<enclosure url=\"" + url + "\" type=\"application/epub+zip\" length=\"1\"/>";
    }
    return doc + (json ? "]}]}" : "</item></channel></rss>");
}

void enclosure_bench(int n, bool json) {
    const std::string doc = many_enclosures(n, json);
    const auto base = *util::Url::parse("https://files.example/feed");
    std::size_t files = 0;
    std::vector<double> times;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        const auto parsed = web::parse_feed(doc, json ? "application/feed+json" : "application/rss+xml", base);
        times.push_back(bench::ms_since(t0));
        // A parse that yields no item reports 0 files instead of indexing an empty list. The
        // printed count also shows whether all n links were kept.
        files = parsed.feed.items.empty() ? 0 : parsed.feed.items[0].files.size();
    }
    const double ms = bench::percentile(times, 0.5);
    std::printf("%s, one entry of %d links (%.1f MiB): %zu files, median %.0f ms, %.2f us per link\n",
                json ? "JSON Feed attachments" : "RSS enclosures", n, doc.size() / 1048576.0, files, ms, ms * 1000 / n);
}

void check_bench(bool with_silent) {
    httplib::Server server;
    // Each handler holds its thread while it sleeps or waits, so the pool has to exceed the 101
    // requests that may arrive together; otherwise the server's queue would be measured.
    server.new_task_queue = [] { return new httplib::ThreadPool(120); };
    // The head and the body go out as two writes; with Nagle's algorithm the body would wait for
    // the client's delayed acknowledgement (~40 ms a feed), a cost of this stand-in, not of feeds.
    server.set_tcp_nodelay(true);
    const std::string body = "<rss><channel><item><title>A</title><guid>a</guid></item></channel></rss>";
    std::mutex stop_mu;
    // Guarded by stop_mu; the silent handler waits for it and the end of this function sets it.
    bool stopping = false;
    std::condition_variable stop_cv;
    // When the last of the 100 answers left the server: about when its result is in.
    std::atomic<int> answered{0};
    std::atomic<double> last_answer_ms{0};
    // The start time as a plain tick count, so handlers can read it atomically and rebuild the
    // time point from it. It is set just before feed_check is called.
    std::atomic<Clock::rep> start_ticks{0};
    server.Get(R"(/f/\d+)", [&](const httplib::Request&, httplib::Response& res) {
        // One after another, 100 such answers would take 30 s; all at once they take about 0.3 s,
        // so the result shows how far the checks overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.set_content(body, "application/rss+xml");
        // The atomic increment hands each handler a different number, so exactly one of them sees
        // 100 and records the time.
        if (++answered == 100)
            last_answer_ms = bench::ms_since(Clock::time_point(Clock::duration(start_ticks.load())));
    });
    server.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(stop_mu);
        // Holds the reply back for up to 60 s, or until `stopping` is set. The predicate covers
        // spurious wake-ups and a stop that came before the wait began.
        stop_cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
        res.set_content(body, "application/rss+xml");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    bench::BenchLibrary lib("feeds");
    std::vector<std::string> urls;
    // Put first in the list, so a checker that worked strictly in order would be stuck on it
    // before reaching the others.
    if (with_silent) urls.push_back(fmt::format("http://127.0.0.1:{}/silent", port));
    for (int i = 0; i < 100; ++i) urls.push_back(fmt::format("http://127.0.0.1:{}/f/{}", port, i));
    const auto t0 = Clock::now();
    start_ticks = t0.time_since_epoch().count();
    // Returns when the whole check is over, the silent feed included. The time of the 100th answer
    // is printed beside it, to tell whether that feed delayed the others or only the end of the
    // call.
    const auto answer = bench::call(lib.core, "feed_check", {{"urls", urls}});
    const double total = bench::ms_since(t0);
    std::printf("%-44s %zu results, 100th answer %.2f s, call %.2f s\n",
                with_silent ? "feed_check 100 + 1 silent" : "feed_check 100 x 300 ms", answer.size(),
                last_answer_ms.load() / 1000.0, total / 1000.0);
    {
        // Set under the mutex, so a handler between testing the flag and going to sleep can't miss
        // the notify. This has to precede the stop and the join, which would otherwise wait for
        // the silent handler to run out its 60 s.
        std::lock_guard lock(stop_mu);
        stopping = true;
    }
    stop_cv.notify_all();
    server.stop();
    thread.join();
}

}  // namespace

int main() {
    parse_bench("parse_feed RSS 10 MiB", rss_document);
    parse_bench("parse_feed Atom 10 MiB", atom_document);
    // Both sizes of one format run back to back, so their costs per link print on neighbouring
    // lines.
    for (bool json : {false, true})
        for (int n : {100'000, 150'000}) enclosure_bench(n, json);
    check_bench(false);
    check_bench(true);
    return 0;
}
