#pragma once
// The parts of an address the download engine looks at.
#include <optional>
#include <string>
#include <string_view>

namespace orvel::web {

struct WebUrl {
    std::string scheme;  // lower-case
    std::string host;    // lower-case
    int port = 0;        // the scheme's default when none is written; 0 when it has none
    std::string path;    // percent-encoded, "/" at least for http(s)
};

// Nothing when the text is not an absolute URL (browsers' parsing rules).
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace orvel::web
