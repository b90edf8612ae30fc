#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"

namespace orvel::formats {
struct LoadedBook;
}

namespace orvel::core {

struct Folders {
    std::filesystem::path data;     // what must persist: library.db, logs
    std::filesystem::path local;    // caches
    std::filesystem::path covers;   // local/covers
    std::filesystem::path extract;  // local/extract
};

// The one shared state every command receives. Each lock guards its own member; no code
// holds two of them at once, and none is held during file or network work.
class Core : public std::enable_shared_from_this<Core> {
public:
    // Loaded books kept for the chapter, search and resource requests that follow an open.
    static constexpr std::size_t k_loaded_book_cache_size = 4;

    Core(Folders folders, Database db) : folders_(std::move(folders)), db_(std::move(db)) {}

    const Folders& folders() const { return folders_; }

    // Runs f with the connection under the database mutex. Never call the loaded-book
    // cache from inside f.
    template <class F>
    decltype(auto) with_db(F&& f) {
        std::lock_guard lock(db_mu_);
        return std::forward<F>(f)(db_);
    }

    // The cached loaded form of a book, which becomes the most recently used; null when absent.
    std::shared_ptr<formats::LoadedBook> cached_book(std::string_view id);
    // The same without touching the order: a look that must not keep a book in the cache.
    std::shared_ptr<formats::LoadedBook> peek_cached_book(std::string_view id);
    // Caches a freshly loaded book unless another caller cached the same id meanwhile (that
    // entry then stays as it is); drops the least recently used beyond four.
    void cache_book(std::string id, std::shared_ptr<formats::LoadedBook> book);
    // Forgets a book whose file or loaded form is no longer valid; holders keep their share.
    void evict_book(std::string_view id);
    // The cached ids, least recently used first.
    std::vector<std::string> cached_book_ids();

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
    std::mutex books_mu_;
    // Most recently used last; ids unique.
    std::vector<std::pair<std::string, std::shared_ptr<formats::LoadedBook>>> loaded_books_;
    std::mutex launch_mu_;
    std::vector<std::string> launch_;
};

inline void evict_cached_book(Core& core, std::string_view id) { core.evict_book(id); }

}  // namespace orvel::core
