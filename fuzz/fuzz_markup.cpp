// Markup from books: the tokenizer, entities, and markup turned into text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/markup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)orvel::util::next_markup_token(text);
    (void)orvel::util::decode_entities(text);
    (void)orvel::util::html_to_text(text);
    (void)orvel::util::collapse_whitespace(text);
    return 0;
}
