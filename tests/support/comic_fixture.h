/*
 * Turns one list of entries into a ZIP, 7z or RAR 5 file on disk, so a test can describe an
 * archive once and write it in several formats. The writers replace an existing file, add the
 * entries in the order given and throw std::runtime_error when a checked step fails. The ZIP and
 * 7z writers hand the entries to their libraries, while the RAR path builds the whole archive as a
 * string, packing numbers with vint and u32 and framing headers with block, before one write to
 * disk.
 */
#pragma once
// Comic archives written by the tests and benchmarks themselves: ZIP through libzip (names
// stored as raw bytes when asked), 7z through libarchive, and RAR 5 with stored entries through
// a small writer of our own (no free tool writes RAR).
#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::test {

// A writer ignores the fields its format code does not use: link_target counts only for 7z,
// raw_name only for ZIP and declared_size only for RAR. A directory entry is written without its
// data or link target.
struct ComicEntry {
    std::string name;  // bytes as stored
    std::string data;
    bool raw_name = false;  // ZIP: store the name bytes without the UTF-8 flag
    bool directory = false;
    std::string link_target;  // 7z: a symbolic link to this target
    std::uint64_t declared_size = 0;  // RAR: an unpacked size to claim instead of the real one
};

inline void write_comic_zip(const std::filesystem::path& path, const std::vector<ComicEntry>& entries,
                            bool compress = false) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        if (e.directory) {
            if (zip_dir_add(za, e.name.c_str(), e.raw_name ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_UTF_8) < 0)
                throw std::runtime_error("zip_dir_add failed: " + e.name);
            continue;
        }
        // The extra byte keeps malloc from being asked for zero bytes when the data is empty.
        // libzip reads the buffer as late as zip_close and then frees it, because the last
        // argument of zip_source_buffer is 1.
        void* copy = std::malloc(e.data.size() + 1);
        std::memcpy(copy, e.data.data(), e.data.size());
        zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
        const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, e.raw_name ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_UTF_8);
        // ZIP_FL_OVERWRITE is not passed, so a second entry with the same name ends here.
        if (idx < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

inline void write_comic_7z(const std::filesystem::path& path, const std::vector<ComicEntry>& entries,
                           const char* compression = "lzma2") {
    archive* a = archive_write_new();
    archive_write_set_format_7zip(a);
    archive_write_set_format_option(a, "7zip", "compression", compression);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("7z open failed");
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname_utf8(en, e.name.c_str());
        if (e.directory) {
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_perm(en, 0755);
        } else if (!e.link_target.empty()) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.link_target.c_str());
            archive_entry_set_perm(en, 0777);
        } else {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, 0644);
            archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        }
        if (archive_write_header(a, en) != ARCHIVE_OK)
            throw std::runtime_error(std::string("7z header failed: ") + archive_error_string(a));
        // Only regular files carry data; the size set above must match what is written here.
        if (!e.directory && e.link_target.empty() && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error("7z close failed");
    archive_write_free(a);
}

namespace rar5 {

// The reflected CRC-32 that ZIP also uses, one table lookup per byte: "123456789" gives 0xCBF43926
// and empty input gives 0.
inline std::uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
// The do-while makes zero still write one byte.
inline void vint(std::string& out, std::uint64_t v) {
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

inline void u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The size counts the header bytes alone, but the checksum covers the size field too. The
// three-byte main header is therefore written as its CRC, then 03 01 00 00. File data is appended
// by the caller after the block and is outside this checksum.
inline void block(std::string& out, const std::string& header) {
    std::string sized;
    vint(sized, header.size());
    sized += header;
    u32(out, crc32(sized));
    out += sized;
}

}  // namespace rar5

// A RAR 5 archive of stored (uncompressed) files, in the given order.
inline std::string rar5_stored_archive(const std::vector<ComicEntry>& entries) {
    // The explicit length keeps the closing zero byte, which a plain C string would drop.
    std::string out("Rar!\x1A\x07\x01\x00", 8);
    rar5::block(out, std::string("\x01\x00\x00", 3));  // main header: no flags
    for (const auto& e : entries) {
        std::string h;
        rar5::vint(h, 2);  // file header
        if (e.directory) {
            rar5::vint(h, 0);
            rar5::vint(h, 0x01);  // directory
            rar5::vint(h, 0);
            rar5::vint(h, 0x41ED);
        } else {
            rar5::vint(h, 0x02);  // a data area follows
            // The packed size stays the real one even when declared_size is set, so a reader still
            // finds the next header; only the unpacked size below can lie.
            rar5::vint(h, e.data.size());
            rar5::vint(h, 0x04);  // data CRC present
            rar5::vint(h, e.declared_size ? e.declared_size : e.data.size());
            // Octal 100644, a regular file; the directory value above is octal 40755.
            rar5::vint(h, 0x81A4);
            rar5::u32(h, rar5::crc32(e.data));
        }
        rar5::vint(h, 0);  // version 0, stored
        rar5::vint(h, 1);  // Unix
        rar5::vint(h, e.name.size());
        h += e.name;
        rar5::block(out, h);
        if (!e.directory) out += e.data;
    }
    rar5::block(out, std::string("\x05\x00\x00", 3));  // end of archive
    return out;
}

inline void write_comic_rar(const std::filesystem::path& path, const std::vector<ComicEntry>& entries) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = rar5_stored_archive(entries);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also shows up here, since writing to such a stream leaves it failed.
    if (!f) throw std::runtime_error("rar write failed");
}

}  // namespace orvel::test
