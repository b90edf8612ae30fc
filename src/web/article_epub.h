#pragma once
// The pure steps of turning an extracted article into a book: which pictures are kept and
// under which names, the placeholders replaced, the cover, the byline and the one chapter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/convert/epub_content.h"
#include "web/page_metadata.h"

namespace orvel::web {

inline constexpr std::size_t k_max_content_pictures = 60;
inline constexpr std::size_t k_pictures_in_flight = 4;
inline constexpr std::uint64_t k_pictures_total_limit = 31'457'280;
inline constexpr std::size_t k_min_article_chars = 40;
inline constexpr std::size_t k_max_stem_chars = 80;
inline constexpr std::string_view k_picture_accept = "image/avif,image/webp,image/png,image/*;q=0.8";

// A picture as fetched: its bytes and the media type sniffed from them.
struct FetchedPicture {
    std::string bytes;
    std::string media_type;
};

// The addresses to fetch: the first 60 content pictures, then the lead picture when it is
// none of them.
struct PictureList {
    std::vector<std::string> urls;
    std::size_t content_slots = 0;  // how many of urls are content pictures
    bool lead_appended = false;
};
PictureList picture_list(const std::vector<std::string>& images, const std::optional<std::string>& lead);

// "i" + the slot number (from 1) with at least three digits + "." + the type's extension.
std::string picture_name(std::size_t slot, std::string_view media_type);

// The pictures that fit the total, in slot order; names[k] is slot k + 1's name, or none.
struct KeptPictures {
    std::vector<std::optional<std::string>> names;
    std::vector<formats::EpubImage> images;
};
KeptPictures keep_pictures(std::vector<std::optional<FetchedPicture>> slots);

// Each placeholder element of the article becomes "img/" + its kept picture's name; one whose
// picture was not kept (or that is past the content pictures) is removed. Linear in the text.
std::string replace_image_placeholders(std::string_view content, std::size_t content_slots,
                                       const std::vector<std::optional<std::string>>& names);

// The kept picture that becomes the cover, or none.
std::optional<std::string> choose_cover(const PictureList& list, const std::optional<std::string>& lead,
                                        const KeptPictures& kept);

// Author, site and the date's first 10 characters, those not blank, joined with " · ".
std::string article_byline(const std::optional<std::string>& author, const std::string& site,
                           const std::optional<std::string>& published);

// The chapter: heading, byline, the content (already XHTML) and the source line.
std::string article_chapter(std::string_view title, std::string_view byline, std::string_view content,
                            std::string_view source_label, std::string_view source_url);

// The article's markup made valid XHTML for a reading system: links never nested, blocks never
// inside paragraphs, list items and table cells only inside their containers.
std::string repair_article_markup(std::string_view content);

// A language tag a package may carry ("en_US" becomes "en-US"); none for a text that is no tag.
std::optional<std::string> normalize_language(std::string_view lang);

// The file stem of a book titled so: made safe, at most 80 characters, trimmed; "web" when empty.
std::string book_file_stem(std::string_view title);

}  // namespace orvel::web
