#pragma once
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::app {

// The nine languages of the back end's message catalogues, in their order.
inline constexpr std::string_view k_languages[] = {"de", "en", "es", "fr", "ja", "ko", "vi", "zh-CN", "zh-TW"};

// The back end's locale: "ko" at start, replaced by set_app_locale, never saved.
std::string current_locale();
void set_current_locale(std::string locale);
inline constexpr const char* default_locale() { return "ko"; }

// The message for key in the current locale, then "en", then "ko", then the key itself; an
// empty text counts as missing. {name} placeholders are left in place.
std::string translate(std::string_view key);
std::string translate_in(std::string_view locale, std::string_view key);
// translate, with each {name} filled from the pairs in the order given.
std::string translate_with(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values);

// Fills {name} placeholders in a text.
std::string fill_placeholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// The remote page's template with its texts ("/*__ORVEL_I18N__*/{}") and its language
// ("__ORVEL_LANG__") filled in for the current locale.
std::string remote_page_html(std::string_view html_template);

// A catalogue: language code → key → text.
using KeyMap = std::unordered_map<std::string, std::string>;
struct Catalogue {
    std::vector<std::pair<std::string, KeyMap>> languages;
    const KeyMap* find(std::string_view lang) const;
};

// One catalogue document: a flat JSON object of texts; anything else gives an empty map.
KeyMap parse_catalogue_document(std::string_view json_text);
// Builds a catalogue from (code, document) pairs; a code met twice keeps the later map.
Catalogue build_catalogue(std::span<const std::pair<std::string_view, std::string_view>> documents);
// The program's own catalogue, built from the embedded documents on first use.
const Catalogue& message_catalogue();
// The lookup order of translate over a given catalogue.
std::string translate_from(const Catalogue& catalogue, std::string_view locale, std::string_view key);

}  // namespace orvel::app
