#pragma once
// Big-endian numbers written into byte strings, as binary formats (Palm databases, PNG) hold them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvel::test {

inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}
inline std::string be32_bytes(std::uint32_t v) {
    std::string s(4, '\0');
    put32(s, 0, v);
    return s;
}

}  // namespace orvel::test
