#pragma once
// What the program remembers of each feed (the feed_state table): the entry ids already
// known, the validators of the last stored response and the count of entries unread since
// the feed was last opened. The caller holds the connection under Core's database mutex.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db.h"
#include "util/url.h"

namespace orvel::core {
class Core;
}

namespace orvel::web {

inline constexpr std::size_t k_seen_ids_limit = 2000;
inline constexpr std::string_view k_feed_accept =
    "application/rss+xml, application/atom+xml, application/feed+json, application/xml;q=0.9, text/xml;q=0.9, "
    "text/html;q=0.8, */*;q=0.5";

struct FeedState {
    std::vector<std::string> seen;
    // A document with more ids than `seen` holds: a hash of each of its ids, sorted, so that
    // its older entries are not new again at the next check (the table feed_seen_hashes).
    std::vector<std::uint64_t> seen_hashes;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::uint32_t unread = 0;
};

// The stored state, or nothing when there is no row or it cannot be read.
std::optional<FeedState> load_feed_state(core::Database& db, std::string_view key);
// The current ids, then the stored ones, each once, at most 2000.
std::vector<std::string> merge_seen_ids(const std::vector<std::string>& current, const std::vector<std::string>& stored);
// The hashes to remember beside the merged list: every current id's when they are more than
// the list holds, else none. Bounded by the feed's body limit, like the document itself.
std::vector<std::uint64_t> seen_hashes_of(const std::vector<std::string>& current);
// Whether a stored state knows the id, by the list or by the hashes.
bool seen_before(const FeedState& state, const std::unordered_set<std::string_view>& listed, std::string_view id);
// Replaces the row of the key; checked_at becomes now. The changed rows, or the database error.
std::expected<int, std::string> store_feed_state(core::Database& db, std::string_view key, const FeedState& state);

// The addresses of saved web pages whose book still exists. Never fails.
std::unordered_set<std::string> saved_web_urls(core::Database& db);

// Whether a header value can be sent and stored: visible ASCII and tabs only.
bool is_header_safe(std::string_view value);

// One feed of a check: {url, newCount, unread}, never an error.
struct FeedCheckResult {
    std::string url;
    std::uint32_t new_count = 0;
    std::uint32_t unread = 0;
};
FeedCheckResult check_one_feed(core::Core& core, std::string_view text);

// The most feeds one check fetches at once.
inline constexpr std::size_t k_feed_check_parallel = 4;

}  // namespace orvel::web
