#pragma once
// How a package is to be laid out: the rules that parse_epub applies while it reads.
#include <string>
#include <string_view>
#include <vector>

#include "formats/epub/package.h"

namespace orvel::formats {

// Language and rendition declarations of the package document.
void read_layout_declarations(const std::vector<util::MarkupToken>& tokens, const ElementTexts& texts,
                              EpubPackage& package);

// Whether a spine start tag sets right-to-left page progression.
bool spine_is_rtl(const util::MarkupToken& spine);

// The spread of one spine item from its lower-cased properties.
std::string page_spread_for(std::string_view properties);

// Display options, image-only sampling and vertical writing, once the spine is known.
void detect_layout(const util::ZipArchive& archive, const Manifest& manifest, EpubPackage& package);

}  // namespace orvel::formats
