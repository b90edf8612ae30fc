#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A forgiving tokenizer for XML and HTML, character references, escaping and plain text.
// Every function accepts any input, however malformed, and never fails.
namespace orvel::util {

struct MarkupAttribute {
    std::string name;   // local name, ASCII lower-cased
    std::string value;  // character references decoded
};

struct MarkupToken {
    enum class Kind { StartTag, EndTag, Text };
    Kind kind = Kind::Text;
    std::string name;  // StartTag and EndTag: the local name, ASCII lower-cased
    std::vector<MarkupAttribute> attributes;  // StartTag: in document order, duplicates kept
    bool self_closing = false;                // StartTag
    std::string text;                         // Text

    bool is_start(std::string_view n) const { return kind == Kind::StartTag && name == n; }
    bool is_end(std::string_view n) const { return kind == Kind::EndTag && name == n; }
    bool is_text() const { return kind == Kind::Text; }
    // The value of the first attribute with that (local, lower-case) name.
    std::optional<std::string_view> attribute(std::string_view n) const;
};

// The whole text as tokens in document order. A "<" that begins no markup is text, so each
// text token is the whole run between two pieces of markup.
std::vector<MarkupToken> next_markup_token(std::string_view text);

// The tokens of a text one at a time, for inputs whose token list would be too large to hold
// (a page of millions of tags): the same tokens as next_markup_token, in the same order.
// The text must outlive the stream.
class MarkupTokenStream {
public:
    explicit MarkupTokenStream(std::string_view text) : text_(text) {}
    // Only the first `length` bytes, cut back to the start of the character that would be split.
    MarkupTokenStream(std::string_view text, std::size_t length);
    // The next token into out; false at the end of the text.
    bool next(MarkupToken& out);
    // The byte offset of the first byte not yet tokenized.
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The tokens a package, navigation, NCX or other outside document may hold: beyond it the
// document is refused as too complex (a token costs about a hundred bytes, so 32 MiB of
// "<a>" would otherwise take gigabytes).
inline constexpr std::size_t k_markup_token_limit = 2'000'000;
// The tokens of the text as next_markup_token gives them; nullopt when there are more than
// max_tokens.
std::optional<std::vector<MarkupToken>> markup_tokens_within(std::string_view text,
                                                             std::size_t max_tokens = k_markup_token_limit);
// The error text for a document refused by markup_tokens_within.
std::string too_complex_error(std::string_view path);

// The local part of a written name (after its last ":"), with A to Z lower-cased.
std::string markup_local_name(std::string_view written);

// Replaces character references as HTML text does: every named reference of the HTML list
// (&eacute; &mdash; ..., and the legacy names without ";" such as &copy), and numeric ones
// ending in ";" (&#65; &#x41;). In attribute values a legacy name without ";" followed by
// a letter, digit or "=" stays as written.
std::string decode_entities(std::string_view text);
// Escapes "&", "<", ">" and the double quotation mark.
std::string escape_html(std::string_view text);
// Drops head, script and style blocks and every tag, then decodes references. Adds no spaces.
std::string html_to_text(std::string_view html);
// html_to_text with a line feed after each paragraph, heading, list item, quotation, table row,
// division and line break, so adjacent blocks never run their words together.
std::string html_block_text(std::string_view html);
// The words of the text joined by single spaces, split at Unicode white space.
std::string collapse_whitespace(std::string_view text);

}  // namespace orvel::util
