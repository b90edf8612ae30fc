// Content scheme serving: resources of an EPUB with 300 images under 8 concurrent clients, a
// burst of 5000 requests queued on the blocking pool as the desktop shell queues them, and
// byte-range throughput of the file route on a 500 MB book file. Prints one result per line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "app/runtime.h"
#include "bench_support.h"
#include "core/core.h"
#include "core/schema.h"
#include "protocol/content.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds its own inputs, a synthetic EPUB and later a large PDF, registers them by inserting rows
// into books, then times protocol::handle_content from plain threads or pool tasks. The stages
// share one core and run in sequence: image requests, the burst, then range reads. Workers record
// a wrong status in the atomic bad, and main checks it after their work has finished. A file
// answer carries a path, offset and length rather than bytes, so read_body does the reading and
// its time counts in the throughput. Generators have fixed seeds, so runs serve the same bytes.
constexpr int k_images = 300;
constexpr int k_clients = 8;
constexpr int k_requests_per_client = 2000;
constexpr int k_burst = 5000;
// Decimal megabytes, to match the division by 1e6 in sweep: 500,000,000 bytes, not 500 MiB.
constexpr std::uint64_t k_big_file = 500ull * 1000 * 1000;

void add_entry(zip_t* za, const std::string& name, std::string data, bool store) {
    // libzip reads a source buffer at zip_close, after data is gone, so the entry needs its own
    // heap copy. The last argument of zip_source_buffer, 1, makes libzip release that copy with
    // free, so it has to come from malloc.
    void* copy = std::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) fail("zip_file_add " + name);
    // Used for the mimetype entry and the pictures, whose random bytes would cost deflate time
    // without getting smaller.
    if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
}

// An EPUB with one chapter per ten images and 300 pictures of 20 to 200 KB (random bytes
// behind a PNG signature: the route serves them without decoding).
void write_epub(const fs::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) fail("zip_open");
    std::mt19937_64 rng(7);
    // The EPUB container format wants mimetype as the first entry, uncompressed, so this call
    // stays ahead of the others.
    add_entry(za, "mimetype", "application/epub+zip", true);
    add_entry(za, "META-INF/container.xml",
              "<?xml version=\"1.0\"?><container version=\"1.0\" "
              "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
              "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>",
              false);
    std::string manifest, spine;
    // Chapter c shows images 10c to 10c + 9, so chapter 2 has i20 to i29. The division means
    // k_images has to stay a multiple of ten, or the last pictures would be in the manifest but in
    // no chapter.
    for (int c = 0; c < k_images / 10; ++c) {
        std::string body;
        for (int i = c * 10; i < c * 10 + 10; ++i) body += fmt::format("<p><img src=\"img/i{}.png\"/></p>", i);
        add_entry(za, fmt::format("OEBPS/c{}.xhtml", c),
                  "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head>"
                  "<body>" + body + "</body></html>",
                  false);
        manifest += fmt::format("<item id=\"c{0}\" href=\"c{0}.xhtml\" media-type=\"application/xhtml+xml\"/>", c);
        spine += fmt::format("<itemref idref=\"c{}\"/>", c);
    }
    for (int i = 0; i < k_images; ++i) {
        // One draw picks a size from 20,000 to 199,999 bytes, so there is room for the 8-byte
        // signature written over the start.
        std::string bytes(20'000 + (rng() % 180'000), '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        std::memcpy(bytes.data(), "\x89PNG\r\n\x1A\n", 8);
        add_entry(za, fmt::format("OEBPS/img/i{}.png", i), std::move(bytes), true);
        manifest += fmt::format("<item id=\"i{0}\" href=\"img/i{0}.png\" media-type=\"image/png\"/>", i);
    }
    // Comes after both loops because they collect the manifest and spine text it contains. Its
    // name has to match the full-path given in container.xml.
    add_entry(za, "OEBPS/content.opf",
              "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Bench</dc:title></metadata><manifest>" +
                  manifest + "</manifest><spine>" + spine + "</spine></package>",
              false);
    // The archive is written here, not in add_entry, so a full disk or an unreadable source shows
    // up as a failure of this call.
    if (zip_close(za) != 0) fail("zip_close");
}

// Puts the row in directly, without an import step. The id has to be the one used in the request
// paths, since that is how a request names its book.
void add_book(core::Core& core, const std::string& id, const fs::path& path, const char* format, const char* kind) {
    core.with_db([&](core::Database& db) {
        auto st = db.prepare("INSERT INTO books (id, path, title, format, kind, added_at) VALUES (?1, ?2, 't', ?3, ?4, 0)");
        st.bind_all(id, path.string(), std::string(format), std::string(kind));
        st.run();
    });
}

// What a bridge does with a file answer: read the slice it names.
std::uint64_t read_body(const protocol::ContentResponse& r, std::vector<char>& buf) {
    // An answer without a file already holds its bytes in memory, so there is nothing to read and
    // its size is the result.
    if (!r.file) return r.body.size();
    int fd = ::open(r.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open slice");
    // The caller passes the same buffer for slice after slice. Once it has grown to a full slice,
    // later calls reuse its memory and add no allocation to the timing.
    buf.resize(r.file->length);
    std::uint64_t done = 0;
    while (done < r.file->length) {
        // pread may return fewer bytes than asked, so the loop moves both the target and the file
        // offset on by done. A return of 0 means the file ended before the promised length and
        // counts as a failure too.
        ssize_t n = ::pread(fd, buf.data() + done, r.file->length - done, static_cast<off_t>(r.file->offset + done));
        if (n <= 0) fail("pread");
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return done;
}

}  // namespace

int main() {
    bench::BenchLibrary lib("content");
    const fs::path& dir = lib.dir;
    core::Core& core = lib.core;

    const std::string epub_id = "00000000000000e1", file_id = "00000000000000f1";
    write_epub(dir / "book.epub");
    add_book(core, epub_id, dir / "book.epub", "epub", "text");

    // The first request loads the book into the cache; the measured ones are served from it.
    if (protocol::handle_content(core, {"GET", "res/" + epub_id + "/OEBPS/img/i0.png", {}}).status != 200)
        fail("res warm-up failed");
    // Shared by the three stages and not reset between them; atomic because client threads and
    // pool tasks set it concurrently.
    std::atomic<bool> bad{false};
    auto res_run = [&](int clients) {
        // One list per client, sized before the threads start, so clients append without a lock
        // and their references stay valid. The lists are merged after the joins.
        std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
        const auto start = Clock::now();
        std::vector<std::thread> ts;
        for (int c = 0; c < clients; ++c)
            ts.emplace_back([&, c] {
                // Seeding with the client number gives clients different picture sequences that
                // repeat from run to run.
                std::mt19937 rng(static_cast<unsigned>(c));
                auto& mine = lat[static_cast<std::size_t>(c)];
                mine.reserve(k_requests_per_client);
                for (int i = 0; i < k_requests_per_client; ++i) {
                    const std::string path = fmt::format("res/{}/OEBPS/img/i{}.png", epub_id, rng() % k_images);
                    // The path is built before the clock is read, so formatting stays out of the
                    // latency. It still counts in requests per second, which covers the whole run
                    // including thread start.
                    const auto a = Clock::now();
                    auto r = protocol::handle_content(core, {"GET", path, {}});
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
                    if (r.status != 200) bad = true;
                }
            });
        for (auto& t : ts) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (bad) fail("a res request failed");
        std::vector<double> all;
        for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
        std::printf("res_image_%d_clients_median_ms %.3f\n", clients, percentile(all, 0.5));
        std::printf("res_image_%d_clients_p99_ms %.3f\n", clients, percentile(all, 0.99));
        std::printf("res_image_%d_clients_requests_per_s %.0f\n", clients, static_cast<double>(all.size()) / secs);
    };
    res_run(1);
    res_run(k_clients);

    // The desktop shell hands each scheme request to the blocking pool: a burst of requests for
    // books the catalogue does not hold, from queueing the first to the last answer.
    {
        // Guards answered and threads, which pool tasks update from several threads.
        std::mutex mu;
        std::condition_variable cv;
        int answered = 0;
        std::set<std::thread::id> threads;
        const auto a = Clock::now();
        // i is captured by value because the loop moves on while tasks still wait in the queue;
        // the rest is captured by reference and stays alive until the wait below ends.
        for (int i = 0; i < k_burst; ++i)
            app::spawn_blocking([&, i] {
                auto r = protocol::handle_content(core, {"GET", fmt::format("file/{:016x}", i), {}});
                std::lock_guard lock(mu);
                if (r.status != 404) bad = true;
                ++answered;
                threads.insert(std::this_thread::get_id());
                // Notifying while mu is held keeps the waiting main thread from returning, and
                // destroying cv, in the middle of this call.
                cv.notify_all();
            });
        std::unique_lock lock(mu);
        // The predicate also covers a burst that finished before main got here, when no further
        // notification would come.
        cv.wait(lock, [&] { return answered == k_burst; });
        const double ms = ms_since(a);
        if (bad) fail("a burst request was not answered 404");
        std::printf("burst_%d_requests_ms %.1f\n", k_burst, ms);
        std::printf("burst_%d_requests_pool_threads %zu\n", k_burst, threads.size());
    }

    // A 500 MB book file, written for real so that the reads touch its pages.
    const fs::path big = dir / "big.pdf";
    {
        std::FILE* f = std::fopen(big.c_str(), "wb");
        if (!f) fail("create big file");
        std::vector<char> chunk(8 << 20);
        std::mt19937_64 rng(11);
        for (auto& b : chunk) b = static_cast<char>(rng());
        for (std::uint64_t written = 0; written < k_big_file;) {
            // The same 8 MiB of random bytes is written repeatedly. 59 full chunks make
            // 494,927,872 bytes, so the last write is cut to the remaining 5,072,128.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), k_big_file - written));
            if (std::fwrite(chunk.data(), 1, n, f) != n) fail("write big file");
            written += n;
        }
        std::fclose(f);
    }
    // Added after the burst, which at i = 241 asks for this same id, 00000000000000f1, and expects
    // a 404.
    add_book(core, file_id, big, "pdf", "pdf");

    // Returns MB per second for one pass over the file. Client c starts at slice c and steps by
    // the number of clients, so with 8 clients client 3 reads slices 3, 11, 19 and so on; together
    // they cover the file once without overlap.
    auto sweep = [&](int clients, bool through_route) {
        std::atomic<std::uint64_t> bytes{0};
        const auto a = Clock::now();
        std::vector<std::thread> ts;
        for (int c = 0; c < clients; ++c)
            ts.emplace_back([&, c] {
                std::vector<char> buf;
                // Each client reads its share of the file in the largest slices the route gives.
                for (std::uint64_t start = static_cast<std::uint64_t>(c) * protocol::k_range_limit; start < k_big_file;
                     start += static_cast<std::uint64_t>(clients) * protocol::k_range_limit) {
                    protocol::ContentResponse r;
                    if (through_route) {
                        // The range has no end, which leaves the length to the route. The stride
                        // above assumes it answers with k_range_limit bytes, or with what is left
                        // at the end of the file.
                        r = protocol::handle_content(
                            core, {"GET", "file/" + file_id, {{"Range", fmt::format("bytes={}-", start)}}});
                        if (r.status != 206) bad = true;
                    } else {
                        // The same reads without the route: what the machine gives.
                        r.file = protocol::FileBody{big.string(), start,
                                                    std::min<std::uint64_t>(protocol::k_range_limit, k_big_file - start)};
                    }
                    bytes += read_body(r, buf);
                }
            });
        for (auto& t : ts) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - a).count();
        return static_cast<double>(bytes.load()) / 1e6 / secs;
    };
    sweep(1, true);  // brings the file into the page cache
    // Route and plain reads take turns, so both see the same load; medians of three.
    for (int clients : {1, k_clients}) {
        std::vector<double> route, plain;
        for (int i = 0; i < 3; ++i) {
            route.push_back(sweep(clients, true));
            plain.push_back(sweep(clients, false));
        }
        std::printf("file_range_8mib_%d_client%s_mb_per_s %.0f (plain preads of the same slices: %.0f)\n", clients,
                    clients == 1 ? "" : "s", percentile(route, 0.5), percentile(plain, 0.5));
    }
    // sweep records a wrong status without stopping, so one check covers the warm-up pass and the
    // timed ones.
    if (bad) fail("a range request failed");
    return 0;
}
