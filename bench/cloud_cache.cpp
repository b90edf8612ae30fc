// The cloud speech cache: the size report and pruning over 20,000 clips, and a cache hit of a
// 100 KB clip through audio_cloud_synthesize. Prints one result per line.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "speech/cloud_cache.h"
#include "speech/folders.h"
#include "util/safe_write.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

constexpr int k_files = 20'000;

// 20,000 clips of 21 KiB each (410 MiB, over the pruning limit), sparse so they take no disk,
// with times one second apart.
void fill(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < k_files; ++i) {
        const fs::path p = dir / fmt::format("{:032x}.bin", i * 2654435761u);
        { std::FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); }
        fs::resize_file(p, 21 * 1024 + 1);
        fs::last_write_time(p, now - std::chrono::seconds(k_files - i));
    }
}

}  // namespace

int main() {
    bench::BenchLibrary lib("cloud-cache");
    const fs::path dir = speech::cloud_cache_dir(lib.core);
    fill(dir);
    // The folder as the settings screen finds it, written a while ago; each listing below gets
    // a folder time of its own, so it is not answered from the last total.
    int age = 100;
    auto set_folder_time = [&] {
        const timespec t[2] = {{::time(nullptr) - ++age, 0}, {::time(nullptr) - age, 0}};
        if (::utimensat(AT_FDCWD, dir.c_str(), t, 0) != 0) bench::fail("utimensat");
    };
    auto info = [&] { bench::call(lib.core, "audio_cloud_cache_info", nlohmann::json::object()); };
    std::printf("audio_cloud_cache_info on %d files, listed: %.3f ms median (aim: under 30 ms)\n", k_files,
                bench::median_ms([&] { set_folder_time(); info(); }, 21));
    info();
    std::printf("audio_cloud_cache_info on %d files, unchanged since the last answer: %.3f ms median\n", k_files,
                bench::median_ms(info, 21));

    double total = 0;
    const int rounds = 5;
    for (int r = 0; r < rounds; ++r) {
        fill(dir);
        const auto t0 = std::chrono::steady_clock::now();
        speech::prune_cloud_cache(dir);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const auto left = speech::cloud_cache_info(dir);
    std::printf("pruning %d files to %llu: %.3f ms mean (aim: under 500 ms)\n", k_files,
                static_cast<unsigned long long>(left.files), total / rounds);

    const speech::CloudRequest req{"openai", "marin", "A sentence that was heard before.", 1.0f, "en", {}, {}};
    fs::create_directories(dir);
    if (!util::write_file_replacing(dir / (speech::cloud_cache_key(req) + ".bin"), std::string(100 * 1024, 'm')))
        bench::fail("could not write the clip");
    const nlohmann::json args = {{"req", {{"provider", req.provider}, {"voice", req.voice}, {"text", req.text},
                                          {"rate", 1.0}, {"lang", "en"}, {"region", nullptr}, {"model", nullptr}}}};
    std::printf("audio_cloud_synthesize cache hit of a 100 KB clip: %.3f ms median (aim: under 2 ms)\n",
                bench::median_ms([&] { bench::call(lib.core, "audio_cloud_synthesize", args); }, 101));
}
