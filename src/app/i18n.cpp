/*
 * Looks up the back end's messages and fills them into texts and the remote page. The embedded
 * documents are parsed once, on first use, into a catalogue that is read without a lock from then
 * on; the current locale is the one mutable value and has a lock of its own. Lookups by key end in
 * translate_from, which walks the fallback languages, and placeholders are filled only after a
 * text has been chosen.
 */
#include "app/i18n.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "app/embedded_texts.h"

namespace orvel::app {

namespace {

std::shared_mutex g_locale_mu;
std::string g_locale = default_locale();

}  // namespace

// The pointer leads into the catalogue itself, so it holds only while the catalogue lives and its
// list of languages is not changed.
const KeyMap* Catalogue::find(std::string_view lang) const {
    // Later entries win, as when a code is inserted twice.
    for (auto it = languages.rbegin(); it != languages.rend(); ++it)
        if (it->first == lang) return &it->second;
    return nullptr;
}

KeyMap parse_catalogue_document(std::string_view text) {
    // The parser itself refuses trailing content other than white space.
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    KeyMap out;
    if (!doc.is_object()) return out;
    for (auto& [k, v] : doc.items()) {
        // One value that is not a text discards the whole document, including the entries already
        // read, so its language then falls back for every key.
        if (!v.is_string()) return {};
        out[k] = v.get<std::string>();
    }
    return out;
}

Catalogue build_catalogue(std::span<const std::pair<std::string_view, std::string_view>> documents) {
    Catalogue c;
    for (const auto& [lang, text] : documents) c.languages.emplace_back(std::string(lang), parse_catalogue_document(text));
    return c;
}

const Catalogue& message_catalogue() {
    static const Catalogue cat = [] {
        std::vector<std::pair<std::string_view, std::string_view>> docs;
        for (auto lang : k_languages) {
            auto text = embedded_text("app/messages/" + std::string(lang) + ".json");
            // A document that is not embedded becomes an empty text, which fails to parse and
            // gives an empty map; lookups in that language then fall through instead of failing.
            docs.emplace_back(lang, text.value_or(std::string_view()));
        }
        return build_catalogue(docs);
    }();
    return cat;
}

std::string translate_from(const Catalogue& catalogue, std::string_view locale, std::string_view key) {
    // With locale "fr", a key that is missing or empty in French is tried in "en", then "ko"; if
    // none has it, the key itself is shown.
    for (std::string_view lang : {locale, std::string_view("en"), std::string_view("ko")}) {
        const KeyMap* m = catalogue.find(lang);
        if (!m) continue;
        auto it = m->find(std::string(key));
        if (it != m->end() && !it->second.empty()) return it->second;
    }
    return std::string(key);
}

std::string current_locale() {
    std::shared_lock lock(g_locale_mu);
    return g_locale;
}

void set_current_locale(std::string locale) {
    std::unique_lock lock(g_locale_mu);
    g_locale = std::move(locale);
}

std::string translate_in(std::string_view locale, std::string_view key) {
    return translate_from(message_catalogue(), locale, key);
}

std::string translate(std::string_view key) { return translate_in(current_locale(), key); }

std::string fill_placeholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        std::string ph = "{" + name + "}";
        // The search resumes after the inserted value, so a value that contains its own
        // placeholder cannot loop. Later pairs do see earlier values: "{a}" with a = "{b}" and
        // then b = "x" ends as "x".
        for (size_t pos = 0; (pos = text.find(ph, pos)) != std::string::npos; pos += value.size())
            text.replace(pos, ph.size(), value);
    }
    return text;
}

std::string translate_with(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
    return fill_placeholders(translate(key), values);
}

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) s.replace(pos, what.size(), with);
}

}  // namespace

std::string remote_page_html(std::string_view html_template) {
    constexpr std::string_view prefix = "remote.page.";
    const Catalogue& cat = message_catalogue();
    std::string locale = current_locale();
    nlohmann::ordered_json texts = nlohmann::ordered_json::object();
    // Korean decides which keys the page gets: a "remote.page." key that exists only in another
    // language is not sent. Sorting gives a stable order, since KeyMap has none.
    if (const KeyMap* ko = cat.find("ko")) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : *ko)
            if (k.starts_with(prefix)) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) texts[k.substr(prefix.size())] = translate_from(cat, locale, k);
    }
    std::string page(html_template);
    std::string texts_json = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The texts stand inside a script element, which a "</" in a translation could end.
    replace_all(texts_json, "</", "<\\/");
    replace_all(page, "/*__ORVEL_I18N__*/{}", texts_json);
    // The locale is written into the page without escaping, so one with any character other than
    // ASCII letters, digits and "-" is replaced by "ko".
    bool plain = std::all_of(locale.begin(), locale.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    replace_all(page, "__ORVEL_LANG__", plain ? locale : std::string("ko"));
    return page;
}

}  // namespace orvel::app
