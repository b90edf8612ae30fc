#pragma once
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exchange/calibre_reader.h"

namespace orvel::core {
class Database;
}

namespace orvel::exchange {

// The counts of one sync (or a sum of several), in the order they are reported.
struct CalibreSync {
    std::uint64_t books = 0;
    std::uint64_t matched = 0;
    std::uint64_t tagged = 0;
    std::uint64_t rated = 0;
    std::uint64_t finished = 0;
    std::uint64_t imported = 0;
    std::uint64_t tags_added = 0;
    std::uint64_t tags_removed = 0;

    CalibreSync& operator+=(const CalibreSync& o);
    // Whether the catalogue gained links or tags.
    bool changed() const { return imported + tags_added + tags_removed > 0; }
};
nlohmann::ordered_json to_json(const CalibreSync& s);

// Merges one calibre library's records into the catalogue in one transaction: a catalogue
// book met for the first time takes calibre's metadata (locking it), rating and read mark;
// every sync keeps calibre's tags in step without touching the user's own tags or bringing
// back the ones the user removed. The caller holds the database mutex. Throws Failure with
// the database's text, after rolling back.
CalibreSync calibre_sync_books(core::Database& db, const std::vector<CalibreBook>& records);

}  // namespace orvel::exchange
