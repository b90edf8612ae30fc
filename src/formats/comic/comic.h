#pragma once
// The loaded form of a comic archive or image folder.
#include <string>
#include <vector>

namespace orvel::formats::comic {

struct Comic {
    // Page names in reading order: the entry name inside the archive, or the file name in an
    // image folder. Page n is the n-th name.
    std::vector<std::string> pages;
};

}  // namespace orvel::formats::comic
