#pragma once
// Loaded books through Core's cache of the four most recently used.
#include <memory>
#include <string_view>

#include "core/book.h"

namespace orvel::core {
class Core;
}

namespace orvel::formats {

struct LoadedBook;

struct CachedBook {
    core::Book book;  // read afresh on every call, also on a cache hit
    std::shared_ptr<const LoadedBook> loaded;
};

// The book's record and its loaded form. A miss loads the book with no lock held; when another
// caller cached the same book meanwhile, this call answers its own copy without caching it.
// Throws Failure with "book not found" or the loader's error; nothing is cached on failure.
CachedBook load_book_cached(core::Core& core, std::string_view id);

}  // namespace orvel::formats
