#include "protocol/content.h"

#include <strings.h>

namespace orvel::protocol {

std::optional<std::string> ContentRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

ContentResponse handle_content(core::Core&, const ContentRequest&) {
    ContentResponse r;
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = "not found";
    return r;
}

}  // namespace orvel::protocol
