#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

namespace orvel::library {

// A file's fingerprint: BLAKE3 of its length and its first and last 64 KiB, as 32 hexadecimal
// digits; nothing when the file cannot be read.
std::optional<std::string> partial_file_hash(const std::filesystem::path& path);

// A title or author reduced to its letters and digits, lower-cased.
std::string normalize_title_key(std::string_view text);

// Groups of visible books that are copies of one file ("content") or share their title and
// author ("title"); fingerprints are cached in the catalogue.
nlohmann::ordered_json find_duplicates(core::Core& core);

}  // namespace orvel::library
