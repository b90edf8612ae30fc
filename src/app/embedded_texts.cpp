/*
 * Finds a compiled-in text by its exact name; unknown names give nullopt.
 */
#include "app/embedded_texts.h"

namespace orvel::app {

std::optional<std::string_view> embedded_text(std::string_view name) {
    for (const auto& t : embedded_texts())
        if (t.name == name) return t.content;
    return std::nullopt;
}

}  // namespace orvel::app
