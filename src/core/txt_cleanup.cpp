/*
 * Holds book ids in one in-memory set behind a reader-writer lock: lookups share the lock, while a
 * change takes it alone.
 */
#include "core/txt_cleanup.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

namespace orvel::core {

namespace {

struct CleanupSet {
    std::shared_mutex mu;
    // The transparent comparator lets find and contains take a string_view without building a
    // string.
    std::set<std::string, std::less<>> ids;
};

CleanupSet& cleanup_set() {
    static CleanupSet s;
    return s;
}

}  // namespace

void set_txt_cleanup_flag(std::string_view book_id, bool on) {
    auto& s = cleanup_set();
    std::unique_lock lock(s.mu);
    if (on) {
        s.ids.emplace(book_id);
    } else if (auto it = s.ids.find(book_id); it != s.ids.end()) {
        s.ids.erase(it);
    }
}

bool txt_cleanup_enabled(std::string_view book_id) {
    auto& s = cleanup_set();
    std::shared_lock lock(s.mu);
    return s.ids.contains(book_id);
}

}  // namespace orvel::core
