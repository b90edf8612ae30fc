/*
 * Finds a book by id through the cache of loaded books and hands out its comic, throwing for other
 * kinds.
 */
#include "formats/comic/open.h"

#include "formats/book_cache.h"
#include "formats/loaded_book.h"
#include "util/failure.h"

namespace orvel::formats::comic {

std::shared_ptr<Comic> open_comic(core::Core& core, std::string_view id) {
    auto cached = load_book_cached(core, id);
    const ComicBook* comic = cached.loaded->comic();
    if (!comic) throw Failure("not a comic");
    return comic->comic;
}

}  // namespace orvel::formats::comic
