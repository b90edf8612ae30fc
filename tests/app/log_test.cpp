/*
 * Tests the text form of log entries and the handling of log files on disk. The file tests build a
 * Logger on a temporary folder and call open_log_file before writing; generation 0 is the file
 * being written, and higher numbers are older.
 */
#include <gtest/gtest.h>

#include "app/log.h"
#include "support/test_support.h"

using namespace orvel;
using orvel::test::TempDir;

TEST(LogFormat, LevelsArePaddedAndContinuationLinesIndented) {
    // 2024-03-05 07:04:09.013 UTC
    const std::int64_t t = 1709622249013;
    EXPECT_EQ(app::format_log_entry(t, "INFO", "hello"), "2024-03-05 07:04:09.013Z INFO  hello\n");
    EXPECT_EQ(app::format_log_entry(t, "WARN", "one\ntwo"), "2024-03-05 07:04:09.013Z WARN  one\n    two\n");
    EXPECT_EQ(app::format_log_entry(t, "PANIC", "x\r"), "2024-03-05 07:04:09.013Z PANIC x\r\n");
    // A time before the epoch is clamped to its start rather than shown as a 1969 date.
    EXPECT_EQ(app::format_log_entry(-5, "ERROR", "e"), "1970-01-01 00:00:00.000Z ERROR e\n");
}

TEST(LogFile, RotatesOnlyPastTheLimitAndKeepsTwoGenerations) {
    TempDir dir;
    auto path = [&](int n) { return app::log_file_path(dir.path(), n); };
    EXPECT_EQ(path(0).filename(), "orvel.log");
    EXPECT_EQ(path(2).filename(), "orvel.2.log");

    // Exactly at the limit: no rotation.
    test::write_file(path(0), std::string(app::k_log_rotate_bytes, 'a'));
    {
        app::Logger l(dir.path());
        l.open_log_file();
        l.write_entry("x\n");
        EXPECT_FALSE(std::filesystem::exists(path(1)));
        // The size before the write decides about rotation, so this two-byte entry still went into
        // the full file and took it to the limit plus 2.
        EXPECT_EQ(l.size(), app::k_log_rotate_bytes + 2);
        // One byte past it: the next entry goes first into a fresh file.
        l.write_entry("y\n");
        EXPECT_EQ(test::read_file(path(0)), "y\n");
        EXPECT_EQ(std::filesystem::file_size(path(1)), app::k_log_rotate_bytes + 2);
        EXPECT_FALSE(std::filesystem::exists(path(2)));
    }
    // With all three present the oldest generation is lost.
    test::write_file(path(1), "gen1");
    test::write_file(path(2), "gen2");
    test::write_file(path(0), "gen0");
    app::Logger l(dir.path());
    l.open_log_file();
    // Each generation moves up by one: gen1 replaces gen2, gen0 becomes generation 1, and an empty
    // generation 0 is opened.
    l.rotate_log();
    EXPECT_EQ(test::read_file(path(2)), "gen1");
    EXPECT_EQ(test::read_file(path(1)), "gen0");
    EXPECT_EQ(test::read_file(path(0)), "");
}

TEST(LogFile, UnopenableFileDropsEntriesSilently) {
    TempDir dir;
    app::Logger l(dir / "missing" / "logs");
    l.open_log_file();
    EXPECT_FALSE(l.has_file());
    l.write_entry("lost\n");
    EXPECT_EQ(l.size(), 0u);
}
