#pragma once
// From book bytes to UTF-8 text. Neither entry point fails: undecodable bytes become U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace orvel::formats {

// Plain text without a declaration of its own: byte-order mark, else valid UTF-8 as it is,
// else the encoding the charset detector guesses (with the "kr" domain hint).
std::string decode_text(std::string_view bytes);

// XML or HTML: a UTF-8 mark, else an encoding declared in the first 1024 bytes, else
// decode_text.
std::string decode_markup_bytes(std::string_view bytes);

// The canonical name of the encoding a label names in the Encoding Standard's label table
// ("latin1" gives "windows-1252"); nothing for an unknown label. The label is trimmed of
// ASCII white space and compared ignoring ASCII case.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes with one encoding of the standard (its canonical name), without byte-order-mark
// handling. An unknown name decodes as windows-1252.
std::string decode_as(std::string_view encoding, std::string_view bytes);

// The standard's "decode": a leading mark (EF BB BF, FF FE, FE FF) overrides the encoding.
std::string decode_with_bom_sniffing(std::string_view encoding, std::string_view bytes);

// The detector's guess for bytes that are not UTF-8, as a canonical encoding name.
// `is_end` says the bytes are the whole input.
std::string detect_encoding(std::string_view bytes, bool is_end, std::string_view tld);

}  // namespace orvel::formats
