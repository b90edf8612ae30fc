/*
 * Turns a provider's key into a row of ai_kv and back. Storing seals the bytes through the
 * platform's protector, encodes the blob as Base64 and puts a prefix in front; loading picks the
 * decoding by that prefix. Loading can also write, because a row in the scrambled form is sealed
 * and stored again on the way. Database exceptions stop here: a read turns them into no value, a
 * write into an error text.
 */
#include "ai/key_store.h"

#include "app/i18n.h"
#include "core/core.h"
#include "platform/key_protector.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace orvel::ai {

namespace {

constexpr std::string_view k_sealed_prefix = "dpapi:";
constexpr std::string_view k_scrambled_prefix = "obf:";
// The old scrambled form's mask: only read, to seal such rows again.
constexpr std::string_view k_scramble = "orvel-reader/key-store";

// XOR with a repeating mask, so the same step both scrambles and restores. The mask has 22
// characters, so byte 22 meets the mask's first character again.
std::string unscramble(std::string bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ k_scramble[i % k_scramble.size()]);
    return bytes;
}

std::optional<std::string> read_row(core::Core& core, const std::string& row_key) {
    try {
        return core.with_db([&](core::Database& db) -> std::optional<std::string> {
            auto st = db.prepare_cached("SELECT value FROM ai_kv WHERE key = ?1");
            st->bind(1, row_key);
            if (!st->step()) return std::nullopt;
            return st->text(0);
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> sealed_value(std::string_view key) {
    // Nothing comes back when sealing fails. store_provider_key then reports an error before
    // writing, and load_provider_key leaves the row as it was.
    auto blob = platform::protect_secret(key);
    if (!blob) return std::nullopt;
    return std::string(k_sealed_prefix) + util::base64_encode(*blob);
}

}  // namespace

// Loading, storing and removing must agree on this name; changing the scheme would leave rows
// already stored out of reach.
std::string provider_row_key(std::string_view provider) {
    if (provider == "anthropic") return "api_key";
    return "key:" + std::string(provider);
}

std::optional<LoadedKey> load_provider_key(core::Core& core, std::string_view provider) {
    const std::string row_key = provider_row_key(provider);
    auto value = read_row(core, row_key);
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (v.starts_with(k_sealed_prefix)) {
        auto blob = util::base64_decode(v.substr(k_sealed_prefix.size()));
        if (!blob) return std::nullopt;
        auto plain = platform::unprotect_secret(*blob);
        if (!plain || !util::is_valid_utf8(*plain)) return std::nullopt;
        return LoadedKey{std::move(*plain), true};
    }
    if (v.starts_with(k_scrambled_prefix)) {
        auto bytes = util::base64_decode(v.substr(k_scrambled_prefix.size()));
        if (!bytes) return std::nullopt;
        std::string plain = unscramble(std::move(*bytes));
        if (!util::is_valid_utf8(plain)) return std::nullopt;
        // An older store left it scrambled; from now on it rests sealed.
        bool resealed = false;
        // Failing to seal or write does not fail the load: the key is still returned, with secure
        // false, and the next load tries again. The sealing has to come before plain is moved into
        // the result.
        if (auto sealed = sealed_value(plain)) resealed = write_ai_kv(core, row_key, *sealed).has_value();
        return LoadedKey{std::move(plain), resealed};
    }
    return std::nullopt;
}

std::expected<bool, std::string> store_provider_key(core::Core& core, std::string_view provider, std::string_view key) {
    auto sealed = sealed_value(key);
    if (!sealed) return std::unexpected(app::translate("err.keyProtect"));
    if (auto w = write_ai_kv(core, provider_row_key(provider), *sealed); !w) return std::unexpected(w.error());
    return true;
}

std::expected<void, std::string> write_ai_kv(core::Core& core, std::string_view row_key,
                                             std::optional<std::string_view> value) {
    try {
        core.with_db([&](core::Database& db) {
            if (value) {
                // The conflict clause relies on key being unique in the table; with it, a second
                // key for the same provider replaces the first instead of raising an error.
                auto st = db.prepare_cached(
                    "INSERT INTO ai_kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
                st->bind_all(row_key, *value);
                st->run();
            } else {
                auto st = db.prepare_cached("DELETE FROM ai_kv WHERE key = ?1");
                st->bind(1, row_key);
                st->run();
            }
        });
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace orvel::ai
