#pragma once
// A catalogued book's loaded comic, through the cache of loaded books.
#include <memory>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::formats::comic {

struct Comic;

// Loads the book on a miss (starting a RAR or 7z extraction then). Throws Failure with
// "book not found", the loader's error, or "not a comic" for a book of another kind.
std::shared_ptr<Comic> open_comic(core::Core& core, std::string_view id);

}  // namespace orvel::formats::comic
