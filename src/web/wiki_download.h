#pragma once
// Downloads from the wiki's export service: a refusal window after a failure, a deadline for
// the answer's head, a book built locally from the wiki's rendered pages when the service fails,
// and the clean-up of the files it does send.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/download.h"

namespace orvel::net {
struct HttpRequest;
struct HttpError;
}  // namespace orvel::net

namespace orvel::web {

inline constexpr std::uint64_t EXPORT_REFUSAL_MS = 900'000;
inline constexpr std::chrono::seconds EXPORT_ANSWER_SECONDS{40};
inline constexpr std::size_t SUBPAGE_FETCHES_IN_FLIGHT = 6;

// The clocks of the window and of the head deadline; tests put their own in.
struct ExportClocks {
    std::function<std::uint64_t()> now_ms;                             // Unix milliseconds
    std::function<std::chrono::steady_clock::time_point()> monotonic;  // the head deadline
};
void set_export_clocks(ExportClocks clocks);
ExportClocks system_export_clocks();

// Unix milliseconds of the latest failed or refused export request; 0 for none this run.
std::uint64_t last_export_failure();
void set_last_export_failure(std::uint64_t ms);

// The refusal text while the window is closed; otherwise puts the head deadline on the request.
std::optional<std::string> prepare_export_request(net::HttpRequest& request);
// A failed export request's text: a head that never came names the deadline.
std::string export_failure_text(const net::HttpError& error, bool head_arrived);

// "{wiki origin}/api/rest_v1/page/html/{title, every byte but letters and digits escaped}".
std::string wiki_html_address(std::string_view wiki_origin, std::string_view title);
std::expected<std::string, std::string> fetch_wiki_html(std::string_view wiki_origin, std::string_view title);

// The first "page" value of the address's query, trimmed, spaces as "_".
std::optional<std::string> export_page_title(std::string_view url);

// The local build into "{folder}/.wikisource.{id}.part".
std::expected<FinishedTemp, std::string> build_wiki_epub(core::Core& core, const DownloadRequest& request,
                                                         net::DownloadProgress& record,
                                                         const std::filesystem::path& folder);

// What the download engine runs for an export download whose request failed.
std::expected<FinishedTemp, std::string> wiki_export_fallback(core::Core& core, const DownloadRequest& request,
                                                              net::DownloadProgress& record,
                                                              const std::string& failure);

ExportBranch wiki_export_branch();

}  // namespace orvel::web
