#pragma once
#include <filesystem>

namespace orvel::test {

// Runs Debian's epubcheck (a jar, run through java) on an EPUB: any error it reports fails the
// test, which is skipped where epubcheck is not installed.
void expect_epubcheck(const std::filesystem::path& epub);

}  // namespace orvel::test
