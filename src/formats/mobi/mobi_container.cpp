#include "formats/mobi/mobi_container.h"

#include <mobi.h>

#include <cstdio>
#include <new>

#include <fmt/format.h>

#include "formats/mobi/mobi_header.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace {

std::string reader_message(MOBI_RET ret) {
    switch (ret) {
        case MOBI_DATA_CORRUPT:
        case MOBI_BUFFER_END: return "the MOBI file is damaged or cut short";
        case MOBI_FILE_UNSUPPORTED: return "this file is not a MOBI book the reader supports";
        case MOBI_FILE_ENCRYPTED: return "the MOBI book is encrypted";
        case MOBI_MALLOC_FAILED: return "out of memory while reading the MOBI book";
        default: return fmt::format("the MOBI reader failed (code {})", static_cast<int>(ret));
    }
}

// The reader refuses compression values it does not know; the converter reads them as
// uncompressed, so the reader is handed the same book marked so.
std::string_view with_known_compression(std::string_view bytes, std::string& copy) {
    if (!has_pdb_offset(bytes, 0)) return bytes;
    const std::uint64_t r0 = pdb_record_offset(bytes, 0);
    if (r0 + record0::compression + 2 > bytes.size()) return bytes;
    const unsigned c = mobi_be16(bytes, r0 + record0::compression);
    if (c == MOBI_COMPRESSION_NONE || c == MOBI_COMPRESSION_PALMDOC || c == MOBI_COMPRESSION_HUFFCDIC) return bytes;
    copy.assign(bytes);
    copy[r0] = 0;
    copy[r0 + 1] = static_cast<char>(MOBI_COMPRESSION_NONE);
    return copy;
}

// The reader sizes each record by its successor's offset and allocates that much before it
// reads: a table that runs backwards or past the file would have it ask for gigabytes.
bool record_table_fits(std::string_view bytes) {
    const std::size_t n = read_pdb_header(bytes)->record_count;
    if (k_pdb_header_size + k_pdb_entry_size * n > bytes.size()) return false;
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t offset = pdb_record_offset(bytes, k);
        if (offset < previous || offset >= bytes.size()) return false;
        previous = offset;
    }
    return true;
}

constexpr unsigned char k_kfx_magic[8] = {0xEA, 0x44, 0x52, 0x4D, 0x49, 0x4F, 0x4E, 0xEE};

}  // namespace

struct MobiContainer::Impl {
    MOBIData* m = nullptr;
    std::vector<std::string_view> records;
    ~Impl() {
        if (m) mobi_free(m);
    }
};

MobiContainer::MobiContainer(MobiContainer&&) noexcept = default;
MobiContainer& MobiContainer::operator=(MobiContainer&&) noexcept = default;
MobiContainer::~MobiContainer() = default;

std::expected<MobiContainer, std::string> MobiContainer::open(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "TPZ")
        return std::unexpected(std::string("this book is an Amazon Topaz book and it cannot be processed"));
    if (bytes.size() >= 8 && std::equal(std::begin(k_kfx_magic), std::end(k_kfx_magic),
                                        reinterpret_cast<const unsigned char*>(bytes.data())))
        return std::unexpected(std::string("this book is an Amazon KFX book and it cannot be processed"));
    if (bytes.size() < k_pdb_header_size)
        return std::unexpected(std::string("the file is too short to be a MOBI book"));
    // The table is checked on the bytes the reader gets: record 0 may lie inside the table, and
    // marking its compression then rewrites an offset.
    std::string copy;
    const std::string_view feed = with_known_compression(bytes, copy);
    if (!record_table_fits(feed)) return std::unexpected(reader_message(MOBI_DATA_CORRUPT));

    MobiContainer c;
    c.impl_ = std::make_unique<Impl>();
    c.impl_->m = mobi_init();
    if (!c.impl_->m) return std::unexpected(reader_message(MOBI_MALLOC_FAILED));
    // The first record 0 (the Mobipocket part of a combined file) is the one the raw records
    // are read by, so the reader answers for the same part.
    c.impl_->m->use_kf8 = false;

    // The reader parses from a stream over the bytes already read: the file is read once.
    FILE* f = ::fmemopen(const_cast<char*>(feed.data()), feed.size(), "rb");
    if (!f) return std::unexpected(std::string("out of memory while reading the MOBI book"));
    const MOBI_RET ret = mobi_load_file(c.impl_->m, f);
    std::fclose(f);
    if (ret != MOBI_SUCCESS) return std::unexpected(reader_message(ret));
    if (!c.impl_->m->rh) return std::unexpected(std::string("the MOBI file has no book header"));

    for (const MOBIPdbRecord* r = c.impl_->m->rec; r; r = r->next)
        c.impl_->records.emplace_back(reinterpret_cast<const char*>(r->data), r->data ? r->size : 0);
    return c;
}

std::uint16_t MobiContainer::encryption_type() const { return impl_->m->rh ? impl_->m->rh->encryption_type : 0; }

std::optional<std::string> MobiContainer::exth_bytes(std::uint32_t type) const {
    const MOBIExthHeader* e = mobi_get_exthrecord_by_tag(impl_->m, static_cast<MOBIExthTag>(type));
    if (!e) return std::nullopt;
    if (!e->data || e->size == 0) return std::string();
    return std::string(static_cast<const char*>(e->data), e->size);
}

std::optional<std::string> MobiContainer::exth_text(std::uint32_t type) const {
    auto bytes = exth_bytes(type);
    if (!bytes) return std::nullopt;
    return util::to_valid_utf8(*bytes);
}

std::optional<std::string> MobiContainer::full_name() const {
    const MOBIMobiHeader* mh = impl_->m->mh;
    if (!mh || !mh->full_name) return std::nullopt;
    return util::to_valid_utf8(mh->full_name);
}

std::uint32_t MobiContainer::first_image_record() const {
    const MOBIMobiHeader* mh = impl_->m->mh;
    if (!mh || !mh->image_index) return 0;
    return *mh->image_index;
}

std::size_t MobiContainer::record_count() const { return impl_->records.size(); }

std::string_view MobiContainer::record(std::size_t k) const {
    return k < impl_->records.size() ? impl_->records[k] : std::string_view();
}

std::expected<std::string, std::string> MobiContainer::text_bytes() const {
    const std::size_t max = mobi_get_text_maxsize(impl_->m);
    if (max == MOBI_NOTSET || max > MAX_MOBI_TEXT_BYTES)
        return std::unexpected(std::string("the MOBI book's text is too large"));
    // The declared size comes from the header; the buffer is not cleared, so a header that
    // overstates it costs no more than the text written.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[max]);
    if (!buffer) return std::unexpected(reader_message(MOBI_MALLOC_FAILED));
    std::size_t len = max;
    const MOBI_RET ret = mobi_get_rawml(impl_->m, buffer.get(), &len);
    if (ret != MOBI_SUCCESS) return std::unexpected(reader_message(ret));
    return std::string(buffer.get(), std::min(len, max));
}

}  // namespace orvel::formats
