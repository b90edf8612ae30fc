#include "formats/mobi/mobi_links.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <map>
#include <set>

#include "formats/epub_writer/epub_writer.h"
#include "util/tag_scan.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace {

// The offset a filepos attribute at `at` names ("filepos", "=", an optional quote, digits).
std::optional<std::uint64_t> filepos_value(std::string_view s, std::size_t at) {
    std::size_t i = at + 7;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        if (digits == 12) return std::nullopt;  // far past any text's size
        v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    return v;
}

// Where the anchor for offset p goes: not inside a tag, and after a page break that starts
// there, so that the anchor lands on the page the link means.
std::size_t anchor_position(std::string_view s, std::size_t p) {
    const std::size_t lt = s.rfind('<', p == 0 ? 0 : p - 1);
    const std::size_t gt = s.rfind('>', p == 0 ? 0 : p - 1);
    if (p > 0 && lt != std::string_view::npos && (gt == std::string_view::npos || gt < lt)) p = lt;
    while (util::iequals_ascii_at(s, p, "<mbp:pagebreak")) {
        const std::size_t end = s.find('>', p);
        if (end == std::string_view::npos) break;
        p = end + 1;
        std::size_t q = p;
        while (q < s.size() && std::isspace(static_cast<unsigned char>(s[q]))) ++q;
        if (util::iequals_ascii_at(s, q, "</mbp:pagebreak")) {
            const std::size_t close = s.find('>', q);
            if (close == std::string_view::npos) break;
            p = close + 1;
        }
    }
    return p;
}

// Whether text or a picture follows `from` (scanning stops at the first one).
bool content_after(std::string_view html, std::size_t from) {
    for (std::size_t i = from; i < html.size();) {
        if (html[i] == '<') {
            if (util::iequals_ascii_at(html, i, "<img") || util::iequals_ascii_at(html, i, "<svg")) return true;
            const std::size_t gt = html.find('>', i);
            if (gt == std::string_view::npos) return false;
            i = gt + 1;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(html[i]))) return true;
        ++i;
    }
    return false;
}

const util::TagPattern& filepos_link_re() {
    static const util::TagPattern re("(?i)<a\\b", "(?is)(<a\\b[^>]*?)\\bfilepos\\s*=\\s*[\"']?0*(\\d{1,12})[\"']?",
                                     util::TagMiss::none_before_next_gt);
    return re;
}

}  // namespace

std::string insert_filepos_anchors(std::string_view bytes) {
    std::set<std::uint64_t> targets;
    for (std::size_t at = 0; at + 7 <= bytes.size() && targets.size() < MAX_FILEPOS_TARGETS; ++at) {
        if (!util::iequals_ascii_at(bytes, at, "filepos")) continue;
        if (auto v = filepos_value(bytes, at); v && *v < bytes.size()) targets.insert(*v);
        at += 6;
    }
    if (targets.empty()) return std::string(bytes);

    std::string out;
    out.reserve(bytes.size() + targets.size() * 24);
    std::size_t copied = 0;
    for (std::uint64_t t : targets) {
        const std::size_t p = std::max(anchor_position(bytes, static_cast<std::size_t>(t)), copied);
        out.append(bytes.substr(copied, p - copied));
        out += fmt::format("<a id=\"fp{}\"></a>", t);
        copied = p;
    }
    out.append(bytes.substr(copied));
    return out;
}

void link_filepos_targets(std::vector<EpubChapter>& chapters) {
    // Anchor offset (its digits) -> the href of the place it marks.
    std::map<std::string, std::string, std::less<>> hrefs;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const std::string& html = chapters[i].html;
        for (std::size_t at = html.find("<a id=\"fp"); at != std::string::npos; at = html.find("<a id=\"fp", at + 1)) {
            const std::size_t start = at + 9, end = html.find('"', start);
            if (end == std::string::npos) break;
            const std::string digits = html.substr(start, end - start);
            // An anchor with nothing after it in its chapter means the start of the next one.
            const bool at_end = i + 1 < chapters.size() && !content_after(html, end);
            hrefs.emplace(digits, at_end ? chapter_file_name(i + 2) : fmt::format("{}#fp{}", chapter_file_name(i + 1), digits));
        }
    }
    for (auto& ch : chapters) {
        ch.html = util::replace_tag_matches(filepos_link_re(), ch.html, [&](const util::RegexMatch& m) {
            std::string out(*m.group(1));
            // The anchor's digits are the offset without leading zeros, as the link's are here.
            if (auto it = hrefs.find(*m.group(2)); it != hrefs.end()) out += fmt::format("href=\"{}\"", it->second);
            return out;
        });
    }
}

}  // namespace orvel::formats
