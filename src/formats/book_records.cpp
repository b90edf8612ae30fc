/*
 * Turns the records of a loaded book into JSON for the interface. ordered_json keeps keys in the
 * order they are inserted, so the order of the assignments here is the order of the output.
 */
#include "formats/book_records.h"

#include <nlohmann/json.hpp>

namespace orvel::formats {

nlohmann::ordered_json toc_entry_json(const TocEntry& entry) {
    nlohmann::ordered_json j;
    j["title"] = entry.title;
    j["chapter"] = entry.chapter;
    // Without an anchor the key is still written, as null, so the set of keys does not vary
    // between entries.
    j["anchor"] = entry.anchor ? nlohmann::ordered_json(*entry.anchor) : nlohmann::ordered_json(nullptr);
    j["level"] = entry.level;
    return j;
}

nlohmann::ordered_json toc_json(const std::vector<TocEntry>& toc) {
    // Made an array explicitly, because a default value would come out as null for an empty table.
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : toc) list.push_back(toc_entry_json(e));
    return list;
}

nlohmann::ordered_json chapter_content_json(const ChapterContent& content) {
    nlohmann::ordered_json j;
    j["html"] = content.html;
    j["base"] = content.base ? nlohmann::ordered_json(*content.base) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json book_layout_json(const BookLayout& layout) {
    nlohmann::ordered_json j;
    j["fixed"] = layout.fixed;
    j["rtl"] = layout.rtl;
    j["spread"] = layout.spread;
    j["pageSpreads"] = layout.page_spreads;
    j["vertical"] = layout.vertical;
    j["language"] = layout.language ? nlohmann::ordered_json(*layout.language) : nlohmann::ordered_json(nullptr);
    j["imageOnly"] = layout.image_only;
    return j;
}

}  // namespace orvel::formats
