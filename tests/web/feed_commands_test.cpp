/*
 * Tests the commands feed_check, feed_fetch and feed_forget against a loopback server whose
 * documents can be swapped between calls. FeedSite maps paths to responses, records the requests
 * and can hold paths back, so a test controls the order and overlap of answers. Checking compares
 * a feed's entry ids with those stored in its feed_state row and adds to an unread count; fetching
 * lists the feed and resets that count. Tests often write marker values into a row by SQL and then
 * look whether a command changed them. The last tests cover the removal of private parts of
 * addresses from log and error text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/errors.h"
#include "app/i18n.h"
#include "core/core.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "web/feed_state.h"
#include "web/fetch.h"

namespace orvel::web {
namespace {

using nlohmann::json;

// An RSS document whose entries are "id-{n-1}" down to "id-0", newest first, as blogs list them.
std::string rss_of(int n, const std::string& link_suffix = "") {
    // rss_of(2) lists id-1 and then id-0. The suffix changes the links but not the guids, so a
    // test can move an entry's address while its identity stays the same.
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Blog</title><link>https://blog.example/</link>";
    for (int i = n - 1; i >= 0; --i)
        doc += "<item><title>Post " + std::to_string(i) + "</title><link>https://blog.example/p/" + std::to_string(i) +
               link_suffix + "</link><guid isPermaLink=\"false\">id-" + std::to_string(i) + "</guid></item>";
    return doc + "</channel></rss>";
}

// Tests fill this by position, so the order of the fields is part of its use: body, type, the two
// validators, status, redirect. A non-empty redirect takes precedence, and body and status are
// then ignored.
struct Served {
    std::string body;
    std::string content_type = "application/rss+xml; charset=utf-8";
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    int status = 200;
    std::string redirect;  // a Location to answer 302 with
};

// What one request carried. The validators are optional so that a header that was not sent differs
// from one sent empty.
struct Seen {
    std::string path;
    std::optional<std::string> if_none_match;
    std::optional<std::string> if_modified_since;
    std::string accept;
};

// The handler runs on the server's threads while the test changes the documents, so mu guards the
// maps, the request list and the counters.
class FeedSite : public ::testing::Test {
protected:
    void SetUp() override {
        // One route takes all paths and looks them up at request time, so documents can be added
        // or replaced after the server has started. A path without a document answers 404.
        srv.server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mu);
            Seen s{req.path, std::nullopt, std::nullopt, req.get_header_value("Accept")};
            if (req.has_header("If-None-Match")) s.if_none_match = req.get_header_value("If-None-Match");
            if (req.has_header("If-Modified-Since")) s.if_modified_since = req.get_header_value("If-Modified-Since");
            requests.push_back(s);
            // Counted before the wait, so held requests are included. The notification wakes a
            // test that waits for a certain number of them.
            ++in_flight;
            max_in_flight = std::max(max_in_flight, in_flight);
            cv.notify_all();
            // Held paths answer once released: the test decides the order in which checks finish.
            cv.wait(lock, [&] { return !held.contains(req.path); });
            --in_flight;
            auto it = docs.find(req.path);
            if (it == docs.end()) {
                res.status = 404;
                return;
            }
            const Served& d = it->second;
            if (!d.redirect.empty()) {
                res.status = 302;
                res.set_header("Location", d.redirect);
                return;
            }
            res.status = d.status;
            if (d.etag) res.set_header("ETag", *d.etag);
            if (d.last_modified) res.set_header("Last-Modified", *d.last_modified);
            // A 304 has no body: the client is expected to keep what it has.
            if (d.status != 304) res.set_content(d.body, d.content_type);
        });
        srv.start();
    }

    // Replaces whatever the path served before, including its validators and status.
    void serve(const std::string& path, Served d) {
        std::lock_guard lock(mu);
        docs[path] = std::move(d);
    }
    // Returns a copy, so the caller can look through it without holding the lock.
    std::vector<Seen> seen_requests() {
        std::lock_guard lock(mu);
        return requests;
    }
    // Wakes all waiting handlers; those whose path is still held go back to waiting.
    void release(const std::string& path) {
        std::lock_guard lock(mu);
        held.erase(path);
        cv.notify_all();
    }

    // Blocks until all the addresses are dealt with. Results come in the order the checks finish,
    // so tests with several feeds must not assume the order they asked in.
    json check(const std::vector<std::string>& urls) { return test::call_json(*tc.core, "feed_check", {{"urls", urls}}); }
    json check_one(const std::string& url) {
        json r = check({url});
        EXPECT_EQ(r.size(), 1u);
        return r.at(0);
    }
    // The row of a key as {etag, last_modified, seen, unread, checked_at}, in an array (empty without a row).
    json state_row(const std::string& key) {
        // The lookup uses the text exactly as given, which lets tests find out under which form of
        // an address a row was stored.
        json rows = test::query_rows(
            *tc.core, "SELECT etag, last_modified, seen, unread, checked_at FROM feed_state WHERE url = ?1", key);
        json out = json::array();
        for (const auto& r : rows)
            out.push_back({{"etag", r[0]}, {"last_modified", r[1]}, {"seen", r[2]}, {"unread", r[3]}, {"checked_at", r[4]}});
        return out;
    }
    // The column holds the ids as the text of a JSON array. No row and an empty list both give an
    // empty vector here; state_row tells them apart.
    std::vector<std::string> seen_of(const std::string& key) {
        json rows = state_row(key);
        if (rows.empty()) return {};
        return json::parse(rows.at(0).at("seen").get<std::string>()).get<std::vector<std::string>>();
    }

    test::TestCore tc;
    test::LoopbackServer srv;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Served> docs;
    std::vector<Seen> requests;
    std::set<std::string> held;
    int in_flight = 0;
    int max_in_flight = 0;
};

// Plain json compares objects without regard to key order, so this checks the values and the set
// of keys only.
json result(const std::string& url, int new_count, int unread) {
    return {{"url", url}, {"newCount", new_count}, {"unread", unread}};
}

// The first check of an unknown feed is a baseline: its ten entries are remembered but not
// reported as new. Later checks add up, 2 for twelve entries and then 1 more for thirteen, which
// gives 3 unread.
TEST_F(FeedSite, CountsNewEntriesAcrossChecks) {
    const std::string url = srv.url("/feed");
    serve("/feed", {rss_of(10)});
    EXPECT_EQ(check_one(url), result(url, 0, 0));
    std::vector<std::string> ten;
    // Newest first, the order in which the feed lists them.
    for (int i = 9; i >= 0; --i) ten.push_back("id-" + std::to_string(i));
    EXPECT_EQ(seen_of(url), ten);

    serve("/feed", {rss_of(12)});
    EXPECT_EQ(check_one(url), result(url, 2, 2));
    serve("/feed", {rss_of(13)});
    EXPECT_EQ(check_one(url), result(url, 1, 3));
    EXPECT_EQ(seen_of(url).front(), "id-12");
    EXPECT_EQ(seen_of(url).size(), 13u);
    // The feed types come first with full weight, generic XML follows, and HTML and anything else
    // are accepted at lower weights, since an address may turn out to be a page.
    EXPECT_EQ(seen_requests().at(0).accept,
              "application/rss+xml, application/atom+xml, application/feed+json, application/xml;q=0.9, text/xml;q=0.9, "
              "text/html;q=0.8, */*;q=0.5");
}

// Follows the validators through a full cycle: stored from one response, sent with the next
// request, and cleared when a response no longer has them.
TEST_F(FeedSite, NotModifiedKeepsTheRowAndValidatorsFollowTheLatestResponse) {
    const std::string url = srv.url("/feed");
    serve("/feed", {rss_of(3), "application/rss+xml", "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT"});
    EXPECT_EQ(check_one(url), result(url, 0, 0));
    // Marker values. If the 304 led to a write, checked_at would no longer be 1, and a lost count
    // would show as something other than 7.
    test::exec(*tc.core, "UPDATE feed_state SET unread = 7, checked_at = 1 WHERE url = ?1", url);

    serve("/feed", {"", "", "\"v1\"", std::nullopt, 304});
    EXPECT_EQ(check_one(url), result(url, 0, 7));
    EXPECT_EQ(state_row(url).at(0).at("checked_at"), 1);
    auto r = seen_requests();
    // Index 1 is the second request. Both validators must be sent back exactly as they were
    // received.
    EXPECT_EQ(r.at(1).if_none_match.value_or("-"), "\"v1\"");
    EXPECT_EQ(r.at(1).if_modified_since.value_or("-"), "Mon, 01 Jan 2024 00:00:00 GMT");

    // The feed drops its ETag: the row loses it, and the next request sends none.
    serve("/feed", {rss_of(4)});
    // Four entries against three remembered ones make one new, added to the stored 7. The full
    // answer without validators also clears both columns.
    EXPECT_EQ(check_one(url), result(url, 1, 8));
    EXPECT_TRUE(state_row(url).at(0).at("etag").is_null());
    EXPECT_TRUE(state_row(url).at(0).at("last_modified").is_null());
    // Needed for its request alone, which must go out without either conditional header.
    check_one(url);
    r = seen_requests();
    EXPECT_FALSE(r.back().if_none_match);
    EXPECT_FALSE(r.back().if_modified_since);
}

// A row that exists with an empty or unreadable list is not a first visit. Its entries all count
// as new, unlike the baseline given to a feed without a row.
TEST_F(FeedSite, StoredRowsThatCountEveryEntryOrNone) {
    struct Case {
        const char* name;
        const char* seen;
        std::int64_t unread;
        std::string body;
        int new_count;
        int unread_after;
    };
    // One number in the list spoils the whole of it, so id-0 counts as new as well and the result
    // is 3, not 2. Text that is no JSON leaves the stored 2 unread, and 2 + 3 = 5. A negative
    // count is raised to 0. Two entries with the same new id count as two.
    const Case cases[] = {
        {"empty seen list", "[]", 0, rss_of(3), 3, 3},
        {"seen not json", "{oops", 2, rss_of(3), 3, 5},
        {"seen with a number", "[\"id-0\", 1]", 0, rss_of(3), 3, 3},
        {"negative unread", "[\"id-0\"]", -5, rss_of(1), 0, 0},
        {"repeated new id",
         "[\"old\"]",
         0,
         "<rss><channel><item><title>a</title><guid>dup</guid></item><item><title>b</title><guid>dup</guid></item></channel></rss>",
         2,
         2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A path per case gives each its own row, so no case sees the state of the one before.
        const std::string path = "/s" + std::to_string(n++);
        const std::string url = srv.url(path);
        serve(path, {c.body});
        test::exec(*tc.core, "INSERT INTO feed_state (url, seen, unread) VALUES (?1, ?2, ?3)", url, std::string(c.seen),
                   c.unread);
        EXPECT_EQ(check_one(url), result(url, c.new_count, c.unread_after));
    }
    // The path of the fifth case. The repeated id is stored once, ahead of the old one, which is
    // kept although the feed no longer lists it.
    EXPECT_EQ(seen_of(srv.url("/s4")), (std::vector<std::string>{"dup", "old"}));
}

// The stored list is limited to 2000 ids, but the entries beyond it must still be known at the
// next check. Hashes in a second table remember them.
TEST_F(FeedSite, BigFeedsAreNotNewAgainAtEveryCheck) {
    const std::string url = srv.url("/big");
    // An entry takes about 120 bytes, so 80,000 of them make some 9.6 million bytes, which stays
    // under the limit of 10,485,760 for a body.
    serve("/big", {rss_of(80'000)});
    EXPECT_EQ(check_one(url), result(url, 0, 0));
    const auto seen = seen_of(url);
    ASSERT_EQ(seen.size(), 2000u);  // the list stays bounded
    EXPECT_EQ(seen.front(), "id-79999");
    // The newest 2000 ids run from 79999 down to 78000.
    EXPECT_EQ(seen.back(), "id-78000");
    // The 78,000 entries that did not fit in the list are recognised by their hashes. Without
    // these they would be reported as new at each check.
    EXPECT_EQ(check_one(url), result(url, 0, 0));
    // Three new entries on top, and one the feed now lists at its end: all four are new.
    std::string doc = rss_of(80'003);
    // Inserted before the closing tag, the entry comes last, far beyond the first 2000. It is
    // found only if the whole feed is compared and not just its top.
    doc.insert(doc.rfind("</channel>"), "<item><title>Late</title><guid>late-1</guid></item>");
    serve("/big", {doc});
    EXPECT_EQ(check_one(url), result(url, 4, 4));
    // The late entry is now known too, although it lies outside the list; the unread count stays
    // at 4.
    EXPECT_EQ(check_one(url), result(url, 0, 4));
    EXPECT_EQ(test::count(*tc.core, "SELECT COUNT(*) FROM feed_seen_hashes"), 1);
    // Forgetting the feed forgets what it remembered beside the list too.
    test::call_json(*tc.core, "feed_forget", {{"url", url}});
    EXPECT_EQ(test::count(*tc.core, "SELECT COUNT(*) FROM feed_seen_hashes"), 0);
    // Older entries past the list are known by their hashes; a feed back under the list's
    // size needs no more than the list.
    EXPECT_EQ(check_one(url), result(url, 0, 0));
    serve("/big", {rss_of(10)});
    EXPECT_EQ(check_one(url), result(url, 0, 0));
    EXPECT_EQ(test::count(*tc.core, "SELECT COUNT(*) FROM feed_seen_hashes"), 0);
}

// Addresses that cannot be checked do not fail the call. Each gets a zero result under the text it
// was given as, and no row is stored for it.
TEST_F(FeedSite, RefusedAddressesAndEmptyCalls) {
    EXPECT_EQ(check({}), json::array());
    const std::string no_scheme = srv.url("/feed").substr(7);  // "127.0.0.1:port/feed": completed to https
    const json answer = check({"ftp://127.0.0.1/feed", "", no_scheme});
    ASSERT_EQ(answer.size(), 3u);
    // Looks for each result anywhere in the answer, since the order is that of finishing.
    for (const auto& text : {std::string("ftp://127.0.0.1/feed"), std::string(), no_scheme})
        EXPECT_NE(std::find(answer.begin(), answer.end(), result(text, 0, 0)), answer.end()) << text;
    EXPECT_EQ(test::count(*tc.core, "SELECT COUNT(*) FROM feed_state"), 0);
}

// Rows are keyed by the normalised address, while results carry the text as typed so that the
// caller can match them to its request.
TEST_F(FeedSite, KeysFollowTheNormalisedAddress) {
    serve("/feed", {rss_of(2)});
    const std::string url = srv.url("/feed");
    const std::string typed = "  HTTP://127.0.0.1:" + url.substr(17);
    EXPECT_EQ(check_one(typed), result(typed, 0, 0));
    EXPECT_EQ(state_row(url).size(), 1u);
    // The same feed twice: two results, both with the text as given.
    EXPECT_EQ(check({url, url}), json::array({result(url, 0, 0), result(url, 0, 0)}));

    // Forgetting normalises in the same way as checking, so the typed form removes the row. The
    // second call finds nothing to delete and still succeeds.
    EXPECT_TRUE(test::call_ok(*tc.core, "feed_forget", {{"url", typed}}).is_null());
    EXPECT_TRUE(state_row(url).empty());
    EXPECT_TRUE(test::call_ok(*tc.core, "feed_forget", {{"url", url}}).is_null());
    // A text the check refuses deletes the row keyed by that exact text.
    test::exec(*tc.core, "INSERT INTO feed_state (url) VALUES ('ftp://x/f')");
    EXPECT_TRUE(test::call_ok(*tc.core, "feed_forget", {{"url", "ftp://x/f"}}).is_null());
    EXPECT_EQ(test::count(*tc.core, "SELECT COUNT(*) FROM feed_state"), 0);
}

// A line break in a stored validator would end the header line, and raw non-ASCII bytes are not
// accepted either. Such a check ends before any request is made and reports the stored count.
TEST_F(FeedSite, ValidatorsThatAreNoHeaderValuesAreNeverSent) {
    struct Case {
        const char* etag;
        const char* last_modified;
    };
    const Case cases[] = {{"\"a\"\r\nX-Injected: 1", nullptr}, {nullptr, "Mon\n"}, {"caf\xC3\xA9", nullptr}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/v" + std::to_string(n++);
        const std::string url = srv.url(path);
        serve(path, {rss_of(2)});
        // The empty list would make both served entries new, so an unread count still at 4 shows
        // that the feed was not processed. An absent validator is bound as NULL.
        test::exec(*tc.core,
                   "INSERT INTO feed_state (url, etag, last_modified, seen, unread, checked_at) VALUES (?1, ?2, ?3, '[]', 4, 9)",
                   url, c.etag ? std::optional<std::string>(c.etag) : std::nullopt,
                   c.last_modified ? std::optional<std::string>(c.last_modified) : std::nullopt);
        EXPECT_EQ(check_one(url), result(url, 0, 4));
        EXPECT_EQ(state_row(url).at(0).at("checked_at"), 9);
    }
    // Covers all three cases together: the check was dropped altogether, not repeated without the
    // validator.
    EXPECT_TRUE(seen_requests().empty());
}

TEST_F(FeedSite, AnswersInTheOrderChecksFinish) {
    serve("/slow", {rss_of(1)});
    serve("/fast", {rss_of(1)});
    {
        std::lock_guard lock(mu);
        held.insert("/slow");
    }
    const std::string slow = srv.url("/slow"), fast = srv.url("/fast");
    // Needs its own thread, because check blocks the test until both feeds are finished, and one
    // of them waits for this release. The loop gives up after 2000 * 5 ms, ten seconds.
    std::thread releaser([&] {
        // The held feed answers once the other one's state is stored.
        for (int i = 0; i < 2000 && state_row(fast).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Its result is appended right after the store; leave it ample time on a loaded machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release("/slow");
    });
    const json answer = check({slow, fast});
    releaser.join();
    // Asked for as slow, fast and answered as fast, slow.
    EXPECT_EQ(answer, json::array({result(fast, 0, 0), result(slow, 0, 0)}));
}

// Holds all nine feeds back so that requests pile up to the limit. The highest number seen at once
// must be exactly four: more would break the limit, fewer would mean that the checks are not run
// side by side.
TEST_F(FeedSite, ChecksAtMostFourFeedsAtOnce) {
    std::vector<std::string> urls;
    for (int i = 0; i < 9; ++i) {
        const std::string path = "/p" + std::to_string(i);
        serve(path, {rss_of(1)});
        urls.push_back(srv.url(path));
        // Taken after serve, which locks the same mutex itself; holding it earlier would block
        // forever.
        std::lock_guard lock(mu);
        held.insert(path);
    }
    std::thread releaser([&] {
        // Each answer is held until four requests wait, or no more are coming.
        for (int round = 0; round < 9; ++round) {
            std::unique_lock lock(mu);
            // Rounds 0 to 5 wait for four requests. From round 6 fewer feeds than that remain, so
            // the target falls to 3, 2 and 1.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight >= std::min(4, 9 - round); });
            auto first = held.begin();
            if (first == held.end()) break;
            // Picks a held path whose request has already arrived. Releasing one that nobody has
            // asked for yet would free no place, and the next round could wait for a request that
            // cannot start.
            for (auto it = held.begin(); it != held.end(); ++it) {
                bool waiting = false;
                for (const auto& r : requests) waiting = waiting || r.path == *it;
                if (waiting) {
                    first = it;
                    break;
                }
            }
            held.erase(first);
            cv.notify_all();
            // The handler needs the lock to wake and lower in_flight. The short pause gives it
            // time to do so before the next round looks at the counter.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const json answer = check(urls);
    releaser.join();
    EXPECT_EQ(answer.size(), 9u);
    EXPECT_EQ(max_in_flight, 4);
}

// Whatever goes wrong with a feed, the check reports no new entries and the stored count, and
// leaves the row as it was.
TEST_F(FeedSite, FailedFeedsReportTheirStoredCount) {
    const std::string url = srv.url("/f");
    serve("/f", {rss_of(2)});
    check_one(url);
    // Marker values for the only row in the table, so no WHERE is needed.
    test::exec(*tc.core, "UPDATE feed_state SET unread = 3, checked_at = 5");
    struct Case {
        const char* name;
        Served served;
    };
    // The last body is one byte over the limit with its padding alone. The feed behind the padding
    // has a third entry, which would count as new if the body were read after all. The OPDS
    // document is well-formed but is a catalogue, not a feed.
    const Case cases[] = {
        {"404", {"", "text/plain", std::nullopt, std::nullopt, 404}},
        {"500", {"x", "text/plain", std::nullopt, std::nullopt, 500}},
        {"html page", {"<html><head></head></html>", "text/html"}},
        {"opds", {"<feed xmlns:opds=\"http://opds-spec.org/2010/catalog\"></feed>", "application/atom+xml"}},
        {"not a feed", {"hello", "text/plain"}},
        {"too large", {std::string(10'485'761, ' ') + rss_of(3), "application/rss+xml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve("/f", c.served);
        EXPECT_EQ(check_one(url), result(url, 0, 3));
        EXPECT_EQ(state_row(url).at(0).at("checked_at"), 5);
    }
}

// Adds the listing command to the same server and database helpers.
class FeedFetch : public FeedSite {
protected:
    // Returns the ordered type because the order of the keys is part of what the tests compare.
    nlohmann::ordered_json fetch(const std::string& url) { return test::call_ok(*tc.core, "feed_fetch", {{"url", url}}); }
    std::string fetch_err(const std::string& url) { return test::call_err(*tc.core, "feed_fetch", {{"url", url}}); }
};

// Checks the listing's shape and key order, and how opening a feed updates its stored state.
TEST_F(FeedFetch, ListsTheFeedWithKeysInOrder) {
    const std::string url = srv.url("/feed");
    serve("/feed", {R"(<rss><channel><title>B</title><item><title>One</title><link>https://blog.example/1</link>
        <enclosure url="https://blog.example/1.epub" type="application/epub+zip"/></item></channel></rss>)",
                    "application/rss+xml", "\"e1\""});
    const auto answer = fetch(url);
    EXPECT_EQ(test::keys_of(answer), (std::vector<std::string>{"kind", "url", "feed"}));
    EXPECT_EQ(answer["kind"], "feed");
    EXPECT_EQ(answer["url"], url);
    EXPECT_EQ(test::keys_of(answer["feed"]), (std::vector<std::string>{"title", "link", "description", "items"}));
    const auto& item = answer["feed"]["items"][0];
    EXPECT_EQ(test::keys_of(item),
              (std::vector<std::string>{"id", "title", "link", "date", "summary", "image", "author", "files", "saved"}));
    EXPECT_EQ(test::keys_of(item["files"][0]), (std::vector<std::string>{"url", "mime", "label"}));
    // A missing date is null and not an empty text or 0.
    EXPECT_TRUE(item["date"].is_null());
    EXPECT_EQ(item["saved"], false);
    EXPECT_EQ(state_row(url).at(0).at("etag"), "\"e1\"");
    // Opening counts as reading: a check that finds the same entries has no news.
    test::exec(*tc.core, "UPDATE feed_state SET unread = 6");
    fetch(url);
    EXPECT_EQ(state_row(url).at(0).at("unread"), 0);
    EXPECT_EQ(check_one(url), result(url, 0, 0));
    EXPECT_FALSE(seen_requests().at(0).if_none_match);
    EXPECT_FALSE(seen_requests().at(1).if_none_match);  // the listing never asks conditionally
    // A response without validators clears the stored ones.
    serve("/feed", {rss_of(1)});
    // The fetch writes the validators of its own response, so the ETag stored earlier must not
    // survive it.
    fetch(url);
    EXPECT_TRUE(state_row(url).at(0).at("etag").is_null());
}

TEST_F(FeedFetch, MarksEntriesSavedWhileTheirBookExists) {
    const std::string url = srv.url("/feed");
    serve("/feed", {rss_of(3)});
    test::insert_book(*tc.core, {.id = "b1", .path = "/lib/b1.epub"});
    // The entry p/1 points to a book that exists and p/2 to one that does not. A saved record by
    // itself is not enough for the mark.
    test::exec(*tc.core, "INSERT INTO web_saved (url, book_id, saved_at) VALUES (?1, 'b1', 1), (?2, 'gone', 1)",
               std::string("https://blog.example/p/1"), std::string("https://blog.example/p/2"));
    auto saved_marks = [&] {
        std::vector<bool> marks;
        const auto answer = fetch(url);
        for (const auto& i : answer["feed"]["items"]) marks.push_back(i["saved"].get<bool>());
        return marks;
    };
    EXPECT_EQ(saved_marks(), (std::vector<bool>{false, true, false}));  // items 2, 1, 0
    // The ids are unchanged but the links now end in a slash. The marks vanish, so it is the link
    // that is matched, without evening out the slash.
    serve("/feed", {rss_of(3, "/")});
    EXPECT_EQ(saved_marks(), (std::vector<bool>{false, false, false}));
    serve("/feed", {rss_of(3)});
    // Removes the book and nothing else in the test's own steps, so the mark must follow the
    // book's existence.
    test::exec(*tc.core, "DELETE FROM books WHERE id = 'b1'");
    EXPECT_EQ(saved_marks(), (std::vector<bool>{false, false, false}));
}

// The answer names the address the feed was found at, but the state stays with the address the
// caller asked for. A later check of the same subscription then finds its row again.
TEST_F(FeedFetch, RedirectedFeedKeepsItsStateUnderTheRequestedAddress) {
    serve("/old", {"", "", std::nullopt, std::nullopt, 200, "/new"});
    serve("/new", {rss_of(2)});
    const auto answer = fetch(srv.url("/old"));
    EXPECT_EQ(answer["url"], srv.url("/new"));
    EXPECT_EQ(state_row(srv.url("/old")).size(), 1u);
    EXPECT_TRUE(state_row(srv.url("/new")).empty());
}

// Only a feed counts as read when it is opened. A catalogue or a page is reported by its kind, and
// a row that happens to exist under that address keeps its values.
TEST_F(FeedFetch, CataloguesAndPagesLeaveTheStateAlone) {
    const std::string url = srv.url("/x");
    test::exec(*tc.core, "INSERT INTO feed_state (url, seen, unread, checked_at) VALUES (?1, '[\"a\"]', 2, 3)", url);
    serve("/x", {"<feed xmlns:opds=\"http://opds-spec.org/2010/catalog\"><title>Cat</title></feed>", "application/atom+xml"});
    auto answer = fetch(url);
    EXPECT_EQ(test::keys_of(answer), (std::vector<std::string>{"kind", "url"}));
    EXPECT_EQ(answer["kind"], "opds");
    // A page that names its feeds gives a list to choose from. The relative href is resolved
    // against the page's address.
    serve("/x", {R"(<html><head><link rel="alternate" type="application/atom+xml" title="Posts" href="/atom"></head></html>)",
                 "text/html"});
    answer = fetch(url);
    EXPECT_EQ(test::keys_of(answer), (std::vector<std::string>{"kind", "url", "feeds"}));
    EXPECT_EQ(test::keys_of(answer["feeds"][0]), (std::vector<std::string>{"title", "url", "kind"}));
    EXPECT_EQ(answer["feeds"][0]["url"], srv.url("/atom"));
    const json row = state_row(url).at(0);
    EXPECT_EQ(row.at("unread"), 2);
    EXPECT_EQ(row.at("checked_at"), 3);
}

// Failures come back as errors, in contrast to a check, which hides them behind the stored count.
// The row's checked_at must stay at 3 throughout.
TEST_F(FeedFetch, Failures) {
    const std::string url = srv.url("/f");
    test::exec(*tc.core, "INSERT INTO feed_state (url, seen, unread, checked_at) VALUES (?1, '[]', 2, 3)", url);
    // The listing sends no validators, so it has no earlier copy that a 304 could refer to. The
    // answer is therefore an error like any other bad status.
    serve("/f", {"", "", std::nullopt, std::nullopt, 304});
    EXPECT_EQ(fetch_err(url), http_status_error(304));
    serve("/f", {"", "text/plain", std::nullopt, std::nullopt, 404});
    EXPECT_EQ(fetch_err(url), http_status_error(404));
    serve("/f", {"plain words", "text/plain"});
    EXPECT_EQ(fetch_err(url), app::translate("feed.err.notFeed"));
    EXPECT_EQ(fetch_err("ftp://example.org/f"), app::translate("web.err.badUrl"));
    EXPECT_EQ(state_row(url).at(0).at("checked_at"), 3);
    // Without the url argument the command must answer with an error text, whatever its wording.
    EXPECT_NE(test::call_err(*tc.core, "feed_fetch", json::object()), "");
}

// The limit is inclusive: a body of exactly 10 * 1024 * 1024 = 10,485,760 bytes is read, and one
// byte more is refused. Newlines after the document pad it without changing its content.
TEST_F(FeedFetch, BodyLimitIsTenMebibytes) {
    const std::string url = srv.url("/f");
    const std::string doc = rss_of(1);
    const std::size_t limit = 10'485'760;
    serve("/f", {doc + std::string(limit - doc.size(), '\n')});
    EXPECT_EQ(fetch(url)["feed"]["items"].size(), 1u);
    serve("/f", {doc + std::string(limit - doc.size() + 1, '\n')});
    EXPECT_EQ(fetch_err(url), app::translate("web.err.tooLarge"));
}

TEST(FeedLog, AddressesAreLoggedWithoutTheirSecrets) {
    test::TestCore tc;
    test::LoopbackServer srv;
    // No routes are set, so the live address answers with an error status and the command fails
    // after a completed request.
    srv.start();
    const std::string live = srv.url("/f?token=s3cret");
    const std::string secret_live = "http://user:pw@" + live.substr(7);
    struct Case {
        std::string url;
    };
    // Two ways to fail: the first address reaches the server and gets an error status, the second
    // aims at port 1, where a connection is expected to fail. Error text from the transport may
    // quote the address, so both paths need covering.
    const Case cases[] = {{secret_live}, {"http://user:pw@127.0.0.1:1/f?token=s3cret#frag"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        const std::string log = test::log_during([&] { error = test::call_err(*tc.core, "feed_fetch", {{"url", c.url}}); });
        // Shows that the failure was logged at all. With an empty log the three checks after this
        // one would pass without proving anything.
        EXPECT_NE(log.find("command failed"), std::string::npos);
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        EXPECT_EQ(log.find("user:pw"), std::string::npos) << log;
        EXPECT_EQ(log.find("frag"), std::string::npos) << log;
    }
}

// User information, query and fragment are removed from addresses inside longer text, and the rest
// of the text stays as it was.
TEST(RedactUrls, KeepsSchemeHostPortAndPath) {
    // An address ends at a blank, a closing parenthesis or a quote, so these survive the cut: in
    // the first case "?token=s3cret#x" goes and "): refused" remains. The second case holds two
    // addresses, which shows that the search continues after the first.
    const std::pair<const char*, const char*> cases[] = {
        {"error sending request for url (https://user:pw@host.example:8443/f/g?token=s3cret#x): refused",
         "error sending request for url (https://host.example:8443/f/g): refused"},
        {"a http://h/p#frag b https://u@h2?q", "a http://h/p b https://h2"},
        {"no address here", "no address here"},
        {"\"http://h/a?b\"", "\"http://h/a\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(app::redact_urls(in), out) << in;
}

}  // namespace
}  // namespace orvel::web
