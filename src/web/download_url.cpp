/*
 * Copies the parts a download needs out of a parsed URL; a text that does not parse gives nothing
 * rather than an empty WebUrl.
 */
#include "web/download_url.h"

#include "util/url.h"

namespace orvel::web {

std::optional<WebUrl> parse_web_url(std::string_view text) {
    auto url = util::Url::parse(text);
    if (!url) return std::nullopt;
    WebUrl out;
    out.scheme = url->scheme();
    out.host = url->hostname();
    out.port = url->port_number().value_or(util::default_port(out.scheme).value_or(0));
    out.path = url->pathname();
    return out;
}

}  // namespace orvel::web
