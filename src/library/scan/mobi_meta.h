#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::library::scan {

// Title and author of a MOBI book (mobi, azw, azw3, prc) as the catalogue shows them: the
// updated-title record (EXTH 503), else the MOBI header's full name, else the database name;
// the first author record (EXTH 100). Texts are decoded by the header's encoding (UTF-8 or
// Windows-1252) and have their white space collapsed; blank ones are absent.
struct MobiMeta {
    std::optional<std::string> title;
    std::optional<std::string> author;
};

// Reads only the database header, the first two record offsets and record 0 (the PalmDOC and
// MOBI headers with the EXTH block), each with a bounded read; never the whole file. Nothing
// for a file that is not a Mobipocket or PalmDOC database or whose headers are broken.
std::optional<MobiMeta> read_mobi_meta(const std::filesystem::path& path);

// The same from record 0's bytes, already read (at most the bound), and the database name.
std::optional<MobiMeta> parse_mobi_record0(std::string_view record0, std::string_view database_name);

}  // namespace orvel::library::scan
