/*
 * Checks the Content-Security-Policy from the configured directives up to the pages served with
 * it, and the mapping of request paths to embedded files. make_csp gives the directives and
 * csp_header writes them out together with the hashes it is handed. The header of the embedded
 * front end must then list that front end's script hashes and reach the browser unchanged through
 * serve_ui_file. The helpers turn a header back into a map, so those checks do not depend on the
 * order of directives.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/app_context.h"
#include "config/csp.h"
#include "shell/ui_files.h"

using namespace orvel;
using namespace orvel::config;

namespace {

// Gives at least one piece, an empty one for empty text, because the rest is added before the end
// is tested. The separator must not be empty, or find would return 0 forever.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    while (true) {
        auto p = s.find(sep);
        out.emplace_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + sep.size());
    }
}

// The name ends at the first space and the rest is the value, spaces included. A repeated name
// fails the test, since emplace keeps the first value and would hide the second.
std::map<std::string, std::string> directives(const std::string& header) {
    std::map<std::string, std::string> out;
    for (const auto& d : split(header, "; ")) {
        auto sp = d.find(' ');
        EXPECT_TRUE(out.emplace(d.substr(0, sp), d.substr(sp + 1)).second) << "repeated " << d;
    }
    return out;
}

}  // namespace

TEST(ContentSecurityPolicy, TheConfiguredDirectives) {
    auto h = csp_header(make_csp(), {});
    EXPECT_FALSE(h.ends_with(";"));
    EXPECT_FALSE(h.ends_with(" "));
    auto d = directives(h);
    std::map<std::string, std::string> expected{
        {"base-uri", "'self'"},
        {"connect-src", "'self' ipc: http://ipc.localhost http://orvel.localhost orvel: data: blob:"},
        {"default-src", "'self'"},
        {"font-src", "'self' data: blob: http://orvel.localhost orvel:"},
        {"form-action", "'none'"},
        {"frame-src", "'none'"},
        {"img-src", "'self' data: blob: http://orvel.localhost orvel: https:"},
        {"media-src", "'self' data: blob: http://orvel.localhost orvel:"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"worker-src", "'self' blob:"},
    };
    EXPECT_EQ(d, expected);
}

TEST(ContentSecurityPolicy, HashesJoinScriptSrcOnly) {
    const CspHash hashes[] = {{"'sha256-AAA='", CspHash::Kind::Script}, {"'sha256-BBB='", CspHash::Kind::Script}};
    auto d = directives(csp_header(make_csp(), hashes));
    EXPECT_EQ(d["script-src"], "'self' 'sha256-AAA=' 'sha256-BBB='");
    EXPECT_EQ(d["style-src"], "'self' 'unsafe-inline'");
    EXPECT_EQ(d.size(), 12u);
    EXPECT_EQ(csp_header(make_csp(), hashes).find("'nonce-"), std::string::npos);

    // A missing directive is created; "'self'" comes first and only once.
    CspDirectives p;
    // With only default-src present, a style hash needs a new style-src. Browsers stop using
    // default-src for styles once style-src exists, so the new directive has to repeat 'self'.
    p.insert("default-src", "'self'");
    const CspHash style[] = {{"'sha256-S='", CspHash::Kind::Style}};
    EXPECT_EQ(csp_header(p, style), "default-src 'self'; style-src 'self' 'sha256-S='");
    p.insert("script-src", "'self' 'wasm-unsafe-eval'");
    EXPECT_EQ(csp_header(p, hashes), "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='");
    // Inserting an existing name replaces its value. 'selfish' begins like 'self' but is another
    // token, so a search for part of the text would wrongly leave 'self' out.
    p.insert("script-src", "'selfish'");
    EXPECT_EQ(csp_header(p, hashes), "default-src 'self'; script-src 'selfish' 'self' 'sha256-AAA=' 'sha256-BBB='");
    // The shell may be told to leave the policy as it is.
    EXPECT_EQ(csp_header(p, hashes, false), "default-src 'self'; script-src 'selfish'");
}

TEST(ContentSecurityPolicy, TheServedDocumentCarriesEveryScriptHash) {
    auto ctx = make_app_context(shell::embedded_assets());
    auto header = shell::ui_csp_header(ctx, "/index.html");
    auto d = directives(header);
    EXPECT_EQ(d.size(), 12u);
    auto sources = split(d["script-src"], " ");
    // One more than the hashes, for the 'self' that leads the list.
    ASSERT_EQ(sources.size(), ctx.assets->script_hashes.size() + 1);
    EXPECT_EQ(sources[0], "'self'");
    std::vector<std::string> hashes(sources.begin() + 1, sources.end());
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
    std::set<std::string> expected(ctx.assets->script_hashes.begin(), ctx.assets->script_hashes.end());
    EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
    for (const auto& h : hashes) {
        // A SHA-256 digest is 32 bytes, 44 characters in base64 with one = at the end. With the 8
        // characters of 'sha256- and the closing quote that makes 53.
        EXPECT_EQ(h.size(), 53u);
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
    }

    // Every path that names no file gets the page with the same header; files get none.
    for (const char* path : {"/", "", "/index.html", "/library", "/reader/abc/", "/%69ndex.html"}) {
        // %69 is the letter i, so the last path names /index.html once decoded.
        auto r = shell::serve_ui_file(ctx, path);
        EXPECT_EQ(r.status, 200) << path;
        auto it = std::find_if(r.headers.begin(), r.headers.end(),
                               [](const auto& h) { return h.first == "Content-Security-Policy"; });
        ASSERT_NE(it, r.headers.end()) << path;
        EXPECT_EQ(it->second, header);
    }
    for (const auto& e : ctx.assets->files) {
        // HTML entries are pages and may carry the policy, so they are left out of this check.
        if (e.path.ends_with(".html")) continue;
        auto r = shell::serve_ui_file(ctx, e.path);
        EXPECT_EQ(r.status, 200);
        for (const auto& [k, v] : r.headers) EXPECT_NE(k, "Content-Security-Policy") << e.path;
    }
}

TEST(ContentSecurityPolicy, UiKeyResolution) {
    // Only the paths matter to the lookup, so the entries share one dummy byte and have size 0.
    static const unsigned char none[] = {0};
    const shell::AssetEntry files[] = {
        {"/about/index.html", none, 0}, {"/assets/a b.js", none, 0}, {"/help.html", none, 0}, {"/index.html", none, 0}};
    shell::FrontEndAssets assets{files, {}};
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},          {"", "/index.html"},           {"/help", "/help.html"},
        {"/help/", "/help.html"},      {"/about", "/about/index.html"}, {"/assets/a%20b.js", "/assets/a b.js"},
        {"/nothing", "/index.html"},   {"/help.html?x=1", "/help.html"}, {"/../etc/passwd", "/index.html"},
    };
    // A lookup without a result becomes "-", which equals none of the expected keys, so it fails
    // with the path shown.
    for (const auto& c : cases) EXPECT_EQ(shell::resolve_ui_key(assets, c.path).value_or("-"), c.key) << c.path;
}
