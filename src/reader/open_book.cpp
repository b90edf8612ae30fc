/*
 * Opens a book for the reader, hands out its chapters and searches its text. The commands take the
 * book from load_book_cached and work on the loaded form it returns. Opening also starts on the
 * chapter the reader will want first, stamps the time unless incognito is on, and gathers the
 * book's record, sizes, contents and pages into one answer. Searching goes through the chapters in
 * reading order until enough hits are found.
 */
#include "reader/open_book.h"
#include "reader/commands.h"
#include "reader/opening_chapter.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/book.h"
#include "core/book_json.h"
#include "core/core.h"
#include "library/privacy/incognito.h"
#include "formats/book_cache.h"
#include "formats/book_records.h"
#include "formats/comic/comic.h"
#include "formats/loaded_book.h"
#include "util/failure.h"
#include "util/markup.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::reader {

using nlohmann::ordered_json;

namespace {

ordered_json search_hit_json(const SearchHit& hit) {
    ordered_json j;
    j["chapter"] = hit.chapter;
    j["snippet"] = hit.snippet;
    j["occurrence"] = hit.occurrence;
    return j;
}

}  // namespace

// A book that is neither an EPUB nor a text, such as a comic, gives no hits.
std::vector<SearchHit> search_loaded_book(const formats::LoadedBook& book, std::string_view query) {
    std::vector<SearchHit> hits;
    if (const auto* epub = book.epub()) {
        const auto& chapters = epub->package.chapters;
        for (std::size_t i = 0; i < chapters.size() && hits.size() < k_max_search_hits; ++i) {
            std::string text;
            {
                // The archive lock is held for the read alone, so chapter requests are not held
                // up for the length of a search.
                auto bytes = formats::read_epub_entry(*epub, chapters[i], formats::k_epub_chapter_limit);
                // A chapter that cannot be read is skipped and the search goes on. Hits carry the
                // chapter's own index, so later ones keep their right numbers.
                if (!bytes) continue;
                text = util::html_to_text(util::to_valid_utf8(*bytes));
            }
            search_in_text(text, query, i, hits);
        }
    } else if (const auto* text = book.text()) {
        for (std::size_t i = 0; i < text->chapters.size() && hits.size() < k_max_search_hits; ++i)
            search_in_text(tidy_text_lines(text->chapters[i].text), query, i, hits);
    }
    // The loops look at the limit only before each chapter; this cut keeps to it whatever the last
    // chapter added.
    if (hits.size() > k_max_search_hits) hits.resize(k_max_search_hits);
    return hits;
}

app::CommandResult open_book(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const auto cached = formats::load_book_cached(core, id);
    const formats::LoadedBook& loaded = *cached.loaded;
    // Read before the opening chapter is, which holds the archive while it reads.
    auto sizes = formats::chapter_sizes(loaded);
    // The reader asks for the opening chapter of a reflowable book as soon as this answers.
    const bool reflowable = loaded.text() || (loaded.epub() && !loaded.epub()->package.fixed);
    // The chapter is chosen from the saved position. Comics and fixed-layout EPUBs are not
    // prepared.
    if (reflowable)
        prepare_opening_chapter(cached.loaded, opening_chapter_index(cached.book.position, formats::chapter_count(loaded)));
    // In incognito the book keeps its earlier last_opened value.
    if (!library::incognito_flag()) {
        const auto time = static_cast<std::int64_t>(util::now_ms());
        core.with_db([&](core::Database& db) {
            db.prepare_cached("UPDATE books SET last_opened = ?1 WHERE id = ?2")->bind_all(time, id).run();
        });
    }
    // Read again so that the answer shows the stamp just written.
    const core::Book book = core::book_by_id(core, id);
    // Null for a book that is not a comic, which then answers with a page count of 0 and an empty
    // list of names, so the keys are there for every kind of book.
    const formats::comic::Comic* comic = loaded.comic() ? loaded.comic()->comic.get() : nullptr;

    ordered_json j;
    j["book"] = core::serialize_book(book);
    j["chapterCount"] = formats::chapter_count(loaded);
    j["chapterSizes"] = std::move(sizes);
    j["toc"] = formats::toc_json(formats::book_toc(loaded));
    j["pageCount"] = comic ? comic->pages.size() : 0;
    j["pageNames"] = comic ? comic->pages : std::vector<std::string>{};
    j["layout"] = loaded.epub() ? formats::book_layout_json(loaded.epub()->package.layout()) : ordered_json(nullptr);
    return j;
}

app::CommandResult get_chapter(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::uint64_t index = args.u64("index");
    const auto cached = formats::load_book_cached(core, id);
    return chapter_answer(cached.loaded, index);
}

app::CommandResult search_book(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::string query = args.text("query");
    // A view into query, which has to outlive the search.
    const std::string_view trimmed = util::trim_ws(query);
    auto list = ordered_json::array();
    // An empty query has no hits whatever the id names.
    if (trimmed.empty()) return list;
    const auto cached = formats::load_book_cached(core, id);
    for (const auto& hit : search_loaded_book(*cached.loaded, trimmed)) list.push_back(search_hit_json(hit));
    return list;
}

}  // namespace orvel::reader
