// Reading JSON out of model replies (prose with an object at the end, and long runs of "{" that
// never close, at two sizes to show the growth) and building the model requests of a long
// passage with a page image, per protocol. Prints one result per line.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/requests.h"
#include "ai/providers/structured.h"
#include "bench_support.h"
#include "util/base64.h"
#include "util/unicode.h"

using namespace orvel;
using namespace orvel::bench;
using nlohmann::json;

namespace {

double extract_ms(const std::string& text, bool expect_value) {
    return median_ms(
        [&] {
            auto v = ai::extract_json(text);
            if (v.has_value() != expect_value) fail("extract_json gave the wrong answer");
        },
        21);
}

void extraction() {
    const std::string prose =
        repeat("The narrator walks home {slowly} and thinks [again] about the letter she never sent. ", 24 * 1024) +
        "\n\nHere is the answer:\n{\"characters\": [{\"name\": \"Ana\", \"role\": \"narrator\"}]}\nHope it helps.";
    std::printf("%-52s %8.3f ms\n", "extract_json, 24 KB of prose then an object", extract_ms(prose, true));

    const std::string open24(24 * 1024, '{'), open48(48 * 1024, '{');
    const double t24 = extract_ms(open24, false), t48 = extract_ms(open48, false);
    std::printf("%-52s %8.3f ms\n", "extract_json, 24 KB of unbalanced \"{\"", t24);
    std::printf("%-52s %8.3f ms (48 KB / 24 KB = %.2f)\n", "extract_json, 48 KB of unbalanced \"{\"", t48, t48 / t24);

    const std::string deep = std::string(12 * 1024, '[') + std::string(12 * 1024, ']');
    std::printf("%-52s %8.3f ms\n", "extract_json, 24 KB of brackets nested 12,288 deep", extract_ms(deep, true));
}

void building() {
    // 90,000 characters of mixed Latin and Hangul text, and a 1.5 MB picture as base64.
    std::string text;
    while (util::char_count(text) < 90'000) text += "Chapter text 한국어 문장. ";
    const std::string image = util::base64_encode(std::string(1'500'000, '\x5a'));
    ai::ProviderRequest r;
    r.content = {json{{"type", "text"}, {"text", text}},
                 json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", image}}}}};
    r.system = "You are a careful reading assistant.";
    r.effort = "low";
    r.max_tokens = 4096;
    for (const char* provider : {"anthropic", "openai", "gemini", "ollama"}) {
        const auto target = ai::make_ai_target(*ai::provider_by_id(provider), std::nullopt, "key", "model-1");
        std::size_t bytes = 0;
        const double ms = median_ms(
            [&] {
                auto built = ai::build_provider_request(target, r, ai::JsonMode::prompt, true);
                if (!built) fail(built.error());
                bytes = built->http.body->size();
            },
            11);
        std::printf("%-52s %8.3f ms (body %.1f MB)\n",
                    fmt::format("build request, {}: 90,000 chars + 1.5 MB image", provider).c_str(), ms, bytes / 1e6);
    }
}

}  // namespace

int main() {
    extraction();
    building();
}
