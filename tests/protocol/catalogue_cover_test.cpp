// Covers of a plain-http catalogue served through the content scheme: fetched only from a saved
// catalogue's server, only pictures, bounded, redirects not followed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "protocol/catalogue_cover.h"
#include "support/content.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// Runs a local web server with one address per kind of answer, and a core whose saved sources each
// test sets itself. Until save_sources is called no catalogue is saved, so the order of calls
// decides what may be fetched.
struct CatalogueCover : ::testing::Test {
    test::TestCore tc;
    test::LoopbackServer srv;
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(2000, 'x');

    void SetUp() override {
        srv.server.Get("/cover.jpg", [&](const httplib::Request&, httplib::Response& r) { r.set_content(jpeg, "image/jpeg"); });
        srv.server.Get("/page.html", [](const httplib::Request&, httplib::Response& r) { r.set_content("<p>hi</p>", "text/html"); });
        // The target is a good picture, so following the redirect would give 200 and not the
        // expected 502.
        srv.server.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/cover.jpg"); });
        // One byte over the limit and typed as a picture, so only the size can be the reason to
        // refuse it.
        srv.server.Get("/huge.png", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(protocol::k_catalogue_cover_limit + 1, 'p'), "image/png");
        });
        srv.server.Get("/gone.jpg", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
        srv.start();
    }
    // Stores the list as the "sources" member of the JSON text kept under the "ui" setting.
    void save_sources(const nlohmann::json& sources) {
        const std::string doc = nlohmann::json{{"sources", sources}}.dump();
        tc.core->with_db([&](core::Database& db) { core::set_setting(db, "ui", doc); });
    }
    protocol::ContentResponse get(const std::string& url) {
        return test::get_content(*tc.core, "catalogue-cover/" + protocol::catalogue_cover_id(url));
    }
};

}  // namespace

TEST_F(CatalogueCover, ServesPicturesOfSavedCataloguesOnly) {
    save_sources({{{"id", "s1"}, {"name", "Home"}, {"url", srv.url("/opds")}, {"kind", "opds"}},
                  {{"id", "s2"}, {"name", "News"}, {"url", "http://127.0.0.2:9/feed"}, {"kind", "feed"}}});
    const auto ok = get(srv.url("/cover.jpg"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, jpeg);
    EXPECT_EQ(test::header_of(ok, "Content-Type"), "image/jpeg");

    struct Case {
        const char* name;
        std::string url;
        int status;
    };
    // An address that is not plain http gives 400, a server that is not a saved catalogue's gives
    // 403, and 502 means the server was allowed but its answer was not usable.
    const Case cases[] = {
        {"a page, not a picture", srv.url("/page.html"), 502},
        {"a redirect is not followed", srv.url("/moved"), 502},
        {"a picture over the limit", srv.url("/huge.png"), 502},
        {"a missing picture", srv.url("/gone.jpg"), 502},
        {"another port of the same machine", "http://127.0.0.1:9/cover.jpg", 403},
        {"the server of a feed, not a catalogue", "http://127.0.0.2:9/cover.jpg", 403},
        {"https is loaded by the page itself", "https://127.0.0.1/cover.jpg", 400},
        {"not an address", "cover.jpg", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.url).status, c.status) << c.name;
    EXPECT_EQ(test::get_content(*tc.core, "catalogue-cover/6874a").status, 400) << "an odd number of digits";
}

TEST_F(CatalogueCover, NothingIsFetchedWithoutSavedCatalogues) {
    // The server has this picture, so the 403 comes from the missing setting; below, text that is
    // not JSON counts as no catalogues rather than as an error.
    EXPECT_EQ(get(srv.url("/cover.jpg")).status, 403);
    tc.core->with_db([&](core::Database& db) { core::set_setting(db, "ui", "{not json"); });
    EXPECT_EQ(get(srv.url("/cover.jpg")).status, 403);
}
