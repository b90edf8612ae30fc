#pragma once
// Covers of a plain-http catalogue (a calibre, Komga or Kavita server at home), fetched by the
// back end, since the interface's policy loads images from https addresses only.
#include <string>
#include <string_view>

#include "protocol/content.h"

namespace orvel::core {
class Core;
}

namespace orvel::protocol {

inline constexpr std::uint64_t k_catalogue_cover_limit = 0x800000;  // 8 MiB

// The route's id for an image address: its bytes in lower-case hex.
std::string catalogue_cover_id(std::string_view url);

// Answers "catalogue-cover/<id>": the image at the address the id names, when that address is
// http and on the host (and port) of one of the user's saved catalogues. Redirects are not
// followed, the answer must be an image of at most 8 MiB, and the fetch ends after 20 s.
ContentResponse serve_catalogue_cover(core::Core& core, std::string_view id);

}  // namespace orvel::protocol
