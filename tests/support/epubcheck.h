#pragma once
#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace orvel::test {

// Runs Debian's epubcheck (a jar, run through java) on an EPUB: any error it reports fails the
// test, which is skipped where epubcheck is not installed.
void expect_epubcheck(const std::filesystem::path& epub);

// The same, passing over the messages with the given codes ("RSC-007": a referenced resource
// is missing) and failing on any other error.
void expect_epubcheck_allowing(const std::filesystem::path& epub, std::initializer_list<std::string_view> codes);

}  // namespace orvel::test
