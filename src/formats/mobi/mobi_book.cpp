/*
 * Turns the bytes of one MOBI-family book into an EpubContent with metadata, chapters, images and
 * cover. Text comes from the raw records first and from the libmobi-backed container when that
 * yields nothing. It is then decoded, split into chapters, linked and rewritten as XHTML, in that
 * order. Chapter building and the cover lookup share one image resolver, so an image enters the
 * book on first use and keeps a single name.
 */
#include "formats/mobi/mobi_book.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "formats/convert/convert.h"
#include "formats/mobi/mobi_chapters.h"
#include "formats/mobi/mobi_links.h"
#include "formats/mobi/mobi_container.h"
#include "formats/mobi/mobi_header.h"
#include "formats/mobi/mobi_source.h"
#include "util/markup.h"
#include "util/mime.h"
#include "util/parallel.h"
#include "util/unicode.h"
#include "util/xhtml.h"

namespace orvel::formats {
namespace {

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

MobiImages::MobiImages(const MobiContainer& book, std::vector<EpubImage>& images) : images_(images) {
    const std::uint32_t first = book.first_image_record();
    // 0 and 0xFFFFFFFF both mean no images here; slots_ then stays empty and every resolve gives
    // nothing.
    if (first == 0 || first == 0xFFFFFFFFu || first >= book.record_count()) return;
    for (std::size_t k = first; k < book.record_count(); ++k) {
        std::string_view rec = book.record(k);
        // A record that is not an image still takes an empty slot, so later indexes do not shift.
        slots_.push_back(util::sniff_image_mime(rec) ? rec : std::string_view());
    }
}

std::optional<std::string> MobiImages::resolve(std::uint64_t index) {
    if (auto it = names_.find(index); it != names_.end()) return it->second;
    // The test for 0 comes first because index - 1 would wrap around.
    if (index < 1 || index > slots_.size() || slots_[index - 1].empty()) return std::nullopt;
    const std::string_view data = slots_[index - 1];
    const std::string_view mime = *util::sniff_image_mime(data);
    std::string name = fmt::format("m{:04}.{}", index, util::ext_for_image_mime(mime));
    // The bytes are copied, since the slot is only a view into the container's record. Index 7
    // gives "m0007." and the extension.
    images_.push_back(EpubImage{name, std::string(data), std::string(mime)});
    names_.emplace(index, name);
    return name;
}

std::expected<EpubContent, std::string> convert_mobi(const std::filesystem::path& path) {
    // One read serves both the container reader and the raw records.
    auto file = read_book_file(path);
    if (!file) return std::unexpected("convert: " + file.error());
    auto book = MobiContainer::open(*file);
    if (!book) return std::unexpected("convert: " + book.error());
    const std::uint16_t encryption = book->encryption_type();
    if (encryption == 1 || encryption == 2) return std::unexpected(std::string("drm protected"));

    EpubContent content;
    std::optional<std::string> title = book->exth_text(k_exth_updated_title);
    if (!title) title = book->full_name();
    // The full name stands in only for an absent EXTH title; a blank one leaves content.title
    // unset.
    if (title && !util::trim_ws(*title).empty()) content.title = util::collapse_whitespace(*title);
    if (auto author = book->exth_text(k_exth_author)) content.author = non_empty(util::collapse_whitespace(*author));

    const MobiSource src(*file);
    bool too_large = false;
    std::string raw_bytes;
    bool utf8 = false;
    if (auto raw = extract_raw_text(src, MAX_MOBI_TEXT_BYTES, too_large)) {
        raw_bytes = std::move(raw->bytes);
        utf8 = raw->utf8;
    } else {
        // Text past the limit ends the conversion here; only other failures go on to the
        // container's reader.
        if (too_large) return std::unexpected(std::string("convert: the MOBI book's text is too large"));
        auto bytes = book->text_bytes();
        if (!bytes) return std::unexpected("convert: " + bytes.error());
        raw_bytes = std::move(*bytes);
        utf8 = record0_is_utf8(src);
    }
    std::string text = decode_mobi_text(raw_bytes, utf8);

    std::vector<std::string> flows = fdst_flows(src, text);
    // With two or more flows, the first is the main text and the rest go to the chapter builder.
    // UTF-16 text gets no anchors, because single-byte tags would break its two-byte units.
    if (flows.size() >= 2 && !util::trim_ws(flows[0]).empty()) {
        text = flows[0];
    } else if (const bool utf16 = !utf8 && raw_bytes.size() >= 2 &&
                                  ((raw_bytes[0] == '\xFF' && raw_bytes[1] == '\xFE') ||
                                   (raw_bytes[0] == '\xFE' && raw_bytes[1] == '\xFF'));
               !utf16) {
        // Link targets are byte offsets into the undecoded text, so their anchors go in first.
        std::string anchored = insert_filepos_anchors(raw_bytes);
        // Anchors only add bytes, so an equal size means none went in and the decoded text still
        // stands.
        if (anchored.size() != raw_bytes.size()) text = decode_mobi_text(anchored, utf8);
    }
    raw_bytes.clear();

    MobiImages images(*book, content.images);
    const ImageResolver resolve = [&](std::uint64_t index) { return images.resolve(index); };
    content.chapters = build_mobi_chapters(text, flows, resolve);
    // Hrefs contain chapter file numbers, so this has to follow the split.
    link_filepos_targets(content.chapters);
    // The book's markup is HTML as Mobipocket readers took it; the EPUB needs XHTML. Each
    // chapter is parsed on its own, so the chapters share the processors.
    std::atomic<std::size_t> next{0};
    util::run_parallel(util::parallel_parts(std::min<std::size_t>(8, content.chapters.size())), [&](std::size_t) {
        // fetch_add hands each index to one worker, so no two touch the same chapter and no lock
        // is needed.
        for (std::size_t i; (i = next.fetch_add(1)) < content.chapters.size();)
            content.chapters[i].html = util::html_fragment_to_xhtml(content.chapters[i].html);
    });

    if (auto cover = book->exth_bytes(k_exth_cover_offset); cover && cover->size() >= 4) {
        // The stored offset counts from 0 and resolve from 1, so offset 0 asks for index 1.
        // Widening before the addition keeps 0xFFFFFFFF from wrapping to 0.
        content.cover = images.resolve(std::uint64_t{mobi_be32(*cover, 0)} + 1);
    }
    return content;
}

}  // namespace orvel::formats
