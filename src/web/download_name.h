#pragma once
// How a download's file is named: from the caller, the server's Content-Disposition, the
// address, and the content type, cut to what the file system takes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::net {
struct HttpResponse;
}

namespace orvel::web {

// Most file systems take 255 bytes per name.
inline constexpr std::size_t k_name_bytes = 255;

// A header's value when it is made of visible ASCII, blanks and tabs only; nothing otherwise.
std::optional<std::string> plain_header(const net::HttpResponse& response, std::string_view name);

// The file name a Content-Disposition value gives: the first filename* part (the text after
// its second apostrophe, percent-decoded), else the first filename part as written. Quotes
// around a value are dropped; an empty value is still a name.
std::optional<std::string> disposition_file_name(std::string_view value);

// The percent-decoded last segment of the address's path; nothing when it is empty.
std::optional<std::string> last_path_segment(std::string_view url);

// The name with a book extension from the content type when it has none of its own.
std::string with_book_extension(std::string name, std::string_view content_type);

// The name cut at a character boundary, its extension kept, so that it takes at most
// `limit` bytes.
std::string fit_name_bytes(std::string name, std::size_t limit);

// The temporary name of a download: ".{name}.{id}.part".
std::string temporary_name(std::string_view name, std::string_view id);

// The name a download is saved under. `requested` is the caller's file name, `disposition`
// the Content-Disposition header, `final_url` the address after redirects. The result fits
// both its numbered variants ("name (9999).ext") and its temporary name into one name.
std::string choose_download_name(const std::optional<std::string>& requested,
                                 const std::optional<std::string>& disposition, std::string_view final_url,
                                 std::string_view content_type, std::string_view id);

}  // namespace orvel::web
