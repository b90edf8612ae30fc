// The AI status report over a full key store and a busy month: 17 stored keys (every catalogue
// service and one cloud voice) and 2,000 usage rows. Prints one result per line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/key_store.h"
#include "ai/providers/catalogue.h"
#include "ai/usage.h"
#include "bench_support.h"

using namespace orvel;

int main() {
    bench::BenchLibrary lib("ai-status");
    // The master key of the sealed keys lives in the bench's folder, never the user's.
    ::setenv("XDG_CONFIG_HOME", (lib.dir / "config").c_str(), 1);

    int keys = 0;
    for (const auto& p : ai::provider_catalogue()) {
        if (!ai::store_provider_key(lib.core, p.id, fmt::format("sk-{}-{:040}", p.id, keys))) bench::fail("store key");
        ++keys;
    }
    if (!ai::store_provider_key(lib.core, "tts-azure", "azure-voice-key-0123456789")) bench::fail("store key");
    ++keys;

    const auto catalogue = ai::provider_catalogue();
    constexpr int k_rows = 2000;
    for (int i = 0; i < k_rows; ++i) {
        const auto& p = catalogue[i % catalogue.size()];
        const std::string model = p.id == "gemini" ? fmt::format("gemini-3.5-flash-lite-{}", i)
                                                   : fmt::format("{}-model-{}", p.id == "anthropic" ? "claude-opus" : "m", i);
        ai::record_ai_usage(lib.core, ai::usage_model_key(p.id, model),
                            {static_cast<std::uint64_t>(1000 + i), 200, 50, 10});
    }
    const auto check = ai::build_ai_status(lib.core, "openai");
    if (check.usage.size() != k_rows || check.keys.size() != catalogue.size()) bench::fail("unexpected status");

    std::printf("build_ai_status with %d keys and %d usage rows: %.3f ms median (aim: under 20 ms)\n", keys, k_rows,
                bench::median_ms([&] { ai::build_ai_status(lib.core, "openai"); }, 41));
    std::printf("ai_status command, same data, JSON answer: %.3f ms median\n",
                bench::median_ms([&] { bench::call(lib.core, "ai_status", {{"provider", "openai"}}); }, 41));
}
