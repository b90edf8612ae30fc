#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace orvel::app {

// A text file compiled into the program, named by its path below src/ ("app/messages/en.json").
struct EmbeddedText {
    std::string_view name;
    std::string_view content;
};

std::span<const EmbeddedText> embedded_texts();
std::optional<std::string_view> embedded_text(std::string_view name);

}  // namespace orvel::app
