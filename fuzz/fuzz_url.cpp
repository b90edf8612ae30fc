// URLs: an address parsed on its own and against a base (the input's text before its first
// line feed, when it has one). Whatever parses serialises to an href that parses back to the
// same href, alone and against the same base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/url.h"

namespace {

using orvel::util::Url;

void check_round_trip(const Url& url, const Url* base) {
    auto again = Url::parse(url.href());
    if (!again || again->href() != url.href()) std::abort();
    if (base) {
        auto joined = Url::parse(url.href(), base);
        if (!joined || joined->href() != url.href()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto alone = Url::parse(text)) check_round_trip(*alone, nullptr);

    const std::size_t line = text.find('\n');
    if (line == std::string_view::npos) return 0;
    auto base = Url::parse(text.substr(0, line));
    if (!base) return 0;
    check_round_trip(*base, nullptr);
    if (auto joined = Url::parse(text.substr(line + 1), &*base)) check_round_trip(*joined, &*base);
    return 0;
}
