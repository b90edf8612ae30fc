#pragma once
// Saving a web article as an EPUB book in the library: the page fetched and extracted, its
// pictures fetched four at a time, the book written under a hidden name and then imported.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.h"
#include "formats/convert/epub_content.h"
#include "web/article_epub.h"

namespace orvel::core {
class Core;
}

namespace orvel::web {

// Fetches every address with the page as Referer, at most four at once on the network loop
// (no thread is taken for the waits). Entry k is the picture of urls[k], or none when it did
// not parse, failed, was not 2xx, was over 5 MiB, is no known picture type or had not arrived
// by `deadline`. BMP pictures come back re-encoded as PNG. The pictures of a page on a public
// host come only from public hosts, redirects included (a page on a private host may use its own
// network).
std::vector<std::optional<FetchedPicture>> fetch_pictures(
    const std::vector<std::string>& urls, std::string_view referer, bool public_page = false,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The time within which a save ends, whatever its pictures do (60 s; tests shorten it).
std::chrono::milliseconds web_save_time_limit();
void set_web_save_time_limit(std::chrono::milliseconds limit);

// The number after the highest one of the series (whole numbers, at least 1); 1 when the
// series has no numbered book or the query fails.
double next_series_number(core::Core& core, std::string_view series);

// The hidden name the book is written under: the stem made an id, the time and a counter of
// this process, so two saves in one millisecond never share it.
std::string temporary_book_name(std::string_view stem, std::uint64_t now_ms);

// Writes the book into the folder, imports it and points the final address at it. Throws
// Failure; a failure after the book got its final name leaves that file in place.
core::Book save_web_book(core::Core& core, const formats::EpubContent& book, const std::filesystem::path& folder,
                         std::string_view title, std::string_view final_url);

// The whole import of the typed address. Throws Failure with the text the command answers.
core::Book import_web_page(core::Core& core, std::string_view url, const std::optional<std::string>& series);

}  // namespace orvel::web
