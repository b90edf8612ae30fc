/*
 * Packs converted book content into an EPUB 3 archive through a small ZIP writer of its own.
 * Chapters and images are written as they are reached, while their manifest, spine and navigation
 * lines collect in strings; the navigation document and the package file follow, since they need
 * those strings complete. The ZIP writer keeps a record per entry and a running byte offset, and
 * its closing directory is built from both. It must therefore be opened first, fed entries next
 * and finished last. Failures travel back as message strings, and the first one ends the write.
 */
#include "formats/epub_writer/epub_writer.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/markup.h"
#include "util/mime.h"
#include "util/numbers.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace {

constexpr std::string_view k_xhtml_ns = "http://www.w3.org/1999/xhtml";
constexpr std::string_view k_ops_ns = "http://www.idpf.org/2007/ops";
constexpr std::string_view k_opf_ns = "http://www.idpf.org/2007/opf";
constexpr std::string_view k_dc_ns = "http://purl.org/dc/elements/1.1/";

// Names the package file for readers, so the full-path here must match the "OEBPS/content.opf"
// entry that write_epub adds near its end.
constexpr std::string_view k_container =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
    "</rootfiles>\n</container>";

// Every entry carries 1980-01-01 00:00:00 in DOS form.
constexpr std::uint16_t k_dos_date = 0x0021;
constexpr std::uint16_t k_dos_time = 0;

// Lets unique_ptr own the stream, so an early error return from write_epub still closes the file.
// A failed close goes unreported on this path, which is why finish() closes by hand.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// A minimal ZIP writer: entries whole in memory, stored or raw-deflated, one 8 KiB buffer,
// no ZIP64 (the books it writes are far below its limits; past them it fails).
class ZipWriter {
public:
    // Must succeed before add() or finish(), which use file_ without a check. Mode "wb" truncates
    // a file that already exists. The buffer is set before the first write, as setvbuf requires,
    // and the null pointer leaves its allocation to the C library.
    std::expected<void, std::string> open(const std::filesystem::path& path) {
        path_ = path;
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_) return std::unexpected(fail("create"));
        std::setvbuf(file_.get(), nullptr, _IOFBF, 8192);
        return {};
    }

    // Appends one entry as a local header followed by its body. The compressed size is worked out
    // before the header is built, so the header is complete when written and the file needs no
    // seeking back. The name is reserved first, and a second entry of the same name is refused.
    std::expected<void, std::string> add(std::string_view name, std::string_view data, bool deflate) {
        if (!names_.insert(std::string(name)).second)
            return std::unexpected(fmt::format("write {}: duplicate entry {}", path_.string(), name));
        // Entry count and name length go into 16-bit fields and sizes into 32-bit ones. The size
        // bound stays a little below 0xFFFFFFFF, the value that ZIP64 uses as a marker.
        if (entries_.size() >= 0xFFFF || name.size() > 0xFFFF || data.size() > 0xFFFFFFF0ull)
            return std::unexpected(fmt::format("write {}: entry {} too large for the archive", path_.string(), name));
        Entry e;
        e.name = std::string(name);
        e.method = deflate ? 8 : 0;
        // The checksum covers the data as given, before compression, because readers compare it
        // with what they unpack.
        e.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
        e.size = static_cast<std::uint32_t>(data.size());
        // Taken before the header goes out, so it is the position of the local header that the
        // central directory has to point at.
        e.offset = offset_;
        std::string packed;
        if (deflate) {
            auto d = deflate_raw(data);
            if (!d) return std::unexpected(d.error());
            packed = std::move(*d);
        }
        std::string_view body = deflate ? std::string_view(packed) : data;
        // The 64 spare bytes more than cover the 30 fixed bytes of the local header. The sum is
        // done in 64 bits, so it cannot wrap before the comparison.
        if (offset_ + body.size() + 64 + name.size() > 0xFFFFFFF0ull)
            return std::unexpected(fmt::format("write {}: archive too large", path_.string()));
        e.csize = static_cast<std::uint32_t>(body.size());

        std::string h;
        // Field order and widths are the ZIP local header layout; a field added, dropped or
        // resized here makes the archive unreadable. The method, flags, checksum and sizes must
        // agree with what finish() repeats in the directory.
        put32(h, 0x04034b50);
        put16(h, 20);
        put16(h, flags_for(name));
        put16(h, e.method);
        put16(h, k_dos_time);
        put16(h, k_dos_date);
        put32(h, e.crc);
        put32(h, e.csize);
        put32(h, e.size);
        put16(h, static_cast<std::uint16_t>(name.size()));
        put16(h, 0);
        h += name;
        if (auto r = write(h); !r) return r;
        if (auto r = write(body); !r) return r;
        // Recorded only after header and body are both written, so the directory lists no entry
        // whose write failed.
        entries_.push_back(std::move(e));
        return {};
    }

    // Writes the central directory and the end record, then closes the file. Call it once, after
    // the last add(): it gives up file_, so nothing can be written afterwards.
    std::expected<void, std::string> finish() {
        std::uint64_t cd_start = offset_;
        std::string cd;
        for (const auto& e : entries_) {
            put32(cd, 0x02014b50);
            put16(cd, 20);  // made by: MS-DOS attributes, version 2.0
            put16(cd, 20);
            put16(cd, flags_for(e.name));
            put16(cd, e.method);
            put16(cd, k_dos_time);
            put16(cd, k_dos_date);
            put32(cd, e.crc);
            put32(cd, e.csize);
            put32(cd, e.size);
            put16(cd, static_cast<std::uint16_t>(e.name.size()));
            // The zeros are the extra field length, comment length, disk number and internal
            // attributes, then the 32-bit external attributes.
            put16(cd, 0);
            put16(cd, 0);
            put16(cd, 0);
            put16(cd, 0);
            put32(cd, 0);
            put32(cd, static_cast<std::uint32_t>(e.offset));
            cd += e.name;
        }
        if (cd_start + cd.size() > 0xFFFFFFF0ull)
            return std::unexpected(fmt::format("write {}: archive too large", path_.string()));
        // Taken before the end record is appended to the same string, since the size field counts
        // the directory records alone.
        const auto cd_size = static_cast<std::uint32_t>(cd.size());
        put32(cd, 0x06054b50);
        put16(cd, 0);
        put16(cd, 0);
        // The count stands twice, once for this disk and once for the whole archive; with a single
        // disk they are equal. add() keeps it within 16 bits.
        put16(cd, static_cast<std::uint16_t>(entries_.size()));
        put16(cd, static_cast<std::uint16_t>(entries_.size()));
        put32(cd, cd_size);
        put32(cd, static_cast<std::uint32_t>(cd_start));
        put16(cd, 0);
        if (auto r = write(cd); !r) return r;
        // Buffered bytes may reach the disk only now, so a full disk can first show up here or at
        // the close, and both results are checked.
        if (std::fflush(file_.get()) != 0) return std::unexpected(fail("flush"));
        // Ownership is released before fclose, because the stream is gone even when fclose fails
        // and FileCloser must not close it again.
        std::FILE* f = file_.release();
        if (std::fclose(f) != 0) return std::unexpected(fail("close"));
        return {};
    }

private:
    struct Entry {
        std::string name;
        std::uint16_t method = 0;
        std::uint32_t crc = 0, csize = 0, size = 0;
        std::uint64_t offset = 0;
    };

    // Both headers of an entry call this, so their flags agree. A plain ASCII name gets 0.
    static std::uint16_t flags_for(std::string_view name) {
        for (unsigned char c : name)
            if (c >= 0x80) return 0x0800;  // the name is UTF-8
        return 0;
    }
    // ZIP numbers are little-endian; shifting gives that order on any host. For example, 0x0021
    // becomes the bytes 21 00.
    static void put16(std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    }
    static void put32(std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }

    // Reads errno, so call it right after the failed library call, before anything else can change
    // the value.
    std::string fail(std::string_view what) const {
        return fmt::format("{} {}: {}", what, path_.string(), platform::os_error_text(errno));
    }

    // The one path to the file, which keeps offset_ equal to the number of bytes written. Writing
    // to file_ elsewhere would shift the offsets stored in the directory. Empty input skips
    // fwrite, as an empty view may hold a null pointer.
    std::expected<void, std::string> write(std::string_view bytes) {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
            return std::unexpected(fail("write"));
        offset_ += bytes.size();
        return {};
    }

    // Compresses in a single call: deflateBound gives room for the worst case, so Z_FINISH should
    // reach Z_STREAM_END at once, and any other result is an error. The negative window size asks
    // for raw deflate without the zlib header and trailer, which is what ZIP method 8 holds.
    std::expected<std::string, std::string> deflate_raw(std::string_view data) const {
        z_stream zs{};
        if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return std::unexpected(fmt::format("write {}: compressor failed to start", path_.string()));
        std::string out;
        out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = ::deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        if (rc != Z_STREAM_END) return std::unexpected(fmt::format("write {}: compression failed", path_.string()));
        return out;
    }

    std::filesystem::path path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::vector<Entry> entries_;
    std::set<std::string> names_;
    std::uint64_t offset_ = 0;
};

}  // namespace

// Four digits are a minimum width: 7 gives "c0007.xhtml" and 12345 gives "c12345.xhtml". The FB2
// converter builds the same pattern for links between chapters, so a change here must be made
// there too.
std::string chapter_file_name(std::size_t n) { return fmt::format("c{:04}.xhtml", n); }

namespace {

// EPUB 3 wants chapters that hold inline SVG (a KF8 picture flow, say) marked in the manifest.
bool has_svg_element(std::string_view html) {
    // The character after "<svg" decides, so a longer name such as "<svgx" does not count, while
    // the prefix form "<svg:" does. Text that ends right after "<svg" gives false.
    for (std::size_t at = html.find("<svg"); at != std::string_view::npos; at = html.find("<svg", at + 4)) {
        if (at + 4 >= html.size()) return false;
        const char c = html[at + 4];
        if (c == '>' || c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
    }
    return false;
}

}  // namespace

std::expected<void, std::string> write_epub(const EpubContent& content, std::string_view identifier,
                                            const std::filesystem::path& target) {
    using util::escape_html;
    ZipWriter zip;
    if (auto r = zip.open(target); !r) return r;
    // EPUB wants this entry first and stored uncompressed, so that the file type can be read at a
    // fixed place near the start.
    if (auto r = zip.add("mimetype", "application/epub+zip", false); !r) return r;
    if (auto r = zip.add("META-INF/container.xml", k_container, true); !r) return r;

    // Escaped once here and reused as is in the chapter heads, the navigation document and the
    // metadata; escaping it again would show entities to the reader.
    const std::string title = escape_html(content.title.value_or(""));
    const std::string language = escape_html(content.language.value_or(std::string(DEFAULT_LANGUAGE)));
    std::string manifest, spine, nav_list, metadata;

    for (std::size_t i = 0; i < content.chapters.size(); ++i) {
        const auto& ch = content.chapters[i];
        const std::size_t n = i + 1;
        const std::string file = chapter_file_name(n);
        const std::string doc_title = ch.title.empty() ? title : escape_html(ch.title);
        std::string doc = fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"{}\" xmlns:epub=\"{}\" "
            "lang=\"{}\" xml:lang=\"{}\"><head><meta charset=\"UTF-8\"/><title>{}</title></head><body>\n",
            k_xhtml_ns, k_ops_ns, language, language, doc_title);
        // Chapter HTML goes in unescaped, so it must already be well-formed XHTML body content.
        doc += ch.html;
        doc += "\n</body></html>";
        if (auto r = zip.add("OEBPS/" + file, doc, true); !r) return r;
        manifest += fmt::format("<item id=\"c{}\" href=\"{}\" media-type=\"application/xhtml+xml\"{}/>\n", n, file,
                                has_svg_element(ch.html) ? " properties=\"svg\"" : "");
        spine += fmt::format("<itemref idref=\"c{}\"/>\n", n);
        // Chapters with a blank title stay in the spine but get no contents line. Their anchors
        // are still listed, at the same level as chapters.
        std::string_view trimmed = util::trim_ws(ch.title);
        if (!trimmed.empty()) nav_list += fmt::format("<li><a href=\"{}\">{}</a></li>\n", file, escape_html(trimmed));
        for (const auto& anchor : ch.anchors) {
            std::string_view text = util::trim_ws(anchor.title);
            if (text.empty()) continue;
            nav_list += fmt::format("<li><a href=\"{}#{}\">{}</a></li>\n", file, escape_html(anchor.id), escape_html(text));
        }
    }

    for (std::size_t i = 0; i < content.images.size(); ++i) {
        const auto& img = content.images[i];
        // Images are stored rather than deflated, as the usual picture formats are already
        // compressed.
        if (auto r = zip.add("OEBPS/img/" + img.name, img.data, false); !r) return r;
        const bool is_cover = content.cover && *content.cover == img.name;
        std::string_view media = img.media_type.empty() ? util::image_mime_for_name(img.name)
                                                        : std::string_view(img.media_type);
        // The cover takes the fixed id "cover-img", which the cover metadata below refers to; the
        // others are numbered by position, so the third image is "r3" even when the cover comes
        // before it.
        manifest += fmt::format("<item id=\"{}\" href=\"img/{}\" media-type=\"{}\"{}/>\n",
                                is_cover ? std::string("cover-img") : fmt::format("r{}", i + 1),
                                escape_html(img.name), media, is_cover ? " properties=\"cover-image\"" : "");
    }

    std::string nav = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"{}\" xmlns:epub=\"{}\"><head>"
        "<title>{}</title></head><body><nav epub:type=\"toc\"><ol>\n{}</ol></nav></body></html>",
        k_xhtml_ns, k_ops_ns, title, nav_list);
    if (auto r = zip.add("OEBPS/nav.xhtml", nav, true); !r) return r;
    manifest += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";

    metadata += fmt::format(
        "<dc:identifier id=\"uid\">urn:orvel:{}</dc:identifier>\n<dc:title>{}</dc:title>\n"
        "<dc:language>{}</dc:language>\n",
        escape_html(identifier), title, language);
    // EPUB 3 requires exactly one modification date; the fixed one keeps the output the same
    // for the same record, like the entries' timestamps.
    metadata += "<meta property=\"dcterms:modified\">1980-01-01T00:00:00Z</meta>\n";
    if (content.author) metadata += fmt::format("<dc:creator>{}</dc:creator>\n", escape_html(*content.author));
    if (content.series) {
        metadata += fmt::format("<meta name=\"calibre:series\" content=\"{}\"/>\n", escape_html(*content.series));
        if (content.series_index)
            metadata += fmt::format("<meta name=\"calibre:series_index\" content=\"{}\"/>\n",
                                    util::format_shortest(*content.series_index));
    }
    // The older EPUB 2 way to name the cover, beside the manifest's cover-image property, for
    // readers that know only this one.
    if (content.cover) metadata += "<meta name=\"cover\" content=\"cover-img\"/>\n";

    std::string opf = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"{}\" version=\"3.0\" "
        "unique-identifier=\"uid\">\n<metadata xmlns:dc=\"{}\">\n{}</metadata>\n<manifest>\n{}</manifest>\n"
        "<spine>\n{}</spine>\n</package>",
        k_opf_ns, k_dc_ns, metadata, manifest, spine);
    if (auto r = zip.add("OEBPS/content.opf", opf, true); !r) return r;
    return zip.finish();
}

}  // namespace orvel::formats
