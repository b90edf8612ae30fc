#pragma once
// The wiki library's search: Korean Wikisource through its MediaWiki API. A search asks for
// page titles, then describes all of them in one request from their work header templates.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <optional>

#include <nlohmann/json.hpp>

#include "web/discover_page.h"

namespace orvel::web {

inline constexpr std::uint64_t WIKI_RESULTS_PER_PAGE = 20;

// Shown for an empty search, in this order.
inline constexpr std::array<std::string_view, 20> featured_wiki_titles = {
    "진달래꽃 (시집)", "님의 침묵", "운수 좋은 날",     "메밀꽃 필 무렵", "동백꽃", "봄봄",  "날개",
    "감자",            "배따라기",  "광화사",           "빈처",           "B사감과 러브레터",
    "금 따는 콩밭",    "만무방",    "레디메이드 인생",  "치숙",           "물레방아",
    "정지용 시집",     "상록수",    "무정"};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One GET on "{origin}/w/api.php" with format=json and formatversion=2 before the caller's
// pairs. An "error" object in the answer fails with "wikisource: {info or code}".
std::expected<nlohmann::json, std::string> wikisource_api_get(std::string_view origin, const QueryPairs& pairs);

// The rows of the titles that are usable works, in the titles' order; no request for none.
std::expected<std::vector<DiscoverBook>, std::string> describe_wiki_pages(std::string_view origin,
                                                                          std::string_view export_origin,
                                                                          const std::vector<std::string>& titles);

// The export service's EPUB address of a page; empty when it cannot be built.
std::string wiki_export_url(std::string_view export_origin, std::string_view title);

// The header fields of a page text that begins with its header template.
struct WikiHeader {
    std::optional<std::string> title, author, description;
};
WikiHeader read_wiki_header(std::string_view text);

std::expected<DiscoverPage, std::string> search_wiki(std::string_view origin, std::string_view export_origin,
                                                     std::string_view query, std::string_view filter,
                                                     std::uint32_t page);

}  // namespace orvel::web
