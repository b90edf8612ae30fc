#pragma once
// MOBI, AZW, AZW3 (KF8) and PRC books converted into a conversion record: title, author and
// cover from the EXTH records, the text from the raw records, the images by their index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/convert/epub_content.h"

namespace orvel::formats {

class MobiContainer;

// The image records of one book, named and added to `images` on first reference.
class MobiImages {
public:
    // One slot per record from the first image record to the last; a slot holds the record
    // when its bytes are an image.
    MobiImages(const MobiContainer& book, std::vector<EpubImage>& images);
    // Image index i (1-based) names slot i - 1. The name is "m" + the index (four digits at
    // least) + the image's extension; nothing for an index without an image.
    std::optional<std::string> resolve(std::uint64_t index);

private:
    std::vector<std::string_view> slots_;
    std::vector<EpubImage>& images_;
    std::unordered_map<std::uint64_t, std::string> names_;
};

}  // namespace orvel::formats
