/*
 * Turns books into JSON by two routes that have to agree: ordered_json trees, and compact text
 * that JsonText appends straight to a byte buffer. Both emit the same keys in the same order, so a
 * field added to write_book or serialize_book_list_item needs the same place in write_book_fields
 * or write_list_item. The text route sums a size estimate over the list, reserves the buffer, then
 * appends item by item, handing strings with invalid UTF-8 back to the library.
 */
#include "core/book_json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/memory.h"

namespace orvel::core {

namespace {

using nlohmann::ordered_json;

// JSON has no NaN or infinity, so both become null, as in JsonText::number.
ordered_json number(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

template <class T>
ordered_json optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    // Doubles go through number so that a present but non-finite value also ends up as null.
    if constexpr (std::is_same_v<T, double>) return number(*v);
    else return *v;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output.
void write_book(ordered_json& j, const Book& b) {
    j["id"] = b.id;
    j["path"] = b.path;
    j["title"] = b.title;
    j["author"] = optional_value(b.author);
    j["series"] = optional_value(b.series);
    j["volume"] = optional_value(b.volume);
    j["format"] = b.format;
    j["kind"] = b.kind;
    j["size"] = b.size;
    j["addedAt"] = b.added_at;
    j["lastOpened"] = optional_value(b.last_opened);
    j["progress"] = number(b.progress);
    j["position"] = optional_value(b.position);
    j["finished"] = b.finished;
    j["favorite"] = b.favorite;
    j["shelf"] = optional_value(b.shelf);
}

// The byte length of the well-formed UTF-8 sequence at p, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
    const unsigned char c = p[0];
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        // The bound is tested before the byte is read, so a sequence cut off at the end of the
        // text yields 0 without reading past it.
        return k < avail && p[k] >= lo && p[k] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // After E0 a second byte below A0 would encode a code point under U+0800, which is an overlong
    // form.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // After ED a second byte of A0 or more would start the surrogates at U+D800.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // F4 8F BF BF is U+10FFFF, so a second byte above 8F is out of range.
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Leaves the object open: books_json_text adds the closing brace itself, while write_list_item
// first appends its extra fields. Keys are literals that already carry their comma, quotes and
// colon, and they are written without escaping.
void write_book_fields(JsonText& w, const Book& b) {
    w.key("{\"id\":");
    w.string(b.id);
    w.key(",\"path\":");
    w.string(b.path);
    w.key(",\"title\":");
    w.string(b.title);
    w.key(",\"author\":");
    w.optional(b.author);
    w.key(",\"series\":");
    w.optional(b.series);
    w.key(",\"volume\":");
    w.optional(b.volume);
    w.key(",\"format\":");
    w.string(b.format);
    w.key(",\"kind\":");
    w.string(b.kind);
    w.key(",\"size\":");
    w.integer(b.size);
    w.key(",\"addedAt\":");
    w.integer(b.added_at);
    w.key(",\"lastOpened\":");
    w.optional(b.last_opened);
    w.key(",\"progress\":");
    w.number(b.progress);
    w.key(",\"position\":");
    w.optional(b.position);
    w.key(",\"finished\":");
    w.boolean(b.finished);
    w.key(",\"favorite\":");
    w.boolean(b.favorite);
    w.key(",\"shelf\":");
    w.optional(b.shelf);
}

void write_list_item(JsonText& w, const BookListItem& it) {
    write_book_fields(w, it.book);
    w.key(",\"rating\":");
    w.integer(it.rating);
    w.key(",\"tags\":[");
    for (std::size_t i = 0; i < it.tags.size(); ++i) {
        if (i) w.raw(',');
        w.string(it.tags[i]);
    }
    w.key("],\"isNew\":");
    w.boolean(it.is_new);
    w.key(",\"secret\":");
    w.boolean(it.secret);
    w.key(",\"deletedAt\":");
    w.optional(it.deleted_at);
    w.raw('}');
}

// The constant allows for what is not summed: key names, punctuation, numbers, format, kind and
// shelf. An estimate that falls short costs a reallocation, not a wrong answer, since the buffer
// grows as it is appended to.
std::size_t estimate(const Book& b) {
    return 260 + b.id.size() + b.path.size() + b.title.size() + (b.author ? b.author->size() : 0) +
           (b.series ? b.series->size() : 0) + (b.position ? b.position->size() : 0);
}

}  // namespace

void JsonText::string(std::string_view s) {
    // The common case: printable ASCII and valid UTF-8 go out in runs; control characters,
    // quotes and backslashes are escaped as the library escapes them. Text that is not
    // valid UTF-8 is rare enough to leave to the library's own replacement rules.
    const std::size_t start = out_.size();
    raw('"');
    // Bytes from run up to i are accepted but not yet written. For a"b the quote at index 1
    // flushes a, escape writes \", run becomes 2, and the final append writes b.
    std::size_t run = 0, i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(p + i, n - i);
            if (len == 0) {
                // Drops the opening quote and any runs already written, because fallback writes
                // the whole string again with its own quotes.
                out_.resize(start);
                fallback(s);
                return;
            }
            i += len;
            continue;
        }
        append(s.data() + run, i - run);
        escape(c);
        run = ++i;
    }
    append(s.data() + run, n - run);
    raw('"');
}

void JsonText::number(double v) {
    if (!std::isfinite(v)) {
        raw("null");
        return;
    }
    char buf[64];
    // The library's own formatter keeps the digits equal to those of the tree route, so 1.0 stays
    // 1.0 and not 1. It writes no terminator, so the length comes from the returned end.
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    append(buf, static_cast<std::size_t>(end - buf));
}

void JsonText::escape(unsigned char c) {
    switch (c) {
        case '"': raw("\\\""); return;
        case '\\': raw("\\\\"); return;
        case '\b': raw("\\b"); return;
        case '\t': raw("\\t"); return;
        case '\n': raw("\\n"); return;
        case '\f': raw("\\f"); return;
        case '\r': raw("\\r"); return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            append(u, 6);
        }
    }
}

void JsonText::fallback(std::string_view s) {
    // With the default error handler dump would throw on invalid UTF-8; replace puts U+FFFD there
    // instead.
    raw(ordered_json(std::string(s)).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

JsonBytes answer_buffer(std::size_t size) {
    JsonBytes out;
    // Reserving comes first so that data() points at the allocation being advised on. The size
    // stays 0, as the writers append.
    out.reserve(size);
    util::advise_huge_pages(out.data(), out.capacity());
    return out;
}

nlohmann::ordered_json serialize_book(const Book& book) {
    ordered_json j = ordered_json::object();
    write_book(j, book);
    return j;
}

nlohmann::ordered_json serialize_book_list_item(const BookListItem& item) {
    ordered_json j = ordered_json::object();
    write_book(j, item.book);
    j["rating"] = item.rating;
    j["tags"] = item.tags;
    j["isNew"] = item.is_new;
    j["secret"] = item.secret;
    j["deletedAt"] = optional_value(item.deleted_at);
    return j;
}

ordered_json serialize_books(const std::vector<Book>& books) {
    ordered_json a = ordered_json::array();
    for (const auto& b : books) a.push_back(serialize_book(b));
    return a;
}

ordered_json serialize_book_list_items(const std::vector<BookListItem>& items) {
    ordered_json a = ordered_json::array();
    for (const auto& it : items) a.push_back(serialize_book_list_item(it));
    return a;
}

JsonBytes books_json_text(const std::vector<Book>& books) {
    // Starts at 2 for the enclosing brackets, which are the whole answer when the list is empty.
    std::size_t size = 2;
    for (const auto& b : books) size += estimate(b);
    JsonBytes out = answer_buffer(size);
    JsonText w(out);
    w.raw('[');
    for (std::size_t i = 0; i < books.size(); ++i) {
        if (i) w.raw(',');
        write_book_fields(w, books[i]);
        w.raw('}');
    }
    w.raw(']');
    return out;
}

JsonBytes book_list_items_json_text(const std::vector<BookListItem>& items) {
    std::size_t size = 2;
    for (const auto& it : items) {
        size += estimate(it.book) + 60;
        // Each tag adds its two quotes and a comma, so a three-letter tag counts as 6; escapes are
        // not counted.
        for (const auto& t : it.tags) size += t.size() + 3;
    }
    JsonBytes out = answer_buffer(size);
    JsonText w(out);
    w.raw('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) w.raw(',');
        write_list_item(w, items[i]);
    }
    w.raw(']');
    return out;
}

}  // namespace orvel::core
