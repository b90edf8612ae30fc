#pragma once
#include <optional>
#include <string_view>

namespace orvel::core {

struct FormatKind {
    std::string_view format;  // epub, txt, md, html, docx, mobi, fb2, pdf, cbz, cbr, cb7, folder
    std::string_view kind;    // text, pdf, comic
};

// Format and kind of a lower-cased extension without its dot; nothing for an unknown one.
std::optional<FormatKind> format_for_extension(std::string_view ext);

}  // namespace orvel::core
