#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "formats/convert/epub_content.h"

namespace orvel::formats {

// Old Mobipocket links name their target by its byte offset in the book's text
// (`<a filepos=N>`). Before the text is decoded and cut into chapters, an anchor
// `<a id="fpN"></a>` is put at each offset a link names; once the chapters are known, each
// link points at the chapter holding its anchor.
inline constexpr std::size_t MAX_FILEPOS_TARGETS = 100000;

// The text bytes with the anchors inserted (unchanged when no link names an offset inside them).
std::string insert_filepos_anchors(std::string_view bytes);
// Turns every filepos attribute of an a tag into an href to its anchor's chapter; a link
// whose anchor is in no chapter loses the attribute.
void link_filepos_targets(std::vector<EpubChapter>& chapters);

}  // namespace orvel::formats
