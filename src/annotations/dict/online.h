#pragma once
// Online definitions and translation of a selection.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::net {
class HttpClient;
}

namespace orvel::annotations::dict {

// Settings keys of the two services' base addresses, and their defaults.
inline constexpr std::string_view k_definition_base_key = "annot.definitionBase";
inline constexpr std::string_view k_translate_base_key = "annot.translateBase";
inline constexpr std::string_view k_default_definition_base = "https://en.wiktionary.org";
inline constexpr std::string_view k_default_translate_base = "https://api.mymemory.translated.net";

// "ko", "ja", "zh-CN", "ru" or "en" by the counts of each script's letters.
std::string guess_text_language(std::string_view text);
// The language to ask for: text already in the requested language goes to English (English
// text to Korean).
std::string translation_target(std::string_view source, std::string_view requested);
// Chunks of at most 450 characters, cut after spaces, line feeds and full stops where they fit.
std::vector<std::string> split_translate_chunks(std::string_view text);
// The five HTML references the service writes and numeric ones.
std::string decode_service_entities(std::string_view text);

// The definition answer's body, or nothing for an unknown word. Failures are the short texts
// the interface tells apart ("network", "http 503").
std::optional<std::string> define_online(const net::HttpClient& client, std::string_view base, std::string_view word);
// TranslateResult {text, from, to}.
nlohmann::ordered_json translate_text(const net::HttpClient& client, std::string_view base, std::string_view text,
                                      std::string_view to);

}  // namespace orvel::annotations::dict
