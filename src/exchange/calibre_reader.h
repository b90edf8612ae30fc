#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Reading the catalogue of a calibre library folder (its metadata.db) without ever writing to
// the folder.
namespace orvel::exchange {

struct CalibreBook {
    std::string title;
    std::optional<std::string> authors;  // joined by " & "
    std::optional<std::string> series;
    std::optional<double> series_index;  // only with a series
    std::optional<int> rating;           // 1 to 5 stars
    bool read = false;
    std::vector<std::string> files;      // full paths, inside the library folder
    std::vector<std::string> tags;
};

// The books of the calibre library at `root`, in no particular order. Throws Failure:
// "metadata.db not found", or the database's text for a file that is damaged or not calibre's.
// A format path that would lead outside the folder is left out.
std::vector<CalibreBook> calibre_read_library(const std::filesystem::path& root);

}  // namespace orvel::exchange
