#include "connect/sync/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include "support/test_support.h"
#include "util/blake3.h"

namespace orvel::connect::sync {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// The expected text from the hash input written out by hand.
std::string expected_fp(std::uint64_t size, std::string_view hashed) {
    return std::to_string(size) + "-" + util::blake3_hex(hashed).substr(0, 24);
}

std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string fp_of(const fs::path& p) {
    auto r = content_fingerprint(p);
    EXPECT_TRUE(r.has_value()) << p << ": " << r.error();
    return r.value_or("");
}

class SyncFingerprint : public ::testing::Test {
protected:
    test::TempDir dir;
};

// Which byte ranges of a file are hashed, at the window edges.
TEST_F(SyncFingerprint, FilesHashTheirHeadAndTailWindows) {
    struct Range {
        std::size_t from, to;
    };
    struct Case {
        std::size_t size;
        std::vector<Range> hashed;
    };
    const Case cases[] = {
        {0, {}},
        {1, {{0, 1}}},
        {65'536, {{0, 65'536}}},
        {65'537, {{0, 65'537}}},
        {131'072, {{0, 131'072}}},
        {131'073, {{0, 65'536}, {65'537, 131'073}}},
        {1'000'000, {{0, 65'536}, {1'000'000 - 65'536, 1'000'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = random_bytes(c.size, static_cast<unsigned>(c.size));
        const auto path = dir / ("f" + std::to_string(c.size) + ".epub");
        test::write_file(path, bytes);
        std::string hashed;
        for (const auto& r : c.hashed) hashed += bytes.substr(r.from, r.to - r.from);
        EXPECT_EQ(fp_of(path), expected_fp(c.size, hashed));
    }
    // The empty file and an empty folder, or one holding only a subfolder, are all the same.
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "only-sub" / "sub");
    test::write_file(dir / "only-sub" / "sub" / "p.jpg", "xyz");
    const std::string empty = "0-" + util::blake3_hex("").substr(0, 24);
    EXPECT_EQ(fp_of(dir / "f0.epub"), empty);
    EXPECT_EQ(fp_of(dir / "empty"), empty);
    EXPECT_EQ(fp_of(dir / "only-sub"), empty);
}

TEST_F(SyncFingerprint, OnlyTheWindowsAndTheSizeCount) {
    const std::string base = random_bytes(300'000, 7);
    std::string middle = base, tail = base, longer = base + "x";
    middle[150'000] ^= 1;
    tail[299'999] ^= 1;
    test::write_file(dir / "a.epub", base);
    test::write_file(dir / "middle.epub", middle);
    test::write_file(dir / "tail.epub", tail);
    test::write_file(dir / "longer.epub", longer);
    const std::string a = fp_of(dir / "a.epub");
    EXPECT_EQ(fp_of(dir / "middle.epub"), a);
    EXPECT_NE(fp_of(dir / "tail.epub"), a);
    EXPECT_NE(fp_of(dir / "longer.epub"), a);

    // Neither the name, the folder nor the time is part of it; a link is followed.
    fs::create_directories(dir / "moved");
    fs::rename(dir / "a.epub", dir / "moved" / "Renamed.EPUB");
    EXPECT_EQ(fp_of(dir / "moved" / "Renamed.EPUB"), a);
    fs::last_write_time(dir / "moved" / "Renamed.EPUB", fs::file_time_type::clock::now() - std::chrono::hours(48));
    EXPECT_EQ(fp_of(dir / "moved" / "Renamed.EPUB"), a);
    fs::create_symlink(dir / "moved" / "Renamed.EPUB", dir / "link.epub");
    EXPECT_EQ(fp_of(dir / "link.epub"), a);
}

TEST_F(SyncFingerprint, FoldersHashTheirSortedPlainFiles) {
    const fs::path book = dir / "Comic";
    test::write_file(book / "a.jpg", "aaaa");
    test::write_file(book / "B.jpg", "bb");
    test::write_file(book / "sub" / "c.jpg", "cccccc");      // subfolders count for nothing
    test::write_file(dir / "outside.jpg", "ooooooooo");
    fs::create_symlink(dir / "outside.jpg", book / "link.jpg");  // nor do links
    fs::create_directory_symlink(book / "sub", book / "sublink");
    // Upper case sorts first by bytes, so B.jpg comes before a.jpg.
    const std::string expect = expected_fp(6, "B.jpg" + le64(2) + "a.jpg" + le64(4));
    EXPECT_EQ(fp_of(book), expect);

    // Same lengths, new bytes: unchanged. A renamed picture: changed.
    test::write_file(book / "a.jpg", "zzzz");
    EXPECT_EQ(fp_of(book), expect);
    fs::rename(book / "a.jpg", book / "c.jpg");
    EXPECT_EQ(fp_of(book), expected_fp(6, "B.jpg" + le64(2) + "c.jpg" + le64(4)));
    // The folder's own name and place do not count.
    fs::rename(book, dir / "Elsewhere");
    EXPECT_EQ(fp_of(dir / "Elsewhere"), expected_fp(6, "B.jpg" + le64(2) + "c.jpg" + le64(4)));
}

TEST_F(SyncFingerprint, WhatIsNotAFileOrAFolderFailsAtOnce) {
    ASSERT_EQ(::mkfifo((dir / "pipe.epub").c_str(), 0600), 0);
    const fs::path cases[] = {dir / "vanished.epub", dir / "pipe.epub", "/dev/null"};
    for (const auto& p : cases) {
        SCOPED_TRACE(p.string());
        std::promise<std::expected<std::string, std::string>> done;
        auto result = done.get_future();
        std::thread worker([&] { done.set_value(content_fingerprint(p)); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the fingerprint waits";
            // Give the waiting open its writer so that the thread can end.
            const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
            worker.join();
            if (fd >= 0) ::close(fd);
            continue;
        }
        worker.join();
        auto r = result.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(p.string()), std::string::npos) << r.error();
    }
}

// The cache spares books whose catalogue size and mtime did not change; a book that cannot
// be read leaves the pass with no fingerprint and nothing to store.
TEST_F(SyncFingerprint, ThePassUsesTheCacheWhileSizeAndTimeHold) {
    test::write_file(dir / "one.epub", random_bytes(5000, 1));
    test::write_file(dir / "two.epub", random_bytes(7000, 2));
    const std::string one = fp_of(dir / "one.epub"), two = fp_of(dir / "two.epub");
    std::vector<FingerprintInput> books = {
        {"b1", dir / "one.epub", 5000, 100},
        {"b2", dir / "two.epub", 7000, 200},
        {"b3", dir / "gone.epub", 10, 300},
    };
    auto first = fingerprint_books(books, {});
    EXPECT_EQ(first.fps, (std::vector<std::string>{one, two, ""}));
    ASSERT_EQ(first.fresh.size(), 2u);
    EXPECT_EQ(first.fresh[0].book_id, "b1");
    EXPECT_EQ(first.fresh[1].mtime, 200);

    FingerprintCache cache;
    for (const auto& f : first.fresh) cache[f.book_id] = {f.size, f.mtime, f.fp};
    // A cached entry is trusted without reading: the file may even be gone.
    fs::remove(dir / "one.epub");
    auto second = fingerprint_books(books, cache);
    EXPECT_EQ(second.fps, first.fps);
    EXPECT_TRUE(second.fresh.empty());

    // Only the mtime changed: read once more, same fingerprint, a new entry to store.
    books[1].mtime = 201;
    auto third = fingerprint_books(books, cache);
    EXPECT_EQ(third.fps[1], two);
    ASSERT_EQ(third.fresh.size(), 1u);
    EXPECT_EQ(third.fresh[0].book_id, "b2");
    EXPECT_EQ(third.fresh[0].mtime, 201);
}

}  // namespace
}  // namespace orvel::connect::sync
