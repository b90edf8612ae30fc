#include "epubcheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace orvel::test {

void expect_epubcheck(const std::filesystem::path& epub) {
    const std::filesystem::path jar = "/usr/share/java/epubcheck.jar";
    if (!std::filesystem::exists(jar) || std::system("command -v java >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "epubcheck is not installed";
    const std::filesystem::path report = epub.string() + ".check.txt";
    const std::string cmd = "java -jar " + jar.string() + " -q '" + epub.string() + "' >'" + report.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << epub << "\n" << read_file(report);
}

}  // namespace orvel::test
