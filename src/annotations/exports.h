#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::annotations {

// How the commands that save a file the interface made differ from one another.
struct SaveRules {
    // The ending the path must have, compared after lower-casing (empty for any), and the
    // refusal when it has not.
    std::string_view extension;
    std::string_view wrong_extension;
    // Every failure of the write reads "write {path}", the path as given, and a path that is not
    // absolute or names a folder fails so too; otherwise the system's error text.
    bool failure_names_path = true;
};
// Writes the base64 text (bare or as a data URL) the interface sent to path, through a
// temporary file, so the old file stays whole when anything fails.
void save_interface_bytes(const std::string& path, std::string_view data, const SaveRules& rules);

// The https link the system's handler is given: the parser's normalised form. Fails with the
// parser's message for a text that is no URL, and with "only https links" for another scheme.
std::expected<std::string, std::string> checked_https_url(std::string_view url);

// Hands a checked link to the system; the error text when it could not be started. Tests put
// a recorder here so that no browser starts.
using UrlOpener = std::function<std::optional<std::string>(const std::string& url)>;
void set_url_opener(UrlOpener opener);

}  // namespace orvel::annotations
