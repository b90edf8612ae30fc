#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

// The addresses a page's links, images and metadata point to, resolved against the page's own.
namespace orvel::web {

// The reference, trimmed of white space and resolved against the base, when the result is an
// http or https address (data, javascript, mailto and every other scheme give nothing).
std::optional<std::string> resolve_url(const util::Url& base, std::string_view reference);

}  // namespace orvel::web
