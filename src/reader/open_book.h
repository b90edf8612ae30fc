#pragma once
// Opening a book for the reader: the opened book's layout, its chapters and the in-book search.
#include <string_view>
#include <vector>

#include "reader/search_text.h"

namespace orvel::formats {
struct LoadedBook;
}

namespace orvel::reader {

// The hits of a trimmed, non-empty query through the chapters of an EPUB or text book, in
// reading order, at most k_max_search_hits. An EPUB chapter that cannot be read is skipped;
// a comic or a PDF has no hits.
std::vector<SearchHit> search_loaded_book(const formats::LoadedBook& book, std::string_view query);

}  // namespace orvel::reader
