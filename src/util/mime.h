#pragma once
#include <optional>
#include <span>
#include <string_view>

// Media types: by file name, by the first bytes of an image, and the reverse for images.
namespace orvel::util {

// One of image/png, image/gif, image/webp, image/svg+xml, image/bmp, image/jpeg (the default).
std::string_view image_mime_for_name(std::string_view name);
// JPEG, PNG, GIF, WebP or BMP recognised from the start of a file.
std::optional<std::string_view> sniff_image_mime(std::span<const unsigned char> bytes);
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);
// svg, webp, png, gif, bmp or jpg (the default), without the dot.
std::string_view ext_for_image_mime(std::string_view mime);

// The content type served for a file or path by its extension ("application/octet-stream"
// when unknown). This is the program's one table of served types.
std::string_view mime_for_extension(std::string_view path);

// The content type of one of the interface's own files: the table above, plus the few kinds
// only the interface ships (module scripts, JSON, icons).
std::string_view ui_content_type(std::string_view path);

}  // namespace orvel::util
