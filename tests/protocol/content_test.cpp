#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/runtime.h"
#include "core/core.h"
#include "protocol/content.h"
#include "test_support.h"

namespace orvel::protocol {
namespace {

struct ContentFixture : ::testing::Test {
    test::TestCore tc;
    std::string id = "0123abcd";

    void add_book(const std::string& book_id, const std::filesystem::path& path, const std::string& format,
                  const std::string& kind) {
        tc.core->with_db([&](core::Database& db) {
            auto st = db.prepare("INSERT INTO books (id, path, title, format, kind, added_at) VALUES (?1, ?2, 't', ?3, ?4, 0)");
            st.bind_all(book_id, path.string(), format, kind);
            st.run();
        });
    }
    ContentResponse get(const std::string& path, Headers headers = {}, std::string method = "GET") {
        return handle_content(*tc.core, ContentRequest{std::move(method), path, std::move(headers)});
    }
    static std::string header(const ContentResponse& r, std::string_view name) {
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return "<none>";
    }
};

TEST_F(ContentFixture, RouteGrammarAndForms) {
    struct Case {
        std::string path;
        std::string method;
        int status;
        std::string body;
    } cases[] = {
        {"cover", "GET", 400, "bad route"},
        {"cover/", "GET", 400, "bad route"},
        {"cover/12x4", "GET", 400, "bad route"},
        {"other/xyz", "GET", 400, "bad route"},
        {"other/abc123", "GET", 404, "unknown route"},
        {"Cover/abc123", "GET", 404, "unknown route"},
        {"file/abc123", "GET", 404, "book not found"},
        {"file/0123ABCD", "GET", 404, "book not found"},
        {"file/abc123?v=3", "POST", 404, "book not found"},
        {"//file/abc123", "GET", 404, "book not found"},
        {"file%2Fabc123", "GET", 404, "book not found"},
        {"anything", "OPTIONS", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.method);
        auto r = get(c.path, {}, c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        ASSERT_GE(r.headers.size(), 2u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        EXPECT_EQ(r.headers[1].first, "Access-Control-Expose-Headers");
        if (c.status >= 400) EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
    auto pre = get("x", {}, "OPTIONS");
    EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "Range");
    EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
}

TEST(ParseRange, FirstRangeOfAThousandBytes) {
    using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        std::string value;
        R want;
    } cases[] = {
        {"bytes=0-99", std::pair<std::uint64_t, std::uint64_t>{0, 99}},
        {"bytes=900-", std::pair<std::uint64_t, std::uint64_t>{900, 999}},
        {"bytes=-100", std::pair<std::uint64_t, std::uint64_t>{900, 999}},
        {"bytes=-5000", std::pair<std::uint64_t, std::uint64_t>{0, 999}},
        {"bytes=500-5000", std::pair<std::uint64_t, std::uint64_t>{500, 999}},
        {"bytes=0-99,200-299", std::pair<std::uint64_t, std::uint64_t>{0, 99}},
        {"  bytes= 0-99 ,x", std::pair<std::uint64_t, std::uint64_t>{0, 99}},
        {"bytes=+5-+9", std::pair<std::uint64_t, std::uint64_t>{5, 9}},
        {"bytes=1000-", std::nullopt},
        {"bytes=1000-1200", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=50-10", std::nullopt},
        {"Bytes=0-99", std::nullopt},
        {"bytes=0 -99", std::nullopt},
        {"bytes=0- 99", std::nullopt},
        {"bytes=0-99\x7f", std::nullopt},
        {"bytes=99", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_range(c.value, 1000), c.want);
    }
    EXPECT_EQ(parse_range("bytes=0-9", 0), std::nullopt);
}

TEST_F(ContentFixture, FileRoute) {
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    auto pdf = tc.dir / "book.pdf";
    test::write_file(pdf, bytes);
    add_book(id, pdf, "pdf", "pdf");

    auto whole = get("file/" + id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(header(whole, "Content-Type"), "application/pdf");
    EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(whole, "Content-Length"), "1000");
    EXPECT_EQ(header(whole, "Cache-Control"), "<none>");
    ASSERT_TRUE(whole.file);
    EXPECT_EQ(whole.file->offset, 0u);
    EXPECT_EQ(whole.file->length, 1000u);

    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::uint64_t offset, length;
    } cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=1000-", 200, "<none>", 0, 1000},
        {"bytes=50-10", 200, "<none>", 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = get("file/" + id, {{"range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "Content-Range"), c.content_range);
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.length));
        ASSERT_TRUE(r.file);
        EXPECT_EQ(r.file->offset, c.offset);
        EXPECT_EQ(r.file->length, c.length);
    }

    auto head = get("file/" + id, {{"Range", "bytes=0-9"}}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Length"), "1000");
    EXPECT_FALSE(head.file);
    EXPECT_TRUE(head.body.empty());

    std::filesystem::remove(pdf);
    auto gone = get("file/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_NE(gone.body.find("os error 2"), std::string::npos) << gone.body;
}

TEST_F(ContentFixture, FileRouteLimitsOnALargeFile) {
    auto big = tc.dir / "big.epub";
    {
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(::ftruncate(fileno(f), 104857600), 0);  // sparse: no real disk use
        std::fclose(f);
    }
    add_book(id, big, "epub", "text");
    auto plain = get("file/" + id);
    EXPECT_EQ(plain.status, 413);
    EXPECT_EQ(plain.body, "file too large: use Range requests");
    auto head = get("file/" + id, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(head, "Content-Length"), "104857600");
    auto slice = get("file/" + id, {{"Range", "bytes=0-"}});
    EXPECT_EQ(slice.status, 206);
    EXPECT_EQ(header(slice, "Content-Range"), "bytes 0-8388607/104857600");
    EXPECT_EQ(header(slice, "Content-Length"), "8388608");
}

TEST_F(ContentFixture, ZeroByteFileIsWholeWhateverTheRange) {
    auto empty = tc.dir / "empty.pdf";
    test::write_file(empty, "");
    add_book(id, empty, "pdf", "pdf");
    auto r = get("file/" + id, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Length"), "0");
}

// The desktop shell answers scheme requests on the blocking pool: a burst is queued, not
// given a thread each, and every request gets its answer.
TEST_F(ContentFixture, BurstIsAnsweredByABoundedPool) {
    constexpr int n = 5000;
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    std::set<std::thread::id> threads;
    for (int i = 0; i < n; ++i) {
        app::spawn_blocking([&, i] {
            auto r = handle_content(*tc.core, ContentRequest{"GET", "file/" + std::to_string(i), {}});
            std::lock_guard lock(mu);
            if (r.status == 404) ++answered;
            threads.insert(std::this_thread::get_id());
            cv.notify_all();
        });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == n; }));
    EXPECT_LE(threads.size(), 32u);
}

}  // namespace
}  // namespace orvel::protocol
