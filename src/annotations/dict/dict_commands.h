#pragma once
// Importing, listing, switching and removing offline dictionaries.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "annotations/dict/stardict.h"

namespace orvel::core {
class Core;
}

namespace orvel::annotations::dict {

// The folder that holds one sub-folder per imported dictionary.
std::filesystem::path dicts_folder(const core::Core& core);

struct ImportLimits {
    std::uint64_t dict_bytes = k_max_dict_bytes;  // the definitions, decompressed
    // Bytes free for the new folder; nothing: as the file system reports them.
    std::optional<std::uint64_t> free_bytes;
};

// Imports the dictionary of an information file into a new folder under dicts and lists it;
// its DictInfo record. Throws the failure's text, leaving no folder behind.
nlohmann::ordered_json import_dictionary(core::Core& core, const std::filesystem::path& ifo_path,
                                         const ImportLimits& limits = {});

}  // namespace orvel::annotations::dict
