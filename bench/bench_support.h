#pragma once
// What the benchmarks share: a throw-away library in a temporary folder, timing and memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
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

// Runs a command that must succeed; a failure ends the benchmark. The answer comes back as
// a value (written text parsed back).
inline nlohmann::ordered_json call(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = app::call_command(core, name, args);
    if (!r) fail(fmt::format("{} failed: {}", name, r.error()));
    return app::answer_value(std::move(*r));
}

// Runs a command that must succeed and answers the JSON text the interface receives: what a
// bridge pays before the text leaves the process.
inline std::string call_text(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = app::call_command(core, name, args);
    if (!r) fail(fmt::format("{} failed: {}", name, r.error()));
    return app::answer_text(*r);
}

// Runs a command that must succeed and takes its JSON text as the bridges take it (a view of
// a written answer, no copy); answers the text's length. What the interface is sent.
inline std::size_t call_bridge(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = app::call_command(core, name, args);
    if (!r) fail(fmt::format("{} failed: {}", name, r.error()));
    std::string dumped;
    return app::answer_text_view(*r, dumped).size();
}

// The minor page faults of the process so far: fresh memory touched.
inline long minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// The processor time of the process so far, user and system, in milliseconds: a loaded machine
// stretches the wall-clock figures, not these.
inline double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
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
// `unit` repeated until the text holds at least `bytes`.
inline std::string repeat(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out.append(unit);
    return out;
}

// Runs fn in a child process and prints its line with the child's peak resident memory.
inline void in_child(const std::string& label, const std::function<std::string()>& fn) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        const std::string what = fn();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("%-44s %s, peak %.0f MB\n", label.c_str(), what.c_str(), ru.ru_maxrss / 1024.0);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

inline double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// The resident memory now and its peak since the last reset_peak (Linux: VmRSS and VmHWM).
inline double status_mb(std::string_view key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double mb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::string_view(line).starts_with(key)) mb = std::atof(line + key.size()) / 1024.0;
    std::fclose(f);
    return mb;
}
inline double rss_mb() { return status_mb("VmRSS:"); }
inline double peak_since_reset_mb() { return status_mb("VmHWM:"); }
// Starts the kernel's peak over from the memory resident now (Linux 4.0 and later).
inline void reset_peak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The largest resident memory seen while fn runs, above what was resident before it, sampled
// every millisecond (the kernel's own peak cannot be reset everywhere).
inline double peak_above_mb(const std::function<void()>& fn) {
    const double before = rss_mb();
    std::atomic<bool> done{false};
    double peak = before;
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak, rss_mb());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    fn();
    done = true;
    sampler.join();
    return std::max(peak, rss_mb()) - before;
}

// The sqlite3 shell's JSON dump of a statement's rows into /dev/null, in milliseconds
// (a general-purpose dump of the same rows, for comparison); negative when the shell is missing.
inline double sqlite_json_dump_ms(const std::filesystem::path& db, std::string_view sql) {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return -1;
    const std::string cmd = fmt::format("sqlite3 -readonly -json '{}' \"{}\" >/dev/null", db.string(), sql);
    int rc = 0;
    const double ms = time_ms([&] { rc = std::system(cmd.c_str()); });
    return rc == 0 ? ms : -1;
}

}  // namespace orvel::bench
