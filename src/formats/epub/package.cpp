/*
 * Turns an opened EPUB archive into an EpubPackage: metadata, chapter paths in reading order,
 * layout, table of contents and cover. parse_epub drives the work, reading the package document's
 * tokens in passes and then resolving the spine through the manifest. Chapters must be settled
 * before layout, contents and cover, which all depend on them. Paths are put into one normal form
 * by resolve_href, so that links and chapters can be matched as plain strings. A package document
 * that cannot be used or an empty spine is an error, while an unusable contents document or cover
 * page is passed over.
 */
#include "formats/epub/package.h"

#include <unordered_set>

#include "formats/epub/layout.h"
#include "util/unicode.h"

namespace orvel::formats {

namespace {

using util::MarkupToken;

// Whether a white-space separated list holds the token.
bool has_token(std::string_view list, std::string_view token) {
    // Only whole tokens count: "nav" is found in "scripted nav" but not in "navigation".
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t start = i;
        while (i < list.size()) {
            std::size_t next = i;
            if (util::is_white_space(util::decode_utf8(list, next))) break;
            i = next;
        }
        if (list.substr(start, i - start) == token) return true;
        // Moves past the separator; otherwise the outer loop would never advance.
        if (i < list.size()) util::decode_utf8(list, i);
    }
    return false;
}

// Drops an entry without complaint when its title is blank or its link does not lead to a chapter
// of the spine, so each stored entry can be opened. Its children keep their own level.
void add_entry(std::vector<TocEntry>& toc, std::string_view doc_path, std::string_view href, std::string_view text,
               std::size_t level, const ChapterIndexMap& chapters) {
    std::string title = util::collapse_whitespace(text);
    if (title.empty()) return;
    auto target = toc_target(doc_path, href, chapters);
    if (!target) return;
    toc.push_back({std::move(title), target->first, std::move(target->second), level});
}

// Tries the sources from most to least explicit: the id named in the metadata, the "cover-image"
// property, an image with "cover" in its path, the first picture on a cover page, and last the
// first image of the manifest. chapters must not be empty, since its first element serves as the
// last choice of page.
std::optional<std::string> choose_cover(const util::ZipArchive& archive, const Manifest& manifest,
                                        const std::optional<std::string>& cover_id,
                                        const std::optional<std::string>& guide_cover,
                                        const std::vector<std::string>& chapters) {
    std::optional<std::string> candidate;
    if (cover_id)
        if (const auto* item = manifest.find(*cover_id)) candidate = item->path;
    if (!candidate) {
        for (const auto& id : manifest.ids) {
            const auto* item = manifest.find(id);
            if (item && has_token(item->properties, "cover-image")) {
                candidate = item->path;
                break;
            }
        }
    }
    if (!candidate) {
        for (const auto& id : manifest.ids) {
            const auto* item = manifest.find(id);
            if (item && item->media_type.starts_with("image/") &&
                util::to_lower_full(item->path).find("cover") != std::string::npos) {
                candidate = item->path;
                break;
            }
        }
    }
    // A candidate that is not an image by name, such as an XHTML cover page, is not returned; it
    // becomes the page searched for a picture below.
    if (candidate && is_image_name(*candidate)) return candidate;

    const std::string page = candidate ? *candidate : guide_cover ? *guide_cover : chapters.front();
    // A page too complex to read is passed over like a missing one.
    const auto text = read_zip_text(archive, page);
    if (const auto tokens = text ? util::markup_tokens_within(*text) : std::nullopt) {
        for (const auto& t : *tokens) {
            std::optional<std::string_view> ref;
            if (t.is_start("img")) ref = t.attribute("src");
            else if (t.is_start("image")) ref = t.attribute("href");
            else continue;
            if (!ref) continue;
            // The reference is relative to the page it stands in, not to the package document.
            std::string path = resolve_href(page, *ref);
            // The first picture with a reference decides; if its name is not that of an image, the
            // search leaves the page and goes on to the manifest.
            if (is_image_name(path)) return path;
            break;
        }
    }
    for (const auto& id : manifest.ids) {
        const auto* item = manifest.find(id);
        if (item && item->media_type.starts_with("image/")) return item->path;
    }
    return std::nullopt;
}

// Steps taken along a manifest's fallback chain before giving up.
constexpr std::size_t k_fallback_steps = 16;

// The media type decides when there is one, and the extension only when it is empty. The
// comparisons rely on parse_epub having lower-cased the type.
bool is_content_document(const ManifestItem& item) {
    const std::string& t = item.media_type;
    if (t.empty()) {
        const std::string lower = util::ascii_lower(item.path);
        return lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm");
    }
    return t == "application/xhtml+xml" || t == "text/html" || t == "image/svg+xml" ||
           t == "application/x-dtbook+xml" || t == "text/x-oeb1-document";
}

// Whether the archive holds an entry, looked up as find_zip_entry does; the names are
// gathered once, so a long spine costs no scan per item.
class EntryNames {
public:
    explicit EntryNames(const util::ZipArchive& archive) : archive_(archive) {}

    bool contains(std::string_view path) {
        // The exact lookup comes first, so a book whose names match in case never pays for
        // building the set.
        if (archive_.locate_exact(path)) return true;
        if (!lower_) {
            lower_.emplace();
            for (std::size_t i = 0; i < archive_.entry_count(); ++i)
                lower_->insert(util::to_lower_full(archive_.entry_name(i)));
        }
        return lower_->contains(util::to_lower_full(path));
    }

private:
    // Held by reference, so the archive must outlive this object.
    const util::ZipArchive& archive_;
    std::optional<std::unordered_set<std::string>> lower_;
};

// What a spine entry shows: its own item, or where that is no content document or its file
// is missing, the first item along its fallback chain that is both (a bounded walk that
// stops at a repeated id). Without such an item, its own.
const ManifestItem* spine_item(const Manifest& manifest, std::string_view id, EntryNames& names) {
    const ManifestItem* own = manifest.find(id);
    // An item with no fallback is returned without a look at the archive, even if its file is
    // missing. An id the manifest does not know gives null.
    if (!own || own->fallback.empty()) return own;
    // The views point at the caller's id and at strings inside the manifest, neither of which
    // changes during the walk.
    std::unordered_set<std::string_view> seen = {id};
    const ManifestItem* item = own;
    // Step 0 tests the item itself, so at most 16 fallbacks are tested after it.
    for (std::size_t step = 0; step <= k_fallback_steps; ++step) {
        if (is_content_document(*item) && names.contains(item->path)) return item;
        // Inserting a known id fails, which ends a chain such as a to b and back to a.
        if (item->fallback.empty() || !seen.insert(item->fallback).second) break;
        item = manifest.find(item->fallback);
        if (!item) break;
    }
    return own;
}

}  // namespace

// The result points into items, so it is valid only as long as that entry stays in the manifest.
const ManifestItem* Manifest::find(std::string_view id) const {
    auto it = items.find(std::string(id));
    return it == items.end() ? nullptr : &it->second;
}

BookLayout EpubPackage::layout() const {
    // The values are positional and must follow the order of BookLayout's members.
    return BookLayout{fixed, rtl, spread, page_spreads, vertical, language, image_only};
}

// Judges by extension alone, ignoring ASCII case. SVG is not in the list, so an SVG cover is
// searched for an embedded picture instead.
bool is_image_name(std::string_view name) {
    const std::string lower = util::ascii_lower(name);
    for (std::string_view ext : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".avif"})
        if (lower.ends_with(ext)) return true;
    return false;
}

// Turns a link found in the document base into an archive path. With base "OEBPS/text/ch1.xhtml"
// and href "../img/a%20b.png#x", the fragment is cut, the rest decoded to "../img/a b.png", and
// ".." removes "text" from the base folders, giving "OEBPS/img/a b.png".
std::string resolve_href(std::string_view base, std::string_view href) {
    // Cutting comes before decoding, so an escaped "%23" or "%3F" stays part of the file name.
    // When neither mark is present both searches give npos and the whole link is kept.
    href = href.substr(0, std::min(href.find('?'), href.find('#')));
    const std::string decoded = util::percent_decode_lossy(href);
    std::vector<std::string_view> segments;
    // A link with a leading slash starts at the archive root and ignores the base folders.
    if (!std::string_view(decoded).starts_with('/')) {
        std::string_view b = base;
        if (auto slash = b.rfind('/'); slash != std::string_view::npos) {
            b = b.substr(0, slash);
            std::size_t start = 0;
            for (;;) {
                auto next = b.find('/', start);
                segments.push_back(b.substr(start, next - start));
                if (next == std::string_view::npos) break;
                start = next + 1;
            }
        }
    }
    std::string_view rest = decoded;
    std::size_t start = 0;
    for (;;) {
        auto next = rest.find('/', start);
        auto seg = rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        if (seg == "..") {
            // A ".." with nothing left to remove is ignored, so the result cannot climb above the
            // archive root.
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        if (next == std::string_view::npos) break;
        start = next + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out.push_back('/');
        out.append(segments[i]);
    }
    return out;
}

// Gives the chapter's index and the fragment to jump to, or nothing when the link leads outside
// the spine. The fragment is kept as written, without percent-decoding, and a bare "#" counts as
// none.
std::optional<std::pair<std::size_t, std::optional<std::string>>> toc_target(std::string_view base, std::string_view href,
                                                                              const ChapterIndexMap& chapters) {
    auto it = chapters.find(resolve_href(base, href));
    if (it == chapters.end()) return std::nullopt;
    std::optional<std::string> anchor;
    if (auto hash = href.find('#'); hash != std::string_view::npos && hash + 1 < href.size())
        anchor = std::string(href.substr(hash + 1));
    return std::make_pair(it->second, std::move(anchor));
}

std::vector<TocEntry> nav_toc(std::string_view nav_path, std::string_view nav_text, const ChapterIndexMap& chapters) {
    const auto within = util::markup_tokens_within(nav_text);
    if (!within) return {};  // too complex: no table of contents
    const auto& tokens = *within;
    // The first pass only learns whether some nav is marked as the contents. If one is, unmarked
    // navs such as a list of landmarks are ignored; if not, unmarked ones are accepted.
    bool typed = false;
    for (const auto& t : tokens) {
        if (!t.is_start("nav")) continue;
        auto type = t.attribute("type");
        if (type && type->find("toc") != std::string_view::npos) {
            typed = true;
            break;
        }
    }
    std::vector<TocEntry> toc;
    bool inside = false;
    // nesting counts open nav elements, so an inner one does not end the list early; depth counts
    // open ol elements and gives the entry level.
    std::size_t nesting = 0, depth = 0;
    std::optional<std::string> link_href;
    std::string link_text;
    for (const auto& t : tokens) {
        switch (t.kind) {
        case MarkupToken::Kind::StartTag:
            if (t.name == "nav" && !t.self_closing) {
                if (inside) {
                    ++nesting;
                } else if (toc.empty()) {
                    auto type = t.attribute("type");
                    if (!typed || (type && type->find("toc") != std::string_view::npos)) {
                        inside = true;
                        nesting = 1;
                    }
                }
            } else if (inside && t.name == "a") {
                if (auto href = t.attribute("href")) {
                    link_href = std::string(*href);
                    link_text.clear();
                }
            } else if (inside && t.name == "ol" && !t.self_closing) {
                ++depth;
            }
            break;
        case MarkupToken::Kind::EndTag:
            if (inside && t.name == "nav") {
                if (--nesting == 0) inside = false;
            } else if (inside && t.name == "ol") {
                if (depth > 0) --depth;
            } else if (t.name == "a" && link_href) {
                // A link in the outermost list has depth 1 and level 0, one in a list inside it
                // level 1. A link outside any list also gets level 0.
                add_entry(toc, nav_path, *link_href, link_text, depth > 0 ? depth - 1 : 0, chapters);
                link_href.reset();
                link_text.clear();
            }
            break;
        case MarkupToken::Kind::Text:
            // Text from elements nested in the link is gathered too, so a title split over several
            // spans comes out whole.
            if (link_href) link_text += t.text;
            break;
        }
    }
    return toc;
}

// Builds an entry when a content tag arrives, from the label gathered before it, so the label has
// to precede the content within its navpoint. Nested navpoints give the level: the outermost has
// depth 1 and level 0.
std::vector<TocEntry> ncx_toc(std::string_view ncx_path, std::string_view ncx_text, const ChapterIndexMap& chapters) {
    std::vector<TocEntry> toc;
    std::size_t depth = 0;
    bool collecting = false;
    std::string label;
    const auto tokens = util::markup_tokens_within(ncx_text);
    if (!tokens) return toc;  // too complex: no table of contents
    for (const auto& t : *tokens) {
        switch (t.kind) {
        case MarkupToken::Kind::StartTag:
            if (t.name == "navpoint" && !t.self_closing) {
                ++depth;
                // Forgets the parent's label, so a navpoint without one of its own is dropped as
                // untitled instead of repeating the parent's title.
                label.clear();
            } else if (t.name == "navlabel") {
                collecting = true;
                label.clear();
            } else if (t.name == "content" && depth > 0) {
                // The depth test leaves out content tags that stand outside navpoints, such as
                // those of a page list.
                if (auto src = t.attribute("src")) add_entry(toc, ncx_path, *src, label, depth - 1, chapters);
            }
            break;
        case MarkupToken::Kind::EndTag:
            if (t.name == "navpoint") {
                if (depth > 0) --depth;
            } else if (t.name == "navlabel") {
                collecting = false;
            }
            break;
        case MarkupToken::Kind::Text:
            if (collecting) label += t.text;
            break;
        }
    }
    return toc;
}

// Everything below relies on the order of the passes: the manifest has to be complete before the
// spine is resolved, since an itemref only names an id.
std::expected<EpubPackage, std::string> parse_epub(const util::ZipArchive& archive) {
    auto opf = find_opf_path(archive);
    if (!opf) return std::unexpected(opf.error());
    auto opf_text = read_zip_text(archive, *opf);
    if (!opf_text) return std::unexpected(opf_text.error());
    const auto within = util::markup_tokens_within(*opf_text);
    if (!within) return std::unexpected(util::too_complex_error(*opf));
    const auto& tokens = *within;
    // Refers to tokens without copying them, so it must not outlive the list.
    const ElementTexts texts(tokens);

    EpubPackage package;
    package.metadata = read_epub_metadata(tokens);

    // Meta pass: the cover id, then the language and rendition declarations.
    std::optional<std::string> cover_id;
    // The last cover declaration wins, and the id is only remembered here because the manifest has
    // not been read yet.
    for (const auto& t : tokens) {
        if (!t.is_start("meta")) continue;
        auto content = t.attribute("content");
        if (t.self_closing && !content) continue;
        auto name = t.attribute("name");
        if (name && util::to_lower_full(*name) == "cover")
            cover_id = content ? std::optional<std::string>(std::string(*content)) : std::nullopt;
    }
    read_layout_declarations(tokens, texts, package);

    // Package pass.
    Manifest manifest;
    std::optional<std::string> toc_id;
    std::optional<std::string> guide_cover;
    // Parallel lists: entry i of both belongs to the same itemref, which is why one without an
    // idref is skipped before either is touched.
    std::vector<std::string> spine_ids, spine_properties;
    for (const auto& t : tokens) {
        if (t.kind != MarkupToken::Kind::StartTag) continue;
        if (t.name == "item") {
            auto id = t.attribute("id");
            auto href = t.attribute("href");
            if (!id || !href) continue;
            // ids keeps document order, which the searches for cover, stylesheets and navigation
            // use to settle which item comes first.
            manifest.ids.emplace_back(*id);
            // Media type and properties are lower-cased so that later code can compare them with
            // lower-case literals; id and fallback keep their case because they are matched
            // exactly.
            manifest.items[std::string(*id)] =
                ManifestItem{resolve_href(*opf, *href), util::to_lower_full(t.attribute("media-type").value_or("")),
                             util::to_lower_full(t.attribute("properties").value_or("")),
                             std::string(t.attribute("fallback").value_or(""))};
        } else if (t.name == "spine") {
            auto toc = t.attribute("toc");
            toc_id = toc ? std::optional<std::string>(std::string(*toc)) : std::nullopt;
            package.rtl = spine_is_rtl(t);
        } else if (t.name == "itemref") {
            auto idref = t.attribute("idref");
            if (!idref) continue;
            spine_ids.emplace_back(*idref);
            spine_properties.push_back(util::to_lower_full(t.attribute("properties").value_or("")));
        } else if (t.name == "reference") {
            auto type = t.attribute("type");
            if (!type || !util::iequals_ascii(*type, "cover")) continue;
            auto href = t.attribute("href");
            guide_cover = href ? std::optional<std::string>(resolve_href(*opf, *href)) : std::nullopt;
        }
    }

    // Shared by the whole spine, so the set of lower-cased names is built at most once.
    EntryNames names(archive);
    for (std::size_t i = 0; i < spine_ids.size(); ++i) {
        const auto* item = spine_item(manifest, spine_ids[i], names);
        // An itemref naming an unknown id adds neither a chapter nor a spread, which keeps the two
        // lists aligned index by index.
        if (!item) continue;
        package.chapters.push_back(item->path);
        package.page_spreads.push_back(page_spread_for(spine_properties[i]));
    }
    // Must stay ahead of the cover search, which takes the first chapter without checking.
    if (package.chapters.empty()) return std::unexpected(std::string("EPUB has an empty spine"));

    detect_layout(archive, manifest, package);

    ChapterIndexMap chapter_index;
    for (std::size_t i = 0; i < package.chapters.size(); ++i) chapter_index[package.chapters[i]] = i;

    for (const auto& id : manifest.ids) {
        const auto* item = manifest.find(id);
        if (!item || !has_token(item->properties, "nav")) continue;
        if (auto text = read_zip_text(archive, item->path)) package.toc = nav_toc(item->path, *text, chapter_index);
        // Only the first item marked "nav" is tried, whether or not it can be read.
        break;
    }
    // The NCX steps in when there is no navigation document or it gave no entries. The item named
    // by the spine's toc attribute is preferred, then the first one with the NCX media type.
    if (package.toc.empty()) {
        const ManifestItem* ncx = toc_id ? manifest.find(*toc_id) : nullptr;
        if (!ncx) {
            for (const auto& id : manifest.ids) {
                const auto* item = manifest.find(id);
                if (item && item->media_type == "application/x-dtbncx+xml") {
                    ncx = item;
                    break;
                }
            }
        }
        if (ncx)
            if (auto text = read_zip_text(archive, ncx->path)) package.toc = ncx_toc(ncx->path, *text, chapter_index);
    }

    package.cover = choose_cover(archive, manifest, cover_id, guide_cover, package.chapters);
    return package;
}

}  // namespace orvel::formats
