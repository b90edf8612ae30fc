#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::core {
class Core;
}

// One run of the folder sync: this device's state is stamped, merged with every other
// device's file in the folder's "orvel-sync" sub-folder, applied in one transaction and
// written back as this device's own file.
namespace orvel::connect::sync {

struct SyncResult {
    std::uint64_t pushed = 0;
    std::uint64_t applied = 0;
    std::uint64_t devices = 0;
    std::int64_t at = 0;
    std::string device_name;
    // What the run passed over in the folder, each "name: reason"; also written to the log.
    std::vector<std::string> skipped;
};

// Record tombstones this old or older leave the written file.
inline constexpr std::int64_t kTombstoneExpiryMs = 15'552'000'000;  // 180 days

// What this device keeps of other devices' entries it cannot use itself (records of kinds it
// does not know, extras rows of tables it does not keep or of books it does not have), in bytes
// of their compact text. They travel on for newer versions and other devices within this bound
// only, so that junk left in the folder cannot grow every device's own file.
inline constexpr std::size_t kForeignSyncBytes = std::size_t{1} << 20;

// The run time in Unix ms; the system clock when not given.
using SyncClock = std::function<std::int64_t()>;

// Holds the database mutex only while it reads the books, while it stamps the local state and
// while it applies; the file work runs without it. Runs of one process take turns, since they
// share the temporary file. The error text on failure.
std::expected<SyncResult, std::string> run_folder_sync(core::Core& core, std::string_view folder,
                                                       const SyncClock& clock = {});

// {"pushed","applied","devices","at","deviceName"} in that order.
nlohmann::ordered_json sync_result_json(const SyncResult& result);

}  // namespace orvel::connect::sync
