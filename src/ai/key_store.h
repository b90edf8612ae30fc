#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::core {
class Core;
}

// The API keys of the AI services and of the cloud voices, kept sealed in the table ai_kv.
namespace orvel::ai {

struct LoadedKey {
    std::string key;
    bool secure = false;  // sealed for this user; false only for a row of the old scrambled form
};

// "api_key" for "anthropic", "key:" + name for every other name (compared exactly).
std::string provider_row_key(std::string_view provider);

// The provider's key, or nothing: a missing row, a failed query, a value of no known form, bad
// Base64, a blob this user cannot open and bytes that are not UTF-8 all read as no key. A row
// of the old scrambled form is read and sealed again in place.
std::optional<LoadedKey> load_provider_key(core::Core& core, std::string_view provider);

// Seals the key's bytes as they are (callers trim) and writes the row; answers whether the
// stored form is sealed (always, since a key that cannot be sealed is not stored). Fails with
// the database's text, or with a translated text when sealing is not possible; the row then
// keeps what it held.
std::expected<bool, std::string> store_provider_key(core::Core& core, std::string_view provider, std::string_view key);

// Inserts or replaces the row with a value; deletes it without one (a missing row is fine).
std::expected<void, std::string> write_ai_kv(core::Core& core, std::string_view row_key,
                                             std::optional<std::string_view> value);

}  // namespace orvel::ai
