#pragma once
// Helpers shared by the tests: temporary folders and files, environment and locale overrides,
// pictures, running the program.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace orvel::formats {
struct LoadedBook;
}

namespace orvel::test {

// A fresh folder below the system's temporary folder (or below `parent`), removed at the end of
// the test.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);
// The names of a folder's entries, sorted.
std::vector<std::string> file_names(const std::filesystem::path& folder);

// Sets an environment variable for the scope, restoring the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Keeps the interface locale of the scope (switched to `locale` when given) and puts the old
// one back afterwards.
class LocaleScope {
public:
    explicit LocaleScope(std::optional<std::string> locale = std::nullopt);
    ~LocaleScope();

private:
    std::string old_;
};

// A Core over an in-memory database with the whole schema, folders in a temporary folder.
struct TestCore {
    TempDir dir;
    std::shared_ptr<core::Core> core;
    TestCore();
};

// Code that only keeps loaded books (caches) is given this stand-in, which points at no book.
std::shared_ptr<formats::LoadedBook> placeholder_book();

// A grey picture encoded by the image library (suffix ".png", ".jpg" ...): 3 bands, or 4 as sRGB
// with alpha.
std::string make_picture(int width, int height, int bands = 3, const char* suffix = ".png");

// What the image library reads from a picture; -1 and no loader for bytes it cannot read.
struct PictureInfo {
    int width = -1, height = -1, bands = -1;
    std::string loader;
};
PictureInfo picture_info(std::string_view bytes);
bool is_jpeg(std::string_view bytes);

// One gzip member of the data.
std::string gzip(std::string_view data);

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program (ORVEL_READER_EXE) with arguments and extra environment entries.
ProcessResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env);
std::string program_path();

}  // namespace orvel::test
