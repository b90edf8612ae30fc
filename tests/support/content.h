#pragma once
// Requests to the content scheme as the bridges make them, and the answers' headers.
#include <string>
#include <string_view>

#include "core/core.h"
#include "protocol/content.h"

namespace orvel::test {

inline protocol::ContentResponse get_content(core::Core& core, const std::string& path, protocol::Headers headers = {},
                                             std::string method = "GET") {
    return protocol::handle_content(core, protocol::ContentRequest{std::move(method), path, std::move(headers)});
}

// The first header of that name, or "<none>".
inline std::string header_of(const protocol::ContentResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<none>";
}

}  // namespace orvel::test
