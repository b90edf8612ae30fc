/*
 * Computes BLAKE3 hashes incrementally in plain, keyed and key-derivation modes, which differ only
 * in their starting key words and a mode flag. Input fills 64-byte blocks, blocks chain into
 * 1024-byte chunks, and the chaining values of finished chunks merge on a stack into a binary
 * tree. A full block or chunk is held back until more input arrives, because the last one must be
 * compressed with closing flags. Finalizing works on copies, folds the stack into the open chunk's
 * output and draws as many bytes as asked, so a hasher can take more input afterwards.
 */
#include "util/blake3.h"

#include <algorithm>
#include <cstring>

namespace orvel::util {

namespace {

constexpr std::size_t k_block_len = 64;
constexpr std::size_t k_chunk_len = 1024;

// Each flag is a bit of its own, so they combine with "|". They enter the compression state, so
// equal bytes in different roles hash differently.
constexpr std::uint32_t k_chunk_start = 1u << 0;
constexpr std::uint32_t k_chunk_end = 1u << 1;
constexpr std::uint32_t k_parent = 1u << 2;
constexpr std::uint32_t k_root = 1u << 3;
constexpr std::uint32_t k_keyed_hash = 1u << 4;
constexpr std::uint32_t k_derive_key_context = 1u << 5;
constexpr std::uint32_t k_derive_key_material = 1u << 6;

constexpr std::uint32_t k_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// One row per round, naming the message word for each mixing slot; every row holds 0 to 15 once,
// so each round takes in the whole block.
constexpr std::uint8_t k_schedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// n must be 1 to 31, since a shift by 32 is undefined; the callers here pass 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembled from single bytes, so neither the host's byte order nor the pointer's alignment
// matters.
inline std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// a, b, c and d are indexes into the state, while x and y are message words. The additions wrap
// modulo 2^32 by design, and the order of the steps is part of the hash.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    s[a] = s[a] + s[b] + x;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word output of the compression function.
void compress(const std::uint32_t cv[8], const std::uint8_t block[k_block_len], std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                           k_iv[0], k_iv[1], k_iv[2], k_iv[3],
                           std::uint32_t(counter), std::uint32_t(counter >> 32), block_len, flags};
    for (const auto& r : k_schedule) {
        // Seen as a 4 x 4 grid, the state is mixed by columns in these four calls and by diagonals
        // in the next four.
        g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
        g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
        g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
        g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
        g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
        g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
        g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
        g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
    }
    // The first eight words are the chaining value; the upper eight matter only for root output.
    for (int i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

// What is needed to compute either a chaining value or the root output stream.
struct Output {
    std::uint32_t cv[8];
    std::uint8_t block[k_block_len];
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    void chaining_value(std::uint32_t out[8]) const {
        std::uint32_t w[16];
        compress(cv, block, counter, block_len, flags, w);
        std::memcpy(out, w, 8 * sizeof(std::uint32_t));
    }

    // Output longer than 64 bytes comes from compressing the same block again with counters 0, 1,
    // 2 and so on: 100 bytes take 64 from the first pass and 36 from the second. A short output is
    // therefore a prefix of a longer one.
    void root_bytes(std::span<std::uint8_t> out) const {
        std::uint64_t block_counter = 0;
        std::size_t pos = 0;
        while (pos < out.size()) {
            std::uint32_t w[16];
            compress(cv, block, block_counter, block_len, flags | k_root, w);
            std::uint8_t bytes[64];
            for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, w[i]);
            std::size_t take = std::min<std::size_t>(64, out.size() - pos);
            std::memcpy(out.data() + pos, bytes, take);
            pos += take;
            ++block_counter;
        }
    }
};

// The output of the chunk being filled, as its last block would be compressed.
template <class Chunk>
Output chunk_output(const Chunk& c) {
    Output o{};
    std::memcpy(o.cv, c.cv, sizeof o.cv);
    std::memcpy(o.block, c.block, sizeof o.block);
    o.counter = c.chunk_counter;
    o.block_len = c.block_len;
    // A chunk of at most 64 bytes, the empty input included, has a single block that carries both
    // the start and the end flag.
    o.flags = c.flags | (c.blocks_compressed == 0 ? k_chunk_start : 0) | k_chunk_end;
    return o;
}

// A parent's block is the two child values, left first; swapping them changes the hash. It starts
// from the key rather than from a child, and its counter is 0.
Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                     std::uint32_t flags) {
    Output o{};
    std::memcpy(o.cv, key, sizeof o.cv);
    for (int i = 0; i < 8; ++i) {
        store32(o.block + 4 * i, left[i]);
        store32(o.block + 32 + 4 * i, right[i]);
    }
    o.counter = 0;
    o.block_len = k_block_len;
    o.flags = k_parent | flags;
    return o;
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(k_iv, 0) {}

// Key and flags are kept for the hasher's whole life, because each new chunk and each parent node
// starts from them.
Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags) : flags_(flags) {
    std::memcpy(key_, key, sizeof key_);
    reset_chunk(0);
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, k_blake3_key_len> key) {
    std::uint32_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
    return Blake3Hasher(words, k_keyed_hash);
}

// Works in two stages: the context string is hashed to 32 bytes, and these become the key of the
// returned hasher, which then expects the key material through update().
Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
    Blake3Hasher context_hasher(k_iv, k_derive_key_context);
    context_hasher.update(context);
    std::uint8_t context_key[k_blake3_key_len];
    context_hasher.finalize(context_key);
    std::uint32_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = load32(context_key + 4 * i);
    return Blake3Hasher(words, k_derive_key_material);
}

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
    std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
    chunk_.chunk_counter = counter;
    // A short last block is compressed at full width, so stale bytes behind block_len would change
    // the hash.
    std::memset(chunk_.block, 0, sizeof chunk_.block);
    chunk_.block_len = 0;
    chunk_.blocks_compressed = 0;
    chunk_.flags = flags_;
}

void Blake3Hasher::chunk_update(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // Reached only with input left, so this block is not the chunk's last. After exactly 128
        // bytes one block has been compressed and the second still waits.
        if (chunk_.block_len == k_block_len) {
            std::uint32_t w[16];
            std::uint32_t start = chunk_.blocks_compressed == 0 ? k_chunk_start : 0;
            compress(chunk_.cv, chunk_.block, chunk_.chunk_counter, k_block_len, chunk_.flags | start, w);
            std::memcpy(chunk_.cv, w, sizeof chunk_.cv);
            ++chunk_.blocks_compressed;
            std::memset(chunk_.block, 0, sizeof chunk_.block);
            chunk_.block_len = 0;
        }
        std::size_t take = std::min<std::size_t>(k_block_len - chunk_.block_len, n);
        std::memcpy(chunk_.block + chunk_.block_len, p, take);
        chunk_.block_len = std::uint8_t(chunk_.block_len + take);
        p += take;
        n -= take;
    }
}

// total_chunks counts this chunk and must not be 0, or the loop would not end. After the call the
// stack holds one entry per set bit of the count.
void Blake3Hasher::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) {
    std::uint32_t merged[8];
    std::memcpy(merged, cv, sizeof merged);
    // Each completed subtree (a trailing zero bit of the chunk count) merges into its parent.
    while ((total_chunks & 1) == 0) {
        --cv_stack_len_;
        // `merged` can be both input and output because parent_output copies it into its block
        // first.
        parent_output(cv_stack_[cv_stack_len_], merged, key_, flags_).chaining_value(merged);
        total_chunks >>= 1;
    }
    std::memcpy(cv_stack_[cv_stack_len_], merged, sizeof merged);
    ++cv_stack_len_;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        // A full chunk shows as 15 compressed blocks and one waiting: 15 * 64 + 64 = 1024.
        std::size_t chunk_len = std::size_t(chunk_.blocks_compressed) * k_block_len + chunk_.block_len;
        if (chunk_len == k_chunk_len) {
            const Output o = chunk_output(chunk_);
            std::uint32_t cv[8];
            o.chaining_value(cv);
            // Chunks are numbered from 0, so this is both the count of finished chunks and the
            // next chunk's number.
            std::uint64_t total = chunk_.chunk_counter + 1;
            push_chunk_cv(cv, total);
            reset_chunk(total);
            chunk_len = 0;
        }
        std::size_t take = std::min(k_chunk_len - chunk_len, n);
        chunk_update(p, take);
        p += take;
        n -= take;
    }
    return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view bytes) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Folds from the top of the stack, the smallest and latest subtree, down to the oldest. For 2500
// bytes the stack holds the pair of chunks 0 and 1, and the open chunk of 452 bytes becomes its
// right sibling. With an empty stack the chunk itself is the root. Only the last node gets the
// root flag, inside root_bytes.
void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
    Output o = chunk_output(chunk_);
    for (std::size_t i = cv_stack_len_; i > 0; --i) {
        std::uint32_t right[8];
        o.chaining_value(right);
        o = parent_output(cv_stack_[i - 1], right, key_, flags_);
    }
    o.root_bytes(out);
}

std::array<std::uint8_t, k_blake3_out_len> Blake3Hasher::finalize() const {
    std::array<std::uint8_t, k_blake3_out_len> out{};
    finalize(std::span<std::uint8_t>(out));
    return out;
}

// out_len counts hash bytes, so 16 gives 32 characters.
std::string Blake3Hasher::finalize_hex(std::size_t out_len) const {
    std::string bytes(out_len, '\0');
    finalize(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, k_blake3_out_len> blake3(std::span<const std::uint8_t> bytes) {
    Blake3Hasher h;
    h.update(bytes);
    return h.finalize();
}

std::string blake3_hex(std::string_view bytes) {
    Blake3Hasher h;
    h.update(bytes);
    return h.finalize_hex();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first and always two digits: 15 becomes "0f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace orvel::util
