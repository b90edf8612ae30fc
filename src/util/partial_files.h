#pragma once
// Partial files written into a user's folder (beside their destination, so that the final
// rename stays on one file system) are registered in a folder of the program's own while they
// are written, so that start-up can remove what a killed process left behind without touching
// any other program's ".part" files.
#include <filesystem>

namespace orvel::util {

// The registry's folder under the program's data folder.
inline constexpr const char* k_partial_registry_folder = "partial";

class PartialFileRegistration {
public:
    // Records `part` under `registry`. A failure to record is not an error: the file is still
    // written, only not cleaned up after a crash.
    PartialFileRegistration(const std::filesystem::path& registry, const std::filesystem::path& part);
    ~PartialFileRegistration();
    PartialFileRegistration(const PartialFileRegistration&) = delete;
    PartialFileRegistration& operator=(const PartialFileRegistration&) = delete;

private:
    std::filesystem::path entry_;
};

// Removes every registered partial file that is still there (a regular file whose name ends
// in ".part", or in ".upload" for the phone's uploads), then the registrations. Failures are
// ignored.
void remove_stale_partial_files(const std::filesystem::path& registry);

}  // namespace orvel::util
