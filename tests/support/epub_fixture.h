/*
 * Builds the text of a small EPUB from a spec and packs it into a ZIP. write_epub derives the
 * manifest, the spine and the chapter files from one list of bodies, wraps them with the XML
 * helpers and passes the entries to write_zip. The helpers paste their arguments in unescaped, so
 * callers supply well-formed XML fragments.
 */
#pragma once
// Small EPUB files written with libzip for the format tests.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "test_support.h"

namespace orvel::test {

struct ZipEntry {
    std::string name;
    std::string data;
};

// The ASSERT macros return from this function only, which is why it must be void; the caller
// continues after a failure.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        // libzip keeps the source until zip_close, so each entry gets its own copy.
        void* copy = std::malloc(e.data.size() + 1);
        std::memcpy(copy, e.data.data(), e.data.size());
        zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
        ASSERT_NE(src, nullptr);
        // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry's data instead of
        // failing.
        ASSERT_GE(zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << e.name;
    }
    ASSERT_EQ(zip_close(za), 0);
}

inline std::string container_xml(const std::string& full_path) {
    return "<?xml version=\"1.0\"?><container version=\"1.0\" "
           "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"" +
           full_path + "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
}

// A package document with the given metadata, manifest items, spine attributes and itemrefs.
inline std::string opf_xml(const std::string& metadata, const std::string& manifest, const std::string& spine_attrs,
                           const std::string& spine) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           metadata + "</metadata><manifest>" + manifest + "</manifest><spine " + spine_attrs + ">" + spine +
           "</spine></package>";
}

inline std::string xhtml(const std::string& body, const std::string& head = "") {
    return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>" + head +
           "</head><body>" + body + "</body></html>";
}

// An EPUB whose package is OEBPS/content.opf, with chapters c1..cN (OEBPS/cK.xhtml).
struct EpubSpec {
    std::string metadata = "<dc:title>Book</dc:title>";
    // Whole item elements, placed after those of the chapters.
    std::string extra_manifest;
    // Raw attribute text for the spine tag, such as toc="ncx".
    std::string spine_attrs;
    std::vector<std::string> chapter_bodies = {"<p>One</p>", "<p>Two</p>"};
    std::vector<std::string> itemref_props;  // per chapter, may be shorter
    std::vector<ZipEntry> extra_entries;
};

// The default spec gives c1 and c2: c1 has the href c1.xhtml, relative to the package document,
// and is stored as OEBPS/c1.xhtml. The mimetype entry is put first, as the EPUB container format
// requires.
inline void write_epub(const std::filesystem::path& path, const EpubSpec& spec) {
    std::string manifest, spine;
    std::vector<ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                     {"META-INF/container.xml", container_xml("OEBPS/content.opf")}};
    for (std::size_t i = 0; i < spec.chapter_bodies.size(); ++i) {
        const std::string id = "c" + std::to_string(i + 1);
        manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"";
        // An empty string leaves a chapter without properties, so a later chapter can have some
        // while earlier ones have none.
        if (i < spec.itemref_props.size() && !spec.itemref_props[i].empty())
            spine += " properties=\"" + spec.itemref_props[i] + "\"";
        spine += "/>";
        entries.push_back({"OEBPS/" + id + ".xhtml", xhtml(spec.chapter_bodies[i])});
    }
    entries.push_back({"OEBPS/content.opf", opf_xml(spec.metadata, manifest + spec.extra_manifest, spec.spine_attrs, spine)});
    // These come last so that a test can replace a generated file, for instance OEBPS/content.opf,
    // by giving an entry of the same name.
    for (const auto& e : spec.extra_entries) entries.push_back(e);
    write_zip(path, entries);
}

}  // namespace orvel::test
