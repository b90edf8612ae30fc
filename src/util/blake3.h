#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// BLAKE3 hashing (plain, keyed and key-derivation modes, any output length).
namespace orvel::util {

inline constexpr std::size_t k_blake3_out_len = 32;
inline constexpr std::size_t k_blake3_key_len = 32;

class Blake3Hasher {
public:
    // The plain hash.
    Blake3Hasher();
    // Keyed hashing with a 32-byte key.
    static Blake3Hasher keyed(std::span<const std::uint8_t, k_blake3_key_len> key);
    // Key derivation: the context string picks the purpose; feed the key material with update().
    static Blake3Hasher derive_key(std::string_view context);

    Blake3Hasher& update(std::span<const std::uint8_t> bytes);
    Blake3Hasher& update(std::string_view bytes);

    // The first out.size() bytes of the output stream; the hasher may keep being updated.
    void finalize(std::span<std::uint8_t> out) const;
    std::array<std::uint8_t, k_blake3_out_len> finalize() const;
    std::string finalize_hex(std::size_t out_len = k_blake3_out_len) const;

private:
    Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags);

    struct ChunkState {
        std::uint32_t cv[8];
        std::uint64_t chunk_counter;
        std::uint8_t block[64];
        std::uint8_t block_len;
        std::uint8_t blocks_compressed;
        std::uint32_t flags;
    };
    void reset_chunk(std::uint64_t counter);
    void chunk_update(const std::uint8_t* p, std::size_t n);
    void push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks);

    std::uint32_t key_[8];
    std::uint32_t flags_;
    ChunkState chunk_;
    // One entry per level of the tree; 54 levels cover 2^64 bytes.
    std::uint32_t cv_stack_[54][8];
    std::uint8_t cv_stack_len_ = 0;
};

std::array<std::uint8_t, k_blake3_out_len> blake3(std::span<const std::uint8_t> bytes);
// 64 lower-case hexadecimal digits of the 32-byte digest.
std::string blake3_hex(std::string_view bytes);

// Lower-case hexadecimal digits of bytes, two per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace orvel::util
