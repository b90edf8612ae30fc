/*
 * Makes path text by passing the path's native string through util::to_valid_utf8.
 */
#include "library/scan/text.h"

#include "util/unicode.h"

namespace orvel::library::scan {

std::string path_text(const std::filesystem::path& p) { return util::to_valid_utf8(p.native()); }

}  // namespace orvel::library::scan
