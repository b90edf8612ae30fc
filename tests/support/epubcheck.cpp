/*
 * Checks an EPUB by running epubcheck through the shell and reading back its output, which is kept
 * in a report beside the book. The strict check looks at the exit status alone, while the tolerant
 * one judges the error lines by their codes.
 */
#include "epubcheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "test_support.h"

namespace orvel::test {

namespace {

// Runs epubcheck quietly; nothing when it is not installed.
std::optional<std::pair<int, std::string>> run_epubcheck(const std::filesystem::path& epub) {
    const std::filesystem::path jar = "/usr/share/java/epubcheck.jar";
    if (!std::filesystem::exists(jar) || std::system("command -v java >/dev/null 2>&1") != 0) return std::nullopt;
    const std::filesystem::path report = epub.string() + ".check.txt";
    const std::string cmd = "java -jar " + jar.string() + " -q '" + epub.string() + "' >'" + report.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    return std::make_pair(rc, read_file(report));
}

}  // namespace

void expect_epubcheck(const std::filesystem::path& epub) {
    auto r = run_epubcheck(epub);
    if (!r) GTEST_SKIP() << "epubcheck is not installed";
    EXPECT_EQ(r->first, 0) << epub << "\n" << r->second;
}

void expect_epubcheck_allowing(const std::filesystem::path& epub, std::initializer_list<std::string_view> codes) {
    auto r = run_epubcheck(epub);
    if (!r) GTEST_SKIP() << "epubcheck is not installed";
    std::istringstream lines(r->second);
    bool reported = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("ERROR(") && !line.starts_with("FATAL(")) continue;
        reported = true;
        // Both prefixes are six characters long, so "ERROR(RSC-007): ..." yields "RSC-007".
        const std::string_view code = std::string_view(line).substr(6, line.find(')') - 6);
        bool allowed = false;
        for (std::string_view c : codes) allowed = allowed || c == code;
        EXPECT_TRUE(allowed) << epub << ": " << line;
    }
    // Allowed errors also make the exit status non-zero, so it counts only when no error line was
    // found. This still catches a run that failed otherwise, such as java not starting.
    if (!reported) EXPECT_EQ(r->first, 0) << epub << "\n" << r->second;
}

}  // namespace orvel::test
