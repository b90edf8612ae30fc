// A streamed reply of any of the four services (the first byte chooses which), decoded whole,
// byte by byte and cut in two (at every place of a short body, at the telling places of a
// long one): the text shown, the usage and the error that ends it must not depend on where
// the network cut the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers/stream_decode.h"

namespace {

using orvel::ai::ProviderProtocol;

constexpr std::size_t k_two_piece_cuts = 32;

struct Decoded {
    std::string text;
    std::optional<orvel::ai::Usage> usage;
    std::optional<std::string> error;  // the kind of error and its text
    bool operator==(const Decoded&) const = default;
};

std::string describe(const orvel::ai::AiCallError& e) {
    std::string out = std::to_string(e.value.index());
    if (const auto* h = e.http()) out += ":" + h->code + ":" + h->message + ":" + std::to_string(h->status);
    if (const auto* o = std::get_if<orvel::ai::AiCallError::Other>(&e.value)) out += ":" + o->text;
    return out;
}

// The body fed in pieces ending at each of `cuts` (ascending), then the rest.
Decoded decode(ProviderProtocol protocol, std::string_view body, const std::vector<std::size_t>& cuts) {
    Decoded d;
    orvel::ai::StreamReader reader(protocol, [&](std::string_view t) { d.text += t; });
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (auto e = reader.feed(body.substr(at, cut - at)); e && !d.error) d.error = describe(*e);
        at = cut;
    }
    if (auto e = reader.feed(body.substr(at)); e && !d.error) d.error = describe(*e);
    auto end = reader.finish();
    if (end)
        d.usage = *end;
    else if (!d.error)
        d.error = describe(end.error());
    return d;
}

void expect_same(const Decoded& whole, const Decoded& other, const char* how, std::size_t where) {
    if (whole == other) return;
    std::fprintf(stderr, "decoded differently %s %zu: text %zu vs %zu bytes, error \"%s\" vs \"%s\"\n", how, where,
                 whole.text.size(), other.text.size(), whole.error.value_or("").c_str(), other.error.value_or("").c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr ProviderProtocol k_protocols[] = {ProviderProtocol::openai, ProviderProtocol::anthropic,
                                                       ProviderProtocol::gemini, ProviderProtocol::ollama};
    const ProviderProtocol protocol = k_protocols[data[0] % 4];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const Decoded whole = decode(protocol, body, {});
    // Byte by byte is every cut at once; two pieces, cut at each place of a short body (and
    // at most k_two_piece_cuts places of a longer one, where the text is not plain ASCII and
    // at line ends first: where a character or a unit is split).
    std::vector<std::size_t> every, places;
    for (std::size_t i = 1; i < body.size(); ++i) {
        every.push_back(i);
        const auto c = static_cast<unsigned char>(body[i]);
        if (body.size() <= k_two_piece_cuts || c >= 0x80 || c == '\n' || body[i - 1] == '\n') places.push_back(i);
    }
    if (places.size() > k_two_piece_cuts) {
        std::vector<std::size_t> spread;
        for (std::size_t k = 0; k < k_two_piece_cuts; ++k) spread.push_back(places[k * places.size() / k_two_piece_cuts]);
        places = std::move(spread);
    }
    for (std::size_t i : places) expect_same(whole, decode(protocol, body, {i}), "cut at", i);
    expect_same(whole, decode(protocol, body, every), "byte by byte", 0);
    return 0;
}
