/*
 * Serves three feed commands: one fetches a feed for display, one checks a list of feeds for new
 * entries, one drops what is stored about a feed. The first two share a path: the address is
 * checked, the document is fetched and parsed, and its entry ids are compared or merged with the
 * row stored for that address. The row is keyed by the checked address before redirects, while
 * relative links are read against the final one. Showing a feed sets its unread count to zero; a
 * check adds to it. Network calls run outside the database callbacks, so a slow server does not
 * hold the database.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/errors.h"
#include "app/i18n.h"
#include "app/log.h"
#include "core/core.h"
#include "net/executor.h"
#include "net/http.h"
#include "web/commands.h"
#include "web/feed.h"
#include "web/feed_state.h"
#include "web/fetch.h"

namespace orvel::web {
namespace {

constexpr std::string_view k_select_state = "SELECT etag, last_modified, seen, unread FROM feed_state WHERE url = ?1";
// Overwrites every column of an existing row, so a response without an ETag also clears the stored
// one, and the next check cannot send a validator that belongs to an older document.
constexpr std::string_view k_upsert_state =
    "INSERT INTO feed_state (url, etag, last_modified, seen, unread, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(url) DO UPDATE SET etag = excluded.etag, last_modified = excluded.last_modified,\n"
    "seen = excluded.seen, unread = excluded.unread, checked_at = excluded.checked_at";

// The hashes have their own table, with a row only for feeds whose current ids do not all fit in
// the seen list.
constexpr std::string_view k_select_hashes = "SELECT hashes FROM feed_seen_hashes WHERE url = ?1";
constexpr std::string_view k_upsert_hashes = "INSERT OR REPLACE INTO feed_seen_hashes (url, hashes) VALUES (?1, ?2)";
constexpr std::string_view k_delete_hashes = "DELETE FROM feed_seen_hashes WHERE url = ?1";

// FNV-1a: stable across builds and runs, unlike std::hash.
std::uint64_t id_hash(std::string_view id) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : id) {
        // The byte is mixed in before the multiplication. Stored hashes are compared with fresh
        // ones, so changing this order or either constant would make the ids behind them look new.
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Sixteen hex digits per hash; anything else reads as no hashes.
std::vector<std::uint64_t> parse_hashes(std::string_view text) {
    std::vector<std::uint64_t> out;
    // A cut or padded text is refused whole, since its digits could no longer be split into the
    // right hashes.
    if (text.size() % 16 != 0) return out;
    out.reserve(text.size() / 16);
    for (std::size_t at = 0; at < text.size(); at += 16) {
        std::uint64_t v = 0;
        for (std::size_t i = at; i < at + 16; ++i) {
            const char c = text[i];
            // Only lowercase digits are accepted, as hashes_text writes them: '7' gives 7 and 'c'
            // gives 12, while 'C' gives -1 and empties the result.
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return {};
            v = v << 4 | static_cast<std::uint64_t>(d);
        }
        out.push_back(v);
    }
    // seen_before uses a binary search, which needs ascending order. Text written from
    // seen_hashes_of is already sorted, so the sort runs only for rows that came from elsewhere.
    if (!std::ranges::is_sorted(out)) std::ranges::sort(out);
    return out;
}

// The inverse of parse_hashes. Digits go out from the highest four bits down and leading zeros
// stay, which keeps the fixed width: 255 becomes fourteen zeros followed by "ff".
std::string hashes_text(const std::vector<std::uint64_t>& hashes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(hashes.size() * 16);
    for (std::uint64_t h : hashes)
        for (int shift = 60; shift >= 0; shift -= 4) out += k_digits[(h >> shift) & 0xF];
    return out;
}

// Reads the stored list of ids in its order. Anything but an array of strings gives an empty list,
// and a single element of another type discards the ids before it too.
std::vector<std::string> parse_seen(std::string_view text) {
    const nlohmann::json value = app::parse_json_bounded(text);
    if (!value.is_array()) return {};
    std::vector<std::string> ids;
    ids.reserve(value.size());
    for (const auto& v : value) {
        if (!v.is_string()) return {};
        ids.push_back(v.get<std::string>());
    }
    return ids;
}

// A header with unsafe characters counts as absent, so it is neither stored as a validator nor
// sent back on a later check.
std::optional<std::string> header_value(const net::HttpResponse& r, std::string_view name) {
    auto v = r.header(name);
    if (!v || !is_header_safe(*v)) return std::nullopt;
    return std::string(*v);
}

// One fetched feed document, before it is parsed.
struct FeedResponse {
    std::string content_type;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // The address after redirects, or the requested one when the response names none that parses.
    util::Url final_url;
    std::string text;
};

// A GET of the feed with the feed Accept header and, when given, its validators. Fails with
// the client's text, the status error or the body limit's error.
std::expected<FeedResponse, std::string> get_feed(const util::Url& url, const std::optional<FeedState>& conditional) {
    net::HttpRequest request;
    request.url = url.href();
    request.headers = {{"Accept", std::string(k_feed_accept)}};
    if (conditional) {
        if (conditional->etag) request.headers.emplace_back("If-None-Match", *conditional->etag);
        if (conditional->last_modified) request.headers.emplace_back("If-Modified-Since", *conditional->last_modified);
    }
    std::optional<std::string> status_failure;
    request.on_response = [&status_failure](const net::HttpResponse& r) -> std::optional<std::string> {
        // A conditional request for an unchanged feed is answered with 304, which falls outside
        // this range and so ends as an error. check_one_feed relies on that: it returns the stored
        // unread count with no new entries and leaves the row alone.
        if (r.status < 200 || r.status > 299) {
            status_failure = http_status_error(static_cast<std::uint16_t>(r.status));
            return *status_failure;
        }
        return std::nullopt;
    };
    std::string body;
    // Has to come before the request is moved into the call. The body is a local of this function
    // because it must outlive the transfer that fills it.
    read_body_limited(request, k_page_body_limit, body);
    auto response = net::await_call(net::web_client(), std::move(request));
    // Tested before the response, so that a refused status is reported with its own text whatever
    // the ended call returns.
    if (status_failure) return std::unexpected(*status_failure);
    if (!response) return std::unexpected(response.error().text);

    FeedResponse out{working_content_type(response->header("Content-Type")), header_value(*response, "ETag"),
                     header_value(*response, "Last-Modified"), url, {}};
    if (!response->url.empty())
        if (auto final_url = util::Url::parse(response->url)) out.final_url = std::move(*final_url);
    // Converts the raw bytes to text by the content type, which the parser also receives.
    out.text = charset_from_content_type(out.content_type, body);
    return out;
}

std::vector<std::string> ids_of(const ParsedFeed& feed) {
    std::vector<std::string> ids;
    ids.reserve(feed.items.size());
    for (const auto& item : feed.items) ids.push_back(item.id);
    return ids;
}

// An absent value becomes null instead of a missing key, so an item's object has the same keys
// whatever its feed provides.
nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json listing_of(const ParsedFeed& feed) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : feed.items) {
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const auto& f : item.files) {
            nlohmann::ordered_json file;
            file["url"] = f.url;
            file["mime"] = f.mime;
            file["label"] = f.label;
            files.push_back(std::move(file));
        }
        nlohmann::ordered_json j;
        j["id"] = item.id;
        j["title"] = item.title;
        j["link"] = opt_json(item.link);
        j["date"] = opt_json(item.date);
        j["summary"] = opt_json(item.summary);
        j["image"] = opt_json(item.image);
        j["author"] = opt_json(item.author);
        j["files"] = std::move(files);
        j["saved"] = item.saved;
        items.push_back(std::move(j));
    }
    nlohmann::ordered_json j;
    j["title"] = feed.title;
    j["link"] = opt_json(feed.link);
    j["description"] = opt_json(feed.description);
    j["items"] = std::move(items);
    return j;
}

// The failures of these commands name the feed's address: logged without its secrets.
using app::fail_redacted;

nlohmann::ordered_json fetch_feed_listing(const std::string& typed, core::Core& core) {
    auto checked = check_web_url(typed);
    if (!checked) fail_redacted(checked.error());
    const std::string key = checked->href();

    // Sent without validators: the listing needs the whole document, and a 304 would bring no
    // entries to show.
    auto fetched = get_feed(*checked, std::nullopt);
    if (!fetched) fail_redacted(fetched.error());

    FeedDocument doc = parse_feed(fetched->text, fetched->content_type, fetched->final_url);
    nlohmann::ordered_json answer;
    switch (doc.kind) {
        // Only a real feed goes on to the database. Catalogues and HTML pages are answered from
        // inside the switch and leave no stored state.
        case FeedDocument::Kind::NotFeed: fail_redacted(app::translate("feed.err.notFeed"));
        case FeedDocument::Kind::Opds:
            answer["kind"] = "opds";
            answer["url"] = fetched->final_url.href();
            return answer;
        case FeedDocument::Kind::Html: {
            nlohmann::ordered_json feeds = nlohmann::ordered_json::array();
            for (const auto& f : doc.feeds) {
                nlohmann::ordered_json j;
                j["title"] = f.title;
                j["url"] = f.url;
                j["kind"] = f.kind;
                feeds.push_back(std::move(j));
            }
            answer["kind"] = "html";
            answer["url"] = fetched->final_url.href();
            answer["feeds"] = std::move(feeds);
            return answer;
        }
        case FeedDocument::Kind::Feed: break;
    }

    ParsedFeed& feed = doc.feed;
    auto stored = core.with_db([&](core::Database& db) -> std::expected<int, std::string> {
        const auto saved = saved_web_urls(db);
        // An item counts as saved when its page link equals a saved address exactly. The addresses
        // of its files are not compared, and an item without a link stays unsaved.
        if (!saved.empty())
            for (auto& item : feed.items) item.saved = item.link && saved.contains(*item.link);
        const auto loaded = load_feed_state(db, key);
        FeedState state;
        const std::vector<std::string> current = ids_of(feed);
        // Earlier ids are kept behind the current ones, so an entry that leaves the feed and
        // returns is not counted as new while its id still fits in the list.
        state.seen = merge_seen_ids(current, loaded ? loaded->seen : std::vector<std::string>{});
        state.seen_hashes = seen_hashes_of(current);
        state.etag = fetched->etag;
        state.last_modified = fetched->last_modified;
        // Showing the listing counts as reading it, so the next check starts again from zero.
        state.unread = 0;
        return store_feed_state(db, key, state);
    });
    if (!stored) fail_redacted(stored.error());

    answer["kind"] = "feed";
    answer["url"] = fetched->final_url.href();
    answer["feed"] = listing_of(feed);
    return answer;
}

}  // namespace

// Accepts tabs and printable ASCII. Line breaks, other control characters and bytes above 0x7E are
// refused; an empty value passes.
bool is_header_safe(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Gives nothing both when the feed has no row and when reading fails, so callers treat an
// unreadable row like a feed met for the first time.
std::optional<FeedState> load_feed_state(core::Database& db, std::string_view key) {
    try {
        auto st = db.prepare_cached(k_select_state);
        st->bind(1, key);
        if (!st->step()) return std::nullopt;
        FeedState state;
        state.etag = st->opt_text(0);
        state.last_modified = st->opt_text(1);
        state.seen = parse_seen(st->text(2));
        const std::int64_t unread = st->int64(3);
        // Zero and negative counts become 0; larger ones keep their low 32 bits, so 4294967297
        // would read as 1.
        state.unread = unread <= 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>(unread) & 0xFFFFFFFFu);
        try {
            auto hashes = db.prepare_cached(k_select_hashes);
            hashes->bind(1, key);
            if (hashes->step()) state.seen_hashes = parse_hashes(hashes->text(0));
        } catch (const std::exception&) {
            // The list alone still tells the newest entries apart.
        }
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Joins the ids of the document with the stored ones, current first, without repeats and up to the
// limit, so the oldest stored ids drop out first. With [a, b, a] and [b, c] the result is [a, b,
// c].
std::vector<std::string> merge_seen_ids(const std::vector<std::string>& current, const std::vector<std::string>& stored) {
    std::vector<std::string> merged;
    // The views point into the two input lists, not into merged, whose strings may move when it
    // grows.
    std::unordered_set<std::string_view> kept;
    for (const auto* list : {&current, &stored})
        for (const auto& id : *list) {
            if (merged.size() >= k_seen_ids_limit) return merged;
            if (kept.insert(id).second) merged.push_back(id);
        }
    return merged;
}

// Hashes are needed only when the document has more distinct ids than the seen list can hold.
// Without them, the entries past the limit would count as new on each check.
std::vector<std::uint64_t> seen_hashes_of(const std::vector<std::string>& current) {
    std::vector<std::uint64_t> out;
    if (current.size() <= k_seen_ids_limit) return out;
    out.reserve(current.size());
    for (const auto& id : current) out.push_back(id_hash(id));
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() <= k_seen_ids_limit) out.clear();  // repeats only: the list holds them all
    return out;
}

// `listed` must hold the ids of state.seen. The caller builds that set once, so a long feed does
// not search the list again for each entry.
bool seen_before(const FeedState& state, const std::unordered_set<std::string_view>& listed, std::string_view id) {
    return listed.contains(id) || std::ranges::binary_search(state.seen_hashes, id_hash(id));
}

std::expected<int, std::string> store_feed_state(core::Database& db, std::string_view key, const FeedState& state) {
    std::string seen;
    try {
        // The strict handler throws on ids that are not valid UTF-8. The row is then written with
        // an empty list, keeping its validators and unread count.
        seen = nlohmann::json(state.seen).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        seen = "[]";
    }
    try {
        auto st = db.prepare_cached(k_upsert_state);
        st->bind_all(key, state.etag, state.last_modified, seen, static_cast<std::int64_t>(state.unread),
                     app::now_unix_ms());
        st->run();
        // Read before the hash statements run, because they would replace the count of changed
        // rows.
        const int changed = db.changes();
        // A feed that has shrunk below the limit loses its hash row, so old hashes are not matched
        // against later entries.
        if (state.seen_hashes.empty()) {
            auto del = db.prepare_cached(k_delete_hashes);
            del->bind(1, key);
            del->run();
        } else {
            auto put = db.prepare_cached(k_upsert_hashes);
            put->bind_all(key, hashes_text(state.seen_hashes));
            put->run();
        }
        return changed;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The join leaves out saved pages whose book no longer exists. A failed query gives an empty set,
// and a failure midway keeps the addresses read so far.
std::unordered_set<std::string> saved_web_urls(core::Database& db) {
    std::unordered_set<std::string> urls;
    core::Statement st;
    try {
        st = db.prepare("SELECT w.url FROM web_saved w JOIN books b ON b.id = w.book_id");
    } catch (const std::exception&) {
        return urls;
    }
    try {
        while (st.step()) {
            if (st.column_type(0) != core::ColumnType::Text) continue;
            urls.insert(st.text(0));
        }
    } catch (const std::exception&) {
    }
    return urls;
}

// Checks one feed without reporting errors: each early return gives zero new entries and the
// unread count known so far, which is zero until the row is loaded.
FeedCheckResult check_one_feed(core::Core& core, std::string_view text) {
    FeedCheckResult result{std::string(text), 0, 0};
    auto checked = check_web_url(text);
    if (!checked) return result;
    const std::string key = checked->href();

    const auto loaded = core.with_db([&](core::Database& db) { return load_feed_state(db, key); });
    if (loaded) result.unread = loaded->unread;

    // A validator that is no valid header value (a row from a backup, a line break curl would
    // pass on) builds no request.
    if (loaded && ((loaded->etag && !is_header_safe(*loaded->etag)) ||
                   (loaded->last_modified && !is_header_safe(*loaded->last_modified))))
        return result;

    auto fetched = get_feed(*checked, loaded);
    if (!fetched) return result;
    FeedDocument doc;
    try {
        doc = parse_feed(fetched->text, fetched->content_type, fetched->final_url);
    } catch (const std::exception&) {
        return result;
    }
    if (doc.kind != FeedDocument::Kind::Feed) return result;
    const std::vector<std::string> current = ids_of(doc.feed);

    core.with_db([&](core::Database& db) {
        FeedState state;
        std::uint32_t new_count = 0;
        // The first check only records what is there, so a newly added feed does not announce its
        // whole archive as new.
        if (!loaded) {
            state.seen = merge_seen_ids(current, {});
        } else {
            // With no ids to compare against, every current entry counts as new, repeats included.
            if (loaded->seen.empty()) {
                new_count = static_cast<std::uint32_t>(current.size());
            } else {
                // For example, with 3 unread, seen ids [a, b] and a document listing [c, b, a],
                // only c is new and the unread count becomes 4.
                const std::unordered_set<std::string_view> known(loaded->seen.begin(), loaded->seen.end());
                for (const auto& id : current)
                    if (!seen_before(*loaded, known, id)) ++new_count;
            }
            state.unread = loaded->unread + new_count;
            state.seen = merge_seen_ids(current, loaded->seen);
        }
        state.seen_hashes = seen_hashes_of(current);
        state.etag = fetched->etag;
        state.last_modified = fetched->last_modified;
        (void)store_feed_state(db, key, state);
        // The counts are reported even when the row could not be written.
        result.new_count = new_count;
        result.unread = state.unread;
    });
    return result;
}

app::CommandResult feed_fetch(core::Core& core, const app::Args& args) {
    const std::string url = args.text("url");
    return fetch_feed_listing(url, core);
}

app::CommandResult feed_check(core::Core& core, const app::Args& args) {
    const std::vector<std::string> urls = args.texts("urls");
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    if (urls.empty()) return answer;

    // The runs are a group of their own threads: queued on the blocking pool, four slow feeds
    // would hold pool threads that other commands wait for.
    std::atomic<std::size_t> next{0};
    std::mutex answer_mu;
    auto run = [&] {
        // The shared counter hands each index to one worker, so a thread that finishes a quick
        // feed takes the next address while others wait on slow ones.
        for (std::size_t i = next++; i < urls.size(); i = next++) {
            FeedCheckResult r;
            try {
                r = check_one_feed(core, urls[i]);
            } catch (const std::exception&) {
                // An exception leaving a thread's function would end the program, so a failed
                // check becomes a result with zero counts.
                r = FeedCheckResult{urls[i], 0, 0};
            }
            nlohmann::ordered_json j;
            j["url"] = r.url;
            j["newCount"] = r.new_count;
            j["unread"] = r.unread;
            // Only the append needs the lock. Results arrive in order of completion, not of the
            // request, so callers match them by address.
            std::lock_guard lock(answer_mu);
            answer.push_back(std::move(j));
        }
    };
    // Declared after everything the workers use by reference: if starting a thread throws, the
    // ones already running are joined before those objects are destroyed.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(urls.size(), k_feed_check_parallel);
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back(run);
    // Destroying the threads joins them, so the answer is complete before it is returned.
    workers.clear();
    return answer;
}

app::CommandResult feed_forget(core::Core& core, const app::Args& args) {
    const std::string url = args.text("url");
    auto checked = check_web_url(url);
    // An address that fails the check is used as typed, so the command still runs. Forgetting a
    // feed with no rows succeeds as well.
    const std::string key = checked ? checked->href() : url;
    try {
        core.with_db([&](core::Database& db) {
            auto st = db.prepare_cached("DELETE FROM feed_state WHERE url = ?1");
            st->bind(1, key);
            st->run();
            auto hashes = db.prepare_cached(k_delete_hashes);
            hashes->bind(1, key);
            hashes->run();
        });
    } catch (const std::exception& e) {
        fail_redacted(e.what());
    }
    return nlohmann::ordered_json(nullptr);
}

}  // namespace orvel::web
