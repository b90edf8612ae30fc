#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Unicode helpers over UTF-8 text: decoding, case mapping, character classes, trimming.
namespace orvel::util {

inline constexpr char32_t k_replacement_char = 0xFFFD;

// Decodes the character at pos and moves pos past it. An invalid or cut-off sequence gives
// U+FFFD and moves past its longest valid-looking prefix (at least one byte), so every byte
// of the text is passed over exactly once. pos must be below s.size().
char32_t decode_utf8(std::string_view s, std::size_t& pos);
// Appends the UTF-8 form of c (a surrogate or a value above U+10FFFF is written as U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string utf8_from_char(char32_t c);

bool is_valid_utf8(std::string_view s);
// The text with each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Number of characters (Unicode scalar values); an invalid sequence counts as one.
std::size_t char_count(std::string_view s);
// The first n characters of s (the whole text when it is shorter).
std::string_view take_chars(std::string_view s, std::size_t n);

// Unicode White_Space property (space, tab, line breaks, no-break space, ideographic space...).
bool is_white_space(char32_t c);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// Numeric characters: general categories Nd, Nl and No.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Removes White_Space characters from the ends.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

// Full Unicode lower-casing (a character may become several; capital sigma becomes the
// final form at the end of a word). Invalid sequences become U+FFFD.
std::string to_lower_full(std::string_view s);
// Full Unicode upper-casing.
std::string to_upper_full(std::string_view s);
// The first character of c's lower-case mapping (c itself when it has none).
char32_t lower_first(char32_t c);

// ASCII-only case changes; other bytes are copied.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Whether s holds `word` at pos, ignoring ASCII case; false where it would run past the end.
bool iequals_ascii_at(std::string_view s, std::size_t pos, std::string_view word);

// The Hangul initial-consonant search key: white space dropped, each precomposed syllable
// replaced by the compatibility jamo of its initial consonant, every other character by the
// first character of its lower-case mapping.
std::string chosung_key(std::string_view s);
// Whether the text holds a Hangul compatibility consonant (U+3131 to U+314E).
bool has_hangul_consonant(std::string_view s);

}  // namespace orvel::util
