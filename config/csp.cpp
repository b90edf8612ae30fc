/*
 * Builds the content security policy and turns it into the text of the header. The sources of a
 * directive are held either as one space-separated string or as a list, and the helpers that
 * search and extend them accept both forms. For a header, the configured policy is copied, script
 * and style hashes are added to the copy if that is allowed, and the directives are joined in the
 * order the policy gives them.
 */
#include "config/csp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvel::config {

namespace {

// Exactly one space goes between sources, which is what has_source expects when it splits the
// string again.
std::string joined(std::initializer_list<std::string_view> sources) {
    std::string out;
    for (auto s : sources) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

void add_sources(CspDirectives& policy, std::string_view directive, std::span<const CspHash> hashes,
                 CspHash::Kind kind) {
    bool any = false;
    for (const auto& h : hashes) any = any || h.kind == kind;
    // Without a hash of this kind the policy stays untouched. Creating the directive anyway would
    // matter, because a browser stops falling back to default-src once a directive is present.
    if (!any) return;
    CspSources* sources = policy.find(directive);
    if (!sources) {
        policy.insert(std::string(directive), std::vector<std::string>{});
        sources = policy.find(directive);
    }
    // A directive created just above starts out empty, and with hashes alone it would block the
    // application's own files.
    if (!has_source(*sources, "'self'")) add_source(*sources, "'self'");
    for (const auto& h : hashes)
        if (h.kind == kind) add_source(*sources, h.source);
}

}  // namespace

CspDirectives make_csp() {
    const auto content = k_content_http_origin;
    const auto scheme = k_content_scheme_source;
    CspDirectives p;
    p.insert("base-uri", "'self'");
    p.insert("connect-src", joined({"'self'", k_ipc_scheme_source, k_ipc_http_origin, content, scheme, "data:", "blob:"}));
    p.insert("default-src", "'self'");
    // Book fonts are served by the content scheme, so it is named here as well.
    p.insert("font-src", joined({"'self'", "data:", "blob:", content, scheme}));
    // 'none' has to be the sole source of its directive; browsers ignore it when another stands
    // beside it.
    p.insert("form-action", "'none'");
    p.insert("frame-src", "'none'");
    p.insert("img-src", joined({"'self'", "data:", "blob:", content, scheme, "https:"}));
    p.insert("media-src", joined({"'self'", "data:", "blob:", content, scheme}));
    p.insert("object-src", "'none'");
    p.insert("script-src", "'self'");
    p.insert("style-src", "'self' 'unsafe-inline'");
    p.insert("worker-src", "'self' blob:");
    return p;
}

// Compares whole sources, so part of a longer one does not count. Looking for "blob:" in "'self'
// blob:", the first space is at 6, 'self' differs, 7 characters are dropped, and the rest has no
// space and is compared whole.
bool has_source(const CspSources& sources, std::string_view source) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&sources)) {
        for (const auto& s : *list)
            if (s == source) return true;
        return false;
    }
    std::string_view text = std::get<std::string>(sources);
    while (!text.empty()) {
        auto sp = text.find(' ');
        if (text.substr(0, sp) == source) return true;
        if (sp == std::string_view::npos) break;
        text.remove_prefix(sp + 1);
    }
    return false;
}

// Does not look for duplicates; a caller that wants a source to appear once asks has_source first.
void add_source(CspSources& sources, std::string_view source) {
    if (auto* list = std::get_if<std::vector<std::string>>(&sources)) {
        list->emplace_back(source);
        return;
    }
    auto& text = std::get<std::string>(sources);
    if (!text.empty()) text += ' ';
    text += source;
}

std::string csp_header(const CspDirectives& configured, std::span<const CspHash> hashes, bool allow_modification) {
    // Works on a copy, so hashes added for one header do not pile up in the configured policy.
    CspDirectives policy = configured;
    if (allow_modification) {
        add_sources(policy, "script-src", hashes, CspHash::Kind::Script);
        // By the CSP standard a hash in style-src makes browsers ignore 'unsafe-inline' there, so
        // a single style hash changes how all inline styles are treated.
        add_sources(policy, "style-src", hashes, CspHash::Kind::Style);
    }
    std::string out;
    for (const auto& [name, sources] : policy.entries()) {
        // The separator goes before every directive but the first, so the header has no trailing
        // semicolon.
        if (!out.empty()) out += "; ";
        out += name;
        out += ' ';
        if (const auto* list = std::get_if<std::vector<std::string>>(&sources))
            out += fmt::format("{}", fmt::join(*list, " "));
        else
            out += std::get<std::string>(sources);
    }
    return out;
}

}  // namespace orvel::config
