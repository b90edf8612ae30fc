#include "annotations/exports.h"
#include "annotations/commands.h"

#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "platform/platform.h"
#include "util/base64.h"
#include "util/failure.h"
#include "util/safe_write.h"
#include "util/unicode.h"

namespace orvel::annotations {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void write_failed(const std::string& path) { throw Failure(fmt::format("write {}", path)); }

// An export goes where the user chose: an absolute path that names no folder.
void write_export(const std::string& path, std::string_view bytes) {
    const fs::path target(path);
    std::error_code ec;
    if (path.empty() || !target.is_absolute() || !target.has_filename() || fs::is_directory(target, ec))
        write_failed(path);
    if (!util::write_file_replacing(target, bytes)) write_failed(path);
}

std::mutex g_opener_mu;
UrlOpener g_opener;

// Path, query and fragment with the characters a browser percent-encodes there (controls,
// space, quotes, angle brackets, braces, back-tick and every non-ASCII byte) written as %XX.
std::string percent_encode_after_authority(std::string_view url) {
    std::size_t from = url.find("://");
    from = from == std::string_view::npos ? url.size() : url.find_first_of("/?#", from + 3);
    if (from == std::string_view::npos) from = url.size();
    std::string out(url.substr(0, from));
    for (char ch : url.substr(from)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>`{}").find(ch) != std::string_view::npos)
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

}  // namespace

void save_interface_bytes(const std::string& path, std::string_view data, const SaveRules& rules) {
    if (!rules.extension.empty() && !util::to_lower_full(path).ends_with(rules.extension))
        throw Refusal(std::string(rules.wrong_extension));
    auto bytes = util::decode_data_url(data);
    if (!bytes) throw Failure(bytes.error());
    if (rules.failure_names_path) {
        write_export(path, *bytes);
        return;
    }
    if (auto written = util::write_file_replacing(path, *bytes); !written) throw Failure(written.error());
}

std::expected<std::string, std::string> checked_https_url(std::string_view url) {
    // As a browser reads a link: C0 controls and spaces at the ends do not count, and the
    // scheme is a letter followed by letters, digits, "+", "-" or "." up to the first colon.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t colon = 0;
    while (colon < url.size() && (is_alpha(url[colon]) || (colon > 0 && ((url[colon] >= '0' && url[colon] <= '9') ||
                                                                          url[colon] == '+' || url[colon] == '-' ||
                                                                          url[colon] == '.'))))
        ++colon;
    if (colon == 0 || colon >= url.size() || url[colon] != ':')
        return std::unexpected("invalid URL: relative URL without a base");
    if (util::ascii_lower(url.substr(0, colon)) != "https") return std::unexpected("only https links");

    CURLU* u = curl_url();
    if (!u) throw std::runtime_error("url parser");
    const std::string text = percent_encode_after_authority(url);
    std::string result;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
    // Host names compare without case; the normalised form writes them in lower case.
    char* host = nullptr;
    if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        rc = curl_url_set(u, CURLUPART_HOST, util::ascii_lower(host).c_str(), 0);
        curl_free(host);
    }
    char* full = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &full, 0);
    if (rc == CURLUE_OK) result = full;
    curl_free(full);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    return result;
}

void set_url_opener(UrlOpener opener) {
    std::lock_guard lock(g_opener_mu);
    g_opener = std::move(opener);
}

app::CommandResult annot_save_text(core::Core&, const app::Args& args) {
    const std::string path = args.text("path");
    const std::string contents = args.text("contents");
    // Spreadsheet programs read a CSV file as UTF-8 only with the byte-order mark.
    const std::string lower = util::to_lower_full(path);
    const bool csv = lower.size() >= 4 && lower.ends_with(".csv");
    write_export(path, csv ? "\xEF\xBB\xBF" + contents : contents);
    return nullptr;
}

app::CommandResult annot_save_bytes(core::Core&, const app::Args& args) {
    const std::string path = args.text("path");
    const std::string data = args.text("dataBase64");
    save_interface_bytes(path, data, {});
    return nullptr;
}

app::CommandResult annot_open_url(core::Core&, const app::Args& args) {
    const std::string url = args.text("url");
    auto checked = checked_https_url(url);
    if (!checked) {
        // The refusal goes back as it is, neither logged nor translated.
        if (checked.error() == "only https links") throw app::ReplyText(checked.error());
        throw Failure(checked.error());
    }
    UrlOpener opener;
    {
        std::lock_guard lock(g_opener_mu);
        opener = g_opener;
    }
    auto failed = opener ? opener(*checked) : platform::open_url_in_browser(*checked);
    if (failed) throw Failure(*failed);
    return nullptr;
}

}  // namespace orvel::annotations
