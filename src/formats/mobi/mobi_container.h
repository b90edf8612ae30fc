#pragma once
// The MOBI container reader: a Mobipocket, AZW, KF8 or PalmDOC database parsed by libmobi from
// the book's bytes, with the few headers and records the converter uses.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::formats {

// The most decoded text one book may give; a book past it is refused rather than read.
inline constexpr std::size_t MAX_MOBI_TEXT_BYTES = 128ull * 1024 * 1024;

class MobiContainer {
public:
    // Parses the file's bytes. Fails with the reader's message: Topaz and KFX books by name, a
    // database whose headers are broken or cut short.
    static std::expected<MobiContainer, std::string> open(std::string_view bytes);

    MobiContainer(MobiContainer&&) noexcept;
    MobiContainer& operator=(MobiContainer&&) noexcept;
    ~MobiContainer();

    // The PalmDOC header's encryption type: 0 none, 1 old Mobipocket, 2 Mobipocket.
    std::uint16_t encryption_type() const;
    // The first EXTH record of a type, as bytes or as UTF-8 text with invalid bytes replaced.
    std::optional<std::string> exth_bytes(std::uint32_t type) const;
    std::optional<std::string> exth_text(std::uint32_t type) const;
    // The MOBI header's full name as UTF-8 text with invalid bytes replaced; nothing without one.
    std::optional<std::string> full_name() const;
    // The first image record number of the MOBI header; 0 without a MOBI header.
    std::uint32_t first_image_record() const;
    // The records in file order.
    std::size_t record_count() const;
    std::string_view record(std::size_t k) const;
    // All text records decompressed by the reader (HUFF/CDIC included), in the book's encoding;
    // fails when the reader cannot decode them or they pass MAX_MOBI_TEXT_BYTES.
    std::expected<std::string, std::string> text_bytes() const;

private:
    MobiContainer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::formats
