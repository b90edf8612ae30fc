#pragma once
// The cover picture of a book, found once and kept as a small JPEG in the covers folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::core {
class Core;
struct Book;
}  // namespace orvel::core

namespace orvel::protocol {

// The file to serve as the book's cover (always a JPEG): the user's custom cover, the cached
// thumbnail, or a thumbnail made now from the cover inside the book or a picture beside it.
// Nothing when the book has no cover; that verdict is kept in a marker until the book file or
// its folder changes. Throws Failure with "book not found", the loader's error or the error
// of writing the thumbnail.
std::optional<std::filesystem::path> load_cover(core::Core& core, std::string_view id);

// What the no-cover marker records: the book file's size and modification time, and for books
// that may take a picture beside them also the folder's stamp; for comics the comic reader's
// generation too.
std::string no_cover_stamp(const core::Book& book);

}  // namespace orvel::protocol
