#pragma once
// The list of characters met so far: asked under a schema, normalised, cached per reading
// position ("chars").
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::ai {

struct AiRun;

nlohmann::json characters_schema();

// The reply in the stored shape {"characters":[{aliases, description, name, relations}]}.
// Nothing when the reply holds no list where one belongs, or when every element of a non-empty
// list had to be dropped; an empty list is an answer.
std::optional<nlohmann::json> list_characters(const nlohmann::json& reply);

// "chapter:tenth" of the reading position.
std::string characters_key(std::size_t chapter, double ratio);
// Fingerprint of the text read: the chapter count, then the byte length read in the chapter.
std::string characters_hash(std::size_t chapter_count, std::size_t bytes_read);

// The "characters" task of a run.
std::expected<void, std::string> run_characters(AiRun& run);

}  // namespace orvel::ai
