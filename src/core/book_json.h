#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/book.h"

namespace orvel::core {

// All keys always present, in the record's order; absent values are null.
nlohmann::ordered_json serialize_book(const Book& book);
nlohmann::ordered_json serialize_book_list_item(const BookListItem& item);
// JSON arrays of the above, in the list's order.
nlohmann::ordered_json serialize_books(const std::vector<Book>& books);
nlohmann::ordered_json serialize_book_list_items(const std::vector<BookListItem>& items);

// The same arrays written straight as compact JSON text, byte for byte what dumping the trees
// above gives the interface (UTF-8 kept, invalid UTF-8 replaced by U+FFFD). Large lists are
// answered this way: no tree of one object per book is built. The bytes are what
// app::json_text_answer carries without copying them.
using JsonBytes = std::vector<std::uint8_t>;
JsonBytes books_json_text(const std::vector<Book>& books);
JsonBytes book_list_items_json_text(const std::vector<BookListItem>& items);

// An answer's buffer: its size is known (or closely estimated) before it is written, so it
// is allocated once, with huge pages asked for.
JsonBytes answer_buffer(std::size_t size);

// Compact JSON text in the form nlohmann's dump(-1, ' ', false, replace) gives, appended to
// `out` without building values.
class JsonText {
public:
    explicit JsonText(JsonBytes& out) : out_(out) {}

    void raw(std::string_view s) { append(s.data(), s.size()); }
    void raw(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
    void key(std::string_view quoted_key_colon) { raw(quoted_key_colon); }

    void string(std::string_view s);
    void number(double v);
    void integer(std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        append(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    void boolean(bool v) { raw(v ? "true" : "false"); }

    template <class T>
    void optional(const std::optional<T>& v) {
        if (!v) raw("null");
        else if constexpr (std::is_same_v<T, double>) number(*v);
        else if constexpr (std::is_same_v<T, std::string>) string(*v);
        else integer(*v);
    }

private:
    void append(const char* p, std::size_t n) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void escape(unsigned char c);
    void fallback(std::string_view s);

    JsonBytes& out_;
};

}  // namespace orvel::core
