/*
 * Checks the BLAKE3 hasher against a JSON file of published vectors, in its plain, keyed and
 * key-derivation modes, and then checks the one-shot functions against each other. The inputs are
 * not stored in the file but rebuilt from their length.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "util/blake3.h"

using namespace orvel::util;

namespace {

std::string vector_input(std::size_t len) {
    std::string s(len, '\0');
    // The bytes run 0 to 250 and start again. As 251 is prime, the pattern does not line up with
    // BLAKE3's 64-byte blocks or 1024-byte chunks, so swapped blocks would show.
    for (std::size_t i = 0; i < len; ++i) s[i] = char(i % 251);
    return s;
}

nlohmann::json load_vectors() {
    std::string path = std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/blake3/test_vectors.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing " + path);
    return nlohmann::json::parse(in);
}

}  // namespace

// The published vectors: every length, all three modes, extended output, and the same
// result whether the input arrives at once or in odd-sized pieces.
TEST(Blake3, PublishedTestVectors) {
    auto v = load_vectors();
    std::string key_text = v["key"];
    std::array<std::uint8_t, 32> key{};
    std::copy(key_text.begin(), key_text.end(), key.begin());
    std::string context = v["context_string"];
    // Without this, a file with an empty case list would pass with nothing checked.
    ASSERT_GE(v["cases"].size(), 30u);
    for (const auto& c : v["cases"]) {
        std::size_t len = c["input_len"];
        std::string input = vector_input(len);
        for (auto [mode, make] : std::initializer_list<std::pair<const char*, std::function<Blake3Hasher()>>>{
                 {"hash", [] { return Blake3Hasher(); }},
                 {"keyed_hash", [&] { return Blake3Hasher::keyed(key); }},
                 {"derive_key", [&] { return Blake3Hasher::derive_key(context); }}}) {
            std::string expected = c[mode];
            SCOPED_TRACE(std::string(mode) + " len " + std::to_string(len));
            auto whole = make();
            whole.update(input);
            // Two hex digits make a byte, so half the expected length asks for the whole extended
            // output. The default digest is its first 32 bytes, or 64 digits. Finalizing twice
            // also shows that the first call leaves the hasher usable.
            EXPECT_EQ(whole.finalize_hex(expected.size() / 2), expected);
            EXPECT_EQ(whole.finalize_hex(), expected.substr(0, 64));
            auto pieces = make();
            // Pieces of 37 bytes straddle block boundaries. A length of 0 makes no update call at
            // all.
            for (std::size_t pos = 0; pos < len; pos += 37) pieces.update(std::string_view(input).substr(pos, 37));
            EXPECT_EQ(pieces.finalize_hex(), expected.substr(0, 64));
        }
        if (len == 0) {
            EXPECT_EQ(blake3_hex(""), std::string(c["hash"]).substr(0, 64));
        }
    }
}

TEST(Blake3, OneShotFormsAgree) {
    // 5000 bytes span five chunks, the last one partial, so the tree of chunks is exercised too.
    std::string input = vector_input(5000);
    auto digest = blake3(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    EXPECT_EQ(hex_lower(digest), blake3_hex(input));
    EXPECT_EQ(blake3_hex(input).size(), 64u);
}
