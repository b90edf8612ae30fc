#include "app/i18n.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "app/embedded_texts.h"

namespace orvel::app {

namespace {

using Catalogue = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Catalogue& catalogue() {
    static const Catalogue cat = [] {
        Catalogue c;
        for (auto lang : k_languages) {
            auto text = embedded_text("app/messages/" + std::string(lang) + ".json");
            if (!text) continue;
            auto doc = nlohmann::json::parse(*text);
            auto& m = c[std::string(lang)];
            for (auto& [k, v] : doc.items()) m.emplace(k, v.get<std::string>());
        }
        return c;
    }();
    return cat;
}

std::shared_mutex g_locale_mu;
std::string g_locale = default_locale();

const std::string* lookup(std::string_view lang, std::string_view key) {
    const auto& c = catalogue();
    auto l = c.find(lang);
    if (l == c.end()) return nullptr;
    auto k = l->second.find(key);
    return k == l->second.end() ? nullptr : &k->second;
}

}  // namespace

std::string current_locale() {
    std::shared_lock lock(g_locale_mu);
    return g_locale;
}

void set_current_locale(std::string locale) {
    std::unique_lock lock(g_locale_mu);
    g_locale = std::move(locale);
}

std::string translate_in(std::string_view locale, std::string_view key) {
    for (std::string_view lang : {locale, std::string_view("en"), std::string_view("ko")})
        if (const std::string* t = lookup(lang, key)) return *t;
    return std::string(key);
}

std::string translate(std::string_view key) { return translate_in(current_locale(), key); }

std::string fill_placeholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        std::string ph = "{" + name + "}";
        for (size_t pos = 0; (pos = text.find(ph, pos)) != std::string::npos; pos += value.size())
            text.replace(pos, ph.size(), value);
    }
    return text;
}

std::string translate_with(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
    return fill_placeholders(translate(key), values);
}

}  // namespace orvel::app
