/*
 * Turns a reference into an absolute address; the scheme is tested after the join, so a relative
 * reference inherits its base's scheme.
 */
#include "web/page_url.h"

#include "util/unicode.h"

namespace orvel::web {

std::optional<std::string> resolve_url(const util::Url& base, std::string_view reference) {
    auto url = base.join(util::trim_ws(reference));
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
    return url->href();
}

}  // namespace orvel::web
