/*
 * Opens EPUB archives, finds the package document and reads title, authors and series from it.
 * read_epub_meta runs the whole chain: open the archive, locate the package document, decode it to
 * UTF-8, split it into tokens within the limit, then collect the metadata; the first step that
 * fails gives the error. Element text is looked up through an index built once over the tokens, so
 * a lookup need not scan them again.
 */
#include "formats/epub/container.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "formats/decode.h"
#include "platform/platform.h"
#include "util/unicode.h"

namespace orvel::formats {

namespace {

// A number as written in a package: optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any case. Absurdly long texts are no number.
std::optional<double> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 1024) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // from_chars accepts a minus sign itself, so "+-5" or "--5" would pass without this test.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    const std::string lower = util::ascii_lower(s);
    if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (lower == "nan") return std::nan("");
    // Keeps out the other spellings from_chars knows, such as "nan(1)"; the plain words were
    // handled above.
    const bool digits_only = std::all_of(lower.begin(), lower.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-';
    });
    if (!digits_only) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), value, std::chars_format::general);
    // The whole text must be used: "1.5.2" stops at the second point and is refused. For a value
    // out of range the end still lies behind the number, so this test can come first.
    if (end != lower.data() + lower.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, like the usual float parsers.
        value = lower.find('e') != std::string::npos && lower.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    // The sign is applied last, so it also reaches an overflowed value: "-1e999" gives minus
    // infinity.
    return negative ? -value : value;
}

}  // namespace

std::expected<util::ZipArchive, std::string> open_epub_zip(const std::filesystem::path& path) {
    auto archive = util::ZipArchive::open(path);
    if (archive) return archive;
    // The system's own text for a file that cannot be opened, before the archive reader's. Asked
    // only after a failure: a scan opens thousands of books, and most open.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        // errno is read straight after the failed fopen, before another call can change it.
        return std::unexpected(platform::os_error_text(errno));
    }
    // The file itself can be opened, so the archive reader's error is the one to report.
    return archive;
}

std::string markup_document_text(std::string_view bytes) {
    // A document in UTF-16 without a byte-order mark still opens with "<?" in that form.
    if (bytes.size() >= 4 && bytes[0] == '<' && bytes[1] == '\0' && bytes[2] == '?' && bytes[3] == '\0')
        return decode_as("UTF-16LE", bytes);
    if (bytes.size() >= 4 && bytes[0] == '\0' && bytes[1] == '<' && bytes[2] == '\0' && bytes[3] == '?')
        return decode_as("UTF-16BE", bytes);
    // Input with a UTF-16 mark starts with the mark and not with "<", so it fails both tests and
    // is handled here.
    return decode_markup_bytes(bytes);
}

std::expected<std::string, std::string> read_zip_text(const util::ZipArchive& archive, std::string_view path,
                                                      std::uint64_t limit) {
    auto bytes = util::read_zip_entry(archive, path, limit);
    if (!bytes) return std::unexpected(bytes.error());
    return markup_document_text(*bytes);
}

// Takes the first "rootfile" with a path from the container; if the container is unreadable or
// names none, the first entry ending in ".opf" in any case. A container with too many tokens is an
// error and does not fall back. The path is not checked here, so a wrong one fails when it is
// read.
std::expected<std::string, std::string> find_opf_path(const util::ZipArchive& archive) {
    auto container = read_zip_text(archive, "META-INF/container.xml");
    if (container) {
        auto tokens = util::markup_tokens_within(*container);
        if (!tokens) return std::unexpected(util::too_complex_error("META-INF/container.xml"));
        for (const auto& token : *tokens) {
            if (!token.is_start("rootfile")) continue;
            auto full_path = token.attribute("full-path");
            if (!full_path) continue;
            // Archive entry names carry no leading slash: "/OEBPS/content.opf" becomes
            // "OEBPS/content.opf". The result is copied because this view points into the tokens.
            std::string_view p = *full_path;
            while (p.starts_with('/')) p.remove_prefix(1);
            return std::string(p);
        }
    }
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        std::string name = archive.entry_name(i);
        if (util::to_lower_full(name).ends_with(".opf")) return name;
    }
    return std::unexpected(std::string("not an EPUB (no OPF)"));
}

// Joins the text from `index` up to the first end tag of that name, so a nested element of the
// same name ends it early. Without such a tag it runs to the end of the tokens.
std::string element_text(const std::vector<util::MarkupToken>& tokens, std::size_t index, std::string_view name) {
    std::string out;
    for (std::size_t i = index; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t.kind == util::MarkupToken::Kind::EndTag && t.name == name) break;
        if (t.is_text()) out += t.text;
    }
    return out;
}

// Joins all text once and notes for each token how much text precedes it. For <title>, "Ab",
// </title> the offsets are 0, 0, 2 and a final 2, so the text from token 1 to token 2 is
// characters 0 to 2. The tokens must outlive this object.
ElementTexts::ElementTexts(const std::vector<util::MarkupToken>& tokens) : tokens_(tokens) {
    offsets_.reserve(tokens.size() + 1);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        offsets_.push_back(joined_.size());
        if (tokens[i].is_text()) joined_ += tokens[i].text;
    }
    // One offset more than there are tokens, for a range that runs to the end.
    offsets_.push_back(joined_.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i].kind == util::MarkupToken::Kind::EndTag) end_tags_[tokens[i].name].push_back(i);
}

// Gives what element_text would, by binary search; the end tag positions were added in rising
// order, as lower_bound needs. The view points into this object and dies with it.
std::string_view ElementTexts::text(std::size_t index, std::string_view name) const {
    // Callers pass the position after a start tag, which may lie past the last token; the clamp
    // then yields empty text.
    index = std::min(index, tokens_.size());
    std::size_t end = tokens_.size();
    if (auto it = end_tags_.find(name); it != end_tags_.end()) {
        auto pos = std::lower_bound(it->second.begin(), it->second.end(), index);
        if (pos != it->second.end()) end = *pos;
    }
    return std::string_view(joined_).substr(offsets_[index], offsets_[end] - offsets_[index]);
}

// Reads the first "metadata" element and stops at its end. The first non-blank title wins, up to
// three creators are joined with ", ", and for the series the last non-blank name wins.
EpubMetadata read_epub_metadata(const std::vector<util::MarkupToken>& tokens) {
    EpubMetadata meta;
    const ElementTexts texts(tokens);
    std::vector<std::string> creators;
    std::optional<std::string_view> series;
    bool inside = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (!inside) {
            inside = t.is_start("metadata");
            continue;
        }
        if (t.is_end("metadata")) break;
        if (t.kind != util::MarkupToken::Kind::StartTag) continue;
        // A self-closing element has no end tag of its own, so a lookup would run on into the text
        // of later elements.
        auto text = [&]() -> std::string_view { return t.self_closing ? std::string_view() : texts.text(i + 1, t.name); };
        if (t.name == "title") {
            if (!meta.title) {
                auto v = util::trim_ws(text());
                if (!v.empty()) meta.title = std::string(v);
            }
        } else if (t.name == "creator") {
            if (creators.size() < 3) {
                auto v = util::trim_ws(text());
                if (!v.empty()) creators.emplace_back(v);
            }
        } else if (t.name == "meta") {
            const auto name = t.attribute("name");
            const auto property = t.attribute("property");
            // The "content" attribute comes first, then the element's text, which covers both ways
            // of writing a meta element.
            auto value = [&]() -> std::string_view {
                if (auto content = t.attribute("content")) return *content;
                return text();
            };
            if (name == "calibre:series" || property == "belongs-to-collection") {
                auto v = util::trim_ws(value());
                if (!v.empty()) series = v;
            } else if (name == "calibre:series_index" || property == "group-position") {
                // The last index wins, even when it is no number: it then clears an earlier one.
                meta.series_index = parse_number(util::trim_ws(value()));
            }
        }
    }
    if (!creators.empty()) {
        std::string author;
        for (std::size_t k = 0; k < creators.size(); ++k) {
            if (k) author += ", ";
            author += creators[k];
        }
        meta.author = std::move(author);
    }
    // `series` is a view into the tokens or the text index, so it is copied before the index goes
    // out of scope.
    if (series) meta.series = std::string(*series);
    return meta;
}

std::expected<EpubMetadata, std::string> read_epub_meta(const std::filesystem::path& path) {
    auto archive = open_epub_zip(path);
    if (!archive) return std::unexpected(archive.error());
    auto opf = find_opf_path(*archive);
    if (!opf) return std::unexpected(opf.error());
    auto text = read_zip_text(*archive, *opf);
    if (!text) return std::unexpected(text.error());
    auto tokens = util::markup_tokens_within(*text);
    if (!tokens) return std::unexpected(util::too_complex_error(*opf));
    return read_epub_metadata(*tokens);
}

}  // namespace orvel::formats
