#pragma once
// What the benchmarks share: a throw-away library in a temporary folder, timing and memory.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "core/schema.h"

namespace orvel::bench {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A library of its own in a temporary folder, removed at the end.
struct BenchLibrary {
    std::filesystem::path dir;
    core::Core core;

    explicit BenchLibrary(std::string_view name)
        : dir(make_dir(name)),
          core(core::Folders{dir, dir, dir / "covers", dir / "extract"}, core::open_library_db(dir / "library.db")) {}
    ~BenchLibrary() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

private:
    static std::filesystem::path make_dir(std::string_view name) {
        auto d = std::filesystem::temp_directory_path() / fmt::format("orvel-bench-{}-{}", name, ::getpid());
        std::filesystem::create_directories(d / "covers");
        return d;
    }
};

// Runs a command that must succeed; a failure ends the benchmark.
inline nlohmann::ordered_json call(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = app::call_command(core, name, args);
    if (!r) fail(fmt::format("{} failed: {}", name, r.error()));
    return *r;
}

inline double ms_since(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

inline double time_ms(const std::function<void()>& fn) {
    auto a = std::chrono::steady_clock::now();
    fn();
    return ms_since(a);
}

// The value below which a share p (0 to 1) of the samples lie.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double median_ms(const std::function<void()>& fn, int runs = 5) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(time_ms(fn));
    return percentile(std::move(t), 0.5);
}

// The largest resident memory of the process so far.
inline double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;  // kilobytes on Linux
}

}  // namespace orvel::bench
