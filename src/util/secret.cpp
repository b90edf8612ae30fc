/*
 * Compares two texts by gathering the XOR of every byte pair, without stopping at a difference.
 */
#include "util/secret.h"

namespace orvel::util {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace orvel::util
