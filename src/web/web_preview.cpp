/*
 * Turns a typed address into the JSON card shown before saving. A link straight to a book file
 * gets a card with mostly empty fields; a web page goes through extraction, a minimum-length
 * check, the word count and the search for an earlier save. A failed fetch or too short an article
 * leaves as Failure, while trouble in the search for an earlier save just reads as unsaved.
 */
#include "web/web_preview.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/i18n.h"
#include "app/runtime.h"
#include "core/book.h"
#include "core/core.h"
#include "core/db.h"
#include "util/failure.h"
#include "util/unicode.h"
#include "web/article_epub.h"
#include "web/commands.h"
#include "web/fetch.h"
#include "web/readability.h"

namespace orvel::web {

using nlohmann::ordered_json;

namespace {

// Takes in Hangul syllables as well as kana and ideographs; count_words separates them again with
// is_hangul.
bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}
bool is_hangul(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

ordered_json opt(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

std::uint64_t count_words(std::string_view text) {
    std::uint64_t total = 0, cjk = 0, hangul = 0, spaced = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = util::decode_utf8(text, pos);
        ++total;
        if (is_cjk(c)) ++cjk;
        if (is_hangul(c)) ++hangul;
        if (util::is_white_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++spaced;
        }
    }
    // Nine kana without spaces give total 9 and cjk 9, so 9 > 3 holds and the answer is 9 / 2 = 4.
    // In pure Hangul text hangul equals cjk, the second test fails and the space-separated runs
    // are the answer. Empty text gives 0.
    if (cjk > total / 3 && hangul <= cjk / 2) return cjk / 2;
    return spaced;
}

std::uint32_t reading_minutes(std::uint64_t words) {
    // 221 words give a little over 1 and round up to 2; 0 words give 0, which the last line raises
    // to 1.
    const double minutes = std::ceil(static_cast<double>(words) / k_words_per_minute);
    const double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    // The comparison is made on doubles because casting a double beyond the range of uint32 is
    // undefined.
    const std::uint32_t clamped = minutes >= max ? std::numeric_limits<std::uint32_t>::max()
                                                 : static_cast<std::uint32_t>(std::max(minutes, 0.0));
    return std::max<std::uint32_t>(clamped, 1);
}

std::optional<std::string> saved_book_for_url(core::Core& core, std::string_view url) {
    std::optional<std::string> id;
    try {
        id = core.with_db([&](core::Database& db) -> std::optional<std::string> {
            core::Statement st(db, "SELECT book_id FROM web_saved WHERE url = ?1");
            st.bind(1, url);
            if (!st.step()) return std::nullopt;
            return st.opt_text(0);
        });
        // The book itself is not used: the call is there for its exception, which turns a row
        // whose book cannot be loaded into an unsaved page.
        if (!id) return std::nullopt;
        (void)core::book_by_id(core, *id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return id;
}

ordered_json preview_web_page(core::Core& core, std::string_view url) {
    auto fetched = fetch_page(url);
    if (!fetched) throw Failure(fetched.error());
    ordered_json j;
    if (const auto* book = fetched->book_file()) {
        j["kind"] = "book";
        j["url"] = book->url.href();
        j["fileName"] = opt(book->file_name);
        j["title"] = "";
        // The card of a book file carries the same keys in the same order as that of a page, so a
        // reader of the answer needs no separate shape.
        for (const char* key : {"site", "author", "published", "excerpt", "image"}) j[key] = nullptr;
        j["words"] = 0;
        j["minutes"] = 0;
        j["lang"] = nullptr;
        j["savedBookId"] = nullptr;
        return j;
    }
    const auto& page = *fetched->page();
    // The command waits on the network lane; the extraction is pool work.
    const ReadableArticle article = app::on_blocking_pool([&] { return extract_readable(page.html, page.url); });
    if (util::char_count(article.text) < k_min_article_chars) throw Failure(app::translate("web.err.noContent"));

    const std::uint64_t words = count_words(article.text);
    const PageMetadata& meta = article.meta;
    // A description shorter than 20 characters says too little, so the start of the article stands
    // in for it.
    const std::string excerpt_source = meta.excerpt && util::char_count(*meta.excerpt) >= k_min_meta_excerpt_chars
                                           ? *meta.excerpt
                                           : shorten(article.text, k_excerpt_chars);
    const std::string final_url = page.url.href();
    // The address after redirects goes first, then the typed one, as import_web_page may record a
    // row for each.
    std::optional<std::string> saved = saved_book_for_url(core, final_url);
    if (!saved) saved = saved_book_for_url(core, url);
    std::optional<std::string> image = meta.image;
    if (!image && !article.images.empty()) image = article.images.front();

    j["kind"] = "page";
    j["url"] = final_url;
    j["fileName"] = nullptr;
    j["title"] = meta.title ? *meta.title : site_host(page.url);
    j["site"] = opt(meta.site);
    j["author"] = opt(meta.author);
    j["published"] = opt(meta.published);
    j["excerpt"] = shorten(excerpt_source, k_excerpt_chars);
    j["image"] = opt(image);
    j["words"] = static_cast<std::uint32_t>(std::min<std::uint64_t>(words, std::numeric_limits<std::uint32_t>::max()));
    j["minutes"] = reading_minutes(words);
    j["lang"] = opt(meta.lang);
    j["savedBookId"] = opt(saved);
    return j;
}

app::CommandResult web_preview(core::Core& core, const app::Args& args) {
    const std::string url = args.text("url");
    return preview_web_page(core, url);
}

}  // namespace orvel::web
