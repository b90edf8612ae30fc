/*
 * Pairs a book's database record with its loaded form, from Core's cache or the loader.
 */
#include "formats/book_cache.h"

#include "core/core.h"
#include "formats/loaded_book.h"
#include "formats/loader.h"
#include "util/failure.h"

namespace orvel::formats {

CachedBook load_book_cached(core::Core& core, std::string_view id) {
    // Comes before the cache lookup, so an id without a record fails even while its loaded form is
    // cached.
    core::Book book = core::book_by_id(core, id);
    if (auto hit = core.cached_book(id)) return CachedBook{std::move(book), std::move(hit)};
    auto loaded = load_book(core.folders(), BookFile{book.id, book.path, book.format});
    if (!loaded) throw Failure(loaded.error());
    core.cache_book(book.id, *loaded);
    return CachedBook{std::move(book), std::move(*loaded)};
}

}  // namespace orvel::formats
