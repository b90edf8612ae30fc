/*
 * Downloads the document named by the `url` argument and decodes it; a failed fetch's error text
 * is passed on unchanged.
 */
#include "net/fetch_text.h"

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "formats/decode.h"
#include "net/http.h"

namespace orvel::net {

app::CommandResult fetch_text(core::Core&, const app::Args& args) {
    std::string url = args.text("url");
    auto bytes = fetch_text_bytes(url);
    if (!bytes) return std::unexpected(bytes.error());
    return formats::decode_text(*bytes);
}

}  // namespace orvel::net
