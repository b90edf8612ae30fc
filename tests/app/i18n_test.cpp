/*
 * Checks the message catalogues and the functions that read them. The first test compares the
 * built-in languages with English, key by key, so a text added to one must be added to all. The
 * next uses a small catalogue made in the test to trace the fallback from language to language.
 * The others go through the current locale, filling placeholders and putting the texts into the
 * remote page.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/embedded_texts.h"
#include "app/i18n.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// Collects the names between braces as a set, so order and repeats do not count: "({i}/{n})
// {name}" gives i, n and name. A translation may therefore move its placeholders around.
std::set<std::string> placeholders(const std::string& text) {
    std::set<std::string> out;
    static const std::regex ph(R"(\{(\w+)\})");
    // Group 1 is the name without its braces. The default-constructed iterator marks the end.
    for (std::sregex_iterator it(text.begin(), text.end(), ph), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

}  // namespace

TEST(Catalogues, AllNineHoldTheSameKeysWithTheSamePlaceholders) {
    const auto& cat = app::message_catalogue();
    const app::KeyMap* en = cat.find("en");
    ASSERT_TRUE(en);
    // The exact number of texts; it changes with each key added or removed.
    EXPECT_EQ(en->size(), 139u);
    // The placeholder names that texts may use. A new name has to be added here too.
    static const std::set<std::string> names{"n", "from", "to", "model", "message", "task", "i", "name",
                                             "count", "detail", "provider", "limit", "seconds", "url", "status"};
    for (auto lang : app::k_languages) {
        const app::KeyMap* m = cat.find(lang);
        ASSERT_TRUE(m) << lang;
        // Equal size, together with finding each English key below, rules out extra keys in a
        // translation.
        EXPECT_EQ(m->size(), en->size()) << lang;
        for (const auto& [key, text] : *en) {
            auto it = m->find(key);
            ASSERT_NE(it, m->end()) << lang << " lacks " << key;
            EXPECT_FALSE(it->second.empty()) << lang << " " << key;
            EXPECT_EQ(placeholders(it->second), placeholders(text)) << lang << " " << key;
            // Checking the English names is enough, because the line above holds the translation
            // to the same set.
            for (const auto& p : placeholders(text)) EXPECT_TRUE(names.contains(p)) << key;
            // Translated, not copied (short words that are the same in a language aside).
            bool same_word = lang == "fr" && key == "ai.pageRange";  // "Pages" is French too
            // The length is in bytes. Up to 12 a text may equal the English one; the French page
            // range needs its own exception because its placeholders alone take it past that.
            if (lang != "en" && text.size() > 12 && !same_word) EXPECT_NE(it->second, text) << lang << " " << key;
        }
    }
    EXPECT_EQ(en->at("err.fileInUse"), "Another program is using the file. Close it and try again");
    EXPECT_EQ(en->at("remote.page.sending"), "Sending… ({i}/{n}) {name}");
    EXPECT_EQ(cat.find("ko")->at("app.fatal"), "Orvel Reader를 시작하지 못했습니다. 아래 세부 정보를 확인하거나 다른 폴더에서 실행해 보세요.");
}

TEST(Catalogues, LookupFallsBackToEnglishThenKoreanThenTheKey) {
    // Each document tries one thing: `de` has gaps and an empty text, `fr` and `es` cannot be
    // used, `ja` ends in a space, and `en` and `ko` serve as fallbacks.
    std::pair<std::string_view, std::string_view> docs[] = {
        {"de", R"({"a": "de-a", "empty": ""})"},
        {"en", R"({"a": "en-a", "b": "en-b", "empty": "en-empty"})"},
        {"ko", R"({"a": "ko-a", "b": "ko-b", "c": "ko-c"})"},
        {"fr", R"({"a": "fr-a"} trailing)"},
        {"es", R"({"a": 1})"},
        {"ja", R"({"a": "ja-a"} )"},
    };
    auto cat = app::build_catalogue(docs);
    struct Case {
        const char* locale;
        const char* key;
        const char* text;
    };
    // For `de`, `a` is found at once, `b` comes from English, `c` is missing there too and comes
    // from Korean, and `missing` ends as its own key.
    const Case cases[] = {
        {"de", "a", "de-a"},       {"de", "b", "en-b"},       {"de", "c", "ko-c"},  {"de", "missing", "missing"},
        {"de", "empty", "en-empty"},  // an empty text counts as missing
        {"EN", "a", "en-a"},       {"", "b", "en-b"},         {"zh_TW", "a", "en-a"},
        {"fr", "a", "en-a"},  // trailing text: the whole document is dropped
        {"es", "a", "en-a"},  // a value that is not text: the same
        {"ja", "a", "ja-a"},  // trailing white space is fine
        {"ko", "b", "ko-b"},  // the locale itself comes first
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::translate_from(cat, c.locale, c.key), c.text) << c.locale << " " << c.key;
}

TEST(Catalogues, TranslateUsesTheCurrentLocaleAndLeavesPlaceholders) {
    {
        test::LocaleScope fr("fr");
        EXPECT_EQ(app::translate("err.cancelled"), "Annulé");
    }
    {
        test::LocaleScope en("en");
        EXPECT_EQ(app::translate("remote.page.sending"), "Sending… ({i}/{n}) {name}");
        // Inserted values are not searched again: {n} in the message becomes 5, but the {n} inside
        // the file name stays as typed.
        EXPECT_EQ(app::translate_with("remote.page.sending", {{"i", "2"}, {"n", "5"}, {"name", "a {n}.epub"}}),
                  "Sending… (2/5) a {n}.epub");
        EXPECT_EQ(app::translate_with("ai.pageRange", {{"from", "3"}, {"to", "9"}}), "Pages 3–9");
        EXPECT_EQ(app::translate("no.such.key"), "no.such.key");
    }
    // No catalogue exists for this locale, so the English text is used.
    test::LocaleScope unknown("pt");
    EXPECT_EQ(app::translate("err.cancelled"), "Cancelled");
}

TEST(Catalogues, RemotePageGetsItsTextsAndASafeLanguage) {
    // Holds the two markers to be replaced: the language attribute, and a comment with an empty
    // object behind it that gives way to the texts.
    const std::string tmpl = R"(<html lang="__ORVEL_LANG__"><script>const T = /*__ORVEL_I18N__*/{};</script></html>)";
    {
        test::LocaleScope en("en");
        std::string page = app::remote_page_html(tmpl);
        EXPECT_NE(page.find(R"(<html lang="en">)"), std::string::npos);
        EXPECT_NE(page.find(R"("title":"Orvel Remote")"), std::string::npos) << page;
        EXPECT_NE(page.find(R"("tab.books":"Get books")"), std::string::npos);
        // The common start of both markers must be gone, which covers the two replacements in one
        // check.
        EXPECT_EQ(page.find("__ORVEL"), std::string::npos);
    }
    {
        test::LocaleScope odd("zh_TW");
        std::string page = app::remote_page_html(tmpl);
        // The locale name is not copied into the attribute here; the page declares Korean instead.
        EXPECT_NE(page.find(R"(<html lang="ko">)"), std::string::npos);
        EXPECT_NE(page.find(R"("title":"Orvel Remote")"), std::string::npos);
    }
    test::LocaleScope empty("");
    // An empty locale is written as an empty attribute and does not turn into `ko`.
    EXPECT_NE(app::remote_page_html(tmpl).find(R"(<html lang="">)"), std::string::npos);
}
