#include "library/covers.h"
#include "library/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "util/vips_support.h"

#include "app/args.h"
#include "app/events.h"
#include "app/i18n.h"
#include "core/core.h"
#include "platform/platform.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace orvel::library {

namespace fs = std::filesystem;

namespace {

using util::ensure_vips;
using util::ImageRef;
using util::vips_failure;

const char* const k_unreadable = "cover.err.unreadable";

enum class PictureKind { Jpeg, Png, Webp, Gif, Bmp, Unknown };

PictureKind sniff(std::string_view b) {
    if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return PictureKind::Jpeg;
    if (b.starts_with("\x89PNG\r\n\x1A\n")) return PictureKind::Png;
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return PictureKind::Webp;
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return PictureKind::Gif;
    if (b.size() >= 14 && b.starts_with("BM")) return PictureKind::Bmp;
    return PictureKind::Unknown;
}

// Reads the header only; pixels are decoded later, on demand.
VipsImage* open_picture(std::string_view bytes, PictureKind kind) {
    void* data = const_cast<char*>(bytes.data());
    const std::size_t size = bytes.size();
    VipsImage* out = nullptr;
    int rc = -1;
    switch (kind) {
        case PictureKind::Jpeg:
            rc = vips_jpegload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case PictureKind::Png:
            rc = vips_pngload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case PictureKind::Webp:
            rc = vips_webpload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case PictureKind::Gif:
            rc = vips_gifload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case PictureKind::Bmp:
            rc = vips_magickload_buffer(data, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case PictureKind::Unknown: break;
    }
    return rc == 0 ? out : nullptr;
}

std::atomic<std::uint64_t> g_temp_counter{0};

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// Through a temporary file and a rename, so that a reader never sees half a picture.
std::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view bytes) {
    fs::path temp = path;
    temp += fmt::format(".{}-{}.part", ::getpid(), g_temp_counter.fetch_add(1));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(platform::os_error_text(errno));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            const int err = errno;
            out.close();
            std::error_code ignored;
            fs::remove(temp, ignored);
            return std::unexpected(platform::os_error_text(err));
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(platform::os_error_text(ec));
    }
    return {};
}

bool is_cover_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::string, std::string> make_cover_thumbnail(std::string_view bytes) {
    if (bytes.size() > k_cover_source_limit) return std::unexpected(std::string("picture too large"));
    const PictureKind kind = sniff(bytes);
    if (kind == PictureKind::Unknown) return std::unexpected(std::string("unsupported picture format"));
    if (!ensure_vips()) return std::unexpected(vips_failure("the image library did not start"));

    ImageRef image(open_picture(bytes, kind));
    if (!image.image) return std::unexpected(vips_failure("picture does not decode"));
    const int w = vips_image_get_width(image.image);
    const int h = vips_image_get_height(image.image);
    if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > k_cover_pixel_limit)
        return std::unexpected(fmt::format("picture too large ({}x{})", w, h));

    if (w > k_cover_width) {
        const int nh = std::max(1, static_cast<int>(std::round(static_cast<double>(h) * k_cover_width / w)));
        VipsImage* out = nullptr;
        if (vips_resize(image.image, &out, static_cast<double>(k_cover_width) / w, "vscale",
                        static_cast<double>(nh) / h, "kernel", VIPS_KERNEL_LINEAR, nullptr) != 0)
            return std::unexpected(vips_failure("picture does not resize"));
        image.reset(out);
        // The scaler rounds its output size itself; settle the last pixel either way.
        if (vips_image_get_width(out) != k_cover_width || vips_image_get_height(out) != nh) {
            VipsImage* fixed = nullptr;
            if (vips_gravity(out, &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, k_cover_width, nh, "extend",
                             VIPS_EXTEND_COPY, nullptr) != 0)
                return std::unexpected(vips_failure("picture does not resize"));
            image.reset(fixed);
        }
    }

    VipsImage* rgb = nullptr;
    if (vips_colourspace(image.image, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
        return std::unexpected(vips_failure("picture does not convert"));
    image.reset(rgb);
    if (vips_image_get_bands(image.image) > 3) {
        // The alpha channel goes without blending.
        VipsImage* three = nullptr;
        if (vips_extract_band(image.image, &three, 0, "n", 3, nullptr) != 0)
            return std::unexpected(vips_failure("picture does not convert"));
        image.reset(three);
    }
    if (vips_image_get_format(image.image) != VIPS_FORMAT_UCHAR) {
        VipsImage* eight = nullptr;
        if (vips_cast_uchar(image.image, &eight, nullptr) != 0)
            return std::unexpected(vips_failure("picture does not convert"));
        image.reset(eight);
    }

    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(image.image, &buf, &len, "Q", 80, "strip", TRUE, nullptr) != 0)
        return std::unexpected(vips_failure("picture does not encode"));
    std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    return jpeg;
}

std::optional<std::string> make_cover_thumbnail_from(std::string bytes) {
    auto thumb = make_cover_thumbnail(bytes);
    std::string().swap(bytes);
    if (!thumb) return std::nullopt;
    return std::move(*thumb);
}

std::expected<void, std::string> write_book_cover(core::Core& core, std::string_view id, std::string_view bytes) {
    if (!is_cover_id(id)) return std::unexpected(std::string("book not found"));
    auto thumb = make_cover_thumbnail(bytes);
    if (!thumb) return std::unexpected(thumb.error());
    return store_cover_thumbnail(core, id, *thumb);
}

std::expected<void, std::string> store_cover_thumbnail(core::Core& core, std::string_view id, std::string_view jpeg) {
    auto written = write_file_replacing(cover_cache_path(core, id), jpeg);
    if (!written) return written;
    remove_quietly(no_cover_marker_path(core, id));
    return {};
}

fs::path cover_cache_path(core::Core& core, std::string_view id) {
    return core.folders().covers / fmt::format("{}.jpg", id);
}

fs::path no_cover_marker_path(core::Core& core, std::string_view id) {
    return core.folders().covers / fmt::format("{}.none", id);
}

fs::path custom_cover_path(const fs::path& data_dir, std::string_view id) {
    return data_dir / "custom-covers" / fmt::format("{}.jpg", id);
}

bool has_custom_cover(core::Core& core, std::string_view id) {
    if (!is_cover_id(id)) return false;
    std::error_code ec;
    return fs::is_regular_file(custom_cover_path(core.folders().data, id), ec);
}

void remove_custom_cover(core::Core& core, std::string_view id) {
    if (is_cover_id(id)) remove_quietly(custom_cover_path(core.folders().data, id));
    delete_cover_cache(core, id);
}

void delete_cover_cache(core::Core& core, std::string_view id) {
    if (!is_cover_id(id)) return;
    remove_quietly(cover_cache_path(core, id));
    remove_quietly(no_cover_marker_path(core, id));
}

std::string file_mtime_tag(const fs::path& book_path) {
    const fs::path folder = book_path.parent_path();
    if (folder.empty()) return "-";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return "-";
    return fmt::format("{}.{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

app::CommandResult save_cover(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::string data = args.text("dataBase64");
    std::string_view text = data;
    if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
    auto bytes = util::base64_decode(util::trim_ws(text));
    if (!bytes) return std::unexpected(bytes.error());
    auto written = write_book_cover(core, id, *bytes);
    if (!written) return std::unexpected(written.error());
    return nullptr;
}

app::CommandResult set_custom_cover(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    const std::string path = args.text("path");
    if (!is_cover_id(id)) return std::unexpected(std::string("book not found"));

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > k_cover_source_limit)
        return std::unexpected(app::translate(k_unreadable));

    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(platform::os_error_text(errno));
        // The file may have grown since it was measured; never read past the limit.
        bytes.resize(static_cast<std::size_t>(st.st_size));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (in.bad()) return std::unexpected(platform::os_error_text(errno));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    auto thumb = make_cover_thumbnail(bytes);
    if (!thumb) return std::unexpected(app::translate(k_unreadable));

    const fs::path target = custom_cover_path(core.folders().data, id);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    auto written = write_file_replacing(target, *thumb);
    if (!written) return std::unexpected(written.error());
    delete_cover_cache(core, id);
    app::emit_library_changed();
    return nullptr;
}

app::CommandResult clear_custom_cover(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    if (!is_cover_id(id)) return std::unexpected(std::string("book not found"));
    std::error_code ec;
    fs::remove(custom_cover_path(core.folders().data, id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(platform::os_error_text(ec));
    delete_cover_cache(core, id);
    app::emit_library_changed();
    return nullptr;
}

}  // namespace orvel::library
