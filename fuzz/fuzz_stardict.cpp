// A StarDict dictionary's files from one input: the first byte picks which reader gets the
// rest. The information file, the index (through the sorted lookup index, probed with its own
// headwords), definition records with and without a type sequence, and the gzip and dictzip
// forms of the companion files. Any failure text is fine; a crash or a leak is a fault.
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "annotations/dict/dict_index.h"
#include "annotations/dict/stardict.h"
#include "util/unicode.h"

namespace dict = orvel::annotations::dict;

namespace {

void index_and_probe(std::string_view bytes, std::uint32_t offset_bits) {
    auto index = dict::DictIndex::from_bytes(std::string(bytes), offset_bits);
    auto entries = dict::parse_idx(bytes, offset_bits);
    if (index.has_value() != entries.has_value()) std::abort();
    if (!index) return;
    if ((*index)->size() != entries->size()) std::abort();
    std::size_t probes = 0;
    for (const auto& e : *entries) {
        if (++probes > 64) break;
        const std::string key = orvel::util::to_lower_full(e.word);
        if ((*index)->find(key).empty() || !(*index)->contains(key)) std::abort();
    }
}

void decode_file(std::string_view bytes) {
    static const int fd = memfd_create("fuzz-stardict", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return;
    if (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return;
    std::uint64_t total = 0;
    constexpr std::uint64_t limit = 8u << 20;
    (void)dict::decode_maybe_gzip(path, limit, "too large", [&](std::string_view piece) -> std::optional<std::string> {
        total += piece.size();
        if (total > limit) std::abort();
        return std::nullopt;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            const auto info = dict::parse_ifo(rest);
            (void)dict::parse_offset_bits(info);
            break;
        }
        case 1: index_and_probe(rest, 32); break;
        case 2: index_and_probe(rest, 64); break;
        case 3: {
            // A type sequence up to the first zero byte, then the record.
            const std::size_t zero = rest.find('\0');
            const std::string_view sequence = zero == std::string_view::npos ? std::string_view() : rest.substr(0, zero);
            const std::string_view record = zero == std::string_view::npos ? rest : rest.substr(zero + 1);
            (void)dict::split_record(record, sequence);
            break;
        }
        default: decode_file(rest); break;
    }
    return 0;
}
