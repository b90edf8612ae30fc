// Another device's sync file: whatever the reader accepts is written back byte-exact, reads
// back as the same file, and is written again as the same bytes. Read entry by entry through a
// run's filter, the same bytes are accepted or refused alike, and what the filter keeps is what
// the whole reading holds under those keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "connect/sync/sync_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel::connect::sync;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto file = parse_sync_file(bytes);

    static const std::unordered_set<std::string_view> contents = {"a", "b", "fp"};
    static constexpr std::array<std::string_view, 2> kinds = {"tag", "col"};
    static constexpr std::array<std::string_view, 1> tables = {"t"};
    PeerFileFilter filter;
    filter.contents = &contents;
    filter.latest = 1000;
    filter.kinds = kinds;
    filter.tables = tables;
    filter.foreign_bytes = 256;
    auto kept = parse_sync_file(bytes, filter);
    if (kept.has_value() != file.has_value()) __builtin_trap();
    if (kept) {
        for (const auto& [k, b] : kept->books)
            if (!file->books.contains(k) || !(file->books.at(k) == b)) __builtin_trap();
        for (const auto& [k, m] : kept->marks)
            if (!file->marks.contains(k) || !(file->marks.at(k) == m)) __builtin_trap();
        for (const auto& [k, r] : kept->records)
            if (!file->records.contains(k) || !(file->records.at(k) == r) || r.updated_at > filter.latest) __builtin_trap();
        for (const auto& [t, rows] : kept->extras)
            for (const auto& [k, row] : rows)
                if (!file->extras.contains(t) || !file->extras.at(t).contains(k) || file->extras.at(t).at(k) != row)
                    __builtin_trap();
    }

    if (!file) return 0;
    auto written = write_sync_file(*file);
    if (!written) __builtin_trap();
    auto again = parse_sync_file(*written);
    if (!again || !(*again == *file)) __builtin_trap();
    if (write_sync_file(*again).value() != *written) __builtin_trap();
    return 0;
}
