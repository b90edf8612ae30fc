/*
 * Turns an FB2 book, plain or zipped, into the chapters, images and metadata that the EPUB writer
 * takes. The text is read and decoded, then split into one token list that the later passes walk
 * by index. Pictures are gathered first, because rendering a chapter looks up image names by block
 * id; bodies are then cut into chapters at their sections, and note links are redirected last,
 * once the chapter holding each id is known. Section ranges are passed around as token indexes,
 * with the end index of an element naming its closing tag.
 */
#include "formats/fb2/fb2_book.h"

#include <zip.h>

#include <fmt/format.h>

#include <unordered_set>

#include "core/identity.h"
#include "formats/convert/convert.h"
#include "formats/decode.h"
#include "util/base64.h"
#include "util/mime.h"
#include "util/numbers.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/zip.h"

namespace orvel::formats {
namespace fs = std::filesystem;
using util::MarkupToken;
using Tokens = std::vector<MarkupToken>;

namespace {

bool is_start_open(const MarkupToken& t) { return t.kind == MarkupToken::Kind::StartTag && !t.self_closing; }

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Picture references look like "#cover.jpg" while the block's id is "cover.jpg"; without the
// hashes the two can be compared.
std::string_view strip_hashes(std::string_view s) {
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    return s;
}

// Bounded form of find_matching_end: the search stops before `limit`, whose previous token
// stands for the end of an unmatched element.
std::size_t matching_end_within(const Tokens& tokens, std::size_t i, std::size_t limit) {
    // Anything but a start tag is its own end. Only tags of the same name are counted, so badly
    // nested tags of other names do not disturb the match. For section, section, /section,
    // /section at 0 to 3, a search from 0 goes to depth 2, back to 1, and returns 3. The limit
    // must not exceed the token count.
    if (i >= limit || tokens[i].kind != MarkupToken::Kind::StartTag) return i;
    const std::string& name = tokens[i].name;
    std::size_t depth = 1;
    for (std::size_t j = i + 1; j < limit; ++j) {
        const auto& t = tokens[j];
        if (t.name != name) continue;
        if (is_start_open(t)) ++depth;
        else if (t.kind == MarkupToken::Kind::EndTag) {
            if (depth == 1) return j;
            --depth;
        }
    }
    return limit - 1;
}

// Unicode white space removed, the base64 text of one picture; nothing past the bound.
std::optional<std::string> binary_text(const Tokens& tokens, std::size_t& j) {
    std::string data;
    // Once the bound is passed, text is no longer collected but the scan goes on, so that j still
    // ends on the closing tag and the caller resumes after the picture.
    bool too_long = false;
    for (; j < tokens.size(); ++j) {
        const auto& t = tokens[j];
        if (t.is_end("binary")) break;
        if (!t.is_text() || too_long) continue;
        std::string_view s = t.text;
        for (std::size_t pos = 0; pos < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[pos]);
            if (c < 0x80) {
                ++pos;
                if (c == ' ' || (c >= 9 && c <= 13)) continue;
                data += static_cast<char>(c);
            } else {
                std::size_t at = pos;
                char32_t cp = util::decode_utf8(s, pos);
                // Forces a step when decoding did not advance, so the loop cannot hang on a bad
                // byte.
                if (pos == at) ++pos;
                if (util::is_white_space(cp)) continue;
                data.append(s.substr(at, pos - at));
            }
        }
        if (data.size() > MAX_FB2_BINARY_CHARS) too_long = true;
    }
    if (too_long) return std::nullopt;
    return data;
}

// The bytes outrank the declared type. The declaration counts only when the bytes are not
// recognised, and then only for PNG and GIF; whatever else was declared becomes JPEG.
std::string image_media_type(std::string_view bytes, std::string_view declared) {
    if (auto sniffed = util::sniff_image_mime(bytes)) return std::string(*sniffed);
    std::string lower = util::ascii_lower(declared);
    if (lower == "image/png" || lower == "image/gif") return lower;
    return "image/jpeg";
}

// One EpubImage per decodable binary block, and the map from block ids to image names.
void make_pictures(const Tokens& tokens, std::vector<EpubImage>& images, Fb2PictureMap& pictures) {
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (!t.is_start("binary")) continue;
        std::string id(t.attribute("id").value_or(""));
        std::string declared(t.attribute("content-type").value_or("image/jpeg"));
        std::size_t j = i + 1;
        auto text = binary_text(tokens, j);
        i = j;  // the loop steps past the end tag
        // A block that is too long or does not decode is dropped, so it has no map entry and
        // references to it render as nothing.
        if (!text) continue;
        auto bytes = util::base64_decode(*text);
        if (!bytes) continue;
        std::string media = image_media_type(*bytes, declared);
        // Trailing dots go first, so that an id such as "cover." gets "cover.jpg" and not a double
        // dot once the extension is added.
        std::string_view stem = id;
        while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
        std::string name = sanitize_resource_id(stem);
        if (!core::is_image_name(name)) name += "." + std::string(util::ext_for_image_mime(media));
        // Archive names must be unique, because the ZIP writer refuses duplicates. With two images
        // kept, a second "a.png" becomes "b0003-a.png".
        if (names.contains(name)) name = fmt::format("b{:04}-{}", images.size() + 1, name);
        names.insert(name);
        // Keyed by the raw id, which is what references hold, not by the cleaned name. When an id
        // repeats, the later picture replaces the earlier one in the map, though both stay in the
        // image list. This must run before the name is moved away below.
        pictures[id] = name;
        images.push_back(EpubImage{std::move(name), std::move(*bytes), std::move(media)});
    }
}

// The collapsed text of a section's leading title element; empty without one.
std::string section_title(const Tokens& tokens, std::size_t start, std::size_t end) {
    long depth = 0;
    bool in_title = false;
    std::string buf;
    // The title counts only if it is the first element inside the section; another element before
    // it means no title. Depth is relative to the section, so going below zero means the section
    // itself has closed.
    for (std::size_t j = start + 1; j <= end && j < tokens.size(); ++j) {
        const auto& t = tokens[j];
        if (t.kind == MarkupToken::Kind::StartTag) {
            if (depth == 0 && !in_title) {
                if (t.name != "title") return {};
                in_title = true;
            }
            if (!t.self_closing) ++depth;
        } else if (t.kind == MarkupToken::Kind::EndTag) {
            --depth;
            if (depth < 0) return {};
            // Keeps the lines of a title apart: paragraphs "Part" and "One" give "Part One", and
            // the collapse removes the trailing space.
            if (in_title && t.name == "p") buf += ' ';
            if (in_title && depth == 0 && t.name == "title") return util::collapse_whitespace(buf);
        } else if (in_title) {
            buf += t.text;
        }
    }
    return {};
}

bool is_blank(std::string_view s) { return util::trim_ws(s).empty(); }

// Makes one chapter per top-level section of each body, or a single chapter from a body without
// sections. Chapter order follows the document, and link_across_chapters relies on it, since file
// names come from positions.
void make_chapters(const Tokens& tokens, const Fb2PictureMap& pictures, std::vector<EpubChapter>& chapters) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (!t.is_start("body") || t.self_closing) continue;
        std::string_view body_name = t.attribute("name").value_or("");
        bool notes = body_name.find("note") != std::string_view::npos ||
                     body_name.find("comment") != std::string_view::npos;
        std::size_t end = matching_end_within(tokens, i, tokens.size());
        // When the body tag is the last token, its end is its own index, which lies before cb; the
        // maximum turns that into an empty range.
        std::size_t cb = i + 1, ce = std::max(cb, end);
        auto sections = top_level_sections(tokens, cb, ce);
        // A lone section that wraps two or more others is only a container, so its children become
        // the chapters. With a single child or none, the outer section stays one chapter.
        if (sections.size() == 1) {
            auto inner = top_level_sections(tokens, sections[0].first + 1, sections[0].second);
            if (inner.size() >= 2) sections = std::move(inner);
        }
        const std::string untitled = notes ? "Notes" : "";
        if (sections.empty()) {
            std::string html = fb2_body_to_html(tokens, cb, ce, pictures);
            if (!is_blank(html)) chapters.push_back(EpubChapter{untitled, std::move(html)});
        } else {
            // Whatever stands before the first section, such as the body title or an epigraph, is
            // put in front of the first chapter instead of becoming a chapter. If a wrapping
            // section was opened up, its start tag falls in this range too, and the renderer
            // closes the element left open.
            std::string lead = fb2_body_to_html(tokens, cb, sections[0].first, pictures);
            bool first = true;
            for (auto [s, e] : sections) {
                // e is the index of the closing tag, so one is added to bring that tag into the
                // half-open range.
                std::string html = fb2_body_to_html(tokens, s, std::min(e + 1, tokens.size()), pictures);
                if (first && !is_blank(lead)) html = lead + html;
                first = false;
                std::string title = section_title(tokens, s, e);
                chapters.push_back(EpubChapter{title.empty() ? untitled : std::move(title), std::move(html)});
            }
        }
        i = end;
    }
}

// Points "#id" links at the chapter file that holds the id when that is another chapter (a note
// reference and its note usually land in different chapters). The writer names chapter files
// "c0001.xhtml" on, in order.
void link_across_chapters(std::vector<EpubChapter>& chapters) {
    constexpr std::string_view id_attr = " id=\"", href_attr = "<a href=\"#";
    std::unordered_map<std::string, std::size_t> home;
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        const std::string& html = chapters[c].html;
        for (std::size_t pos = 0; (pos = html.find(id_attr, pos)) != std::string::npos;) {
            pos += id_attr.size();
            std::size_t q = html.find('"', pos);
            if (q == std::string::npos) break;
            // emplace keeps the first chapter that holds an id, so a repeated id leads to its
            // earliest place. Ids and link targets are compared in their escaped form, which both
            // have by this point.
            home.emplace(html.substr(pos, q - pos), c);
            pos = q;
        }
    }
    if (home.empty()) return;
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        std::string& html = chapters[c].html;
        if (html.find(href_attr) == std::string::npos) continue;
        std::string out;
        std::size_t at = 0;
        for (std::size_t pos; (pos = html.find(href_attr, at)) != std::string::npos;) {
            std::size_t start = pos + href_attr.size();
            std::size_t q = html.find('"', start);
            if (q == std::string::npos) break;
            // Copies up to but not including the "#", so the file name can be slipped in before
            // it. If note n1 is in the third chapter, a link "#n1" from the first becomes
            // "c0003.xhtml#n1". Links within the chapter and unknown ids stay as they are.
            out.append(html, at, start - 1 - at);
            auto it = home.find(html.substr(start, q - start));
            if (it != home.end() && it->second != c) out += fmt::format("c{:04}.xhtml", it->second + 1);
            at = start - 1;
        }
        out.append(html, at);
        html = std::move(out);
    }
}

}  // namespace

// Input is taken as a ZIP archive if it starts with "PK", whatever the file is called; otherwise
// the bytes are decoded directly. In an archive the first entry whose name ends in ".fb2", in any
// case, is the book, and an archive without one is an error.
std::expected<std::string, std::string> read_fb2_document(const fs::path& path) {
    auto bytes = read_book_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < 2 || bytes->compare(0, 2, "PK") != 0) return decode_markup_bytes(*bytes);
    auto archive = util::ZipArchive::open_bytes(std::move(*bytes));
    if (!archive) return std::unexpected(archive.error());
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        std::string name = util::ascii_lower(archive->entry_name(i));
        if (name.size() >= 4 && name.ends_with(".fb2")) {
            auto content = util::read_zip_entry_at(*archive, i);
            if (!content) return std::unexpected(content.error());
            return decode_markup_bytes(*content);
        }
        // Entries before the document must open too (an encrypted one fails the read).
        zip_t* za = archive->handle();
        zip_file_t* f = zip_fopen_index(za, i, 0);
        if (!f) return std::unexpected(std::string(zip_error_strerror(zip_get_error(za))));
        zip_fclose(f);
    }
    return std::unexpected(std::string("unsupported file"));
}

std::string_view fb2_head(std::string_view text) {
    constexpr std::string_view end_tag = "</description>";
    if (auto pos = text.find(end_tag); pos != std::string_view::npos) return text.substr(0, pos + end_tag.size());
    // Without a closing description tag the head is limited to 65,536 bytes. The cut moves back
    // over UTF-8 continuation bytes: if a three-byte character starts at 65,535, the cut falls
    // there and leaves the character out whole. Shorter text is returned complete.
    std::size_t cut = std::min<std::size_t>(text.size(), 65'536);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Walks the tokens with a stack of open element names and takes values only inside title-info, so
// names and titles from other parts of the description are ignored. The stack holds views into the
// tokens, which must outlive the call.
Fb2Metadata read_fb2_metadata(const Tokens& tokens) {
    Fb2Metadata meta;
    std::vector<std::string_view> stack;
    std::size_t title_info_open = 0;
    std::string first, middle, last, nick, title;
    std::vector<std::string> authors;
    for (const auto& t : tokens) {
        const bool inside = title_info_open > 0;
        if (t.kind == MarkupToken::Kind::StartTag) {
            if (inside) {
                // The first sequence with a name wins. A number that does not parse leaves the
                // series without an index.
                if (t.name == "sequence" && !meta.series) {
                    std::string name(util::trim_ws(t.attribute("name").value_or("")));
                    if (!name.empty()) {
                        meta.series = std::move(name);
                        if (auto number = t.attribute("number")) {
                            if (auto v = util::parse_f64(util::trim_ws(*number))) meta.series_index = *v;
                        }
                    }
                } else if (t.name == "image" && !stack.empty() && stack.back() == "coverpage") {
                    // The last image in the cover page decides; one without an href clears an
                    // earlier choice.
                    if (auto href = t.attribute("href")) meta.cover = std::string(strip_hashes(*href));
                    else meta.cover.reset();
                } else if (t.name == "author") {
                    // Name parts gather across text tokens, so they are emptied here or one
                    // author's name would run into the next.
                    first.clear(), middle.clear(), last.clear(), nick.clear();
                }
            }
            if (!t.self_closing) {
                stack.push_back(t.name);
                if (t.name == "title-info") ++title_info_open;
            }
        } else if (t.kind == MarkupToken::Kind::Text) {
            if (!inside || stack.empty()) continue;
            std::string_view parent = stack.back();
            if (parent == "first-name") first += t.text;
            else if (parent == "middle-name") middle += t.text;
            else if (parent == "last-name") last += t.text;
            else if (parent == "nickname") nick += t.text;
            else if (parent == "book-title") title += t.text;
            else if (parent == "lang") meta.language = std::string(util::trim_ws(t.text));
        } else {
            if (t.name == "author" && inside) {
                // Missing parts leave extra spaces that the collapse removes: "Ann", no middle
                // name and "Lee" give "Ann Lee". The nickname serves only when all three parts are
                // blank.
                std::string name = util::collapse_whitespace(first + " " + middle + " " + last);
                if (name.empty()) name = std::string(util::trim_ws(nick));
                if (!name.empty()) authors.push_back(std::move(name));
            }
            // Closes the nearest open element of this name along with whatever was left open
            // inside it. An end tag that matches nothing leaves the stack alone, so a stray one
            // does no harm.
            for (std::size_t k = stack.size(); k > 0; --k) {
                if (stack[k - 1] != t.name) continue;
                // Elements dropped here may include title-info, so its count is lowered for each
                // one, or text further on would still pass as inside.
                for (std::size_t m = k - 1; m < stack.size(); ++m)
                    if (stack[m] == "title-info") --title_info_open;
                stack.resize(k - 1);
                break;
            }
            // The rest of the document is not scanned, which spares a walk through the whole book.
            if (t.name == "title-info") break;
        }
    }
    meta.title = non_empty(util::collapse_whitespace(title));
    if (!authors.empty()) {
        std::string joined;
        // At most three authors are joined; further ones are left out.
        for (std::size_t k = 0; k < authors.size() && k < 3; ++k) {
            if (k) joined += ", ";
            joined += authors[k];
        }
        meta.author = std::move(joined);
    }
    if (meta.language && meta.language->empty()) meta.language.reset();
    return meta;
}

std::size_t find_matching_end(const Tokens& tokens, std::size_t i) {
    if (tokens.empty()) return 0;
    return matching_end_within(tokens, i, tokens.size());
}

// Returns pairs of start tag and end tag indexes, both inclusive. After each open element the
// search jumps past its end, so sections nested in another element are not reported. An element
// left unclosed runs to the last token of the range.
std::vector<std::pair<std::size_t, std::size_t>> top_level_sections(const Tokens& tokens, std::size_t begin,
                                                                    std::size_t end) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    end = std::min(end, tokens.size());
    for (std::size_t j = begin; j < end;) {
        const auto& t = tokens[j];
        if (!is_start_open(t)) {
            ++j;
            continue;
        }
        std::size_t e = matching_end_within(tokens, j, end);
        if (t.name == "section") out.emplace_back(j, e);
        j = e + 1;
    }
    return out;
}

// Renders the tokens in [begin, end) as a self-contained piece of XHTML. The stack has one entry
// per open source element, holding the HTML name to close, or an empty view for elements that
// produce no tag. Depths count from the start of the range, so heading levels depend on where the
// range begins.
std::string fb2_body_to_html(const Tokens& tokens, std::size_t begin, std::size_t end, const Fb2PictureMap& pictures) {
    std::string out;
    std::vector<std::string_view> stack;
    std::size_t title_depth = 0, section_depth = 0;
    end = std::min(end, tokens.size());
    // Expects a name with static lifetime, as the stack keeps only a view. The id is carried over
    // because link_across_chapters looks for it in exactly this form.
    auto open = [&](std::string_view html, const MarkupToken& t) {
        out += '<';
        out += html;
        if (auto id = t.attribute("id")) {
            out += " id=\"";
            out += util::escape_html(*id);
            out += '"';
        }
        out += '>';
        stack.push_back(html);
    };
    for (std::size_t j = begin; j < end; ++j) {
        const auto& t = tokens[j];
        if (t.kind == MarkupToken::Kind::Text) {
            out += util::escape_html(t.text);
            continue;
        }
        if (t.kind == MarkupToken::Kind::EndTag) {
            if (t.name == "title" && title_depth > 0) --title_depth;
            if (t.name == "section" && section_depth > 0) --section_depth;
            if (stack.empty()) continue;
            // An end tag closes the most recent open element, whatever its own name, so the output
            // stays properly nested even when the source is not.
            std::string_view top = stack.back();
            stack.pop_back();
            if (!top.empty()) {
                out += "</";
                out += top;
                out += '>';
            }
            // Title paragraphs become spans, since a heading cannot hold p elements, and the break
            // keeps their lines apart. The title's own end tag has already lowered the count, so
            // it adds none.
            if (top == "span" && title_depth > 0) out += "<br/>";
            continue;
        }
        const std::string& n = t.name;
        if (n == "empty-line") {
            out += "<p>\u00A0</p>";
            if (!t.self_closing) stack.push_back({});
            continue;
        }
        if (n == "a") {
            out += "<a href=\"";
            out += util::escape_html(t.attribute("href").value_or(""));
            out += "\">";
            if (t.self_closing) out += "</a>";
            else stack.push_back("a");
            continue;
        }
        if (n == "image") {
            std::string id(strip_hashes(t.attribute("href").value_or("")));
            if (auto it = pictures.find(id); it != pictures.end()) {
                out += "<img src=\"img/";
                out += util::escape_html(it->second);
                out += "\" alt=\"\"/>";
            }
            // An img has no closing tag, but a source image with a separate end tag needs an empty
            // entry for that end tag to pop.
            if (!t.self_closing) stack.push_back({});
            continue;
        }
        std::string_view html;
        if (n == "p") html = title_depth > 0 ? "span" : "p";
        else if (n == "v" || n == "text-author") html = "p";
        else if (n == "section" || n == "poem" || n == "stanza") html = "div";
        else if (n == "cite" || n == "epigraph") html = "blockquote";
        else if (n == "title") html = section_depth < 2 ? "h2" : section_depth == 2 ? "h3" : "h4";
        else if (n == "subtitle") html = "h4";
        else if (n == "emphasis") html = "em";
        else if (n == "strong") html = "strong";
        else if (n == "strikethrough") html = "s";
        else if (n == "sub") html = "sub";
        else if (n == "sup") html = "sup";
        else if (n == "code") html = "code";
        else if (n == "table") html = "table";
        else if (n == "tr") html = "tr";
        else if (n == "th") html = "th";
        else if (n == "td") html = "td";
        // Self-closing elements are dropped before the depths change, since no end tag would
        // follow to lower them again.
        if (t.self_closing) continue;
        // Unknown elements lose their tag but keep their content; the empty entry matches their
        // end tag.
        if (html.empty()) {
            stack.push_back({});
            continue;
        }
        if (n == "section") ++section_depth;
        if (n == "title") ++title_depth;
        open(html, t);
    }
    // Closes what the range left open, innermost first, as happens when the lead text of a body
    // stops inside a wrapping section.
    for (std::size_t k = stack.size(); k > 0; --k) {
        if (stack[k - 1].empty()) continue;
        out += "</";
        out += stack[k - 1];
        out += '>';
    }
    // Removes the break after a title's last line. Paragraphs A and B first give
    // "<span>A</span><br/><span>B</span><br/></h2>", and only the break touching the heading's end
    // goes.
    for (std::string_view h : {"h2", "h3", "h4"}) {
        const std::string from = fmt::format("<br/></{}>", h), to = fmt::format("</{}>", h);
        std::string replaced;
        std::size_t at = 0;
        for (std::size_t pos; (pos = out.find(from, at)) != std::string::npos; at = pos + from.size()) {
            replaced.append(out, at, pos - at);
            replaced += to;
        }
        // A match moves at past zero, so zero means there was nothing to replace and the text can
        // stay.
        if (at == 0) continue;
        replaced.append(out, at);
        out = std::move(replaced);
    }
    return out;
}

std::expected<EpubContent, std::string> convert_fb2(const fs::path& path) {
    auto text = read_fb2_document(path);
    if (!text) return std::unexpected(text.error());
    // A bound on the token list keeps a hostile document from taking gigabytes.
    auto tokens = util::markup_tokens_within(*text);
    if (!tokens) return std::unexpected(util::too_complex_error(util::path_text(path)));
    // Frees the decoded text before pictures and chapters are built, to lower peak memory; from
    // here on only the tokens may be read.
    std::string().swap(*text);
    Fb2Metadata meta = read_fb2_metadata(*tokens);
    EpubContent content;
    Fb2PictureMap pictures;
    make_pictures(*tokens, content.images, pictures);
    make_chapters(*tokens, pictures, content.chapters);
    // Needs the full chapter list, because a note usually stands in a later chapter than the
    // reference to it.
    link_across_chapters(content.chapters);
    content.title = std::move(meta.title);
    content.author = std::move(meta.author);
    content.series = std::move(meta.series);
    content.series_index = meta.series_index;
    content.language = std::move(meta.language);
    if (meta.cover)
        if (auto it = pictures.find(*meta.cover); it != pictures.end()) content.cover = it->second;
    return content;
}

}  // namespace orvel::formats
