/*
 * Runs five web commands against an address where nothing answers and reads the log each one
 * leaves. The origin settings are pointed at that address first, so the search commands, which
 * take no url of their own, fail in the same way as those given a page. A loop then captures the
 * log of one command at a time and checks what must and must not be in it.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "core/settings.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "web/origins.h"

namespace orvel::web {
namespace {

// A failing address with a login and a token: every web command logs it without them, as the
// feed commands do (nothing listens on port 1 of this machine).
TEST(WebLog, FailingAddressesAreLoggedWithoutTheirSecrets) {
    test::TestCore tc;
    const std::string origin = "http://user:pw@127.0.0.1:1";
    tc.core->with_db([&](core::Database& db) {
        for (auto key : {k_catalogue_site_origin_key, k_catalogue_api_origin_key, k_wiki_origin_key,
                         k_wiki_export_origin_key})
            core::set_setting(db, key, origin);
    });
    struct Case {
        const char* command;
        nlohmann::json args;
    };
    const std::string page = origin + "/page?token=s3cret#frag";
    const Case cases[] = {
        {"web_preview", {{"url", page}}},
        {"web_save", {{"url", page}}},
        {"fetch_text", {{"url", page}}},
        {"gutendex_search", {{"query", "s3cret"}, {"page", 1}}},
        {"wikisource_search", {{"query", "s3cret"}, {"page", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string error;
        const std::string log = test::log_during([&] { error = test::call_err(*tc.core, c.command, c.args); });
        EXPECT_FALSE(error.empty());
        EXPECT_NE(log.find("command failed"), std::string::npos) << log;
        EXPECT_NE(log.find("127.0.0.1:1"), std::string::npos) << log;
        EXPECT_EQ(log.find("user:pw"), std::string::npos) << log;
        // The searches carry this word as their query and the page commands as their token, so one
        // check covers both.
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        EXPECT_EQ(log.find("frag"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace orvel::web
