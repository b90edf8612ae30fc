/*
 * Settles the name a downloaded file is saved under. choose_download_name takes the first source
 * that gives a name, sanitises it, adds an extension and then cuts it, in that order, because an
 * extension added after the cut could push the name over the limit again. The other functions
 * supply those sources or carry out one of the steps, and they share no state.
 */
#include "web/download_name.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/book_kind.h"
#include "net/http.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/zip.h"
#include "web/download_url.h"

namespace orvel::web {

namespace {

constexpr std::string_view k_number_suffix = " (9999)";

std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
}

std::string_view cut_at_char(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    // As s is longer than `bytes`, s[n] exists and is the first byte left out. While it is a UTF-8
    // continuation byte the cut would split a character, so it moves back. "aé" takes three bytes:
    // cut at 2 it lands on the second byte of é, steps back to 1 and gives "a".
    std::size_t n = bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string_view trim_end_dots_blanks(std::string_view s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> plain_header(const net::HttpResponse& response, std::string_view name) {
    auto v = response.header(name);
    if (!v) return std::nullopt;
    // Holds for signed and unsigned char alike: a byte from 0x80 up is either negative or greater
    // than 0x7E, so it is refused both ways.
    const bool plain = std::ranges::all_of(*v, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (!plain) return std::nullopt;
    return std::string(*v);
}

std::optional<std::string> disposition_file_name(std::string_view value) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t semi = value.find(';', start);
        parts.push_back(util::trim_ws(value.substr(start, semi == std::string_view::npos ? semi : semi - start)));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    // The whole list is searched for filename* before the plain form is looked at, so the extended
    // one wins even when it comes second. UTF-8''caf%C3%A9.epub gives café.epub; with fewer than
    // two apostrophes the whole value is decoded.
    for (std::string_view p : parts) {
        if (!p.starts_with("filename*=")) continue;
        std::string_view v = strip_quotes(p.substr(10));
        const std::size_t first = v.find('\'');
        const std::size_t second = first == std::string_view::npos ? first : v.find('\'', first + 1);
        if (second != std::string_view::npos) v = v.substr(second + 1);
        return util::percent_decode_lossy(v);
    }
    for (std::string_view p : parts)
        if (p.starts_with("filename=")) return std::string(strip_quotes(p.substr(9)));
    return std::nullopt;
}

std::optional<std::string> last_path_segment(std::string_view url) {
    auto parsed = parse_web_url(url);
    if (!parsed || !parsed->path.starts_with('/')) return std::nullopt;
    std::string_view segment = std::string_view(parsed->path).substr(parsed->path.rfind('/') + 1);
    if (segment.empty()) return std::nullopt;
    return util::percent_decode_lossy(segment);
}

std::string with_book_extension(std::string name, std::string_view content_type) {
    auto [stem, ext] = util::split_extension(name);
    // An extension the library does not know stays part of the name: "report.final" sent as
    // application/pdf becomes "report.final.pdf".
    if (stem.size() != name.size() && core::format_for_extension(util::ascii_lower(ext))) return name;
    const std::string type = util::ascii_lower(content_type);
    auto contains = [&](std::string_view w) { return type.find(w) != std::string::npos; };
    const char* add = nullptr;
    // The order decides between overlapping types: application/epub+zip also contains "zip" and
    // would become a cbz if that were tested first.
    if (contains("epub")) add = "epub";
    else if (contains("pdf")) add = "pdf";
    else if (type.starts_with("text/plain")) add = "txt";
    else if (contains("x-cbz")) add = "cbz";
    else if (contains("zip")) add = "cbz";
    else if (contains("x-cbr")) add = "cbr";
    else if (contains("rar")) add = "cbr";
    else if (contains("7z")) add = "cb7";
    if (add) name += std::string(".") + add;
    return name;
}

std::string fit_name_bytes(std::string name, std::size_t limit) {
    if (name.size() <= limit) return name;
    auto [stem, ext] = util::split_extension(name);
    // An extension that would use up half the limit is cut like the rest of the name. With a limit
    // of 230, one of up to 113 bytes is kept, and "epub" leaves 225 bytes for the stem.
    if (stem.size() != name.size() && ext.size() + 2 <= limit / 2) {
        std::string_view kept = trim_end_dots_blanks(cut_at_char(stem, limit - ext.size() - 1));
        if (!kept.empty()) return std::string(kept) + "." + std::string(ext);
    }
    return std::string(trim_end_dots_blanks(cut_at_char(name, limit)));
}

std::string temporary_name(std::string_view name, std::string_view id) {
    return "." + std::string(name) + "." + std::string(id) + ".part";
}

std::string choose_download_name(const std::optional<std::string>& requested,
                                 const std::optional<std::string>& disposition, std::string_view final_url,
                                 std::string_view content_type, std::string_view id) {
    std::string name;
    if (requested && !util::trim_ws(*requested).empty()) name = *requested;
    else if (auto d = disposition ? disposition_file_name(*disposition) : std::nullopt) name = std::move(*d);
    else if (auto s = last_path_segment(final_url)) name = std::move(*s);
    else name = "download";
    name = with_book_extension(util::sanitize_file_name(name), content_type);
    // The stricter of two bounds counts. The numbered variant needs 7 bytes, which leaves 248; the
    // temporary name needs 7 bytes plus the id, so an 18-byte id leaves 255 - 25 = 230, and 230 is
    // the limit.
    const std::size_t temp_overhead = temporary_name("", id).size();
    const std::size_t limit = std::min(k_name_bytes - k_number_suffix.size(),
                                       k_name_bytes > temp_overhead ? k_name_bytes - temp_overhead : 0);
    name = fit_name_bytes(std::move(name), limit);
    if (name.empty()) name = "download";
    return name;
}

}  // namespace orvel::web
