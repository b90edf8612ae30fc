// Text of unknown encoding: plain-text books, markup bytes, declared encodings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/decode.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)orvel::formats::decode_text(bytes);
    (void)orvel::formats::decode_markup_bytes(bytes);
    (void)orvel::formats::detect_encoding(bytes, true, "");
    (void)orvel::util::to_valid_utf8(bytes);
    // The first line names an encoding for the rest.
    const auto nl = bytes.find('\n');
    if (nl != std::string_view::npos && nl < 64) {
        if (auto enc = orvel::formats::encoding_for_label(bytes.substr(0, nl)))
            (void)orvel::formats::decode_with_bom_sniffing(*enc, bytes.substr(nl + 1));
    }
    return 0;
}
