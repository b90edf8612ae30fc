#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/db.h"

namespace orvel::core {

struct Folders {
    std::filesystem::path data;     // what must persist: library.db, logs
    std::filesystem::path local;    // caches
    std::filesystem::path covers;   // local/covers
    std::filesystem::path extract;  // local/extract
};

// The one shared state every command receives. Each lock guards its own member; no code
// holds two of them at once, and none is held during file or network work.
class Core {
public:
    Core(Folders folders, Database db) : folders_(std::move(folders)), db_(std::move(db)) {}

    const Folders& folders() const { return folders_; }

    // Runs f with the connection under the database mutex.
    template <class F>
    decltype(auto) with_db(F&& f) {
        std::lock_guard lock(db_mu_);
        return std::forward<F>(f)(db_);
    }

    void set_launch_files(std::vector<std::string> paths) {
        std::lock_guard lock(launch_mu_);
        launch_ = std::move(paths);
    }
    // Hands the launch paths out once; later calls answer an empty list.
    std::vector<std::string> take_launch_files() {
        std::lock_guard lock(launch_mu_);
        return std::exchange(launch_, {});
    }

private:
    Folders folders_;
    std::mutex db_mu_;
    Database db_;
    std::mutex launch_mu_;
    std::vector<std::string> launch_;
};

}  // namespace orvel::core
