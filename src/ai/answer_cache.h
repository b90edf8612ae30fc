#pragma once
// The answer cache: one stored result per book, kind ("chars", "bubbles", "chsum") and key,
// valid while its input fingerprint (`hash`) matches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::ai {

// The stored value whose four columns all match; nothing on a miss or a failed statement.
std::optional<std::string> ai_cache_get(core::Core& core, std::string_view book_id, std::string_view kind,
                                        std::string_view key, std::string_view hash);

// Stores or replaces the row of (book, kind, key), stamped now. A failed write is only logged.
void ai_cache_put(core::Core& core, std::string_view book_id, std::string_view kind, std::string_view key,
                  std::string_view hash, std::string_view value);

// floor(min(1, max(0, ratio)) x 10): the tenth of a chapter a "chars" row belongs to.
std::uint32_t ratio_tenth(double ratio);

}  // namespace orvel::ai
