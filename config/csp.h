#pragma once
// The content security policy of the interface's document.
#include <span>
#include <string>
#include <string_view>

#include "config/shell_settings.h"

namespace orvel::config {

// The two forms under which the policy names the content scheme and the call bridge: the
// scheme itself and its http origin under the localhost domain.
inline constexpr std::string_view k_content_scheme_source = "orvel:";
inline constexpr std::string_view k_content_http_origin = "http://orvel.localhost";
inline constexpr std::string_view k_ipc_scheme_source = "ipc:";
inline constexpr std::string_view k_ipc_http_origin = "http://ipc.localhost";

// The program's policy: its 12 directives.
CspDirectives make_csp();

// One hash source ('sha256-...') for the policy.
struct CspHash {
    std::string_view source;
    enum class Kind { Script, Style } kind = Kind::Script;
};

// Applies the policy to one served document: a copy of it with "'self'" (when missing) and the
// hashes added to script-src and style-src, written out as the header's one line.
std::string csp_header(const CspDirectives& policy, std::span<const CspHash> hashes, bool allow_modification = true);

// Adds one source to a directive's sources.
void add_source(CspSources& sources, std::string_view source);
// Whether the sources hold this one.
bool has_source(const CspSources& sources, std::string_view source);

}  // namespace orvel::config
