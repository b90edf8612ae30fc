/*
 * Finds built-in interface files by path and unpacks them. The lookup is a binary search, so the
 * table must stay sorted by path, byte by byte. Each lookup decompresses the file afresh and
 * returns its own copy, while iteration hands out the stored bytes.
 */
#include "shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace orvel::shell {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    size_t avail_in = data.size();
    const uint8_t* next_in = data.data();
    // This value only lets the loop start.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    constexpr size_t step = 4096;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t old = out.size();
        out.resize(old + step);
        size_t avail_out = step;
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + old);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Cuts off what the decoder left unused: 5000 bytes of output grow the string to 4096,
        // then 8192, then back to 5000.
        out.resize(old + step - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    // Data that ends too early leaves the loop asking for more input, which counts as a failure
    // too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<std::string> asset_get(const FrontEndAssets& assets, std::string_view path) {
    auto it = std::lower_bound(assets.files.begin(), assets.files.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    // lower_bound stops at the first path not below the wanted one, which may be a different file.
    if (it == assets.files.end() || it->path != path) return std::nullopt;
    return brotli_decompress({it->data, it->size});
}

void asset_iterate(const FrontEndAssets& assets,
                   const std::function<void(std::string_view, std::span<const unsigned char>)>& fn) {
    for (const auto& e : assets.files) fn(e.path, {e.data, e.size});
}

std::vector<std::string_view> asset_csp_hashes(const FrontEndAssets& assets, std::string_view) {
    // No page carries hashes of its own; every page gets those of all scripts, in the sorted
    // order of their texts.
    std::vector<std::string_view> out(assets.script_hashes.begin(), assets.script_hashes.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace orvel::shell
