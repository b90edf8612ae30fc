// Voice installation: a voice-sized bzip2-compressed tar archive (130 MB, a model file that
// hardly compresses and a phoneme folder of small files) unpacked into a fresh folder.
// Prints one result per line.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "speech/install_archive.h"
#include "tests/support/tar_bz2.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

constexpr std::size_t k_archive_bytes = 130ull * 1000 * 1000;

// Weights compress poorly: random bytes with a little structure.
std::string model_bytes(std::size_t n) {
    std::mt19937_64 rng(7);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

}  // namespace

int main() {
    bench::BenchLibrary lib("speech_install");
    const std::string top = "vits-piper-en_US-bench";
    std::vector<test::TarEntry> entries{test::tar_file(top + "/tokens.txt", std::string(4000, 't'))};
    for (int i = 0; i < 400; ++i)
        entries.push_back(test::tar_file(fmt::format("{}/espeak-ng-data/voices/v{}", top, i), std::string(3000, 'e')));
    entries.push_back(test::tar_file(top + "/model.onnx", model_bytes(k_archive_bytes)));
    const std::string bytes = test::make_tar_bz2(entries);
    const fs::path archive = lib.dir / "voice.tar.bz2";
    {
        FILE* f = std::fopen(archive.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) bench::fail("write archive");
        std::fclose(f);
    }
    std::atomic<bool> cancel{false};
    const fs::path dest = lib.dir / "voice.tmp";
    fs::create_directories(dest);
    const auto start = std::chrono::steady_clock::now();
    auto r = speech::extract_tar_bz2(archive, dest, cancel);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) bench::fail(r.error());
    std::printf("extract_tar_bz2 of a %.1f MB voice archive (%zu entries): %.2f s (aim < 15 s)\n",
                static_cast<double>(bytes.size()) / 1e6, entries.size(), secs);
    return 0;
}
