#pragma once
#include <optional>
#include <string_view>

namespace orvel::core {

struct FormatKind {
    std::string_view format;  // epub, txt, md, html, docx, mobi, fb2, pdf, cbz, cbr, cb7, folder
    std::string_view kind;    // text, pdf, comic
};

// Format and kind of a lower-cased extension without its dot; nothing for an unknown one.
// Compared byte for byte.
std::optional<FormatKind> format_for_extension(std::string_view ext);

// The kind of a format name, "folder" (a folder of images) included; nothing for an unknown one.
std::optional<std::string_view> kind_for_format(std::string_view format);

}  // namespace orvel::core
