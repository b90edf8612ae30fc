/*
 * Turns a request path into an answer: a route name, a hex id and whatever follows them.
 * handle_content wraps route, which cuts the query, decodes the path, checks the id and picks one
 * serve function by name; what is thrown below comes out as a 404 or a logged 500. The serve
 * functions here build their answers on cors_response_builder, directly or through the ok and
 * error forms, so the cross-origin headers go with them. Book files are answered as a path with
 * offset and length, while pages, pictures and resources are carried in the body. The only thing
 * kept between requests is the folder of enlarged pages on disk.
 */
#include "protocol/content.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "app/panic.h"
#include "library/cover_thumbnail.h"
#include "core/book.h"
#include "core/core.h"
#include "core/db.h"
#include "formats/book_cache.h"
#include "formats/comic/open.h"
#include "formats/loaded_book.h"
#include "formats/loader.h"
#include "platform/platform.h"
#include "protocol/catalogue_cover.h"
#include "protocol/cover.h"
#include "util/failure.h"
#include "util/mime.h"
#include "util/numbers.h"
#include "util/paths.h"
#include "util/safe_write.h"
#include "util/zip.h"

namespace orvel::protocol {

namespace {

constexpr std::string_view k_text_plain = "text/plain; charset=utf-8";
// Cached thumbnails and enlarged pages are the program's own files, far below this.
constexpr std::uint64_t k_cached_picture_limit = library::k_cover_source_limit;

// serve_hq_page joins the id to a folder path, so admitting hex digits alone keeps slashes and
// dots out of it. The length is not limited, and an odd number of digits passes too.
bool is_hex_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// An unsigned decimal with an optional leading "+"; nothing on any other character or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    auto v = util::parse_int<std::uint64_t>(s);
    if (!v) return std::nullopt;
    return *v;
}

// Lets the page routes read "/3/" as "3"; slashes between other characters stay. The result is a
// view into the argument.
std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool is_head(const ContentRequest& req) { return strcasecmp(req.method.c_str(), "HEAD") == 0; }

// The book's own file, whole, as a slice, or only its size for HEAD.
ContentResponse serve_file(core::Core& core, const ContentRequest& req, std::string_view id) {
    core::Book book;
    try {
        book = core::book_by_id(core, id);
    } catch (const Failure& f) {
        return scheme_error_response(404, f.what());
    }
    // The descriptor serves only the checks: opening shows that the file can be read, and fstat
    // gives its size. The answer carries the path, not this descriptor.
    int fd = ::open(book.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return scheme_error_response(404, platform::os_error_text(errno));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return scheme_error_response(404, platform::os_error_text(err));
    // Opening a directory read-only succeeds, so the type has to be checked apart from the open.
    if (!S_ISREG(st.st_mode)) return scheme_error_response(404, platform::os_error_text(EISDIR));
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string type(util::mime_for_extension(book.path));

    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    if (auto h = req.header("Range")) range = parse_range(*h, size);

    auto answer = [&](int status) {
        ContentResponse r = cors_response_builder(status);
        r.headers.emplace_back("Content-Type", type);
        r.headers.emplace_back("Accept-Ranges", "bytes");
        return r;
    };
    // Answered before the size limit and without regard to a range, so that a client can learn the
    // size of a file over 64 MiB and then ask for it in slices.
    if (is_head(req)) {
        ContentResponse r = answer(200);
        r.headers.emplace_back("Content-Length", std::to_string(size));
        return r;
    }
    if (!range) {
        // A file of exactly 64 MiB still goes out whole; one byte more needs ranges.
        if (size > k_whole_file_limit) return scheme_error_response(413, "file too large: use Range requests");
        ContentResponse r = answer(200);
        r.headers.emplace_back("Content-Length", std::to_string(size));
        r.file = FileBody{book.path, 0, size};
        return r;
    }
    auto [start, end] = *range;
    // Both ends are inclusive, hence the added one. For "bytes=0-" on a file of 20971520 bytes the
    // end is cut from 20971519 to 8388607, so the answer says "bytes 0-8388607/20971520" with a
    // length of 8388608, and the client asks again for what follows.
    if (end - start + 1 > k_range_limit) end = start + k_range_limit - 1;
    ContentResponse r = answer(206);
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                std::to_string(size));
    r.headers.emplace_back("Content-Length", std::to_string(end - start + 1));
    r.file = FileBody{book.path, start, end - start + 1};
    return r;
}

// A resource name that stays inside the book: no parent steps, no absolute or drive names,
// in the name as given or in its percent-decoded form (the entry lookup tries both).
bool is_inner_resource_name(std::string_view name) {
    // Compares each piece between slashes of either kind with "..", so "a/../b" and "a\..\b" fail
    // while "a..b" passes. A drive letter fails even without a slash after it, as in "C:x".
    auto inner = [](std::string_view n) {
        if (n.empty() || n.front() == '/' || n.front() == '\\') return false;
        const bool drive = n.size() >= 2 && n[1] == ':' && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'));
        if (drive) return false;
        if (n.find('\0') != std::string_view::npos) return false;
        std::size_t start = 0;
        for (;;) {
            const auto next = n.find_first_of("/\\", start);
            if (n.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start) == "..")
                return false;
            if (next == std::string_view::npos) return true;
            start = next + 1;
        }
    };
    // route has already decoded the path once. A request for "%252e%252e/x" therefore arrives here
    // as "%2e%2e/x", and only the second call sees the parent step in it.
    return inner(name) && inner(util::percent_decode_lossy(name));
}

// An image, style sheet or font inside an EPUB (converted books are EPUBs too).
ContentResponse serve_resource(core::Core& core, std::string_view id, std::string_view rest) {
    // epub below points into the loaded book, so cached has to stay in scope until the entry has
    // been read.
    auto cached = formats::load_book_cached(core, id);
    const formats::EpubBook* epub = cached.loaded->epub();
    if (!epub) return scheme_error_response(400, "not an epub");
    // Entry names are relative to the archive's root; a leading "/" names the same entry.
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (!is_inner_resource_name(rest)) return scheme_error_response(404, "entry not found: " + std::string(rest));
    auto bytes = formats::read_epub_entry(*epub, rest, k_resource_limit);
    if (!bytes) {
        // The size refusal is told from other errors by how its text begins, so rewording it in
        // read_epub_entry would turn this 413 into a 404.
        if (bytes.error().starts_with("entry too large"))
            return scheme_error_response(
                413, fmt::format("resource too large: {} (over {} MiB)", rest, k_resource_limit >> 20));
        return scheme_error_response(404, bytes.error());
    }
    return scheme_ok_response(std::move(*bytes), util::mime_for_extension(rest), true);
}

// A comic page as it is stored.
ContentResponse serve_page(core::Core& core, std::string_view id, std::string_view rest) {
    // Parsed before the book is loaded, so a bad index costs no load.
    auto index = parse_u64(trim_slashes(rest));
    if (!index) return scheme_error_response(400, "bad index");
    auto cached = formats::load_book_cached(core, id);
    const formats::ComicBook* comic = cached.loaded->comic();
    if (!comic) return scheme_error_response(400, "not a comic");
    auto bytes = formats::read_comic_page(*comic->comic, *index);
    if (!bytes) return scheme_error_response(404, bytes.error());
    // The fallback for a page that has no name or whose extension does not map to an image type.
    std::string type = "image/jpeg";
    if (auto name = formats::comic_page_name(*comic->comic, *index)) {
        const std::string_view by_name = util::mime_for_extension(*name);
        if (by_name.starts_with("image/")) type = by_name;
    }
    return scheme_ok_response(std::move(*bytes), type, true);
}

// A comic page enlarged to a width, kept in the "hq" cache folder once computed.
ContentResponse serve_hq_page(core::Core& core, std::string_view id, std::string_view rest) {
    // The rest is "page/width", and anything after a further slash is dropped: "3/1200/x" means
    // page 3 at width 1200. Without a slash the whole text is the page and the width stays empty.
    rest = trim_slashes(rest);
    const auto slash = rest.find('/');
    const std::string_view page_text = rest.substr(0, slash);
    std::string_view width_text;
    if (slash != std::string_view::npos) {
        width_text = rest.substr(slash + 1);
        width_text = width_text.substr(0, width_text.find('/'));
    }
    auto page = util::parse_int<std::uint64_t>(page_text);
    if (!page) return scheme_error_response(404, page.error());
    auto width = util::parse_int<std::uint32_t>(width_text);
    if (!width) return scheme_error_response(404, width.error());
    // The clamped width goes into the file name, so requests for 5000 and 4096 share one cached
    // file, such as "3_4096.jpg", and no request can ask for a picture wider than that.
    const std::uint32_t clamped = std::clamp<std::uint32_t>(*width, 64, 4096);

    const std::filesystem::path folder = core.folders().local / "hq" / std::string(id);
    const std::filesystem::path file = folder / fmt::format("{}_{}.jpg", *page, clamped);
    // A hit is answered without opening the comic.
    if (auto cached = util::read_file_bounded(file, k_cached_picture_limit))
        return scheme_ok_response(std::move(*cached), "image/jpeg", true);
    auto comic = formats::comic::open_comic(core, id);
    auto bytes = formats::read_comic_page(*comic, *page);
    if (!bytes) return scheme_error_response(404, bytes.error());
    auto image = formats::enlarge_comic_page(std::move(*bytes), clamped);
    if (!image) return scheme_error_response(404, image.error());
    // The cache answers whatever it holds as image/jpeg, so a page that came back without being
    // enlarged, with a content type of its own, must not be stored.
    if (image->enlarged) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return scheme_error_response(404, platform::os_error_text(ec));
        (void)util::write_file_replacing(file, image->bytes, util::FileSync::Skip);  // a lost cache entry is only recomputed
    }
    return scheme_ok_response(std::move(image->bytes), image->content_type, true);
}

// Both answers are marked no-cache because the cover under one id can change, for instance when
// the user sets a custom one or when a book without a cover gets one. A Failure from load_cover
// passes up to handle_content and becomes a 404.
ContentResponse serve_cover(core::Core& core, std::string_view id) {
    auto path = load_cover(core, id);
    if (!path) {
        ContentResponse r = cors_response_builder(204);
        r.headers.emplace_back("Cache-Control", "no-cache");
        return r;
    }
    auto bytes = util::read_file_bounded(*path, k_cached_picture_limit);
    if (!bytes) return scheme_error_response(404, platform::os_error_text(errno));
    return scheme_ok_response(std::move(*bytes), "image/jpeg", false);
}

ContentResponse route(core::Core& core, const ContentRequest& req) {
    // A preflight request is answered before the path is looked at. Range has to be named here, or
    // a browser may refuse to let a script from another origin send it.
    if (strcasecmp(req.method.c_str(), "OPTIONS") == 0) {
        ContentResponse r = cors_response_builder(204);
        r.headers.emplace_back("Access-Control-Allow-Headers", "Range");
        r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        return r;
    }
    std::string_view raw = req.path;
    // Cut before decoding, so that an encoded "%3F" in a resource name stays part of the name.
    if (auto q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
    if (raw.empty()) raw = "/";
    // Owns the decoded text. The name, id and rest below are views into it, so it must live until
    // the serve function has returned.
    std::string path = util::percent_decode_lossy(raw);
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);

    // "/res/ab12/css/a.css?v=1" gives the name "res", the id "ab12" and the rest "css/a.css". A
    // path with no slash after the name, such as "cover", is a bad route.
    auto slash = p.find('/');
    if (slash == std::string_view::npos) return scheme_error_response(400, "bad route");
    std::string_view name = p.substr(0, slash);
    std::string_view after = p.substr(slash + 1);
    auto slash2 = after.find('/');
    std::string_view id = after.substr(0, slash2);
    std::string_view rest = slash2 == std::string_view::npos ? std::string_view() : after.substr(slash2 + 1);
    // Holds for catalogue covers as well, since their id is an address written in hex.
    if (!is_hex_id(id)) return scheme_error_response(400, "bad route");

    if (name == "cover") return serve_cover(core, id);
    if (name == "catalogue-cover") return serve_catalogue_cover(core, id);
    if (name == "file") return serve_file(core, req, id);
    if (name == "res") return serve_resource(core, id, rest);
    if (name == "page") return serve_page(core, id, rest);
    if (name == "hq") return serve_hq_page(core, id, rest);
    return scheme_error_response(404, "unknown route");
}

}  // namespace

// The sizes are compared first, since strncasecmp over the wanted length alone would take
// "Range-Unit" for "Range".
std::optional<std::string> ContentRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

// With a size of 1000, "bytes=200-" gives 200 to 999, "bytes=-300" gives 700 to 999,
// "bytes=900-5000" gives 900 to 999, and "bytes=1000-" gives nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
    // An empty file has no last byte, and size - 1 below would wrap around.
    if (size == 0) return std::nullopt;
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
    std::string_view v = trim_ws(value);
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    // Only the first range counts: "0-9,20-29" is read as "0-9".
    v = trim_ws(v.substr(0, v.find(',')));
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
    std::uint64_t start = 0, end = 0;
    if (!a.empty()) {
        auto s = parse_u64(a);
        if (!s) return std::nullopt;
        start = *s;
        end = size - 1;
        if (!b.empty()) {
            auto e = parse_u64(b);
            if (!e) return std::nullopt;
            end = std::min(*e, size - 1);
        }
    } else {
        auto n = parse_u64(b);
        if (!n) return std::nullopt;
        // A suffix longer than the file means the whole file. "bytes=-0" puts the start at size,
        // which the last check refuses.
        start = *n > size ? 0 : size - *n;
        end = size - 1;
    }
    if (start >= size || end < start) return std::nullopt;
    return std::pair{start, end};
}

// A script from another origin can read Content-Range and Accept-Ranges only because they are
// exposed here.
ContentResponse cors_response_builder(int status) {
    ContentResponse r;
    r.status = status;
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, Content-Length");
    return r;
}

// With immutable set, a browser may keep the answer for a year without asking again, so pass true
// only for content that stays the same under its address.
ContentResponse scheme_ok_response(std::string body, std::string_view content_type, bool immutable) {
    ContentResponse r = cors_response_builder(200);
    r.headers.emplace_back("Content-Type", std::string(content_type));
    r.headers.emplace_back("Cache-Control", immutable ? "max-age=31536000, immutable" : "no-cache");
    r.body = std::move(body);
    return r;
}

ContentResponse scheme_error_response(int status, std::string_view message) {
    ContentResponse r = cors_response_builder(status);
    r.headers.emplace_back("Content-Type", std::string(k_text_plain));
    r.body = std::string(message);
    return r;
}

// The Failure handler has to stand before the catch-all, which logs the exception while it is
// still the current one and sends none of its text to the client.
ContentResponse handle_content(core::Core& core, const ContentRequest& req) {
    try {
        return route(core, req);
    } catch (const Failure& f) {
        return scheme_error_response(404, f.what());
    } catch (...) {
        app::log_current_exception();
        return scheme_error_response(500, "internal error");
    }
}

}  // namespace orvel::protocol
