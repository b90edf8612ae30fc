#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::app {

// The nine languages of the back end's message catalogues, in their order.
inline constexpr std::string_view k_languages[] = {"de", "en", "es", "fr", "ja", "ko", "vi", "zh-CN", "zh-TW"};

// The back end's locale: "ko" at start, replaced by set_app_locale, never saved.
std::string current_locale();
void set_current_locale(std::string locale);
inline constexpr const char* default_locale() { return "ko"; }

// The message for key in the current locale, then "en", then "ko", then the key itself.
// {name} placeholders are left in place.
std::string translate(std::string_view key);
std::string translate_in(std::string_view locale, std::string_view key);
// translate, with each {name} filled from the pairs.
std::string translate_with(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values);

// Fills {name} placeholders in a text.
std::string fill_placeholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace orvel::app
