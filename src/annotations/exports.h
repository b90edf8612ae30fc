#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::annotations {

// Replaces the file at path with bytes: written to a fresh file beside it and renamed over it,
// so the old file stays whole when anything fails. The path must be absolute and must not name
// a folder. Fails with "write {path}", the path as given.
void write_file_replacing(const std::string& path, std::string_view bytes);

// The https link the system's handler is given: the parser's normalised form. Fails with the
// parser's message for a text that is no URL, and with "only https links" for another scheme.
std::expected<std::string, std::string> checked_https_url(std::string_view url);

// Hands a checked link to the system; the error text when it could not be started. Tests put
// a recorder here so that no browser starts.
using UrlOpener = std::function<std::optional<std::string>(const std::string& url)>;
void set_url_opener(UrlOpener opener);

}  // namespace orvel::annotations
