#pragma once
// Helpers shared by the tests: temporary folders, environment overrides, running the program.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/core.h"

namespace orvel::test {

// A fresh folder below the system's temporary folder, removed at the end of the test.
class TempDir {
public:
    TempDir();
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

// Sets an environment variable for the scope, restoring the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A Core over an in-memory database with the whole schema, folders in a temporary folder.
struct TestCore {
    TempDir dir;
    std::shared_ptr<core::Core> core;
    TestCore();
};

// Every row of a query as a JSON array of its columns, each value typed as SQLite stored it;
// BLOBs as "blob:" and their bytes.
nlohmann::json query_rows(core::Core& core, const std::string& sql);

// A grey picture encoded by the image library (suffix ".png", ".jpg" ...): 3 bands, or 4 as sRGB
// with alpha.
std::string make_picture(int width, int height, int bands = 3, const char* suffix = ".png");

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program (ORVEL_READER_EXE) with arguments and extra environment entries.
ProcessResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env);
std::string program_path();

}  // namespace orvel::test
