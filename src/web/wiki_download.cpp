/*
 * Builds an EPUB from Wikisource's own pages when the export service fails. The failure time is
 * kept for the whole process: the fallback records it, and prepare_export_request refuses further
 * export requests for a while, so that they need not wait for a service that just failed. The
 * build fetches the main page, then its subpages a few at a time, and turns them into chapters in
 * list order. It leaves a temporary file for the caller to finish and reports progress through the
 * download record. Clocks can be replaced, so the timing rules do not depend on real time.
 */
#include "web/wiki_download.h"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/log.h"
#include "core/identity.h"
#include "formats/decode.h"
#include "formats/epub_writer/epub_writer.h"
#include "library/import_book.h"
#include "net/http.h"
#include "platform/platform.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/url.h"
#include "util/zip.h"
#include "web/export_clean.h"
#include "web/origins.h"
#include "web/wiki_page.h"

namespace orvel::web {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_short_first_chapter = 200;

// Milliseconds of the last failure; 0 means none is recorded.
std::atomic<std::uint64_t> g_last_failure{0};
std::mutex g_clock_mu;
ExportClocks g_clocks = system_export_clocks();

// Hands out a copy, so the clocks are called without the lock and a change by set_export_clocks
// cannot pull them away meanwhile.
ExportClocks clocks() {
    std::lock_guard lock(g_clock_mu);
    return g_clocks;
}

// Progress is a courtesy to the screen: an exception while sending it is swallowed, so it cannot
// end the build.
void emit_copy(const net::DownloadProgress& record) {
    try {
        app::emit_ordered(k_progress_event, progress_json(record));
    } catch (const std::exception&) {
    }
}

std::string spaces(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

std::string charset_of(std::string_view content_type) {
    const std::string lower = util::ascii_lower(content_type);
    const std::size_t at = lower.find("charset=");
    if (at == std::string::npos) return {};
    // The 8 is the length of "charset=". From text/html; Charset="UTF-8"; x this leaves "utf-8" in
    // quotes, which the loops below strip; without the parameter the answer is empty and the
    // caller assumes UTF-8.
    std::string_view v = std::string_view(lower).substr(at + 8);
    v = util::trim_ws(v.substr(0, v.find(';')));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
}

struct Chapter {
    std::string title, body;
};

}  // namespace

ExportClocks system_export_clocks() {
    return {[] { return util::now_ms(); }, [] { return std::chrono::steady_clock::now(); }};
}

void set_export_clocks(ExportClocks c) {
    std::lock_guard lock(g_clock_mu);
    g_clocks = std::move(c);
}

std::uint64_t last_export_failure() { return g_last_failure.load(); }
void set_last_export_failure(std::uint64_t ms) { g_last_failure.store(ms); }

// A returned text refuses the request; none lets it go ahead with its time limit and clock set.
std::optional<std::string> prepare_export_request(net::HttpRequest& request) {
    const ExportClocks c = clocks();
    if (const std::uint64_t last = g_last_failure.load(); last != 0) {
        const std::uint64_t now = c.now_ms();
        // A clock set back to before the failure counts as no time passed, which avoids unsigned
        // wrap-around and keeps refusing.
        const std::uint64_t since = now > last ? now - last : 0;
        // A clock before 1970 reads as 0 and cannot tell how long ago the failure was.
        if (now == 0 || since < EXPORT_REFUSAL_MS) return std::string("ws-export failed a moment ago");
    }
    request.head_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(EXPORT_ANSWER_SECONDS);
    request.clock = c.monotonic;
    return std::nullopt;
}

std::string export_failure_text(const net::HttpError& error, bool head_arrived) {
    // Once the head has arrived, a timeout concerns the body, and the wording about no answer
    // would be untrue.
    if (error.kind == net::HttpError::Kind::Timeout && !head_arrived)
        return fmt::format("ws-export: no answer in {} s", EXPORT_ANSWER_SECONDS.count());
    return error.text;
}

std::string wiki_html_address(std::string_view wiki_origin, std::string_view title) {
    std::string out = std::string(wiki_origin) + "/api/rest_v1/page/html/";
    // Escapes each byte that is not an ASCII letter or digit, so "a/b" becomes "a%2Fb" and a
    // subpage title stays one path segment. A Hangul syllable turns into three escapes, one for
    // each UTF-8 byte.
    for (char c : title) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) out += c;
        else out += fmt::format("%{:02X}", u);
    }
    return out;
}

std::expected<std::string, std::string> fetch_wiki_html(std::string_view wiki_origin, std::string_view title) {
    net::HttpRequest req;
    req.url = wiki_html_address(wiki_origin, title);
    auto r = net::wiki_client().send(req);
    if (!r) return std::unexpected(r.error().text);
    // The address after redirects is named in the error when known, else the one asked for.
    if (auto err = net::status_error(r->status, r->url.empty() ? req.url : r->url)) return std::unexpected(err->text);
    const auto encoding = formats::encoding_for_label(charset_of(r->header("Content-Type").value_or("")));
    return formats::decode_with_bom_sniffing(encoding ? *encoding : std::string_view("UTF-8"), r->body);
}

std::optional<std::string> export_page_title(std::string_view url) {
    auto parsed = util::Url::parse(url);
    if (!parsed || !parsed->query()) return std::nullopt;
    std::string_view query = *parsed->query();
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // Plus signs become spaces before percent-decoding, so an escaped plus survives: "A+B"
        // ends as "A_B", but "A%2BB" as "A+B".
        for (std::string* s : {&key, &value})
            for (char& c : *s)
                if (c == '+') c = ' ';
        if (util::percent_decode_lossy(key) == "page") {
            std::string title(util::trim_ws(util::percent_decode_lossy(value)));
            for (char& c : title)
                if (c == ' ') c = '_';
            // The first page parameter decides; when it is blank, later ones are not tried.
            if (title.empty()) return std::nullopt;
            return title;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::expected<FinishedTemp, std::string> build_wiki_epub(core::Core& core, const DownloadRequest& request,
                                                         net::DownloadProgress& record, const fs::path& folder) {
    auto title = export_page_title(request.url);
    if (!title) return std::unexpected("no page in " + request.url);
    const std::string origin = wiki_origin(core);
    auto page = fetch_wiki_html(origin, *title);
    if (!page) return std::unexpected(page.error());

    formats::EpubContent book;
    book.title = spaces(*title);
    book.author = wiki_page_author(*page);
    book.language = "ko";
    record.received = page->size();
    emit_copy(record);

    std::vector<Chapter> chapters;
    chapters.push_back({spaces(*title), clean_wiki_page(*page, *title, origin)});
    // Has to be read before the page text is cleared below.
    const std::vector<std::string> subpages = subpage_links(*page, *title);
    page->clear();

    // Fetched ahead, at most a window's worth at a time; taken strictly in list order.
    std::deque<std::future<std::expected<std::string, std::string>>> ahead;
    std::size_t next = 0;
    auto launch = [&] {
        // The task refers to origin but copies the name. A future from std::async waits for its
        // task when destroyed, and origin is declared before the queue, so it outlives the tasks
        // even on an early exit.
        ahead.push_back(std::async(std::launch::async, [&origin, name = subpages[next]] {
            try {
                return fetch_wiki_html(origin, name);
            } catch (const std::exception& e) {
                // Exceptions become an error value, so get() below does not throw them and one bad
                // subpage cannot stop the book.
                return std::expected<std::string, std::string>(std::unexpected(std::string(e.what())));
            }
        }));
        ++next;
    };
    while (next < subpages.size() && ahead.size() < SUBPAGE_FETCHES_IN_FLIGHT) launch();
    for (std::size_t i = 0; i < subpages.size(); ++i) {
        // Tasks are queued in list order and one is taken per round, so the front belongs to
        // subpages[i], however the fetches finish.
        auto html = ahead.front().get();
        ahead.pop_front();
        if (next < subpages.size()) launch();
        // A subpage that could not be fetched is left out and the rest of the book goes on.
        if (!html) continue;
        record.received += html->size();
        emit_copy(record);
        const std::string& name = subpages[i];
        const std::size_t slash = name.rfind('/');
        // The chapter takes the last part of the name: "Book/Part_1/Chapter_2" gives "Chapter 2".
        Chapter ch{spaces(slash == std::string::npos ? name : name.substr(slash + 1)),
                   clean_wiki_page(*html, name, origin)};
        if (visible_length(ch.body) > 0) chapters.push_back(std::move(ch));
    }
    // A main page with under 200 visible characters is dropped when other chapters exist; alone,
    // it stays as the book's text.
    if (chapters.size() >= 2 && visible_length(chapters.front().body) < k_short_first_chapter)
        chapters.erase(chapters.begin());
    bool any_text = false;
    for (const auto& ch : chapters) any_text = any_text || visible_length(ch.body) > 0;
    if (!any_text) return std::unexpected("no text on " + *title);
    for (auto& ch : chapters) book.chapters.push_back({std::move(ch.title), std::move(ch.body), {}});

    // wiki_export_fallback forms this same name again to remove the file after a failure, so the
    // two must change together.
    const fs::path temp = util::path_with_suffix(folder, fmt::format(".wikisource.{}.part", record.id));
    if (auto written = formats::write_epub(book, core::book_id_for_path(request.url), temp); !written)
        return std::unexpected(written.error());

    const bool named = request.file_name && !util::trim_ws(*request.file_name).empty();
    record.file_name = named ? util::sanitize_file_name(*request.file_name)
                             : fmt::format("{}.epub", util::sanitize_file_name(*book.title));
    std::error_code ec;
    const auto size = fs::file_size(temp, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    // The size of the finished file replaces the sum of the fetched pages, so received and total
    // agree at the end.
    record.received = size;
    record.total = size;
    emit_copy(record);
    return FinishedTemp{folder, temp, record.file_name};
}

std::expected<FinishedTemp, std::string> wiki_export_fallback(core::Core& core, const DownloadRequest& request,
                                                              net::DownloadProgress& record,
                                                              const std::string& failure) {
    // Recorded before the build starts, so export requests made while it runs are already refused.
    set_last_export_failure(clocks().now_ms());
    app::log_warn(fmt::format("ws-export: {}; building the EPUB from Wikisource", failure));
    const fs::path folder = library::download_dir(core);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    auto built = build_wiki_epub(core, request, record, folder);
    if (!built) {
        std::error_code ignored;
        fs::remove(util::path_with_suffix(folder, fmt::format(".wikisource.{}.part", record.id)), ignored);
        // Keeps both reasons, the export's failure first and the build's in brackets.
        return std::unexpected(fmt::format("{} ({})", failure, built.error()));
    }
    return built;
}

ExportBranch wiki_export_branch() {
    ExportBranch b;
    b.fallback = wiki_export_fallback;
    // The result is discarded, so a cleaning that reports failure does not fail the download here.
    b.clean = [](const fs::path& file) { (void)clean_export_epub(file); };
    return b;
}

}  // namespace orvel::web
