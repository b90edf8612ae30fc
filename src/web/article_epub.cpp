/*
 * Prepares the parts of an e-book made from a web article: its pictures and cover, its chapter
 * markup, its language tag and its file name. Pictures are tracked by slot: picture_list fixes the
 * order of the addresses, keep_pictures needs the fetched results in that same order, and
 * replace_image_placeholders and choose_cover look names up by the same index. Content should pass
 * through repair_article_markup before its placeholders are replaced, since only self-closed image
 * tags are recognised, and article_chapter then inserts it as it stands. The functions share no
 * state beyond what is passed between them.
 */
#include "web/article_epub.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "util/markup.h"
#include "util/mime.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/xhtml.h"

namespace orvel::web {

namespace {

// Matched byte for byte: src must be the first attribute, after one space and in double quotes.
constexpr std::string_view k_placeholder_start = "<img src=\"__IMG";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

bool blank(std::string_view s) { return util::trim_ws(s).empty(); }

constexpr std::string_view k_list_parents[] = {"ul", "ol", "menu"};
constexpr std::string_view k_dl_parents[] = {"dl", "div"};
constexpr std::string_view k_figure_parents[] = {"figure"};

// The container a stray element is put into, with the parents that already hold it well.
struct Wrap {
    std::string_view child;
    std::string_view wrapper;
    std::span<const std::string_view> parents;
};
constexpr Wrap k_wraps[] = {
    {"li", "ul", k_list_parents},
    {"dt", "dl", k_dl_parents},
    {"dd", "dl", k_dl_parents},
    {"figcaption", "figure", k_figure_parents},
};

// Gives the table row when the element needs a wrapper, or null when it is not in the table or its
// parent already suits it. An empty parent, meaning the top level, is in no list, so an li there
// gets a ul. Only the direct parent counts: a dt inside a div is left alone even when no dl
// surrounds that div.
const Wrap* stray_wrap(std::string_view name, std::string_view parent) {
    for (const Wrap& w : k_wraps)
        if (w.child == name)
            return std::find(w.parents.begin(), w.parents.end(), parent) == w.parents.end() ? &w : nullptr;
    return nullptr;
}

// Where the tag that opens at `lt` ends (just past its ">"), quotes respected; npos when cut off.
std::size_t tag_end(std::string_view s, std::size_t lt) {
    char quote = 0;
    // A ">" inside a quoted value is plain text, so a title of "x>y" does not end the tag early.
    // The other kind of quote inside a value is ignored as well.
    for (std::size_t i = lt + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The caller passes 1 for an opening tag and 2 for a closing one, to start past the "<" or "</".
// The result is a view into tag.
std::string_view tag_name(std::string_view tag, std::size_t from) {
    std::size_t end = from;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '/' && tag[end] != '>' && tag[end] != '\t' &&
           tag[end] != '\n' && tag[end] != '\r')
        ++end;
    return tag.substr(from, end - from);
}

// Puts list items, definition terms and captions that stand outside their container into one
// of their own. The input is well-formed XHTML, so one pass with a stack of open names does.
std::string wrap_strays(std::string_view s) {
    struct Open {
        std::string_view name;
        std::string_view wrapper;  // empty unless this element was wrapped
    };
    // Holds the source elements still open, innermost last. Wrappers are not pushed themselves but
    // noted on the element they enclose. The names are views into s, so s must stay alive
    // throughout.
    std::vector<Open> open;
    std::string out;
    out.reserve(s.size() + 64);
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, lt - i));
        if (s.substr(lt).starts_with("<!--")) {
            // The search starts after the four opening characters, so their dashes cannot count as
            // the end. Tags inside a comment are copied without touching the stack.
            const std::size_t close = s.find("-->", lt + 4);
            const std::size_t end = close == std::string_view::npos ? s.size() : close + 3;
            out.append(s.substr(lt, end - lt));
            i = end;
            continue;
        }
        const std::size_t end = tag_end(s, lt);
        if (end == std::string_view::npos) {
            out.append(s.substr(lt));
            break;
        }
        const std::string_view tag = s.substr(lt, end - lt);
        i = end;
        if (tag.size() > 2 && tag[1] == '/') {
            out.append(tag);
            const std::string_view name = tag_name(tag, 2);
            // Well-formed input closes the innermost element; anything else is passed through.
            if (!open.empty() && open.back().name == name) {
                // The wrapper closes right after the element it was opened for, so two
                // neighbouring stray li elements get a ul each.
                if (!open.back().wrapper.empty()) {
                    out += "</";
                    out.append(open.back().wrapper);
                    out += '>';
                }
                open.pop_back();
            }
            continue;
        }
        // Declarations and processing instructions have no closing tag; pushing them would put the
        // stack out of step with the elements.
        if (tag.size() < 3 || !is_ascii_alpha(tag[1])) {
            out.append(tag);
            continue;
        }
        const std::string_view name = tag_name(tag, 1);
        const bool self_closing = tag[tag.size() - 2] == '/';
        // Closed elements have already been popped, so the top of the stack is the direct parent.
        const Wrap* wrap = stray_wrap(name, open.empty() ? std::string_view() : open.back().name);
        if (wrap) {
            out += '<';
            out.append(wrap->wrapper);
            out += '>';
        }
        out.append(tag);
        // No closing tag will follow a self-closed element, so its wrapper is closed at once and
        // nothing is pushed.
        if (self_closing) {
            if (wrap) {
                out += "</";
                out.append(wrap->wrapper);
                out += '>';
            }
        } else {
            open.push_back({name, wrap ? wrap->wrapper : std::string_view()});
        }
    }
    return out;
}

}  // namespace

// Slots below content_slots are the article's own pictures; a lead that is not among them takes
// one extra slot at the end. With 3 images and a new lead, urls has 4 entries while content_slots
// stays 3. A lead that fell beyond k_max_content_pictures counts as new and is appended too.
PictureList picture_list(const std::vector<std::string>& images, const std::optional<std::string>& lead) {
    PictureList list;
    const std::size_t n = std::min(images.size(), k_max_content_pictures);
    list.urls.assign(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(n));
    list.content_slots = n;
    if (lead && std::find(list.urls.begin(), list.urls.end(), *lead) == list.urls.end()) {
        list.urls.push_back(*lead);
        list.lead_appended = true;
    }
    return list;
}

// Pads to at least three digits: slot 7 starts "i007" and slot 1000 starts "i1000".
std::string picture_name(std::size_t slot, std::string_view media_type) {
    std::string digits = std::to_string(slot);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "i" + digits + "." + std::string(util::ext_for_image_mime(media_type));
}

// names keeps one entry per slot, empty where there is no picture, so its indices still match the
// address list, while images is packed. File numbers come from the slot, counted from 1: with the
// second of three pictures missing, the files are numbered 001 and 003.
KeptPictures keep_pictures(std::vector<std::optional<FetchedPicture>> slots) {
    KeptPictures kept;
    kept.names.resize(slots.size());
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (!slots[k]) continue;
        const std::uint64_t size = slots[k]->bytes.size();
        // Skips just this picture and not the rest, since a later, smaller one may still fit in
        // the total.
        if (total + size > k_pictures_total_limit) continue;
        total += size;
        std::string name = picture_name(k + 1, slots[k]->media_type);
        kept.names[k] = name;
        kept.images.push_back({std::move(name), std::move(slots[k]->bytes), std::move(slots[k]->media_type)});
    }
    return kept;
}

// Copies the content in stretches between placeholders, with copied marking how far the source has
// been dealt with. Something that only resembles a placeholder stays in the text, while a proper
// one without a usable picture is removed whole.
std::string replace_image_placeholders(std::string_view content, std::size_t content_slots,
                                       const std::vector<std::optional<std::string>>& names) {
    std::string out;
    out.reserve(content.size());
    std::size_t copied = 0;
    std::size_t at = content.find(k_placeholder_start);
    while (at != std::string_view::npos) {
        const std::size_t digits_at = at + k_placeholder_start.size();
        std::size_t digits_end = digits_at;
        while (digits_end < content.size() && is_ascii_digit(content[digits_end])) ++digits_end;
        std::size_t match_end = std::string_view::npos;
        if (digits_end > digits_at && content.substr(digits_end).starts_with("__\"")) {
            // Past the two underscores and the quote. The tag must end in "/>", which may follow
            // here directly or after more attributes.
            const std::size_t attrs = digits_end + 3;
            const std::size_t gt = content.find('>', attrs);
            if (gt != std::string_view::npos && gt > attrs && content[gt - 1] == '/') match_end = gt + 1;
        }
        if (match_end == std::string_view::npos) {
            // copied is not advanced, so the text passed over goes out with the next stretch.
            at = content.find(k_placeholder_start, at + 1);
            continue;
        }
        out.append(content.substr(copied, at - copied));
        std::size_t n = 0;
        const auto [ptr, ec] = std::from_chars(content.data() + digits_at, content.data() + digits_end, n);
        // A number too large for size_t makes from_chars fail, and its placeholder is then
        // dropped.
        const bool reads = ec == std::errc() && ptr == content.data() + digits_end;
        // The content_slots test keeps the text from reaching the appended lead: with 3 content
        // slots, number 3 is dropped even if names[3] holds a picture.
        if (reads && n < content_slots && n < names.size() && names[n]) {
            // The element keeps its other attributes; only the address changes.
            out += "<img src=\"img/";
            out += *names[n];
            out.append(content.substr(digits_end + 2, match_end - (digits_end + 2)));
        }
        // Runs for dropped placeholders too; otherwise their tags would be copied with the next
        // stretch.
        copied = match_end;
        at = content.find(k_placeholder_start, match_end);
    }
    out.append(content.substr(copied));
    return out;
}

// Prefers the lead picture, found in its extra slot or among the content pictures. If it was not
// kept, or there is no lead, the first kept picture serves, and without any the book has no cover.
std::optional<std::string> choose_cover(const PictureList& list, const std::optional<std::string>& lead,
                                        const KeptPictures& kept) {
    std::optional<std::size_t> chosen;
    if (list.lead_appended) {
        chosen = list.urls.size() - 1;
    } else if (lead) {
        const auto it = std::find(list.urls.begin(), list.urls.end(), *lead);
        if (it != list.urls.end()) chosen = static_cast<std::size_t>(it - list.urls.begin());
    }
    if (chosen && *chosen < kept.names.size() && kept.names[*chosen]) return kept.names[*chosen];
    for (const auto& name : kept.names)
        if (name) return name;
    return std::nullopt;
}

std::string article_byline(const std::optional<std::string>& author, const std::string& site,
                           const std::optional<std::string>& published) {
    std::vector<std::string> parts;
    if (author && !blank(*author)) parts.push_back(*author);
    if (!blank(site)) parts.push_back(site);
    if (published) {
        // An ISO timestamp keeps only its date, which is its first 10 characters.
        std::string date(util::take_chars(*published, 10));
        if (!blank(date)) parts.push_back(std::move(date));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " \u00B7 ";
        out += parts[i];
    }
    return out;
}

// Title, byline, source label and address are escaped here, but content is inserted unchanged and
// must already be well-formed XHTML.
std::string article_chapter(std::string_view title, std::string_view byline, std::string_view content,
                            std::string_view source_label, std::string_view source_url) {
    const std::string url = util::escape_html(source_url);
    std::string out;
    out.reserve(content.size() + url.size() * 2 + title.size() + byline.size() + 160);
    out += "<h1>";
    out += util::escape_html(title);
    out += "</h1>\n<p class=\"byline\"><small>";
    out += util::escape_html(byline);
    out += "</small></p>\n";
    out.append(content);
    out += "\n<hr/>\n<p class=\"source\"><small>";
    out += util::escape_html(source_label);
    out += ": <a href=\"";
    out += url;
    out += "\">";
    out += url;
    out += "</a></small></p>";
    return out;
}

// The conversion has to come first: wrap_strays relies on every element being closed to know each
// one's parent.
std::string repair_article_markup(std::string_view content) {
    return wrap_strays(util::html_fragment_to_xhtml(content));
}

// Turns "en_US" into "en-US" and leaves the letter case alone. A single bad part rejects the whole
// tag, so "english" gives nothing.
std::optional<std::string> normalize_language(std::string_view lang) {
    std::string tag(util::trim_ws(lang));
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (tag.empty()) return std::nullopt;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        // The last part has no dash after it, so the end of the tag stands in for one. A trailing
        // dash, as in "en-", yields an empty last part and is refused.
        std::size_t dash = tag.find('-', start);
        if (dash == std::string::npos) dash = tag.size();
        const std::string_view part = std::string_view(tag).substr(start, dash - start);
        if (first) {
            // Only a two- or three-letter language code opens a tag a reader can use.
            if (part.size() < 2 || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_ascii_alpha))
                return std::nullopt;
        } else if (part.empty() || part.size() > 8 || !std::all_of(part.begin(), part.end(), is_ascii_alnum)) {
            return std::nullopt;
        }
        first = false;
        if (dash == tag.size()) break;
        start = dash + 1;
    }
    return tag;
}

std::string book_file_stem(std::string_view title) {
    // A title of blanks and dots has no name of its own (sanitising would call it "download").
    std::string_view bare = util::trim_ws(title);
    while (!bare.empty() && (bare.back() == '.' || bare.back() == ' ')) bare.remove_suffix(1);
    if (bare.empty()) return "web";
    const std::string safe = util::sanitize_file_name(title);
    // The cut can fall just after a space, so the stem is trimmed again, and the fallback below
    // covers a stem left empty.
    std::string stem(util::trim_ws(util::take_chars(safe, k_max_stem_chars)));
    return stem.empty() ? "web" : stem;
}

}  // namespace orvel::web
