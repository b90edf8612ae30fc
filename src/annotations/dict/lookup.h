#pragma once
// Looking a word up in the enabled offline dictionaries.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Core;
}

namespace orvel::annotations::dict {

// The forms of a selected word to try, in order: the cleaned, lower-cased word, then English
// inflections removed (for words of ASCII letters) or one Korean particle removed.
std::vector<std::string> lookup_candidates(std::string_view word);

// At most five entries per enabled dictionary, dictionaries by id (DictEntry records).
nlohmann::ordered_json lookup_word(core::Core& core, std::string_view word);

}  // namespace orvel::annotations::dict
