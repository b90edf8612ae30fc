#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::shell {

// One embedded interface file: its path ("/index.html", "/assets/...") and its Brotli bytes.
struct AssetEntry {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;
};

// The interface's files as built into the program, sorted by path, with the policy hash
// sources ('sha256-...') of every script.
struct FrontEndAssets {
    std::span<const AssetEntry> files;
    std::span<const std::string_view> script_hashes;
};

// The table generated from the interface build (linked from orvel_ui_assets).
FrontEndAssets embedded_assets();

// The decompressed bytes of one file by exact path, or nothing for an unknown path or
// data that fails to decompress.
std::optional<std::string> asset_get(const FrontEndAssets& assets, std::string_view path);

// Every file in table order with its bytes as stored (compressed).
void asset_iterate(const FrontEndAssets& assets,
                   const std::function<void(std::string_view path, std::span<const unsigned char> data)>& fn);

// The hash sources the content security policy allows on a page: every script's.
std::vector<std::string_view> asset_csp_hashes(const FrontEndAssets& assets, std::string_view page);

// Brotli decompression, in steps into a growing buffer; nothing when the data is broken.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace orvel::shell
